/*
 * Takes path texts apart and hands out folders and resolved paths in caller buffers. The separator
 * rules, kinds and resolution come from the paths helpers, so these functions agree with other
 * users of them. Results are first built in a local buffer and copied only when they fit whole.
 */
#include "util/path.h"

#include <cstring>

#include "base/path_resolve.h"
#include "os/file.h"

namespace util {
namespace {

// PathKindCrt hands out the kinds as the numbers its header documents.
static_assert(paths::kPathRelative == 0 && paths::kPathNetwork == 1 && paths::kPathHttp == 2 &&
              paths::kPathFtp == 3 && paths::kPathDrive == 4 && paths::kPathRooted == 5);

// Larger than any path /proc/self/exe gives; the folder must still fit the
// caller's buffer.
constexpr os::DWORD kModulePathSize = 4096;

// Callers must have checked that size is at least 1, because a negative size would turn into a
// huge unsigned bound. length excludes the terminator, so a size of 4 holds 3 characters at most.
int CopyBounded(const char* text, std::size_t length, char* out, int size) {
    if (length >= static_cast<std::size_t>(size)) {
        out[0] = '\0';
        return 0;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return static_cast<int>(length);
}

}  // namespace

const char* AfterLastChar(const char* text, char c) {
    if (text == nullptr) return nullptr;
    const char* last = std::strrchr(text, c);
    return last == nullptr ? text : last + 1;
}

const char* FileNamePart(const char* path) {
    if (path == nullptr) return nullptr;
    return path + paths::FolderLength(path);
}

const char* ExtensionPart(const char* path) {
    const char* name = FileNamePart(path);
    if (name == nullptr) return nullptr;
    // Searching from the file name on keeps folder dots out: "a.d/b" gives null, "a.d/b.tar.gz"
    // gives ".gz".
    return std::strrchr(name, '.');
}

int CutAfterLastBackslash(char* path) {
    if (path == nullptr) return 0;
    const std::size_t folder = paths::FolderLength(path);
    // Without a separator, the cut below would fall at index 0 and empty the text.
    if (folder == 0) return static_cast<int>(std::strlen(path));
    path[folder] = '\0';
    return static_cast<int>(folder);
}

int EndsWithBackslash(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    return paths::IsSeparator(path[std::strlen(path) - 1]) ? 1 : 0;
}

int ModuleFolder(os::HANDLE module, char* out, int size) {
    if (out == nullptr || size < 1) return 0;
    out[0] = '\0';
    char full[kModulePathSize];
    const os::DWORD got = os::GetModuleFileNameA(module, full, kModulePathSize);
    if (got == 0 || got >= kModulePathSize) return 0;  // failed, or cut short
    const std::size_t folder = paths::FolderLength(full);
    if (folder == 0) return 0;
    return CopyBounded(full, folder, out, size);
}

int ExeFolder(char* out, int size) { return ModuleFolder(nullptr, out, size); }

int PathKindCrt(const char* path) { return paths::KindOf(path); }

int IsAbsolutePath(const char* path) { return paths::KindOf(path) != paths::kPathRelative ? 1 : 0; }

int ResolvePathCrt(const char* name, char* out, int size) {
    if (out == nullptr || size < 1) return 0;
    out[0] = '\0';
    // ResolvePath is given a buffer of its fixed size, as the caller's may be smaller.
    char resolved[paths::kPathBufferSize];
    if (!paths::ResolvePath(name, resolved)) return 0;
    return CopyBounded(resolved, std::strlen(resolved), out, size);
}

}  // namespace util
