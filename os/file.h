// Files, folders and paths.
//
// A backslash in a path is a separator, like the slash: "log\vaun" is
// log/vaun. A path beginning with "/" is absolute. A relative path is taken
// relative to the current directory, as Win32 does; the libraries anchor their
// own relative names to the executable's folder (GetModuleFileNameA) before
// they call these.
#ifndef VL_OS_FILE_H_
#define VL_OS_FILE_H_

#include "os/types.h"

namespace os {

// CreateFileA dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Share modes. Linux has no mandatory sharing: readers are never locked out,
// and a file opened by two writers gets whole appends from both (see
// FILE_APPEND_DATA below). The values are accepted and otherwise ignored.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Access: GENERIC_READ / GENERIC_WRITE, or FILE_APPEND_DATA, which opens the
// file for appending (every WriteFile lands whole at the current end, O_APPEND).
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;

// Attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// SetFilePointer origins.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD MAX_PATH = 260;

// RemoveDirectoryA of something that is not a folder (Win32's value).
inline constexpr DWORD ERROR_DIRECTORY = 267;

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Moving a writable handle to the end (FILE_END, distance 0) keeps every
// later WriteFile at the end of the file, also after another writer appended
// (the handle switches to O_APPEND), until the handle is moved elsewhere: the
// "open, go to the end, write lines" pattern then never overwrites another
// writer's lines, which Win32 ensures by refusing the second writer.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// One write(2) per call: a line written in one call is never interleaved with
// another process's line in an appending file.
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPVOID overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPVOID overlapped);
BOOL FlushFileBuffers(HANDLE file);

// An existing folder fails with ERROR_ALREADY_EXISTS.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL RemoveDirectoryA(LPCSTR path);
// Creates every folder of `path` up to its last separator (the part after it
// is a file name and is not created), as the image-help call does.
BOOL MakeSureDirectoryPathExists(LPCSTR path);

// Opens the log file `path` for appending (every WriteFile lands whole at
// the end), creating it when missing, readers never locked out: the
// FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS open of CreateFileA, in a
// form that no other local user can redirect or read. The last
// `ownFolders` folders of the path (the dated ones of a log file) are the
// caller's own: when `makeFolders` is TRUE_ each missing one is created
// (0750, before the umask); the folders above them must exist.
//   Linux: each of those folders is taken only when it is a folder, not a
//   symbolic link, owned by the caller or root, that neither its group nor
//   others may write; otherwise the call fails with ERROR_ACCESS_DENIED and
//   nothing is created inside it. The file is never a symbolic link
//   (ERROR_CANT_RESOLVE_FILENAME), must be a regular file
//   (ERROR_ACCESS_DENIED) and is created 0640 (before the umask). Each
//   folder is held open while the next one is looked up, so a folder
//   renamed or replaced meanwhile is never walked into.
//   Windows: CreateDirectoryA for each missing folder (an existing one is
//   taken as it is), then that CreateFileA; links and permissions are
//   Windows' defaults.
// Other failures as CreateFileA and CreateDirectoryA give them.
HANDLE CreateLogFileA(LPCSTR path, DWORD ownFolders, BOOL makeFolders);

// A read-only file or a folder is refused with ERROR_ACCESS_DENIED, as on
// Win32. A symbolic link is removed itself, never its target.
BOOL DeleteFileA(LPCSTR path);
// Symbolic links are reported with FILE_ATTRIBUTE_REPARSE_POINT and are never
// followed (lstat). READONLY means the owner cannot write.
DWORD GetFileAttributesA(LPCSTR path);
// READONLY clears every write bit of a file, anything else gives the owner
// the write bit back. Folders and symbolic links are left as they are (a
// link is never followed) and the call succeeds.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char cFileName[MAX_PATH];
};
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;

// pattern is a folder followed by "\*" or "/*" (or "*.*"); other wildcards
// match by the usual * and ? rules. Entries "." and ".." are returned as on
// Win32. A name longer than cFileName is skipped, never truncated.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);

// The shell call: FALSE_ for an absolute path ("/..." on Linux; "C:\...",
// "\\server\..." and the like on Windows), TRUE_ otherwise.
BOOL PathIsRelativeA(LPCSTR path);

// The executable's full path (/proc/self/exe) when module is null. Returns
// the length copied; when the buffer is too small the result is truncated to
// size - 1 bytes plus the terminator, `size` is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER, as on Win32.
DWORD GetModuleFileNameA(HANDLE module, LPSTR buffer, DWORD size);

}  // namespace os

#endif  // VL_OS_FILE_H_
