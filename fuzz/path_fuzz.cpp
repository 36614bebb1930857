// Path resolution and the path utilities against a model written with
// std::string. Every text goes in as a heap copy of exactly its size, and
// every output buffer is exactly as large as the call is told, so a read or
// write one byte outside is caught.
//
// Input: a byte of options (the output size for the sized calls), then a
// name and an executable path separated by a zero byte. Folder creation
// (CreateFolders, MakeFoldersFor) is left out: it works on the file system.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/path_resolve.h"
#include "util/path.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "model mismatch: %s\n", what);
    std::abort();
}

bool Separator(char c) { return c == '/' || c == '\\'; }

bool StartsNoCase(const std::string& s, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

int ModelKind(const std::string& s) {
    if (s.empty()) return paths::kPathRelative;
    if (s.size() > 2 && s[0] == '\\' && s[1] == '\\') return paths::kPathNetwork;
    if (s.size() > 5 && StartsNoCase(s, "http:")) return paths::kPathHttp;
    if (s.size() > 4 && StartsNoCase(s, "ftp:")) return paths::kPathFtp;
    if (s.size() > 2 && s[1] == ':') return paths::kPathDrive;
    if (s[0] == '/') return paths::kPathRooted;
    return paths::kPathRelative;
}

std::size_t ModelFolderLength(const std::string& s) {
    const std::size_t last = s.find_last_of("/\\");
    return last == std::string::npos ? 0 : last + 1;
}

// The resolved path, or nothing (false).
bool ModelResolve(const std::string& name, const std::string& exe, std::string* out) {
    out->clear();
    if (name.empty() || name.size() >= paths::kPathBufferSize) return false;
    if (ModelKind(name) != paths::kPathRelative) {
        *out = name;
        return true;
    }
    const std::string folder = exe.substr(0, ModelFolderLength(exe));
    *out = folder.size() + name.size() >= paths::kPathBufferSize ? name : folder + name;
    return true;
}

// A heap copy of exactly the text and its terminator.
std::unique_ptr<char[]> Exact(const std::string& s) {
    std::unique_ptr<char[]> copy(new char[s.size() + 1]);
    std::memcpy(copy.get(), s.c_str(), s.size() + 1);
    return copy;
}

std::string ExeFolderModel() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return "";
    const std::string exe(buffer, static_cast<std::size_t>(n));
    return exe.substr(0, ModelFolderLength(exe));
}

void CheckPathText(const std::string& path) {
    std::unique_ptr<char[]> p = Exact(path);
    if (paths::KindOf(p.get()) != ModelKind(path)) Fail("KindOf");
    if (paths::IsUsedUnchanged(p.get()) != (ModelKind(path) != paths::kPathRelative)) Fail("IsUsedUnchanged");
    if (util::PathKindCrt(p.get()) != ModelKind(path)) Fail("PathKindCrt");
    if (util::IsAbsolutePath(p.get()) != (ModelKind(path) != paths::kPathRelative ? 1 : 0)) Fail("IsAbsolutePath");
    const std::size_t folder = ModelFolderLength(path);
    if (paths::FolderLength(p.get()) != folder) Fail("FolderLength");
    if (util::FileNamePart(p.get()) != p.get() + folder) Fail("FileNamePart");
    const std::size_t dot = path.find('.', folder) == std::string::npos ? std::string::npos : path.rfind('.');
    const char* extension = util::ExtensionPart(p.get());
    if (dot == std::string::npos ? extension != nullptr : extension != p.get() + dot) Fail("ExtensionPart");
    const std::size_t lastSlash = path.rfind('/');
    if (util::AfterLastChar(p.get(), '/') != p.get() + (lastSlash == std::string::npos ? 0 : lastSlash + 1))
        Fail("AfterLastChar");
    const int ends = !path.empty() && Separator(path.back()) ? 1 : 0;
    if (util::EndsWithBackslash(p.get()) != ends) Fail("EndsWithBackslash");
    const int cut = util::CutAfterLastBackslash(p.get());
    const std::string expectedCut = folder == 0 ? path : path.substr(0, folder);
    if (cut != static_cast<int>(expectedCut.size()) || expectedCut != p.get()) Fail("CutAfterLastBackslash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t outSize = 1 + data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t zero = rest.find('\0');
    const std::string name = rest.substr(0, zero);
    std::string exe = zero == std::string::npos ? "" : rest.substr(zero + 1);
    exe = exe.substr(0, std::strlen(exe.c_str()));

    CheckPathText(name);
    CheckPathText(exe);

    // Resolution against a given executable path into exactly 260 bytes.
    std::unique_ptr<char[]> n = Exact(name);
    std::unique_ptr<char[]> e = Exact(exe);
    std::unique_ptr<char[]> out(new char[paths::kPathBufferSize]);
    // A null executable path means no folder.
    const bool noExe = zero != std::string::npos && (zero & 1) != 0;
    std::string expected;
    const bool resolves = ModelResolve(name, noExe ? "" : exe, &expected);
    if (paths::ResolveAgainst(n.get(), noExe ? nullptr : e.get(), out.get()) != resolves)
        Fail("ResolveAgainst result");
    if (expected != out.get()) Fail("ResolveAgainst path");
    if (!resolves && out[0] != '\0') Fail("ResolveAgainst left text behind");

    // The running executable's folder, and resolution against it, into a
    // buffer of the fuzzed size.
    static const std::string exeFolder = ExeFolderModel();
    std::unique_ptr<char[]> sized(new char[outSize]);
    const int folderLength = util::ExeFolder(sized.get(), static_cast<int>(outSize));
    const bool folderFits = !exeFolder.empty() && exeFolder.size() < outSize;
    if (folderLength != (folderFits ? static_cast<int>(exeFolder.size()) : 0) ||
        (folderFits ? exeFolder != sized.get() : sized[0] != '\0'))
        Fail("ExeFolder");
    std::string resolved;
    const bool resolvesHere = ModelResolve(name, exeFolder, &resolved);
    const int length = util::ResolvePathCrt(n.get(), sized.get(), static_cast<int>(outSize));
    const bool fits = resolvesHere && resolved.size() < outSize;
    if (length != (fits ? static_cast<int>(resolved.size()) : 0) ||
        (fits ? resolved != sized.get() : sized[0] != '\0'))
        Fail("ResolvePathCrt");
    return 0;
}
