#include "tools/common/platform.h"

#include <direct.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tools {

namespace {

// Set by the console control handler; manual reset, so a request stays
// pending for every later wait.
HANDLE g_stopEvent = nullptr;
std::atomic<bool> g_stopping{false};

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI OnControl(DWORD kind) {
    g_stopping.store(true);
    if (g_stopEvent != nullptr) SetEvent(g_stopEvent);
    if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: let the main thread close
        // what it holds and end the process itself.
        Sleep(INFINITE);
    }
    return TRUE;
}

// Standard input is read by a thread of its own, one read each time
// ReadInput asks, so that ReadInput can wait for the read and for a stop
// request at once. A blocking read cannot be relied on to give way to a
// stop: CancelSynchronousIo does not reach every kind of handle (wine's
// pipes, for one). A read still waiting at the stop is left to end with the
// process; it reads into the thread's own buffer, never the caller's.
class InputReader {
public:
    // False when the thread or its events cannot be made.
    bool Start() {
        m_wanted = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        m_done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (m_wanted == nullptr || m_done == nullptr) return false;
        const HANDLE thread = CreateThread(nullptr, 0, &InputReader::Run, this, 0, nullptr);
        if (thread == nullptr) return false;
        CloseHandle(thread);
        return true;
    }

    // One read of at most `size` bytes; waits for it or a stop request.
    // False on a stop request (the read may still be waiting).
    bool Read(std::size_t size, BOOL* ok, DWORD* got, DWORD* error) {
        m_want = size < sizeof m_buffer ? static_cast<DWORD>(size) : static_cast<DWORD>(sizeof m_buffer);
        SetEvent(m_wanted);
        const HANDLE events[2] = {m_done, g_stopEvent};
        // The read's own end counts first when both came.
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
        *ok = m_ok;
        *got = m_got;
        *error = m_error;
        return true;
    }

    const char* Bytes() const { return m_buffer; }

private:
    static DWORD WINAPI Run(void* self) {
        InputReader* reader = static_cast<InputReader*>(self);
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            if (WaitForSingleObject(reader->m_wanted, INFINITE) != WAIT_OBJECT_0) return 0;
            reader->m_got = 0;
            reader->m_ok = ReadFile(in, reader->m_buffer, reader->m_want, &reader->m_got, nullptr);
            reader->m_error = reader->m_ok ? ERROR_SUCCESS : GetLastError();
            SetEvent(reader->m_done);
        }
    }

    HANDLE m_wanted = nullptr;
    HANDLE m_done = nullptr;
    // Written by the thread before it sets m_done, read after the wait.
    DWORD m_want = 0;
    BOOL m_ok = FALSE;
    DWORD m_got = 0;
    DWORD m_error = ERROR_SUCCESS;
    char m_buffer[65536];
};

InputReader* g_reader = nullptr;

// Once per process: the event exists before the handler can run. A process
// started with Ctrl-C turned off (a new process group, or a parent that
// ignores it) keeps it off, as Windows means it to; Ctrl-Break and closing
// the console still stop the tool.
void TakeControlEvents() {
    if (g_stopEvent != nullptr) return;
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

// The code page of a character set name; 0 when unknown.
unsigned CodePageOf(const char* name) {
    if (name == nullptr) return 0;
    if (_stricmp(name, "UTF-8") == 0 || _stricmp(name, "UTF8") == 0) return CP_UTF8;
    if (_stricmp(name, "GBK") == 0) return 936;
    if (_strnicmp(name, "CP", 2) == 0 && name[2] >= '1' && name[2] <= '9') {
        char* end = nullptr;
        const unsigned long page = strtoul(name + 2, &end, 10);
        if (*end == '\0' && page <= 65535 && IsValidCodePage(static_cast<UINT>(page))) {
            return static_cast<unsigned>(page);
        }
    }
    return 0;
}

// Converts all of `in` from code page `from` to `to`, appending to `out`;
// false when a byte is not valid in `from` or a character has no form in
// `to`.
bool ConvertWhole(unsigned from, unsigned to, std::string_view in, std::string* out) {
    if (in.empty()) return true;
    const int inSize = static_cast<int>(in.size());
    const int wide = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), inSize, nullptr, 0);
    if (wide <= 0) return false;
    std::vector<wchar_t> chars(static_cast<std::size_t>(wide));
    MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in.data(), inSize, chars.data(), wide);
    const DWORD flags = to == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultOut = to == CP_UTF8 ? nullptr : &usedDefault;
    const int bytes = WideCharToMultiByte(to, flags, chars.data(), wide, nullptr, 0, nullptr, usedDefaultOut);
    if (bytes <= 0 || usedDefault) return false;
    const std::size_t at = out->size();
    out->resize(at + static_cast<std::size_t>(bytes));
    WideCharToMultiByte(to, flags, chars.data(), wide, &(*out)[at], bytes, nullptr, usedDefaultOut);
    return !usedDefault;
}

// The length of the UTF-8 sequence its lead byte announces (1 for a stray
// byte, which the conversion then refuses).
std::size_t Utf8LeadLength(unsigned char lead) {
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

}  // namespace

StopSignals BlockStopSignals() {
    TakeControlEvents();
    return StopSignals{};
}

int WaitForSignal(const StopSignals& /*signals*/, long timeoutNs) {
    const DWORD ms = static_cast<DWORD>(timeoutNs / 1000000);
    if (g_stopEvent == nullptr) {
        // Without the event no stop request can be seen: still wait, so
        // that a caller's loop does not spin.
        Sleep(ms);
        return 0;
    }
    return WaitForSingleObject(g_stopEvent, ms) == WAIT_OBJECT_0 ? 2 : 0;
}

void HoldStopsForInput() {
    TakeControlEvents();
    if (g_stopEvent == nullptr || g_reader != nullptr) return;
    // Never freed: its thread may still wait in a read when the process ends.
    InputReader* reader = new InputReader;
    if (reader->Start()) g_reader = reader;
    // else: ReadInput reads itself, and a stop request is seen between reads.
}

long ReadInput(char* buffer, std::size_t size, std::string* error) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        if (g_stopping.load()) return 0;
        BOOL ok = FALSE;
        DWORD got = 0;
        DWORD code = ERROR_SUCCESS;
        if (g_reader != nullptr) {
            if (!g_reader->Read(size, &ok, &got, &code)) return 0;
            if (ok) std::memcpy(buffer, g_reader->Bytes(), got);
        } else {
            const DWORD want = size > 65536 ? 65536 : static_cast<DWORD>(size);
            ok = ReadFile(in, buffer, want, &got, nullptr);
            code = ok ? ERROR_SUCCESS : GetLastError();
        }
        if (ok) {
            // A console gives 0 bytes at Ctrl-Z and after Ctrl-C. Bytes read
            // are handed on also when a stop came meanwhile (they are gone
            // from the input); the next call sees the stop.
            return static_cast<long>(got);
        }
        if (g_stopping.load() || code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        if (code == ERROR_OPERATION_ABORTED) continue;
        *error = "cannot read standard input: Windows error " + std::to_string(code);
        return -1;
    }
}

bool WriteAll(int fd, std::string_view text) {
    // Bytes as they are: the C runtime's text mode would add a CR before
    // every line feed.
    const HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (out == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    while (!text.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = text.size() > 65536 ? 65536 : static_cast<DWORD>(text.size());
        if (!WriteFile(out, text.data(), chunk, &wrote, nullptr)) {
            const DWORD code = GetLastError();
            errno = code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA ? EPIPE : EIO;
            return false;
        }
        text.remove_prefix(wrote);
    }
    return true;
}

const char* TerminalCodeset() {
    SetConsoleOutputCP(CP_UTF8);
    return "UTF-8";
}

long NowMs() { return static_cast<long>(GetTickCount64()); }

void SleepMs(long ms) { Sleep(static_cast<DWORD>(ms)); }

LocalStamp LocalNow() {
    FILETIME utc;
    GetSystemTimeAsFileTime(&utc);
    FILETIME local;
    FileTimeToLocalFileTime(&utc, &local);
    SYSTEMTIME t;
    FileTimeToSystemTime(&local, &t);
    auto ticks = [](const FILETIME& f) {
        return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    LocalStamp stamp{};
    stamp.local.tm_year = t.wYear - 1900;
    stamp.local.tm_mon = t.wMonth - 1;
    stamp.local.tm_mday = t.wDay;
    stamp.local.tm_hour = t.wHour;
    stamp.local.tm_min = t.wMinute;
    stamp.local.tm_sec = t.wSecond;
    stamp.local.tm_wday = t.wDayOfWeek;
    stamp.milliseconds = t.wMilliseconds;
    stamp.utcOffsetSeconds = static_cast<long>((ticks(local) - ticks(utc)) / 10000000LL);
    return stamp;
}

bool LocalTimeOf(time_t when, tm* out) {
    // msvcrt's localtime keeps its result per thread.
    const tm* local = localtime(&when);
    if (local == nullptr) return false;
    *out = *local;
    return true;
}

std::string ExecutableFolder() {
    std::vector<char> exe(32768);
    const DWORD n = GetModuleFileNameA(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0 || n >= exe.size()) return std::string();
    std::string folder(exe.data(), n);
    const std::size_t last = folder.find_last_of("\\/");
    if (last == std::string::npos) return std::string();
    folder.erase(last + 1);
    return folder;
}

bool CurrentFolder(std::string* out) {
    std::vector<char> cwd(32768);
    if (_getcwd(cwd.data(), static_cast<int>(cwd.size())) == nullptr) return false;
    *out = cwd.data();
    for (char& c : *out) {
        if (c == '\\') c = '/';
    }
    if (out->size() > 3 && out->back() == '/') out->pop_back();
    return true;
}

std::size_t RootLength(const std::string& path) {
    if (path.size() >= 3 && path[1] == ':' && path[2] == '/') return 3;
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        // "//server/share": the share is the root.
        const std::size_t share = path.find('/', 2);
        if (share == std::string::npos) return path.size();
        const std::size_t end = path.find('/', share + 1);
        return end == std::string::npos ? path.size() : end;
    }
    // "/..." is rooted on the current drive.
    if (!path.empty() && path[0] == '/') return 1;
    return 0;
}

std::string WithDrive(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') return path;
    std::string current;
    if (!CurrentFolder(&current) || current.size() < 2 || current[1] != ':') return path;
    return current.substr(0, 2) + path;
}

int MakeFolder(const std::string& path) {
    if (_mkdir(path.c_str()) != 0 && errno != EEXIST) return errno;
    return 0;
}

int CanWriteIn(const std::string& path) { return _access(path.c_str(), 2) != 0 ? errno : 0; }

CCodeConverter::~CCodeConverter() = default;

bool CCodeConverter::Open(const char* to, const char* from) {
    const unsigned toPage = CodePageOf(to);
    const unsigned fromPage = CodePageOf(from);
    if (toPage == 0 || fromPage == 0) return false;
    m_to = toPage;
    m_from = fromPage;
    m_open = true;
    return true;
}

bool CCodeConverter::Convert(std::string_view in, std::string* out, std::size_t* stopped) {
    if (ConvertWhole(m_from, m_to, in, out)) return true;
    if (m_from != CP_UTF8) {
        *stopped = 0;
        return false;
    }
    // Character by character, to find where the conversion stops.
    for (std::size_t at = 0; at < in.size();) {
        const std::size_t len = Utf8LeadLength(static_cast<unsigned char>(in[at]));
        const std::string_view one = in.substr(at, len);
        if (!ConvertWhole(m_from, m_to, one, out)) {
            *stopped = at;
            return false;
        }
        at += one.size();
    }
    return true;
}

}  // namespace tools
