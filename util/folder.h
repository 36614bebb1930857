// Folder and file routines: clearing a folder, making the folders of a path,
// and small file queries. Paths go through the platform layer, so '/' and
// '\' are both separators and "/" begins an absolute path.
#ifndef VL_UTIL_FOLDER_H_
#define VL_UTIL_FOLDER_H_

#include <cstdint>

namespace util {

// Deletes everything inside the folder `name` and keeps the folder itself.
// The name is resolved as the log file resolves names (a relative name lands
// under the executable's folder); a name that cannot be resolved (null,
// empty, too long) deletes nothing. Files are deleted after their read-only
// attribute is dropped; sub-folders are cleared the same way and removed.
// A symbolic link is removed as a link: it is never followed, and what it
// points to stays untouched. An entry whose full path would not fit 260
// bytes, or whose name holds a backslash (which the platform layer would
// read as a separator, naming another path), is skipped and stays, as do
// entries that cannot be deleted. Always returns 1.
//
// Not safe against someone who can write into the folder while it is being
// cleared: an entry swapped for a link between its check and its deletion
// is not detected.
int ClearFolder(const char* name);

// Creates every folder of `path` up to its last separator, one level at a
// time, a folder that already exists counting as made; the part after the
// last separator is a file name and is not created. Only a drive path
// (letter, colon, separator) or a path that begins with a separator gets
// folders. Returns 1 when every folder exists afterwards, 0 otherwise (also
// for every other form of path, which creates nothing).
int MakeFolders(const char* path);

// MakeFolders(path), then creates the file or opens it for appending, and
// closes it again; existing content is kept. Returns 1 when the file could
// be created or opened, else 0.
int EnsureFileCrt(const char* path);

// 1 when `path` names an existing entry (a file, a folder, or a link, even
// one whose target is missing), else 0.
int FileExists(const char* path);

// The size of the file at `path` in bytes (a link gives its target's size);
// -1 when it cannot be opened for reading, or is a folder.
std::int64_t FileSize64(const char* path);
// As FileSize64, but -1 also for a size beyond 2^31 - 1, which a 32-bit
// result cannot hold.
std::int32_t FileSizeCrt(const char* path);

// Deletes the file at `path` after setting its attributes to normal (which
// drops read-only). A link is deleted as a link, with its target's
// attributes untouched. A folder is not deleted. Returns 1 when deleted.
int DeleteFileForced(const char* path);

}  // namespace util

#endif  // VL_UTIL_FOLDER_H_
