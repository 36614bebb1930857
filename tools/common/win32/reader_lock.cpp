// The reader's lock on Windows: a named file mapping of one page whose
// first word is the holder's pid. Whoever creates the mapping holds the
// lock; a creator that finds it there already (ERROR_ALREADY_EXISTS) does
// not. Windows removes the mapping with its last handle, so the lock dies
// with its holder. Global\ first, so that monitors of every session meet;
// Local\ where the process may not make global mappings.
#include "tools/common/reader_lock.h"

#include <windows.h>

#include <cerrno>

namespace tools {

namespace {

constexpr const char* kNamespaces[] = {"Global\\", "Local\\"};
constexpr char kPrefix[] = "vesperlink_reader_";
constexpr DWORD kBytes = 4096;

// The pid in a mapping another process made; it writes it right after
// creating the mapping, so a look in between waits for it, briefly.
long PidIn(HANDLE mapping) {
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(LONG));
    if (view == nullptr) return 0;
    long pid = 0;
    for (int round = 0; round < 100 && pid == 0; ++round) {
        // A read-only view: an aligned word read is atomic on x86, and an
        // interlocked read would write.
        pid = *static_cast<const volatile LONG*>(view);
        if (pid == 0) Sleep(2);
    }
    UnmapViewOfFile(view);
    return pid;
}

}  // namespace

CReaderLock::Result CReaderLock::Take(const std::string& name, long* holder) {
    Release();
    *holder = 0;
    for (const char* space : kNamespaces) {
        const std::string object = std::string(space) + kPrefix + name;
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBytes, object.c_str());
        if (mapping == nullptr) {
            if (GetLastError() == ERROR_ACCESS_DENIED) continue;  // no right to make global mappings
            errno = EIO;
            return kFailed;
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            *holder = PidIn(mapping);
            CloseHandle(mapping);
            return kHeld;
        }
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG));
        if (view == nullptr) {
            CloseHandle(mapping);
            errno = ENOMEM;
            return kFailed;
        }
        InterlockedExchange(static_cast<volatile LONG*>(view), static_cast<LONG>(GetCurrentProcessId()));
        UnmapViewOfFile(view);
        m_mapping = mapping;
        return kTaken;
    }
    errno = EACCES;
    return kFailed;
}

void CReaderLock::Release() {
    if (m_mapping == nullptr) return;
    CloseHandle(static_cast<HANDLE>(m_mapping));
    m_mapping = nullptr;
}

long ReaderOf(const std::string& name) {
    for (const char* space : kNamespaces) {
        const std::string object = std::string(space) + kPrefix + name;
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, object.c_str());
        if (mapping == nullptr) continue;
        const long pid = PidIn(mapping);
        CloseHandle(mapping);
        return pid;
    }
    return 0;
}

}  // namespace tools
