// Files, folders and paths on POSIX calls.
//
// Paths are copied into a fixed buffer with backslashes turned into slashes;
// nothing here allocates on the write path. File and find handles are
// entries of the shared handle table; their objects close their descriptor
// or directory stream when the last reference goes.
#include "os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "os/handle.h"
#include "os/linux/error.h"
#include "os/linux/handle_table.h"
#include "os/linux/seam.h"

namespace os {

namespace {

using detail::Kind;

// A path in Linux form. Empty() after a failed conversion, with the last
// error set.
class LinuxPath {
public:
    // Copies the path with its terminator, so the loop runs to i <= length and a length equal to
    // the buffer size is already too long. Each early return leaves m_ok false and the last error
    // set, which is why callers just return their failure value.
    explicit LinuxPath(const char* path) {
        if (path == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return;
        }
        std::size_t length = std::strlen(path);
        if (length == 0) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return;
        }
        if (length >= sizeof m_path) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return;
        }
        for (std::size_t i = 0; i <= length; ++i) m_path[i] = path[i] == '\\' ? '/' : path[i];
        m_ok = true;
    }
    bool ok() const { return m_ok; }
    const char* c_str() const { return m_path; }
    // Lets CreateLogFileA, FindFirstFileA and MakeSureDirectoryPathExists cut the path in place by
    // writing terminators over separators. The pieces point into this buffer and end with the
    // LinuxPath.
    char* data() { return m_path; }

private:
    // Left unset when the conversion fails, so ok() has to be asked before c_str() or data().
    char m_path[PATH_MAX];
    bool m_ok = false;
};

// Win32 tells a missing file (2) from a missing folder on the way (3).
void SetMissingError(const char* path, int error) {
    // POSIX gives ENOENT both for a missing file and for a missing folder above it, so that code
    // alone needs the look at the parent below.
    if (error != ENOENT) {
        detail::SetLastErrorFromErrno(error);
        return;
    }
    const char* slash = std::strrchr(path, '/');
    // A bare name or a name directly under the root has the current folder or the root as its
    // parent, which is taken to exist. For "a/b/c.txt" the parent is "a/b": if that is missing the
    // error is path not found, otherwise file not found.
    if (slash != nullptr && slash != path) {
        char parent[PATH_MAX];
        std::size_t n = static_cast<std::size_t>(slash - path);
        std::memcpy(parent, path, n);
        parent[n] = '\0';
        struct stat st;
        if (::stat(parent, &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
}

// Owns an open descriptor together with what it may be used for. It is held by shared_ptr, so a
// call still working on it keeps the descriptor open until the call lets go.
class FileObject : public detail::Object {
public:
    // Takes over fd: once construction succeeds the destructor closes it, and the creator must not
    // close it as well.
    FileObject(int fd, bool writable, bool appendOnly)
        : Object(Kind::File), m_fd(fd), m_writable(writable), m_appendOnly(appendOnly) {}
    ~FileObject() override { ::close(m_fd); }

    int fd() const { return m_fd; }
    bool writable() const { return m_writable; }

    // A writer that has moved to the end keeps writing at the end, also after
    // another process appended: that is what "open, seek to end, write" means
    // for a log file shared by several writers. Moving anywhere else ends it.
    void FollowEnd(bool follow) {
        // An append-only file has had O_APPEND since it was opened; clearing it here would let
        // writes land in the middle. A file that is not writable has no use for the flag.
        if (!m_writable || m_appendOnly) return;
        // Repeated seeks to the same kind of place end here without the two fcntl calls or the
        // lock.
        if (m_followingEnd.load(std::memory_order_relaxed) == follow) return;
        // F_GETFL and F_SETFL are separate calls. The lock makes them one step, so two threads
        // that seek at once cannot write back each other's stale flags.
        std::lock_guard<std::mutex> lock(m_flagsMutex);
        int flags = ::fcntl(m_fd, F_GETFL);
        if (flags < 0) return;
        flags = follow ? (flags | O_APPEND) : (flags & ~O_APPEND);
        // The new state is recorded only when the kernel took it, so after a failure the next seek
        // tries again.
        if (::fcntl(m_fd, F_SETFL, flags) == 0) m_followingEnd.store(follow, std::memory_order_relaxed);
    }

private:
    int m_fd;
    // Also true for an append-only file; WriteFile refuses when it is false.
    bool m_writable;
    bool m_appendOnly;
    // Mirrors whether FollowEnd has set O_APPEND on the descriptor. It stays false for append-only
    // files, whose flag comes from the open.
    std::atomic<bool> m_followingEnd{false};
    std::mutex m_flagsMutex;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
    return detail::LookupAs<FileObject>(handle, Kind::File);
}

// Opens without O_CREAT first so that "opened an existing file" can be told
// from "created it" (ERROR_ALREADY_EXISTS on success); a racing creator or
// deleter is met by trying again.
int OpenOrCreate(const char* path, int flags, mode_t mode, bool truncateExisting, bool* existed) {
    // The two opens can disagree each time round, for instance on a link whose target is missing:
    // the first reports ENOENT and the exclusive create reports EEXIST. The bound turns that into
    // EAGAIN instead of an endless loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path, flags | (truncateExisting ? O_TRUNC : 0), mode);
        if (fd >= 0) {
            *existed = true;
            return fd;
        }
        if (errno != ENOENT) return -1;
        // O_EXCL makes the test and the creation one step, so success here proves that this call
        // made the file and *existed can be set to false.
        fd = ::open(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            *existed = false;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EAGAIN;
    return -1;
}

// One running search: an open directory stream, the pattern, and how far the search has got.
// FindFirstFileA creates it and takes the first match, FindNextFileA takes the others.
class FindObject : public detail::Object {
public:
    // Takes over dir and copies spec, because the caller's spec points into a path buffer that is
    // gone once FindFirstFileA returns.
    FindObject(DIR* dir, const char* spec) : Object(Kind::Find), m_dir(dir) {
        std::snprintf(m_spec, sizeof m_spec, "%s", spec);
    }
    ~FindObject() override { ::closedir(m_dir); }

    // The next entry that matches, or false with ERROR_NO_MORE_FILES.
    bool Next(WIN32_FIND_DATAA* data);

private:
    // False means that this name is to be passed over, not that the search failed; data is
    // untouched in that case.
    bool Fill(const char* name, WIN32_FIND_DATAA* data);

    // Held for a whole Next call, since the stream position and m_dotsDone are shared by every
    // thread that uses the same handle.
    std::mutex m_mutex;
    DIR* m_dir;
    char m_spec[PATH_MAX];
    int m_dotsDone = 0;  // "." then ".." come first, as on Win32
};

// Win32 wildcards: '*' any run, '?' one byte; "*.*" matches every name, also
// one without a dot.
bool Matches(const char* spec, const char* name) {
    if (std::strcmp(spec, "*") == 0 || std::strcmp(spec, "*.*") == 0) return true;
    // Remembers the latest star: starSpec is the pattern after it, starName the place in the name
    // where its run currently ends. On a mismatch the star takes one more byte and matching
    // resumes there, without recursion.
    const char* starSpec = nullptr;
    const char* starName = nullptr;
    while (*name != '\0') {
        if (*spec == '*') {
            starSpec = ++spec;
            starName = name;
        } else if (*spec == '?' || *spec == *name) {
            ++spec;
            ++name;
        } else if (starSpec != nullptr) {
            // With "*.log" and "a.b.log" the first dot matches, then 'b' fails against 'l'. The
            // pattern goes back to ".log" and the star grows until it covers "a.b", after which
            // the rest matches to the end.
            spec = starSpec;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*spec == '*') ++spec;
    // The name is used up; trailing stars may stand for nothing, but anything else left in the
    // pattern means no match.
    return *spec == '\0';
}

// Gives exactly one attribute, and the order decides which. A link comes first and shows as itself
// when st is from lstat; a folder without its owner write bit is still reported as a folder, not
// as read-only.
DWORD AttributesOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0) return FILE_ATTRIBUTE_READONLY;
    return FILE_ATTRIBUTE_NORMAL;
}

bool FindObject::Fill(const char* name, WIN32_FIND_DATAA* data) {
    std::size_t length = std::strlen(name);
    if (length >= sizeof data->cFileName) return false;  // never hand out a cut name
    if (!Matches(m_spec, name)) return false;
    struct stat st;
    // Looked up relative to the open directory, so a change of the current folder or a rename of
    // the searched one does not matter. Links are described themselves, not followed.
    if (::fstatat(::dirfd(m_dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // gone meanwhile
    data->dwFileAttributes = AttributesOf(st);
    std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The 64-bit size is split over two fields: 5368709120 bytes (5 GiB) gives high 1 and low
    // 1073741824.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    std::memcpy(data->cFileName, name, length + 1);
    return true;
}

bool FindObject::Next(WIN32_FIND_DATAA* data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    while (m_dotsDone < 2) {
        const char* dots = m_dotsDone == 0 ? "." : "..";
        // Counted before the match is tried, so each dot entry is offered once even when the
        // pattern, such as "*.txt", rejects it.
        ++m_dotsDone;
        if (Fill(dots, data)) return true;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and errno alone tells them apart.
        // It is cleared on every round because Fill may have left a value there.
        errno = 0;
        dirent* entry = ::readdir(m_dir);
        if (entry == nullptr) {
            if (errno != 0)
                detail::SetLastErrorFromErrno(errno);
            else
                SetLastError(ERROR_NO_MORE_FILES);
            return false;
        }
        // The loop above has already offered these two; without the skip they would be reported
        // twice.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (Fill(entry->d_name, data)) return true;
    }
}

}  // namespace

// Turns the access bits into open flags and the disposition into the matching open calls, then
// refuses folders, wraps the descriptor in a FileObject and registers it. Share mode, security
// attributes and template are ignored, so a share mode keeps no other opener out.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD /*shareMode*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    if (detail::ShouldFail("CreateFileA")) return INVALID_HANDLE_VALUE;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return INVALID_HANDLE_VALUE;

    bool read = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    bool write = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    // Append-only means append access without general write access. With both, the file is an
    // ordinary writable one whose writes go to the current position.
    bool appendOnly = !write && (access & FILE_APPEND_DATA) != 0;
    // O_CLOEXEC keeps the descriptor out of programs started by exec; O_NOCTTY keeps a terminal
    // opened by name from becoming the controlling one.
    int flags = O_CLOEXEC | O_NOCTTY;
    if ((write || appendOnly) && read)
        flags |= O_RDWR;
    else if (write || appendOnly)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    // The kernel then moves to the end as part of each write, so several appending writers do not
    // overwrite each other.
    if (appendOnly) flags |= O_APPEND;
    // Win32 makes a new file read-only when asked to at creation.
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    int fd = -1;
    bool existed = false;
    switch (disposition) {
        case CREATE_NEW:
            // The mode counts only when a file is created and is narrowed by the umask: 0666 under
            // a umask of 022 gives 0644.
            fd = ::open(linuxPath.c_str(), flags | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno == EEXIST) {
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            fd = OpenOrCreate(linuxPath.c_str(), flags, mode, disposition == CREATE_ALWAYS, &existed);
            break;
        case OPEN_EXISTING:
            fd = ::open(linuxPath.c_str(), flags);
            existed = true;
            break;
        case TRUNCATE_EXISTING:
            // Append access is not enough to truncate. The check comes before the open, so a
            // refused call leaves the contents alone.
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            fd = ::open(linuxPath.c_str(), flags | O_TRUNC);
            existed = true;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        SetMissingError(linuxPath.c_str(), errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // Linux lets a folder be opened for reading, so success of the open does not prove that this
    // is a file.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // A folder is not a file on Win32 either.
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // From here the object owns the descriptor. If its allocation fails nobody owns it yet, which
    // is why that branch closes it by hand.
    std::shared_ptr<FileObject> object(new (std::nothrow) FileObject(fd, write || appendOnly, appendOnly));
    if (!object) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = detail::RegisterHandle(object);
    if (handle == nullptr) return INVALID_HANDLE_VALUE;  // the object closes the descriptor
    // Tells callers that the call succeeded on a file that was already there. The other
    // dispositions set the last error to success, so no older code is left to be misread.
    bool reportsExisting = (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && existed;
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

namespace {

// A folder of the caller's own: a real folder (the open already refused a
// link) owned by the caller or root, that neither group nor others may
// write, so that no one else can put a link or a file of theirs inside.
bool IsOwnFolder(int fd) {
    struct stat st;
    // Asks the open descriptor rather than the path, so the folder judged is the one the walk then
    // continues in.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    // Mode 0750 passes, 0775 fails on the group bit, and 1777 fails too: the sticky bit is not
    // taken into account.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes a descriptor on every path out of the walk below.
class FdHolder {
public:
    explicit FdHolder(int fd = -1) : m_fd(fd) {}
    ~FdHolder() { Reset(-1); }
    // A copy would close the same number twice, and by the second time it may belong to another
    // file.
    FdHolder(const FdHolder&) = delete;
    FdHolder& operator=(const FdHolder&) = delete;
    // Closes the old descriptor before taking the new one, so anything opened relative to the old
    // one must be open by then.
    void Reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    // Hands the descriptor over without closing it; the holder is empty afterwards.
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

}  // namespace

// Opens a log file for appending below ownFolders folders that must pass IsOwnFolder. The path is
// split once, then walked from the outside in, each step opened relative to the descriptor of the
// one before, so replacing a folder already passed cannot redirect the rest.
HANDLE CreateLogFileA(LPCSTR path, DWORD ownFolders, BOOL makeFolders) {
    if (detail::ShouldFail("CreateLogFileA")) return INVALID_HANDLE_VALUE;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return INVALID_HANDLE_VALUE;
    // The splitting loop fills names[0] to names[ownFolders], so this limit keeps the index within
    // the array.
    if (ownFolders > 32) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Cut off, from the end, the file name and then each own folder's name;
    // what is left is the folder above them, taken as it is.
    char* p = linuxPath.data();
    // Marks the end of the part not yet split; each round searches for a separator only before it.
    char* cut = p + std::strlen(p);
    const char* names[34];
    const char* above = nullptr;
    // With "/var/log/app/x.log" and ownFolders 1, round 0 gives names[0] "x.log", round 1 gives
    // names[1] "app", and above becomes "/var/log". So names[0] is the file, and higher indexes
    // lie further out.
    for (DWORD k = 0; k <= ownFolders; ++k) {
        char* slash = static_cast<char*>(::memrchr(p, '/', static_cast<std::size_t>(cut - p)));
        if (slash == nullptr) {
            // The path has fewer folders than asked for. above stays null and the call is refused
            // below.
            if (k != ownFolders) break;
            names[k] = p;  // a relative path with nothing above
            above = ".";
        } else {
            *slash = '\0';
            names[k] = slash + 1;
            cut = slash;
        }
        if (names[k][0] == '\0') break;  // a trailing or doubled separator
        if (above != nullptr) break;
        // When the last cut fell on the leading slash the buffer now holds an empty string, so the
        // root has to be named explicitly.
        if (k == ownFolders) above = cut == p ? "/" : p;
    }
    // The second test catches "/x.log" with ownFolders 1: the root separator is used up by the
    // file name, and the folder name left over is empty although above was set to ".".
    if (above == nullptr || names[ownFolders][0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Links are followed here, unlike in the folders below it, because this part of the path is
    // taken as given.
    FdHolder folder(::open(above, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        int error = errno;
        SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : detail::ErrnoToWin32(error));
        return INVALID_HANDLE_VALUE;
    }
    for (DWORD i = ownFolders; i > 0; --i) {
        const char* name = names[i];
        // EEXIST is no failure: whatever is there is opened and checked below in the same way as a
        // newly made folder.
        if (makeFolders && ::mkdirat(folder.get(), name, 0750) != 0 && errno != EEXIST) {
            int error = errno;
            SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                             : detail::ErrnoToWin32(error));
            return INVALID_HANDLE_VALUE;
        }
        // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link or a non-folder instead of
        // going through it.
        int next = ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int error = errno;
            // A link, or something else where the folder belongs.
            SetLastError(error == ELOOP || error == ENOTDIR ? ERROR_ACCESS_DENIED
                         : error == ENOENT                  ? ERROR_PATH_NOT_FOUND
                                                            : detail::ErrnoToWin32(error));
            return INVALID_HANDLE_VALUE;
        }
        // next is already open, so the parent can be closed; from here names are resolved inside
        // the new folder.
        folder.Reset(next);
        if (!IsOwnFolder(folder.get())) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Non-blocking only for the open: a FIFO in the way must not hang it.
    FdHolder file(::openat(folder.get(), names[0],
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640));
    if (file.get() < 0) {
        int error = errno;
        // ELOOP comes from a link in the file's place. ENXIO is what a FIFO without a reader gives
        // to a non-blocking open for writing.
        SetLastError(error == ELOOP ? ERROR_CANT_RESOLVE_FILENAME
                     : error == ENXIO ? ERROR_ACCESS_DENIED
                                      : detail::ErrnoToWin32(error));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // A FIFO that has a reader, or a device, opens without error, so the type is checked on the
    // descriptor before anything is written.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int flags = ::fcntl(file.get(), F_GETFL);
    // Only the open needed to be non-blocking; later writes should wait as usual. The other status
    // flags, O_APPEND among them, are kept.
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        detail::SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Marked writable and append-only, so SetFilePointer cannot switch appending off through
    // FollowEnd.
    std::shared_ptr<FileObject> object(new (std::nothrow) FileObject(file.get(), true, true));
    if (!object) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Must come after the object exists and before any later return; otherwise holder and object
    // would both close the same number.
    file.release();  // the object closes it now
    HANDLE handle = detail::RegisterHandle(object);
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    if (detail::ShouldFail("SetFilePointer")) return INVALID_SET_FILE_POINTER;
    std::shared_ptr<FileObject> object = LookupFile(file);
    if (!object) return INVALID_SET_FILE_POINTER;
    // With a high half the two parts form one signed 64-bit distance: high -1 and low -10 give
    // -10. The casts to DWORD keep the sign of the low part from spreading over the high half.
    // Without a high half the distance is sign-extended by itself.
    std::int64_t move = distanceHigh != nullptr
                            ? static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                        static_cast<DWORD>(distance))
                            : distance;
    int whence;
    switch (method) {
        case FILE_BEGIN: whence = SEEK_SET; break;
        case FILE_CURRENT: whence = SEEK_CUR; break;
        case FILE_END: whence = SEEK_END; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
    }
    // The target is worked out before anything moves, so a negative or unreportable position is
    // refused with the file position unchanged.
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = ::lseek(object->fd(), 0, SEEK_CUR);
    } else if (whence == SEEK_END) {
        struct stat st;
        base = ::fstat(object->fd(), &st) == 0 ? st.st_size : -1;
    }
    if (base < 0) {
        detail::SetLastErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t target = static_cast<std::int64_t>(base) + move;
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh == nullptr && target > 0xFFFFFFFELL) {
        // The position could not be reported in 32 bits.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    off_t result = ::lseek(object->fd(), static_cast<off_t>(target), SEEK_SET);
    if (result < 0) {
        detail::SetLastErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    // Seeking to exactly the end starts following it. Moving by 0 from the current position is
    // just a query and leaves the mode as it is; every other seek ends it.
    if (whence == SEEK_END && move == 0)
        object->FollowEnd(true);
    else if (!(whence == SEEK_CUR && move == 0))
        object->FollowEnd(false);
    std::uint64_t position = static_cast<std::uint64_t>(result);
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(position >> 32);
    DWORD low = static_cast<DWORD>(position);
    // The low half can equal the failure value; callers then look at the error.
    if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
    return low;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    if (detail::ShouldFail("GetFileSize")) return INVALID_FILE_SIZE;
    std::shared_ptr<FileObject> object = LookupFile(file);
    if (!object) return INVALID_FILE_SIZE;
    struct stat st;
    if (::fstat(object->fd(), &st) != 0) {
        detail::SetLastErrorFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // With a null sizeHigh the upper half is dropped, so the result is then the size modulo 4 GiB.
    if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
    DWORD low = static_cast<DWORD>(size);
    // A size whose low half equals the failure value is told from a real failure by the cleared
    // last error.
    if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
    return low;
}

BOOL WriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPVOID overlapped) {
    if (written != nullptr) *written = 0;
    if (detail::ShouldFail("WriteFile")) return FALSE_;
    // Every log line comes through here: a counted pin keeps the descriptor
    // open for the write at two locked instructions, a shared_ptr copy
    // would cost four; it is taken and dropped inline.
    const detail::CountedPin pin(file, Kind::File);
    if (!pin) [[unlikely]]
        return FALSE_;
    // This plain pointer holds only as long as pin does, which is to the end of the function.
    const FileObject* object = static_cast<const FileObject*>(pin.get());
    if (overlapped != nullptr || (data == nullptr && bytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    if (!object->writable()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE_;
    }
    const char* p = static_cast<const char*>(data);
    DWORD done = 0;
    // write may take fewer bytes than offered, so the loop goes on from done until all are
    // written.
    while (done < bytes) {
        ssize_t n = ::write(object->fd(), p + done, bytes - done);
        if (n < 0) {
            // Interrupted by a signal before anything was written, so the same piece is tried
            // again.
            if (errno == EINTR) continue;
            // Part of the data may already be in the file; the caller learns how much even though
            // the call fails.
            if (written != nullptr) *written = done;
            detail::SetLastErrorFromErrno(errno);
            return FALSE_;
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) *written = done;
    return TRUE_;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPVOID overlapped) {
    if (read != nullptr) *read = 0;
    if (detail::ShouldFail("ReadFile")) return FALSE_;
    std::shared_ptr<FileObject> object = LookupFile(file);
    if (!object) return FALSE_;
    if (overlapped != nullptr || (buffer == nullptr && bytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    char* p = static_cast<char*>(buffer);
    DWORD done = 0;
    // A file read returns less than asked only at the end of the file.
    while (done < bytes) {
        ssize_t n = ::read(object->fd(), p + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (read != nullptr) *read = done;
            // The object keeps the descriptor open, so EBADF here means that it was not opened for
            // reading, which callers should see as denied access.
            detail::SetLastErrorFromErrno(errno == EBADF ? EACCES : errno);
            return FALSE_;
        }
        // End of file is a success: the call returns true with the bytes read so far, possibly 0.
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (read != nullptr) *read = done;
    return TRUE_;
}

BOOL FlushFileBuffers(HANDLE file) {
    if (detail::ShouldFail("FlushFileBuffers")) return FALSE_;
    std::shared_ptr<FileObject> object = LookupFile(file);
    if (!object) return FALSE_;
    while (::fsync(object->fd()) != 0) {
        if (errno == EINTR) continue;
        detail::SetLastErrorFromErrno(errno);
        return FALSE_;
    }
    return TRUE_;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES /*attributes*/) {
    if (detail::ShouldFail("CreateDirectoryA")) return FALSE_;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return FALSE_;
    if (::mkdir(linuxPath.c_str(), 0777) != 0) {
        // For mkdir, ENOENT means that a folder above the new one is missing, so the error is path
        // not found and not file not found.
        if (errno == ENOENT)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            detail::SetLastErrorFromErrno(errno);
        return FALSE_;
    }
    return TRUE_;
}

BOOL RemoveDirectoryA(LPCSTR path) {
    if (detail::ShouldFail("RemoveDirectoryA")) return FALSE_;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return FALSE_;
    if (::rmdir(linuxPath.c_str()) != 0) {
        if (errno == ENOTDIR)
            SetLastError(ERROR_DIRECTORY);
        else
            SetMissingError(linuxPath.c_str(), errno);
        return FALSE_;
    }
    return TRUE_;
}

// Makes the folders from the outside in, ending the string at each separator for one mkdir and
// then restoring it. "a/b/c.txt" makes "a" and "a/b"; the part after the last separator is not
// made, so "a/b" alone makes just "a".
BOOL MakeSureDirectoryPathExists(LPCSTR path) {
    if (detail::ShouldFail("MakeSureDirectoryPathExists")) return FALSE_;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return FALSE_;
    char* p = linuxPath.data();
    // Each separator ends a folder to make; the root and doubled separators
    // name nothing new.
    for (char* slash = std::strchr(p + 1, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
        if (slash[-1] == '/') continue;
        *slash = '\0';
        int rc = ::mkdir(p, 0777);
        // Saved at once, because the stat below can change errno.
        int error = errno;
        bool ok = rc == 0;
        // An existing folder is fine, also one reached through a link, since stat follows it. A
        // file of that name is not, and the saved EEXIST is reported.
        if (!ok && error == EEXIST) {
            struct stat st;
            ok = ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
        }
        *slash = '/';
        if (!ok) {
            if (error == ENOENT || error == ENOTDIR)
                SetLastError(ERROR_PATH_NOT_FOUND);
            else
                detail::SetLastErrorFromErrno(error);
            return FALSE_;
        }
    }
    return TRUE_;
}

BOOL DeleteFileA(LPCSTR path) {
    if (detail::ShouldFail("DeleteFileA")) return FALSE_;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return FALSE_;
    struct stat st;
    // lstat looks at the entry itself, so a link is deleted as a link, even when its target is a
    // folder, read-only or missing.
    if (::lstat(linuxPath.c_str(), &st) != 0) {
        SetMissingError(linuxPath.c_str(), errno);
        return FALSE_;
    }
    // Win32 refuses to delete a read-only file; callers clear the attribute
    // first when they mean it.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE_;
    }
    if (::unlink(linuxPath.c_str()) != 0) {
        SetMissingError(linuxPath.c_str(), errno);
        return FALSE_;
    }
    return TRUE_;
}

DWORD GetFileAttributesA(LPCSTR path) {
    if (detail::ShouldFail("GetFileAttributesA")) return INVALID_FILE_ATTRIBUTES;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    // A link is reported as a reparse point whether or not its target exists.
    if (::lstat(linuxPath.c_str(), &st) != 0) {
        SetMissingError(linuxPath.c_str(), errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
    if (detail::ShouldFail("SetFileAttributesA")) return FALSE_;
    LinuxPath linuxPath(path);
    if (!linuxPath.ok()) return FALSE_;
    // Pin the entry itself, never what a link points to: a clean-up that
    // makes every entry writable must not reach outside its folder.
    int fd = ::open(linuxPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetMissingError(linuxPath.c_str(), errno);
        return FALSE_;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        detail::SetLastErrorFromErrno(errno);
        ::close(fd);
        return FALSE_;
    }
    // A link has no mode of its own, and a folder's write bit would lock its
    // entries in on Linux, which the Win32 attribute does not: leave both.
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return TRUE_;
    }
    mode_t mode = st.st_mode & 07777;
    // Read-only clears all three write bits, while clearing it gives back the owner's alone: 0664
    // becomes 0444 and then 0644. Attributes other than read-only are ignored.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    char fdPath[64];
    // fchmod refuses a descriptor opened with O_PATH. Going through /proc changes the very file
    // that was pinned, even if its name now leads elsewhere.
    std::snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
    int rc = ::chmod(fdPath, mode);
    int error = errno;
    ::close(fd);
    if (rc != 0) {
        detail::SetLastErrorFromErrno(error);
        return FALSE_;
    }
    return TRUE_;
}

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (detail::ShouldFail("FindFirstFileA")) return INVALID_HANDLE_VALUE;
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    LinuxPath linuxPath(pattern);
    if (!linuxPath.ok()) return INVALID_HANDLE_VALUE;
    char* p = linuxPath.data();
    char* slash = std::strrchr(p, '/');
    const char* folder = ".";
    const char* spec = p;
    if (slash != nullptr) {
        // spec keeps pointing behind the separator while the terminator written there ends the
        // folder part, so one buffer serves both.
        spec = slash + 1;
        *slash = '\0';
        folder = slash == p ? "/" : p;
    }
    if (*spec == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = ::opendir(folder);  // glibc opens it close-on-exec
    if (dir == nullptr) {
        int error = errno;
        SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : detail::ErrnoToWin32(error));
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<FindObject> object(new (std::nothrow) FindObject(dir, spec));
    if (!object) {
        ::closedir(dir);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // The first match is fetched before a handle exists. On failure the object goes out of scope
    // and closes the directory, so the caller has nothing to close.
    if (!object->Next(data)) {
        // A search without a single match reports file not found; no more files is left for
        // FindNextFileA.
        if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = detail::RegisterHandle(object);
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
    if (detail::ShouldFail("FindNextFileA")) return FALSE_;
    std::shared_ptr<FindObject> object = detail::LookupAs<FindObject>(find, Kind::Find);
    if (!object) return FALSE_;
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    return object->Next(data) ? TRUE_ : FALSE_;
}

BOOL FindClose(HANDLE find) {
    if (detail::ShouldFail("FindClose")) return FALSE_;
    // Checks the kind first, so that a handle of another kind passed by mistake is not taken out
    // of the table.
    if (!detail::LookupAs<FindObject>(find, Kind::Find)) return FALSE_;
    return detail::UnregisterHandle(find) ? TRUE_ : FALSE_;
}

DWORD GetModuleFileNameA(HANDLE module, LPSTR buffer, DWORD size) {
    if (detail::ShouldFail("GetModuleFileNameA")) return 0;
    // Null stands for the running program, the one module that is supported.
    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (buffer == nullptr && size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length < 0) {
        detail::SetLastErrorFromErrno(errno);
        return 0;
    }
    // readlink cuts silently and adds no terminator, so a completely filled buffer may hold a
    // shortened path and is refused.
    if (static_cast<std::size_t>(length) >= sizeof path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD n = static_cast<DWORD>(length);
    // The terminator needs a byte too, so a path of exactly size bytes is cut as well. With 20
    // bytes and a size of 10, the caller gets 9 bytes and a terminator, and the return value is
    // 10.
    if (n >= size) {
        std::memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path, n);
    buffer[n] = '\0';
    return n;
}

// A null or empty path counts as relative.
BOOL PathIsRelativeA(LPCSTR path) { return path != nullptr && path[0] == '/' ? FALSE_ : TRUE_; }

}  // namespace os
