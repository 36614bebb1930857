// Path texts: parts of a path, the executable's folder, and the path kinds
// and resolution that the log file uses (base/path_resolve.h).
//
// '/' and '\' are both separators (the platform layer treats them alike), so
// "backslash" in the names below means either. A path beginning with "/" is
// absolute. Folders this module composes end with '/'.
#ifndef VL_UTIL_PATH_H_
#define VL_UTIL_PATH_H_

#include "os/types.h"

namespace util {

// The text after the last `c` in `text`; the whole text when there is none.
// Null gives null.
const char* AfterLastChar(const char* text, char c);

// The file name: the text after the last separator (the whole text when
// there is none). Null gives null.
const char* FileNamePart(const char* path);

// The extension: the last '.' of the file name and what follows it, or null
// when the file name has no '.' (a '.' inside a folder name does not count).
const char* ExtensionPart(const char* path);

// Cuts `path` in place behind its last separator, which stays; a path
// without a separator is left as it is. Returns the new length (0 for null).
int CutAfterLastBackslash(char* path);

// 1 when `path` ends with a separator, else 0.
int EndsWithBackslash(const char* path);

// The folder of the running executable, or of `module` (as the platform
// layer's GetModuleFileNameA knows it; null is the executable), with its
// trailing separator, copied into `out` of `size` bytes. Returns the length,
// or 0 with `out` empty when the path cannot be read or does not fit (a cut
// folder would name another place).
int ExeFolder(char* out, int size);
int ModuleFolder(os::HANDLE module, char* out, int size);

// Path kinds, as the log file resolves names (values of paths::PathKind):
// 0 relative; 1 network ("\\" + more); 2 "http:" + more; 3 "ftp:" + more;
// 4 drive ("X:" + more); 5 rooted ("/" ...). Null or "" is 0.
int PathKindCrt(const char* path);
// 1 for every kind but relative, else 0.
int IsAbsolutePath(const char* path);

// Resolves `name` as the log file does: absolute kinds unchanged, a relative
// name behind the executable's folder (or alone when both would not fit 260
// bytes). Copies the result into `out` of `size` bytes and returns its
// length; returns 0 with `out` empty when the name is null, empty, 260
// characters or longer, or the result does not fit `size`.
int ResolvePathCrt(const char* name, char* out, int size);

}  // namespace util

#endif  // VL_UTIL_PATH_H_
