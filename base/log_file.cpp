#include "base/log_file.h"

#include "base/path_resolve.h"
#include "os/clock.h"
#include "os/file.h"
#include "os/handle.h"

namespace {

constexpr int kHourly = 1;

}  // namespace

CLogFile::CLogFile() : m_file(os::INVALID_HANDLE_VALUE), m_stamp(0), m_mode(0), m_period{} {
    // Here rather than in the first Write: two threads' first writes would
    // both initialise it.
    m_lock.Init();
}

CLogFile::~CLogFile() { Close(); }

void CLogFile::SetFolder(const char* folder) {
    CAutoLock hold(&m_lock);
    m_folder.Assign(folder);
}

void CLogFile::SetMode(int mode) {
    CAutoLock hold(&m_lock);
    m_mode = mode;
}

int CLogFile::Write(const char* text) {
    if (text == nullptr || text[0] == '\0') return -2;
    CAutoLock hold(&m_lock);
    return WriteLocked(text);
}

int CLogFile::WriteFlush(const char* text, int flush) {
    if (text == nullptr || text[0] == '\0') return -2;
    CAutoLock hold(&m_lock);
    const int result = WriteLocked(text);
    if (result > 0 && flush != 0 && m_file != os::INVALID_HANDLE_VALUE) os::FlushFileBuffers(m_file);
    return result;
}

int CLogFile::Close() {
    CAutoLock hold(&m_lock);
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

bool CLogFile::SamePeriod(const os::SYSTEMTIME& now) const {
    if (now.wYear != m_period.wYear || now.wMonth != m_period.wMonth || now.wDay != m_period.wDay)
        return false;
    return m_mode != kHourly || now.wHour == m_period.wHour;
}

int CLogFile::WriteLocked(const char* text) {
    // One reading gives the period and every field of the stamp, so a line
    // written across a second's boundary cannot carry the old second with
    // the new milliseconds, nor land in the file of the other hour.
    os::SYSTEMTIME now;
    os::GetLocalTime(&now);
    if (m_stamp == 0 || !SamePeriod(now)) {
        if (!BeginPeriod(now)) return 0;
    }
    if (m_file == os::INVALID_HANDLE_VALUE) return -1;
    m_line.Format("[%02d:%02d:%02d %03d] %s\r\n", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                  text);
    os::DWORD written = 0;
    os::WriteFile(m_file, m_line.GetData(), static_cast<os::DWORD>(m_line.GetLength()), &written, nullptr);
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
    if (m_stamp == 0) m_stamp = 1;
    m_period = now;

    if (path[0] == '\0') return false;
    paths::MakeFoldersFor(path);
    // Appending: every line lands whole at the current end, also when
    // another process writes the same file; readers are not locked out.
    m_file = os::CreateFileA(path, os::FILE_APPEND_DATA, os::FILE_SHARE_READ, nullptr, os::OPEN_ALWAYS,
                             os::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_file == os::INVALID_HANDLE_VALUE) return false;
    os::SetFilePointer(m_file, 0, nullptr, os::FILE_END);
    if (os::GetFileSize(m_file, nullptr) == 0) {
        m_line.Format("%04d-%02d-%02d\r\n", now.wYear, now.wMonth, now.wDay);
        os::DWORD written = 0;
        os::WriteFile(m_file, m_line.GetData(), static_cast<os::DWORD>(m_line.GetLength()), &written,
                      nullptr);
    }
    return true;
}
