#include "base/log_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/digits.h"
#include "base/path_resolve.h"
#include "os/clock.h"
#include "os/file.h"
#include "os/handle.h"

namespace {

constexpr int kHourly = 1;

// The stamp in front of the text, "\r\n" behind it.
constexpr std::size_t kStampLength = digits::kStampLength;
constexpr std::size_t kLineEndLength = 2;
// Longest text a line carries: the string buffer's own limit for growing
// (256 MiB); a longer text is dropped, as a line that cannot be formatted.
constexpr std::size_t kMaxText = 268435456;

// Creates the folders of `path` above its last `dated` folders.
void MakeFoldersAbove(const char* path, os::DWORD dated) {
    char above[paths::kPathBufferSize];
    std::size_t length = std::strlen(path);
    if (length >= sizeof above) return;
    std::memcpy(above, path, length + 1);
    // Cut behind the separator that begins the topmost dated folder.
    for (os::DWORD cut = 0; cut <= dated; ++cut) {
        while (length > 0 && !paths::IsSeparator(above[length - 1])) --length;
        if (length == 0) return;  // nothing above them
        if (cut < dated) --length;
    }
    above[length] = '\0';
    paths::CreateFolders(above);
}

// One line on standard error when the open refused the file of a period for
// another user's sake: the lines of that period are then not written at
// all, and an operator must learn why.
void TellRefused(const char* path, os::DWORD error) {
    const char* why = nullptr;
    if (error == os::ERROR_CANT_RESOLVE_FILENAME) {
        why = "it is a symbolic link";
    } else if (error == os::ERROR_ACCESS_DENIED) {
        why = "access denied, or a dated folder is a link, another user's or writable by others";
    }
    if (why == nullptr) return;
    // Shown with one kind of separator, as an operator would type it.
    char shown[paths::kPathBufferSize];
    std::size_t i = 0;
    for (; path[i] != '\0' && i + 1 < sizeof shown; ++i) shown[i] = paths::IsSeparator(path[i]) ? '/' : path[i];
    shown[i] = '\0';
    std::fprintf(stderr, "vesperlink: log file %s not written: %s\n", shown, why);
    std::fflush(stderr);
}

}  // namespace

CLogFile::CLogFile() : m_file(os::INVALID_HANDLE_VALUE), m_stamp(0), m_mode(0), m_period{} {
    // Here rather than in the first Write: two threads' first writes would
    // both initialise it.
    m_lock.Init();
}

CLogFile::~CLogFile() { Close(); }

inline CCritSec* CLogFile::ReadyLock() {
    // Only when the constructor's Init failed: every use tries again.
    if (!m_lock.IsInitialised()) m_lock.Init();
    return &m_lock;
}

void CLogFile::SetFolder(const char* folder) {
    CAutoLock hold(ReadyLock());
    m_folder.Assign(folder);
}

void CLogFile::SetMode(int mode) {
    CAutoLock hold(ReadyLock());
    m_mode = mode;
}

inline bool CLogFile::SamePeriod(const os::SYSTEMTIME& now) const {
    if (now.wYear != m_period.wYear || now.wMonth != m_period.wMonth || now.wDay != m_period.wDay)
        return false;
    return m_mode != kHourly || now.wHour == m_period.wHour;
}

// The bytes of "[%02d:%02d:%02d %03d] %s\r\n", composed directly into the
// line buffer: the fields have fixed widths, and a general formatting pass
// would cost more than the write call itself.
[[gnu::always_inline]] inline std::size_t CLogFile::ComposeLine(const os::SYSTEMTIME& now, const char* text) {
    const std::size_t textLength = std::strlen(text);
    if (textLength > kMaxText) [[unlikely]] {
        m_line.Empty();
        return 0;
    }
    const std::int32_t total = static_cast<std::int32_t>(kStampLength + textLength + kLineEndLength);
    if (m_line.GetCapacity() < total && m_line.Reserve(total) < total) [[unlikely]] {
        m_line.Empty();
        return 0;
    }
    char* out = digits::PutStamp(m_line.GetData(), now);
    std::memcpy(out, text, textLength);
    out += textLength;
    out[0] = '\r';
    out[1] = '\n';
    m_line.SetLength(total);
    return static_cast<std::size_t>(total);
}

// Inline into Write: every frame between the caller and the write call
// costs a return that the processor mispredicts after the system call.
[[gnu::always_inline]] inline int CLogFile::WriteLocked(const char* text) {
    // One reading gives the period and every field of the stamp, so a line
    // written across a second's boundary cannot carry the old second with
    // the new milliseconds, nor land in the file of the other hour.
    os::SYSTEMTIME now;
    os::GetLocalTime(&now);
    if (m_stamp == 0 || !SamePeriod(now)) [[unlikely]] {
        if (!BeginPeriod(now)) return 0;
    }
    if (m_file == os::INVALID_HANDLE_VALUE) [[unlikely]]
        return -1;
    const std::size_t length = ComposeLine(now, text);
    if (length != 0) [[likely]] {
        os::DWORD written = 0;
        os::WriteFile(m_file, m_line.GetData(), static_cast<os::DWORD>(length), &written, nullptr);
    }
    return 1;
}

int CLogFile::Write(const char* text) {
    if (text == nullptr || text[0] == '\0') return -2;
    CAutoLock hold(ReadyLock());
    return WriteLocked(text);
}

int CLogFile::WriteFlush(const char* text, int flush) {
    if (text == nullptr || text[0] == '\0') return -2;
    CAutoLock hold(ReadyLock());
    const int result = WriteLocked(text);
    if (result > 0 && flush != 0 && m_file != os::INVALID_HANDLE_VALUE) os::FlushFileBuffers(m_file);
    return result;
}

int CLogFile::Close() {
    CAutoLock hold(ReadyLock());
    return CloseLocked();
}

int CLogFile::CloseLocked() {
    if (m_file == os::INVALID_HANDLE_VALUE) return 0;
    os::CloseHandle(m_file);
    m_file = os::INVALID_HANDLE_VALUE;
    m_stamp = 0;
    m_line.FreeStorage();
    return 1;
}

bool CLogFile::BeginPeriod(const os::SYSTEMTIME& now) {
    const char* folder = m_folder.GetData() != nullptr ? m_folder.GetData() : "userlog";
    if (m_mode == kHourly) {
        m_line.Format("%s\\%04d%02d\\%d\\%d.log", folder, now.wYear, now.wMonth, now.wDay, now.wHour);
    } else {
        m_line.Format("%s\\%04d%02d\\%d.log", folder, now.wYear, now.wMonth, now.wDay);
    }
    char path[paths::kPathBufferSize];
    if (!paths::ResolvePath(m_line.GetData(), path)) path[0] = '\0';

    CloseLocked();
    // The period is taken even when its open fails: the rest of it then
    // returns -1 at once instead of retrying on every line.
    m_stamp = os::time(nullptr);
    if (m_stamp == 0) m_stamp = 1;  // the first second of 1970 reads 0, "no period"
    m_period = now;

    if (path[0] == '\0') return false;
    // The folders above the dated ones follow the rule of every resolved
    // path; the dated folders are the log file's own, made and checked by
    // the open, so that another local user cannot slip a folder or a link of
    // theirs under the lines. Appending: every line lands whole at the
    // current end, also when another process writes the same file; readers
    // are not locked out.
    const os::DWORD datedFolders = m_mode == kHourly ? 2 : 1;
    const bool makeFolders = paths::GetsFolders(path);
    if (makeFolders) MakeFoldersAbove(path, datedFolders);
    m_file = os::CreateLogFileA(path, datedFolders, makeFolders ? os::TRUE_ : os::FALSE_);
    if (m_file == os::INVALID_HANDLE_VALUE) {
        TellRefused(path, os::GetLastError());
        return false;
    }
    os::SetFilePointer(m_file, 0, nullptr, os::FILE_END);
    if (os::GetFileSize(m_file, nullptr) == 0) {
        m_line.Format("%04d-%02d-%02d\r\n", now.wYear, now.wMonth, now.wDay);
        os::DWORD written = 0;
        os::WriteFile(m_file, m_line.GetData(), static_cast<os::DWORD>(m_line.GetLength()), &written,
                      nullptr);
    }
    return true;
}
