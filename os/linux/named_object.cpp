#include "os/linux/named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "os/handle.h"
#include "os/linux/bus_guard.h"
#include "os/linux/error.h"
#include "os/linux/object_mode.h"
#include "os/linux/seam.h"
#include "os/object_names.h"
#include "os/security.h"
#include "os/test_seam.h"

namespace os::detail {

namespace {

constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kLocalPrefix[] = "Local\\";
constexpr char kFilePrefix[] = "vl.";
constexpr char kTempPrefix[] = "vl.t";
constexpr std::size_t kMaxFileName = 255;  // NAME_MAX of tmpfs
constexpr char kGlobalFilePrefix[] = "vl.g.";
constexpr char kUserFilePrefix[] = "vl.u";
// The digits of the widest uid (2^32 - 1): the room left in a user's
// namespace is the same for every user.
constexpr std::size_t kUidDigitsMax = 10;
constexpr off_t kHoldByte = 0;
constexpr off_t kGateByte = 1;
// How long an opener or closer waits for the gate, which a live process
// holds for a few system calls only.
constexpr long kGateWaitNs = 2000L * 1000 * 1000;
// Rounds of open → gate → decide before giving up; each round that fails
// saw a concurrent close or create finish, so a few suffice.
constexpr int kAttempts = 64;

// An OFD lock of `type` on one byte of the file.
struct flock ByteLock(short type, off_t byte) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fl;
}

int SetLock(int fd, short type, off_t byte) {
    struct flock fl = ByteLock(type, byte);
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// True when an open file description other than ours holds byte 0. Errors
// count as "held": an object is never removed on a guess.
bool OthersHold(int fd) {
    struct flock fl = ByteLock(F_WRLCK, kHoldByte);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

bool AcquireGate(int fd, long waitNs) {
    long start = 0;
    long pauseNs = 20000;
    for (int round = 0;; ++round) {
        int rc = SetLock(fd, F_WRLCK, kGateByte);
        if (rc == 0) return true;
        if (rc != EAGAIN && rc != EACCES) return false;
        if (waitNs <= 0) return false;
        if (round == 0) start = NowNs();
        if (round < 8) {
            sched_yield();
            continue;
        }
        if (NowNs() - start > waitNs) return false;
        timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < 1000000) pauseNs *= 2;
    }
}

void ReleaseGate(int fd) { SetLock(fd, F_UNLCK, kGateByte); }

int OpenFolder(const std::string& folder) {
    return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Unlinks `file` only when it is still the file open as `fd`, so that a
// holder never removes a newer object that took the name.
void UnlinkIfSame(int dirfd, const std::string& file, int fd) {
    struct stat mine, named;
    if (fstat(fd, &mine) != 0) return;
    if (fstatat(dirfd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return;
    unlinkat(dirfd, file.c_str(), 0);
}

// The file modes the layer makes: owner and group at most, no set-id bits;
// in the user namespace owned by the caller and owner only. Anything else
// was put there by somebody else and is not trusted.
bool ModeAcceptable(const struct stat& st, bool global) {
    mode_t perm = st.st_mode & 07777;
    if ((perm & 07007) != 0) return false;
    if (!global && (st.st_uid != geteuid() || (perm & 0070) != 0)) return false;
    return true;
}

bool HeaderReady(const ObjectHeader* h) {
    return h->magic == kObjectMagic && h->version == kObjectVersion &&
           std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(h->state)).load(std::memory_order_acquire) == kStateReady;
}

// A file the layer made: our header, or the empty or zeroed start of one
// whose creator died before writing it.
bool LooksOurs(int fd, const struct stat& st) {
    if (st.st_size == 0) return true;
    if (st.st_size < static_cast<off_t>(kHeaderPageBytes)) return false;
    std::uint32_t start[2] = {0, 0};
    if (pread(fd, start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) return false;
    return start[0] == kObjectMagic || (start[0] == 0 && start[1] == 0);
}

// Every header page is guarded: a peer may cut the file short at any moment,
// also between our fstat and our first look at the header. Null with errno
// set when the page cannot be mapped and guarded; *guard is its token.
ObjectHeader* MapHeader(int fd, int* guard) {
    void* p = MapGuarded(kHeaderPageBytes, PROT_READ | PROT_WRITE, fd, 0, guard);
    return p == MAP_FAILED ? nullptr : static_cast<ObjectHeader*>(p);
}

void UnmapHeader(ObjectHeader* header, int guard) { UnmapGuarded(header, kHeaderPageBytes, guard); }

DWORD OpenError(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case ELOOP:  // a symbolic link where an object should be
        case EACCES:
        case EPERM:
        case ENXIO:
        case EISDIR: return ERROR_ACCESS_DENIED;
        default: return ErrnoToWin32(error);
    }
}

enum class Found { Live, Absent, Leftover, Failed };

struct Attached {
    int fd = -1;
    ObjectHeader* header = nullptr;
    int guard = -1;  // the header page's bus_guard token
    struct stat st;
};

void Release(Attached* a) {
    if (a->header) UnmapHeader(a->header, a->guard);
    if (a->fd >= 0) close(a->fd);
    a->header = nullptr;
    a->fd = -1;
}

// One look at the name. Live: *out holds a shared lock and the mapped
// header. Leftover (only when keepLeftover): nobody holds the file, *out
// holds the gate and the descriptor so that the caller can take it over.
Found TryAttach(int dirfd, const std::string& file, bool global, Kind kind, bool keepLeftover, Attached* out,
                DWORD* error) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Attached a;
        a.fd = openat(dirfd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (a.fd < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOENT) return Found::Absent;
            *error = OpenError(errno);
            return Found::Failed;
        }
        if (fstat(a.fd, &a.st) != 0 || !S_ISREG(a.st.st_mode)) {
            Release(&a);
            *error = ERROR_ACCESS_DENIED;
            return Found::Failed;
        }
        if (!AcquireGate(a.fd, kGateWaitNs)) {
            Release(&a);
            *error = ERROR_SHARING_VIOLATION;
            return Found::Failed;
        }
        // Under the gate nobody can become or stop being a holder.
        if (fstat(a.fd, &a.st) != 0 || a.st.st_nlink == 0) {
            Release(&a);  // its last holder removed it meanwhile: look again
            continue;
        }
        if (!ModeAcceptable(a.st, global)) {
            Release(&a);
            *error = ERROR_ACCESS_DENIED;
            return Found::Failed;
        }
        bool held = OthersHold(a.fd);
        if (a.st.st_size >= static_cast<off_t>(kHeaderPageBytes)) {
            a.header = MapHeader(a.fd, &a.guard);
            if (!a.header) {
                *error = OpenError(errno);
                Release(&a);
                return Found::Failed;
            }
        }
        bool ready = a.header && HeaderReady(a.header);
        if (!held) {
            // Only what the layer itself leaves behind is removed or reused;
            // another program's file under the name is left alone.
            if (!LooksOurs(a.fd, a.st)) {
                Release(&a);
                *error = ERROR_ACCESS_DENIED;
                return Found::Failed;
            }
            if (keepLeftover) {
                *out = a;
                return Found::Leftover;
            }
            UnlinkIfSame(dirfd, file, a.fd);
            Release(&a);
            return Found::Absent;
        }
        if (!ready) {
            bool dead = a.header && a.header->magic == kObjectMagic &&
                        std::atomic_ref<std::uint32_t>(a.header->state).load() == kStateDead;
            Release(&a);
            if (dead) continue;
            *error = ERROR_ACCESS_DENIED;  // held, but not an object of ours
            return Found::Failed;
        }
        // A pthread mutex is laid out per ABI: a process of another word
        // size cannot share one.
        if (a.header->kind != static_cast<std::uint8_t>(kind) ||
            (kind == Kind::Mutex && a.header->pointerBits != sizeof(void*) * 8)) {
            Release(&a);
            *error = ERROR_INVALID_HANDLE;
            return Found::Failed;
        }
        if (SetLock(a.fd, F_RDLCK, kHoldByte) != 0) {
            Release(&a);
            continue;
        }
        ReleaseGate(a.fd);
        *out = a;
        return Found::Live;
    }
    *error = ERROR_SHARING_VIOLATION;
    return Found::Failed;
}

void FillCommonHeader(ObjectHeader* h, Kind kind, std::uint64_t dataBytes) {
    h->magic = kObjectMagic;
    h->version = kObjectVersion;
    h->kind = static_cast<std::uint8_t>(kind);
    h->pointerBits = sizeof(void*) * 8;
    h->creatorUid = static_cast<std::uint32_t>(geteuid());
    h->dataBytes = dataBytes;
}

// Sizes, reserves and initialises the file behind `fd` (which we hold
// alone), ending with the state word. Returns 0 or an errno value.
int BuildObject(int fd, Kind kind, std::uint64_t dataBytes, unsigned mode, InitHeader init, void* context,
                ObjectHeader** headerOut, int* guardOut) {
    if (fchmod(fd, mode) != 0) {
        // A taken-over file of another user keeps its modes, which were
        // checked to be owner and group at most.
        if (errno != EPERM) return errno;
    }
    int rc = ReserveFile(fd, kHeaderPageBytes + dataBytes);
    if (rc != 0) return rc;
    ReachedStep("CreateNamed:reserved");
    int guard = -1;
    ObjectHeader* h = MapHeader(fd, &guard);
    if (!h) return errno;
    std::atomic_ref<std::uint32_t>(h->state).store(kStateInitialising, std::memory_order_relaxed);
    FillCommonHeader(h, kind, dataBytes);
    if (init) {
        rc = init(h, context);
        if (rc != 0) {
            UnmapHeader(h, guard);
            return rc;
        }
    }
    ReachedStep("CreateNamed:ready");
    std::atomic_ref<std::uint32_t>(h->state).store(kStateReady, std::memory_order_release);
    *headerOut = h;
    *guardOut = guard;
    return 0;
}

std::string TempFileName() {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = [] {
        std::random_device rd;
        return rd();
    }();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%d.%08x.%u", kTempPrefix, static_cast<int>(getpid()), salt,
                  counter.fetch_add(1));
    return buf;
}

DWORD CreateError(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return OpenError(error);
    }
}

// Removes the unheld files under our prefix in `folder` that we may
// remove: leftovers of killed processes, which would otherwise keep their
// reserved pages forever.
void Sweep(const std::string& folder) {
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* d = fdopendir(dir);
    if (!d) {
        close(dir);
        return;
    }
    uid_t me = geteuid();
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, kFilePrefix, sizeof kFilePrefix - 1) != 0) continue;
        struct stat st;
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A temporary file of a creator that has not locked it yet may go
        // too: that creator's rename then fails and it starts again.
        if (me != 0 && st.st_uid != me) continue;  // not ours to remove
        int fd = openat(dir, e->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (AcquireGate(fd, 0)) {
            struct stat opened;
            if (!OthersHold(fd) && fstat(fd, &opened) == 0 && LooksOurs(fd, opened)) UnlinkIfSame(dir, e->d_name, fd);
        }
        close(fd);
    }
    closedir(d);
}

void SweepOnce(const std::string& folder) {
    static std::mutex mutex;
    static std::string* swept = new std::string();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (*swept == folder) return;
        *swept = folder;
    }
    Sweep(folder);
}

// Every live holder of this process, so that a process that exits without
// closing its handles still takes the names it was the last holder of with
// it (as the handles of an ending Win32 process are closed).
std::mutex g_registryMutex;
std::set<NamedObject*>* g_registry = nullptr;  // never freed: used during exit

void ReleaseNamesAtExit() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (!g_registry) return;
    for (NamedObject* object : *g_registry) object->ReleaseNameIfLast();
}

void Register(NamedObject* object) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (!g_registry) {
        g_registry = new std::set<NamedObject*>();
        atexit(ReleaseNamesAtExit);
    }
    g_registry->insert(object);
}

void Unregister(NamedObject* object) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (g_registry) g_registry->erase(object);
}

// The caller's effective uid owns the file, or the caller is root.
bool CallerOwns(const struct stat& st) { return st.st_uid == geteuid() || geteuid() == 0; }

}  // namespace

int ReserveFile(int fd, std::uint64_t bytes) {
    struct statvfs fs;
    if (fstatvfs(fd, &fs) == 0 && fs.f_blocks != 0) {
        std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (bytes > free) return ENOSPC;
    }
    if (bytes > static_cast<std::uint64_t>(INT64_MAX)) return EFBIG;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) return errno;
    return posix_fallocate(fd, 0, static_cast<off_t>(bytes));
}


bool ObjectFileName(const char* name, std::string* file, bool* global, DWORD* error) {
    const char* rest = name;
    *global = false;
    if (std::strncmp(name, kGlobalPrefix, sizeof kGlobalPrefix - 1) == 0) {
        *global = true;
        rest = name + sizeof kGlobalPrefix - 1;
    } else if (std::strncmp(name, kLocalPrefix, sizeof kLocalPrefix - 1) == 0) {
        rest = name + sizeof kLocalPrefix - 1;
    }
    std::string out = *global ? kGlobalFilePrefix : kUserFilePrefix + std::to_string(geteuid()) + ".";
    static const char kHex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(rest); *p; ++p) {
        unsigned char c = *p;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        if (out.size() > kMaxFileName) {
            *error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
    }
    *file = std::move(out);
    return true;
}

bool ObjectNameOfFile(const std::string& file, std::string* name) {
    std::string rest;
    const std::string own = kUserFilePrefix + std::to_string(geteuid()) + ".";
    if (file.compare(0, sizeof kGlobalFilePrefix - 1, kGlobalFilePrefix) == 0) {
        *name = kGlobalPrefix;
        rest = file.substr(sizeof kGlobalFilePrefix - 1);
    } else if (file.compare(0, own.size(), own) == 0) {
        name->clear();
        rest = file.substr(own.size());
    } else {
        return false;
    }
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c != '%') {
            name->push_back(c);
            continue;
        }
        // Only the escapes ObjectFileName writes: anything else is no name of ours.
        if (i + 2 >= rest.size() || hex(rest[i + 1]) < 0 || hex(rest[i + 2]) < 0) return false;
        name->push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
        i += 2;
    }
    return true;
}

NamedObject::~NamedObject() {
    if (m_fd < 0) return;
    Unregister(this);
    ReleaseNameIfLast();
    if (m_header && !m_keepMapped) UnmapHeader(m_header, m_guard);
    close(m_fd);  // drops the lock (a mapping kept above keeps it until exit)
}

void NamedObject::ReleaseNameIfLast() {
    // A forked child shares our open file descriptions and so our locks: it
    // must never decide for the parent that the object is gone.
    if (getpid() != m_pid) return;
    // Under the gate, a holder that can turn its shared lock into an
    // exclusive one is the last: it marks the object dead (for openers that
    // already have a descriptor) and removes the name. Without the gate the
    // lock is merely dropped; the file is then an unheld leftover, which
    // every opener treats as absent.
    if (!AcquireGate(m_fd, kGateWaitNs)) return;
    if (SetLock(m_fd, F_WRLCK, kHoldByte) == 0) {
        if (m_header) std::atomic_ref<std::uint32_t>(m_header->state).store(kStateDead);
        int dir = OpenFolder(m_folder);
        if (dir >= 0) {
            UnlinkIfSame(dir, m_file, m_fd);
            close(dir);
        }
    }
    ReleaseGate(m_fd);
}

void NamedObject::Adopt(int fd, ObjectHeader* header, int guard, std::uint64_t dataBytes,
                        bool callerIsOwner) {
    m_fd = fd;
    m_header = header;
    m_guard = guard;
    m_dataBytes = dataBytes;
    m_callerIsOwner = callerIsOwner;
    m_pid = getpid();
    Register(this);
}

std::unique_ptr<NamedObject> NamedObject::Open(Kind kind, const char* name) {
    std::string file;
    bool global;
    DWORD error = 0;
    if (!ObjectFileName(name, &file, &global, &error)) {
        SetLastError(error);
        return nullptr;
    }
    std::string folder = os::test::ShmFolder();
    int dir = OpenFolder(folder);
    if (dir < 0) {
        SetLastError(OpenError(errno));
        return nullptr;
    }
    Attached a;
    Found found = TryAttach(dir, file, global, kind, false, &a, &error);
    close(dir);
    if (found == Found::Absent) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (found != Found::Live) {
        SetLastError(error);
        return nullptr;
    }
    std::unique_ptr<NamedObject> object(new NamedObject());
    object->m_folder = std::move(folder);
    object->m_file = std::move(file);
    object->Adopt(a.fd, a.header, a.guard, static_cast<std::uint64_t>(a.st.st_size) - kHeaderPageBytes,
                  CallerOwns(a.st));
    return object;
}

std::unique_ptr<NamedObject> NamedObject::OpenFor(Kind kind, const char* name, DWORD access,
                                                  DWORD openerRights) {
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::unique_ptr<NamedObject> object = Open(kind, name);
    if (!object) return nullptr;
    if (!object->m_callerIsOwner && (access & ~openerRights) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

std::unique_ptr<NamedObject> NamedObject::Create(Kind kind, const char* name, const SECURITY_ATTRIBUTES* attributes,
                                                 std::uint64_t dataBytes, InitHeader init, void* context,
                                                 bool* existed) {
    *existed = false;
    std::string file;
    bool global;
    DWORD error = 0;
    if (!ObjectFileName(name, &file, &global, &error)) {
        SetLastError(error);
        return nullptr;
    }
    if (dataBytes > static_cast<std::uint64_t>(INT64_MAX) - kHeaderPageBytes) {
        SetLastError(ERROR_DISK_FULL);
        return nullptr;
    }
    unsigned mode = ObjectModeFor(attributes, global);
    std::string folder = os::test::ShmFolder();
    SweepOnce(folder);
    int dir = OpenFolder(folder);
    if (dir < 0) {
        SetLastError(OpenError(errno));
        return nullptr;
    }
    std::unique_ptr<NamedObject> object(new NamedObject());
    object->m_folder = folder;
    object->m_file = file;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Attached a;
        Found found = TryAttach(dir, file, global, kind, true, &a, &error);
        if (found == Found::Failed) break;
        if (found == Found::Live) {
            close(dir);
            object->Adopt(a.fd, a.header, a.guard,
                          static_cast<std::uint64_t>(a.st.st_size) - kHeaderPageBytes, CallerOwns(a.st));
            *existed = true;
            return object;
        }
        if (found == Found::Leftover) {
            // Nobody holds it and we hold the gate. Remove it when we may;
            // a leftover of another user (sticky folder) is rebuilt in place.
            if (a.header) UnmapHeader(a.header, a.guard);
            a.header = nullptr;
            if (SetLock(a.fd, F_WRLCK, kHoldByte) != 0) {
                Release(&a);
                continue;
            }
            UnlinkIfSame(dir, file, a.fd);
            struct stat st;
            if (fstat(a.fd, &st) == 0 && st.st_nlink == 0) {
                Release(&a);
                continue;  // removed: create afresh
            }
            if (ftruncate(a.fd, 0) != 0) {
                error = CreateError(errno);
                Release(&a);
                break;
            }
            ObjectHeader* h = nullptr;
            int guard = -1;
            int rc = BuildObject(a.fd, kind, dataBytes, mode, init, context, &h, &guard);
            if (rc != 0) {
                ftruncate(a.fd, 0);  // leaves an unheld empty file, swept later
                error = CreateError(rc);
                Release(&a);
                break;
            }
            SetLock(a.fd, F_RDLCK, kHoldByte);  // downgrade: others may join now
            ReleaseGate(a.fd);
            close(dir);
            object->Adopt(a.fd, h, guard, dataBytes, fstat(a.fd, &st) == 0 && CallerOwns(st));
            SetLastError(ERROR_SUCCESS);
            return object;
        }
        // Absent: build it under a temporary name, publish it by rename.
        std::string temp = TempFileName();
        int fd = openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = CreateError(errno);
            break;
        }
        SetLock(fd, F_RDLCK, kHoldByte);
        ReachedStep("CreateNamed:temp");
        ObjectHeader* h = nullptr;
        int guard = -1;
        int rc = BuildObject(fd, kind, dataBytes, mode, init, context, &h, &guard);
        if (rc != 0) {
            unlinkat(dir, temp.c_str(), 0);
            close(fd);
            error = CreateError(rc);
            break;
        }
        rc = renameat2(dir, temp.c_str(), dir, file.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (rc == EINVAL) {
            // A file system without RENAME_NOREPLACE: link, which also
            // refuses an existing name, then drop the temporary name.
            rc = linkat(dir, temp.c_str(), dir, file.c_str(), 0) == 0 ? 0 : errno;
            unlinkat(dir, temp.c_str(), 0);
        }
        if (rc == 0) {
            close(dir);
            object->Adopt(fd, h, guard, dataBytes, true);
            SetLastError(ERROR_SUCCESS);
            return object;
        }
        UnmapHeader(h, guard);
        unlinkat(dir, temp.c_str(), 0);
        close(fd);
        if (rc == EEXIST || rc == ENOENT) continue;  // somebody else was quicker, or a sweep took our file
        error = CreateError(rc);
        break;
    }
    close(dir);
    if (error == 0) error = ERROR_SHARING_VIOLATION;
    SetLastError(error);
    return nullptr;
}

}  // namespace os::detail

namespace os {

std::size_t ObjectNameRoom(bool global) {
    const std::size_t prefix =
        global ? sizeof detail::kGlobalFilePrefix - 1 : sizeof detail::kUserFilePrefix - 1 + detail::kUidDigitsMax + 1;
    return detail::kMaxFileName - prefix;
}

}  // namespace os
