// Files, folders and paths: Windows' own calls, which read "\" and "/" as
// separators and drive forms ("C:\...") as absolute. Sharing is Windows':
// a second writer of a file opened without FILE_SHARE_WRITE is refused.
#include "os/win32/win32.h"

#include <cstring>
#include <string>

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
    if (distanceHigh == nullptr && (method == FILE_END || method == FILE_CURRENT)) {
        // Without the high half a position must fit 32 bits, or the caller
        // would take the low half for the position; Windows documents the
        // failure, wine reports the low half. A move beyond 4 GiB is refused
        // before the handle moves.
        ::LARGE_INTEGER base;
        const bool known = method == FILE_END ? ::GetFileSizeEx(file, &base)
                                              : ::SetFilePointerEx(file, ::LARGE_INTEGER{}, &base, FILE_CURRENT);
        if (known && base.QuadPart + distance > 0xFFFFFFFELL) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
    }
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

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Where the folders to make begin: after a drive ("C:", "C:\"), the server
// and share of a network path ("\\server\share\"), or a leading separator.
std::size_t FirstFolder(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        std::size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !IsSeparator(path[at])) ++at;
            ++at;
        }
        return at;
    }
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

}  // namespace

// The image-help call reads only "\" as a separator and takes a file in the
// way for a folder; this walk reads "/" too and refuses a file in the way, as
// the Linux layer does.
BOOL MakeSureDirectoryPathExists(LPCSTR path) {
    if (detail::ShouldFail("MakeSureDirectoryPathExists")) return FALSE_;
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    const std::string text = path;
    for (std::size_t at = FirstFolder(text); at < text.size(); ++at) {
        if (!IsSeparator(text[at]) || at == 0 || IsSeparator(text[at - 1])) continue;
        const std::string folder = text.substr(0, at);
        if (::CreateDirectoryA(folder.c_str(), nullptr)) continue;
        // A folder that is there already is fine, also where making it is
        // refused with another code (a share's root, a protected folder).
        const ::DWORD error = ::GetLastError();
        const ::DWORD attributes = ::GetFileAttributesA(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        ::SetLastError(error);
        return FALSE_;
    }
    return TRUE_;
}

// Windows' defaults: the folders are made as the log file always made them,
// and the file opened as before; links and permissions are left to Windows.
HANDLE CreateLogFileA(LPCSTR path, DWORD ownFolders, BOOL makeFolders) {
    if (detail::ShouldFail("CreateLogFileA")) return INVALID_HANDLE_VALUE;
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string text = path;
    if (makeFolders) {
        // The separators that end the own folders, topmost first.
        std::size_t ends[34];
        std::size_t count = 0;
        for (std::size_t at = text.size(); at > 0 && count <= ownFolders && count < 34; --at) {
            if (IsSeparator(text[at - 1])) ends[count++] = at - 1;
        }
        for (std::size_t i = count; i > 1; --i) {
            const std::string folder = text.substr(0, ends[i - 2]);
            if (!::CreateDirectoryA(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
        }
    }
    return ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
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
    const DWORD length = ::GetModuleFileNameA(static_cast<::HMODULE>(module), buffer, size);
    if (length == size && size > 0) {
        // A path cut short ends with its terminator inside the buffer, as
        // current Windows does it (wine, like Windows XP, leaves it out).
        buffer[size - 1] = '\0';
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
    return length;
}

BOOL PathIsRelativeA(LPCSTR path) { return path == nullptr || ::PathIsRelativeA(path) ? TRUE_ : FALSE_; }

}  // namespace os
