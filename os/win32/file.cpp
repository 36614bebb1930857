// Files, folders and paths: Windows' own calls, which read "\" and "/" as
// separators and drive forms ("C:\...") as absolute. Sharing is Windows':
// a second writer of a file opened without FILE_SHARE_WRITE is refused.
#include "os/win32/win32.h"

#include <imagehlp.h>

#include <cstring>

#include "os/seam.h"

namespace os {

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (detail::ShouldFail("CreateFileA")) return INVALID_HANDLE_VALUE;
    return ::CreateFileA(path, access, shareMode, detail::win32::Native(attributes), disposition,
                         flagsAndAttributes, templateFile);
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    if (detail::ShouldFail("SetFilePointer")) return INVALID_SET_FILE_POINTER;
    return ::SetFilePointer(file, distance, reinterpret_cast<::PLONG>(distanceHigh), method);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    if (detail::ShouldFail("GetFileSize")) return INVALID_FILE_SIZE;
    ::DWORD high = 0;
    const DWORD low = ::GetFileSize(file, &high);
    if (sizeHigh != nullptr) *sizeHigh = high;
    return low;
}

BOOL WriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPVOID overlapped) {
    if (detail::ShouldFail("WriteFile")) return FALSE_;
    ::DWORD done = 0;
    const BOOL ok = ::WriteFile(file, data, bytes, &done, static_cast<::LPOVERLAPPED>(overlapped));
    if (written != nullptr) *written = done;
    return ok ? TRUE_ : FALSE_;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPVOID overlapped) {
    if (detail::ShouldFail("ReadFile")) return FALSE_;
    ::DWORD done = 0;
    const BOOL ok = ::ReadFile(file, buffer, bytes, &done, static_cast<::LPOVERLAPPED>(overlapped));
    if (read != nullptr) *read = done;
    return ok ? TRUE_ : FALSE_;
}

BOOL FlushFileBuffers(HANDLE file) {
    if (detail::ShouldFail("FlushFileBuffers")) return FALSE_;
    return ::FlushFileBuffers(file) ? TRUE_ : FALSE_;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes) {
    if (detail::ShouldFail("CreateDirectoryA")) return FALSE_;
    return ::CreateDirectoryA(path, detail::win32::Native(attributes)) ? TRUE_ : FALSE_;
}

BOOL RemoveDirectoryA(LPCSTR path) {
    if (detail::ShouldFail("RemoveDirectoryA")) return FALSE_;
    return ::RemoveDirectoryA(path) ? TRUE_ : FALSE_;
}

BOOL MakeSureDirectoryPathExists(LPCSTR path) {
    if (detail::ShouldFail("MakeSureDirectoryPathExists")) return FALSE_;
    return ::MakeSureDirectoryPathExists(path) ? TRUE_ : FALSE_;
}

BOOL DeleteFileA(LPCSTR path) {
    if (detail::ShouldFail("DeleteFileA")) return FALSE_;
    return ::DeleteFileA(path) ? TRUE_ : FALSE_;
}

DWORD GetFileAttributesA(LPCSTR path) {
    if (detail::ShouldFail("GetFileAttributesA")) return INVALID_FILE_ATTRIBUTES;
    return ::GetFileAttributesA(path);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
    if (detail::ShouldFail("SetFileAttributesA")) return FALSE_;
    return ::SetFileAttributesA(path, attributes) ? TRUE_ : FALSE_;
}

namespace {

void CopyFound(const ::WIN32_FIND_DATAA& found, LPWIN32_FIND_DATAA data) {
    data->dwFileAttributes = found.dwFileAttributes;
    data->nFileSizeHigh = found.nFileSizeHigh;
    data->nFileSizeLow = found.nFileSizeLow;
    static_assert(sizeof data->cFileName == sizeof found.cFileName);
    std::memcpy(data->cFileName, found.cFileName, sizeof data->cFileName);
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (detail::ShouldFail("FindFirstFileA")) return INVALID_HANDLE_VALUE;
    ::WIN32_FIND_DATAA found;
    ::HANDLE find = ::FindFirstFileA(pattern, &found);
    if (find != INVALID_HANDLE_VALUE && data != nullptr) CopyFound(found, data);
    return find;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
    if (detail::ShouldFail("FindNextFileA")) return FALSE_;
    ::WIN32_FIND_DATAA found;
    if (!::FindNextFileA(find, &found)) return FALSE_;
    if (data != nullptr) CopyFound(found, data);
    return TRUE_;
}

BOOL FindClose(HANDLE find) {
    if (detail::ShouldFail("FindClose")) return FALSE_;
    return ::FindClose(find) ? TRUE_ : FALSE_;
}

DWORD GetModuleFileNameA(HANDLE module, LPSTR buffer, DWORD size) {
    if (detail::ShouldFail("GetModuleFileNameA")) return 0;
    return ::GetModuleFileNameA(static_cast<::HMODULE>(module), buffer, size);
}

BOOL PathIsRelativeA(LPCSTR path) { return path == nullptr || ::PathIsRelativeA(path) ? TRUE_ : FALSE_; }

}  // namespace os
