// Where a file name lands on disk, and the folders made for it.
//
// The log file (and the path routines of the utilities) turn a composed name
// such as "log\vaun\202612\23\10.log" into a full path and create the folders
// that path needs. The rules:
//
// Resolution. A name is used unchanged when it
//   - begins with two backslashes and is longer than 2 characters (a network
//     path),
//   - begins with "http:" (any letter case) and is longer than 5 characters,
//   - begins with "ftp:" (any letter case) and is longer than 4 characters,
//   - is longer than 2 characters and has a colon as its second character (a
//     drive path),
//   - begins with "/" (an absolute path; the Linux form of the drive path).
// A null or empty name, or one of 260 characters or more (in any form: the
// result must fit a buffer of 260 bytes with its terminator), cannot be
// resolved. Any other name is relative and is put behind the folder of the
// process's executable: the executable's full path cut behind its last
// separator ('/' or '\'). A name beginning with one backslash is relative too
// and so stays under the executable's folder. When folder and name together
// would reach 260 characters, the name alone is the path.
//
// Folder creation. Only a path of at least 6 characters that begins with "/"
// gets folders: every folder up to its last separator, one level at a time, a
// folder that already exists counting as made. Every other path ("http:",
// "ftp:", network and drive forms, a relative name used alone) creates
// nothing and opens only where its folders already exist.
//
// A backslash is a separator everywhere, like the slash (the platform layer
// treats both alike).
//
// Thread safety: every routine here may be called from any thread; they keep
// no state.
#ifndef VL_BASE_PATH_RESOLVE_H_
#define VL_BASE_PATH_RESOLVE_H_

#include <cstddef>

namespace paths {

// Size of every path buffer these routines fill, terminator included.
inline constexpr std::size_t kPathBufferSize = 260;

// How resolution treats a name.
enum PathKind : int {
    kPathRelative = 0,  // goes behind the executable's folder
    kPathNetwork = 1,   // "\\" + more
    kPathHttp = 2,      // "http:" + more
    kPathFtp = 3,       // "ftp:" + more
    kPathDrive = 4,     // "X:" + more
    kPathRooted = 5,    // "/" ...
};

// The kind of `name`. A null or empty name is kPathRelative (and does not
// resolve).
PathKind KindOf(const char* name);

// True when `name` is used unchanged by resolution (any kind but relative).
bool IsUsedUnchanged(const char* name);

// True for '/' and '\'.
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the folder part of `path`: everything up to and including its
// last separator; 0 when it has none (or is null).
std::size_t FolderLength(const char* path);

// Resolves `name` against the executable path `exePath` (a full file path,
// whose folder is taken; null or empty means no folder) into `out`, which
// holds kPathBufferSize bytes. Returns true and a terminated path when the
// name resolves; false with `out` empty when it does not. Pure: no system
// call.
bool ResolveAgainst(const char* name, const char* exePath, char* out);

// ResolveAgainst with the running executable's path (os::GetModuleFileNameA).
// When that path cannot be read, relative names are used alone.
bool ResolvePath(const char* name, char* out);

// Creates every folder of `path` up to its last separator, one level at a
// time, starting behind its root ("/", "\", or "X:" with a separator; a
// relative path starts at its first character). An existing entry counts as
// made; any other failure stops the walk. Returns true when the walk reached
// the last separator (also when there was nothing to create). The part after
// the last separator is a file name and is never created.
bool CreateFolders(const char* path);

// The folder creation rule of resolved file paths (see above): a path of at
// least 6 characters that is absolute ("/..." on Linux, "C:\..." and the
// like on Windows: os::PathIsRelativeA) gets CreateFolders; any other path
// creates nothing. Returns whether folders were created or found (false when
// the rule creates nothing).
bool MakeFoldersFor(const char* path);

// Whether the folder creation rule gives `path` folders: a path of at least
// 6 characters that is absolute.
bool GetsFolders(const char* path);

}  // namespace paths

#endif  // VL_BASE_PATH_RESOLVE_H_
