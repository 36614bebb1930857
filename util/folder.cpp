/*
 * Clears folders, creates them and answers small file queries through the platform layer's
 * Win32-style calls. Clearing resolves the name once, makes sure it ends with a separator, and
 * then recurses depth first, so that a sub-folder is emptied before its removal is tried. The file
 * queries open a handle or read attributes, and turn failures into plain return values.
 */
#include "util/folder.h"

#include <cstring>

#include "base/path_resolve.h"
#include "os/file.h"
#include "os/handle.h"

namespace util {
namespace {

constexpr std::size_t kPathSize = paths::kPathBufferSize;

bool IsLink(os::DWORD attributes) { return (attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool IsFolder(os::DWORD attributes) { return (attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0; }

// `folder` holds `length` characters and ends with a separator.
void ClearResolvedFolder(const char* folder, std::size_t length) {
    static constexpr char kAll[] = "*.*";
    char pattern[kPathSize];
    // sizeof kAll is 4, terminator included, so this checks the whole pattern. A folder too long
    // for it is left uncleared.
    if (length + sizeof kAll > kPathSize) return;
    std::memcpy(pattern, folder, length);
    std::memcpy(pattern + length, kAll, sizeof kAll);

    os::WIN32_FIND_DATAA found;
    os::HANDLE find = os::FindFirstFileA(pattern, &found);
    if (find == os::INVALID_HANDLE_VALUE) return;
    char entry[kPathSize];
    do {
        const char* name = found.cFileName;
        // Following these two entries would send the recursion back into this folder or up into
        // its parent.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // The layer reads a backslash as a separator: "..\x" would name a
        // file outside the folder.
        if (std::strchr(name, '\\') != nullptr) continue;
        const std::size_t nameLength = std::strlen(name);
        // The >= keeps one byte for the terminator, which the second memcpy below copies along
        // with the name.
        if (length + nameLength >= kPathSize) continue;
        std::memcpy(entry, folder, length);
        std::memcpy(entry + length, name, nameLength + 1);

        // Asked again, right before acting, and without following links:
        // the listing may be stale, and a link must never be entered.
        const os::DWORD attributes = os::GetFileAttributesA(entry);
        if (attributes == os::INVALID_FILE_ATTRIBUTES) continue;
        // Links are tested before folders because a link to a folder can carry both attributes,
        // and the folder branch would enter it.
        if (IsLink(attributes)) {
            os::DeleteFileA(entry);
        } else if (IsFolder(attributes)) {
            const std::size_t entryLength = length + nameLength;
            if (entryLength + 1 < kPathSize) {
                entry[entryLength] = '/';
                entry[entryLength + 1] = '\0';
                ClearResolvedFolder(entry, entryLength + 1);
                // Takes the added separator off again, so that the removal below gets the entry's
                // own path.
                entry[entryLength] = '\0';
            }
            // Removal succeeds only for an empty folder, so one that still holds skipped or
            // undeletable entries stays.
            os::RemoveDirectoryA(entry);
        } else {
            os::SetFileAttributesA(entry, os::FILE_ATTRIBUTE_NORMAL);
            os::DeleteFileA(entry);
        }
    } while (os::FindNextFileA(find, &found));
    os::FindClose(find);
}

}  // namespace

int ClearFolder(const char* name) {
    char folder[kPathSize];
    if (!paths::ResolvePath(name, folder)) return 1;
    std::size_t length = std::strlen(folder);
    // Reading length - 1 relies on ResolvePath giving a non-empty text whenever it succeeds.
    if (!paths::IsSeparator(folder[length - 1])) {
        if (length + 1 >= kPathSize) return 1;
        folder[length++] = '/';
        folder[length] = '\0';
    }
    ClearResolvedFolder(folder, length);
    return 1;
}

int MakeFolders(const char* path) {
    if (path == nullptr) return 0;
    const bool rooted = paths::IsSeparator(path[0]);
    // The order of the tests keeps the reads inside short texts: path[2] is read only after
    // path[1] proved to be ':'. "C:\logs\a.txt" passes, "C:logs\a.txt" does not.
    const bool drive = path[0] != '\0' && path[1] == ':' && paths::IsSeparator(path[2]);
    if (!rooted && !drive) return 0;
    return paths::CreateFolders(path) ? 1 : 0;
}

int EnsureFileCrt(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // The result is ignored on purpose of the open below: a relative path creates no folders and
    // gives 0 here, yet its file may still be opened.
    MakeFolders(path);
    os::HANDLE file = os::CreateFileA(path, os::FILE_APPEND_DATA, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                      nullptr, os::OPEN_ALWAYS, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == os::INVALID_HANDLE_VALUE) return 0;
    os::CloseHandle(file);
    return 1;
}

int FileExists(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    return os::GetFileAttributesA(path) != os::INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

std::int64_t FileSize64(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    // The layer refuses to open a folder, as Win32 does.
    os::HANDLE file = os::CreateFileA(path, os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                      nullptr, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == os::INVALID_HANDLE_VALUE) return -1;
    os::DWORD high = 0;
    os::SetLastError(os::ERROR_SUCCESS);  // tells a size of 0xFFFFFFFF from a failure
    const os::DWORD low = os::GetFileSize(file, &high);
    // The error is fetched before CloseHandle, which could replace it.
    const os::DWORD error = low == os::INVALID_FILE_SIZE ? os::GetLastError() : os::ERROR_SUCCESS;
    os::CloseHandle(file);
    if (low == os::INVALID_FILE_SIZE && error != os::ERROR_SUCCESS) return -1;
    // high is widened before the shift, since shifting a 32-bit value by 32 is undefined. high = 1
    // with low = 0 gives 4294967296.
    return static_cast<std::int64_t>((std::uint64_t{high} << 32) | low);
}

std::int32_t FileSizeCrt(const char* path) {
    const std::int64_t size = FileSize64(path);
    if (size < 0 || size > INT32_MAX) return -1;
    return static_cast<std::int32_t>(size);
}

int DeleteFileForced(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    const os::DWORD attributes = os::GetFileAttributesA(path);
    if (attributes == os::INVALID_FILE_ATTRIBUTES || IsFolder(attributes)) return 0;
    // Attributes set through a link would change its target.
    if (!IsLink(attributes)) os::SetFileAttributesA(path, os::FILE_ATTRIBUTE_NORMAL);
    return os::DeleteFileA(path) ? 1 : 0;
}

}  // namespace util
