// The Windows side of the child-process helper: children are started with
// CreateProcess, talking through anonymous pipes on their standard input and
// output. Kill(signal) ends a child with TerminateProcess and the code
// 128 + signal, the code a child killed by that signal reports on Linux.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "tests/support/child.h"
#include "tests/support/child_platform.h"
#include "tests/support/win32/command_line.h"

namespace support {

namespace {

// Timeouts are measured on the steady clock, so a change of the system time cannot stretch or cut
// them.
long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The members keep handles as integers, with -1 for no pipe. Widening goes through intptr_t
// because the cast back to HANDLE needs an integer of pointer size.
HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// A child whose exit was never collected is ended here with 137, which is 128 + 9, and given up to
// ten seconds to go, so that no test leaves a process behind.
Child::~Child() {
    if (m_pid > 0) {
        HANDLE process = AsHandle(m_pid);
        if (m_status < 0) {
            TerminateProcess(process, 137);
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
    }
    if (m_in >= 0) CloseHandle(AsHandle(m_in));
    if (m_out >= 0) CloseHandle(AsHandle(m_out));
}

bool Child::Spawn(const std::string& name, const std::vector<std::string>& args) {
    // Both ends of each pipe start out inheritable, and the parent's ends lose the flag below. A
    // child that inherited inWrite would hold its own input open and never see it end after
    // CloseInput.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return false;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        CloseHandle(inRead);
        CloseHandle(inWrite);
        return false;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    // The child is this same executable run again. Its path comes first because the child reads it
    // as argv[0], which puts the flag with the name in argv[1] and the caller's arguments after
    // it.
    std::string command = QuoteArgument(std::string(exe, n)) + " " + QuoteArgument(std::string(kChildFlag) + name);
    for (const std::string& a : args) command += " " + QuoteArgument(a);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::fflush(nullptr);
    const BOOL started = CreateProcessA(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    // The parent must drop its copies of the child's ends whether or not the start worked. With
    // outWrite still open here, the peek in ReadLine would not fail after the child's exit, and
    // each read would run to its timeout.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!started) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        return false;
    }
    CloseHandle(info.hThread);
    // This is the process handle, not the process id. Kill, Wait and the destructor all need a
    // handle, which stays open until the destructor.
    m_pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(info.hProcess));
    m_in = static_cast<int>(reinterpret_cast<std::intptr_t>(inWrite));
    m_out = static_cast<int>(reinterpret_cast<std::intptr_t>(outRead));
    m_status = -1;
    return true;
}

// Bytes collect in m_buffer until a newline is there, so one read may serve several calls: after
// "a\nb\nc" two calls return "a" and "b", and "c" waits for its newline.
bool Child::ReadLine(std::string* line, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    for (;;) {
        std::size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            *line = m_buffer.substr(0, nl);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            m_buffer.erase(0, nl + 1);
            return true;
        }
        if (m_out < 0) return false;
        // Anonymous pipes cannot be waited on: peek, and sleep briefly.
        DWORD available = 0;
        if (!PeekNamedPipe(AsHandle(m_out), nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) {
            // The deadline counts only while the pipe is empty. Even a timeout of 0 takes in what
            // has already arrived.
            if (NowMs() >= deadline) return false;
            Sleep(2);
            continue;
        }
        char chunk[4096];
        DWORD got = 0;
        // Asking for no more than the peek reported keeps ReadFile from blocking past the
        // deadline.
        if (!ReadFile(AsHandle(m_out), chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) ||
            got == 0) {
            return false;
        }
        m_buffer.append(chunk, got);
    }
}

bool Child::WriteLine(const std::string& line) {
    if (m_in < 0) return false;
    std::string s = line + "\n";
    DWORD written = 0;
    return WriteFile(AsHandle(m_in), s.data(), static_cast<DWORD>(s.size()), &written, nullptr) &&
           written == s.size();
}

void Child::CloseInput() {
    if (m_in >= 0) CloseHandle(AsHandle(m_in));
    m_in = -1;
}

void Child::Kill(int signal) {
    if (m_pid > 0 && m_status < 0) TerminateProcess(AsHandle(m_pid), static_cast<UINT>(128 + signal));
}

// Returns -1 when there is no child or it is still running at the timeout. Once collected, the
// exit code is kept and later calls return it at once.
int Child::Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    if (m_status >= 0) return m_status;
    if (WaitForSingleObject(AsHandle(m_pid), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(AsHandle(m_pid), &code)) return -1;
    m_status = static_cast<int>(code);
    return m_status;
}

// Writes to the handle directly, so the line does not linger in a stdio buffer while the parent
// waits for it.
void Say(const std::string& line) {
    std::string s = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

// Reads one byte at a time so that nothing beyond the newline is consumed; the rest stays in the
// pipe for the next call. Text that ends without a newline still counts as a line, and the call
// after it returns false.
bool Hear(std::string* line) {
    line->clear();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        char c;
        DWORD got = 0;
        if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) return !line->empty();
        if (c == '\n') return true;
        if (c != '\r') line->push_back(c);
    }
}

int RunAs(uid_t, gid_t, const std::function<int()>&) { return -1; }

bool IsRoot() { return false; }

}  // namespace support
