// The reader's lock on Linux: an exclusive OFD lock on the whole file
// /dev/shm/vl-reader.<escaped name>, which holds the holder's pid as text.
// The kernel drops the lock when the holder dies; the file of a killed
// holder stays and is taken over by the next one. A holder that lets go
// removes the file while it still holds the lock, so a taker that locked a
// file meanwhile removed sees that it is no longer the named one and starts
// again: two takers never both hold a lock.
#include "tools/common/reader_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tools {

namespace {

constexpr char kFolder[] = "/dev/shm/";
constexpr char kPrefix[] = "vl-reader.";
// Owner and group: a monitor of a global set may run as another member of
// the publisher's group.
constexpr mode_t kMode = 0660;
// Rounds of open → lock → check against a holder letting go at once.
constexpr int kAttempts = 16;

// The library's escape of object names: no name reaches another file.
std::string PathOf(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string path = std::string(kFolder) + kPrefix;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (plain) {
            path.push_back(ch);
        } else {
            path.push_back('%');
            path.push_back(kHex[c >> 4]);
            path.push_back(kHex[c & 15]);
        }
    }
    return path;
}

struct flock WholeFile(short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fl;
}

// The pid written in the file; 0 when there is none (yet).
long PidIn(int fd) {
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? pid : 0;
}

// The holder writes its pid right after taking the lock: a look that
// comes in between waits for it, briefly.
long HolderPid(int fd) {
    for (int round = 0; round < 100; ++round) {
        const long pid = PidIn(fd);
        if (pid > 0) return pid;
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

bool SameFile(int fd, const std::string& path) {
    struct stat mine, named;
    return fstat(fd, &mine) == 0 && stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
           mine.st_ino == named.st_ino;
}

}  // namespace

CReaderLock::Result CReaderLock::Take(const std::string& name, long* holder) {
    Release();
    *holder = 0;
    const std::string path = PathOf(name);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kMode);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return kFailed;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EACCES;
            return kFailed;
        }
        // The umask must not keep the group out.
        if (st.st_uid == geteuid()) fchmod(fd, kMode);
        struct flock fl = WholeFile(F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            const int error = errno;
            if (error != EAGAIN && error != EACCES) {
                close(fd);
                errno = error;
                return kFailed;
            }
            *holder = HolderPid(fd);
            close(fd);
            return kHeld;
        }
        if (!SameFile(fd, path)) {
            close(fd);  // its holder removed it as we locked it
            continue;
        }
        const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            const int error = errno;
            close(fd);
            errno = error;
            return kFailed;
        }
        m_fd = fd;
        m_path = path;
        return kTaken;
    }
    errno = EAGAIN;
    return kFailed;
}

void CReaderLock::Release() {
    if (m_fd < 0) return;
    // Still ours under the lock: nobody else can hold it now. A file of
    // another user's making cannot be removed (/dev/shm is sticky); it
    // stays for the next taker.
    if (SameFile(m_fd, m_path)) unlink(m_path.c_str());
    close(m_fd);
    m_fd = -1;
    m_path.clear();
}

long ReaderOf(const std::string& name) {
    const int fd = open(PathOf(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct flock fl = WholeFile(F_RDLCK);
    long pid = 0;
    if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) pid = HolderPid(fd);
    close(fd);
    return pid;
}

}  // namespace tools
