// Listing the live file mappings: the files of the shared-memory folder
// whose names the layer gives, whose header says "mapping, ready", and
// which at least one handle holds. Who holds a file is read from the
// kernel's lock table (/proc/locks), where every handle's shared OFD lock
// on byte 0 is one line: counting does not open the objects, so it takes
// no lock, keeps no object alive and removes nothing.
//
// The kernel writes that table a page at a time and finds its place again
// by position, so while other processes take and drop locks a long table
// shows a lock twice or not at all now and then (a few reads in a thousand
// on a busy machine). Each file's count is the median of five reads.
#include "os/object_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "os/handle.h"
#include "os/linux/error.h"
#include "os/linux/named_object.h"
#include "os/test_seam.h"

namespace os {

namespace {

using FileId = std::pair<unsigned long long, unsigned long long>;  // (device, inode)

// Reads of the lock table; odd, for a median.
constexpr int kReadRounds = 5;

// The shared locks on byte 0 of each file of `wanted`. OFD locks show as
// "OFDLCK ADVISORY READ -1 MAJ:MIN:INODE 0 0"; waiters ("->") and other
// ranges (the short-held gate byte) do not count.
bool CountHolders(const std::map<FileId, int>& wanted, std::map<FileId, int>* holders) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return false;
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        if (std::strstr(line, "->") != nullptr) continue;
        char kind[16], mode[16], access[16], pid[16], start[24], end[24];
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %15s %x:%x:%llu %23s %23s", kind, mode, access, pid, &major,
                        &minor, &inode, start, end) != 9)
            continue;
        if (std::strcmp(kind, "OFDLCK") != 0 || std::strcmp(access, "READ") != 0) continue;
        if (std::strcmp(start, "0") != 0 || std::strcmp(end, "0") != 0) continue;
        const FileId id(makedev(major, minor), inode);
        if (wanted.count(id) != 0) ++(*holders)[id];
    }
    std::fclose(locks);
    return true;
}

// The file's header names a ready file mapping. Read without a lock: a
// file cut short or rebuilt meanwhile just gives a wrong look, which the
// holder count (taken before) and the next listing correct.
bool IsReadyMapping(int dirfd, const char* file, struct stat* st) {
    const int fd = openat(dirfd, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    detail::ObjectHeader header;
    const bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode) &&
                    pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                    header.magic == detail::kObjectMagic && header.version == detail::kObjectVersion &&
                    header.kind == static_cast<std::uint8_t>(detail::Kind::Mapping) &&
                    header.state == detail::kStateReady;
    close(fd);
    return ok;
}

}  // namespace

BOOL ListFileMappings(const char* prefix, std::vector<NamedObjectEntry>* out) {
    DIR* dir = opendir(os::test::ShmFolder());
    if (dir == nullptr) {
        SetLastError(detail::ErrnoToWin32(errno));
        return FALSE_;
    }
    const std::string wanted = prefix != nullptr ? prefix : "";
    const std::string global = "Global\\";
    std::vector<std::pair<std::string, FileId>> found;
    std::map<FileId, int> files;
    while (const dirent* entry = readdir(dir)) {
        std::string name;
        if (!detail::ObjectNameOfFile(entry->d_name, &name)) continue;
        const std::size_t rest = name.compare(0, global.size(), global) == 0 ? global.size() : 0;
        if (name.compare(rest, wanted.size(), wanted) != 0) continue;
        struct stat st;
        if (!IsReadyMapping(dirfd(dir), entry->d_name, &st)) continue;
        const FileId id(st.st_dev, st.st_ino);
        found.emplace_back(std::move(name), id);
        files[id] = 0;
    }
    closedir(dir);

    std::map<FileId, std::vector<int>> counts;
    for (int round = 0; round < kReadRounds; ++round) {
        std::map<FileId, int> holders;
        if (!CountHolders(files, &holders)) {
            SetLastError(detail::ErrnoToWin32(errno));
            return FALSE_;
        }
        for (const auto& [id, unused] : files) {
            const auto held = holders.find(id);
            counts[id].push_back(held != holders.end() ? held->second : 0);
        }
    }
    for (auto& [name, id] : found) {
        std::vector<int>& seen = counts[id];
        std::nth_element(seen.begin(), seen.begin() + kReadRounds / 2, seen.end());
        const int holders = seen[kReadRounds / 2];
        if (holders > 0) out->push_back(NamedObjectEntry{std::move(name), holders});
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE_;
}

}  // namespace os
