#include "base/path_resolve.h"

#include <strings.h>

#include <cstring>

#include "os/file.h"
#include "os/handle.h"

namespace paths {

namespace {

// Longer than any path Linux hands back for /proc/self/exe; the folder is
// cut from the whole path, and only folder + name must fit 260 bytes.
constexpr std::size_t kExePathSize = 4096;

bool StartsNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// The caller must have checked that both parts and the terminator fit. Zero lengths skip the copy
// because the pointer may then be null, as when ResolveAgainst gets no executable path.
void CopyInto(char* out, const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
    if (aLength > 0) std::memcpy(out, a, aLength);
    if (bLength > 0) std::memcpy(out + aLength, b, bLength);
    out[aLength + bLength] = '\0';
}

}  // namespace

// The length tests demand something behind each prefix, so a bare "http:" or "C:" falls through to
// relative.
PathKind KindOf(const char* name) {
    if (name == nullptr || name[0] == '\0') return kPathRelative;
    const std::size_t length = std::strlen(name);
    if (name[0] == '\\' && name[1] == '\\' && length > 2) return kPathNetwork;
    if (length > 5 && StartsNoCase(name, "http:")) return kPathHttp;
    if (length > 4 && StartsNoCase(name, "ftp:")) return kPathFtp;
    if (length > 2 && name[1] == ':') return kPathDrive;
    if (name[0] == '/') return kPathRooted;
    return kPathRelative;
}

bool IsUsedUnchanged(const char* name) { return KindOf(name) != kPathRelative; }

std::size_t FolderLength(const char* path) {
    if (path == nullptr) return 0;
    // For "/opt/app/run" the last separator is at index 8, so the result is 9 and the folder keeps
    // its trailing separator.
    std::size_t folder = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        if (IsSeparator(path[i])) folder = i + 1;
    }
    return folder;
}

bool ResolveAgainst(const char* name, const char* exePath, char* out) {
    out[0] = '\0';
    if (name == nullptr || name[0] == '\0') return false;
    const std::size_t nameLength = std::strlen(name);
    // Also for the unchanged forms: a longer name cannot be held, and cutting
    // it would name a different file.
    if (nameLength >= kPathBufferSize) return false;
    if (IsUsedUnchanged(name)) {
        CopyInto(out, name, nameLength, "", 0);
        return true;
    }
    const std::size_t folderLength = FolderLength(exePath);
    // A folder of 9 and a name of 250 characters make 259 and just fit with the terminator; one
    // character more and the name is used alone.
    if (folderLength + nameLength >= kPathBufferSize) {
        CopyInto(out, name, nameLength, "", 0);
    } else {
        CopyInto(out, exePath, folderLength, name, nameLength);
    }
    return true;
}

bool ResolvePath(const char* name, char* out) {
    // Only relative names need the executable's folder; the others skip the
    // system call.
    if (name == nullptr || name[0] == '\0' || IsUsedUnchanged(name))
        return ResolveAgainst(name, nullptr, out);
    char exePath[kExePathSize];
    const os::DWORD got = os::GetModuleFileNameA(nullptr, exePath, sizeof exePath);
    // A result as large as the buffer means the path was cut. An empty path has a folder length of
    // 0, which leaves the name alone.
    if (got == 0 || got >= sizeof exePath) exePath[0] = '\0';
    return ResolveAgainst(name, exePath, out);
}

bool CreateFolders(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    const std::size_t length = std::strlen(path);
    if (length >= kPathBufferSize) return false;
    // The root itself is skipped because it cannot be created: "/a/b.log" starts at index 1 and
    // creates only "/a/".
    std::size_t start = 0;
    if (IsSeparator(path[0])) {
        start = 1;
    } else if (length > 2 && path[1] == ':' && IsSeparator(path[2])) {
        start = 3;
    }
    char prefix[kPathBufferSize];
    for (std::size_t i = start; i < length; ++i) {
        if (!IsSeparator(path[i])) continue;
        // A run of separators names no new folder.
        if (i > 0 && IsSeparator(path[i - 1])) continue;
        // The prefix keeps its separator. It fits because i + 1 is at most length, which was
        // checked to be below the buffer size.
        std::memcpy(prefix, path, i + 1);
        prefix[i + 1] = '\0';
        if (!os::CreateDirectoryA(prefix, nullptr) && os::GetLastError() != os::ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return true;
}

bool GetsFolders(const char* path) {
    return path != nullptr && std::strlen(path) >= 6 && !os::PathIsRelativeA(path);
}

bool MakeFoldersFor(const char* path) { return GetsFolders(path) && CreateFolders(path); }

}  // namespace paths
