// ctrl_event.exe EVENT [--file PATH] READY PROGRAM [ARGS...]: starts PROGRAM
// as a console user starts it, waits until its standard output or standard
// error shows the text READY (with --file: until the file PATH holds it),
// and then sends it a console control event, as Ctrl-C or Ctrl-Break at its
// console does. The program reads this process's standard input; its output
// is copied to this process's own. Ends with the program's exit code; 124
// when the program did not end within 20 s of the event (it is then
// terminated), 125 when the event could not be sent, 126 when the program
// did not start or never showed READY.
//
// EVENT "break": PROGRAM gets a process group of its own and the group gets
// CTRL_BREAK_EVENT (what a console sends to a group; a new group starts with
// Ctrl-C turned off). EVENT "c": PROGRAM stays in this process's group,
// which gets CTRL_C_EVENT; this process ignores the event itself.
//
// The console is one of our own (AllocConsole after FreeConsole), so that the
// event reaches only the processes started here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/win32/command_line.h"

namespace {

constexpr DWORD kReadyMs = 30000;
constexpr DWORD kEndMs = 20000;

std::atomic<bool> g_ready{false};
HANDLE g_readyEvent = nullptr;

// Copies everything of `from` to `to`, and sets the ready event once the
// text seen so far holds `ready` (unless it is empty).
void Copy(HANDLE from, HANDLE to, const std::string& ready) {
    std::string seen;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        DWORD wrote = 0;
        WriteFile(to, buffer, got, &wrote, nullptr);
        if (!ready.empty() && !g_ready.load()) {
            seen.append(buffer, got);
            if (seen.find(ready) != std::string::npos && !g_ready.exchange(true)) SetEvent(g_readyEvent);
        }
    }
}

// Sets the ready event once the file `path` holds `ready`.
void Watch(const std::string& path, const std::string& ready, HANDLE ended) {
    while (!g_ready.load() && WaitForSingleObject(ended, 50) == WAIT_TIMEOUT) {
        const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        std::string text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
        CloseHandle(file);
        if (text.find(ready) != std::string::npos && !g_ready.exchange(true)) SetEvent(g_readyEvent);
    }
}

int Fail(int code, const char* what) {
    std::fprintf(stderr, "ctrl_event: %s (Windows error %lu)\n", what, GetLastError());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    const bool known = argc > at && (std::strcmp(argv[at], "break") == 0 || std::strcmp(argv[at], "c") == 0);
    const bool ctrlBreak = known && std::strcmp(argv[at], "break") == 0;
    ++at;
    std::string file;
    if (argc > at + 1 && std::strcmp(argv[at], "--file") == 0) {
        file = argv[at + 1];
        at += 2;
    }
    if (!known || argc < at + 2) {
        std::fprintf(stderr, "usage: ctrl_event break|c [--file PATH] READY PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::string ready = argv[at++];
    if (ready.empty()) {
        std::fprintf(stderr, "ctrl_event: READY must not be empty\n");
        return 2;
    }
    // What the copies look for in the program's output: nothing with --file.
    const std::string inOutput = file.empty() ? ready : std::string();

    // Our own input and output stay where they were before the console
    // changes; the input is the program's.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE in = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(), &in, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    FreeConsole();
    if (!AllocConsole()) return Fail(126, "cannot make a console");

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0))
        return Fail(126, "cannot make pipes");
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    std::string command = support::QuoteArgument(argv[at]);
    for (int i = at + 1; i < argc; ++i) command += " " + support::QuoteArgument(argv[i]);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    const DWORD flags = ctrlBreak ? CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process))
        return Fail(126, "cannot start the program");
    CloseHandle(process.hThread);
    // The Ctrl-C is for the program only. Only now: a process that ignores
    // Ctrl-C hands that on to the processes it starts.
    if (!ctrlBreak) SetConsoleCtrlHandler(nullptr, TRUE);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (in != nullptr) CloseHandle(in);

    g_readyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread outCopy(Copy, outRead, out, inOutput);
    std::thread errCopy(Copy, errRead, err, inOutput);
    std::thread watch;
    if (!file.empty()) watch = std::thread(Watch, file, ready, process.hProcess);

    int code = 0;
    const HANDLE readyOrEnded[2] = {g_readyEvent, process.hProcess};
    if (WaitForMultipleObjects(2, readyOrEnded, FALSE, kReadyMs) != WAIT_OBJECT_0) {
        code = Fail(126, "the program ended or never showed the ready text");
    } else if (!GenerateConsoleCtrlEvent(ctrlBreak ? CTRL_BREAK_EVENT : CTRL_C_EVENT,
                                         ctrlBreak ? process.dwProcessId : 0)) {
        code = Fail(125, "cannot send the control event");
    }
    if (code == 0 && WaitForSingleObject(process.hProcess, kEndMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "ctrl_event: the program did not end within %lu ms of the event\n", kEndMs);
        code = 124;
    }
    if (code != 0) {
        TerminateProcess(process.hProcess, 137);
        WaitForSingleObject(process.hProcess, kEndMs);
    } else {
        DWORD exitCode = 0;
        GetExitCodeProcess(process.hProcess, &exitCode);
        code = static_cast<int>(exitCode);
    }
    outCopy.join();
    errCopy.join();
    if (watch.joinable()) watch.join();
    CloseHandle(process.hProcess);
    return code;
}
