// What the two channel targets share: a private folder for the named
// objects, views with inaccessible pages on both sides, and a byte reader
// for the operations.
//
// AddressSanitizer puts no guard around mmap regions, so shared mappings get
// PROT_NONE pages before and after them here (the mmap below, which the
// platform layer's calls bind to): any access just outside a view faults.
// What lies between the end of a mapping and the end of its last page is
// checked by the targets themselves.
//
// Include this header from exactly one source file per target.
#ifndef VL_FUZZ_SHM_FUZZ_UTIL_H_
#define VL_FUZZ_SHM_FUZZ_UTIL_H_

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/test_seam.h"

namespace shmfuzz {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kGuardBytes = 2 * kPage;

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

// Named objects live in VL_FUZZ_SHM_FOLDER (scripts/fuzz.sh makes and
// removes one per run) or else in a folder of this process under /dev/shm,
// so that nothing meets the objects of other runs and a crash leaves its
// files in one place.
inline void UsePrivateFolder() {
    static std::string folder;
    const char* given = std::getenv("VL_FUZZ_SHM_FOLDER");
    if (given != nullptr && given[0] != '\0') {
        folder = given;
    } else {
        char pattern[] = "/dev/shm/vlfuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) Fail("no private folder under /dev/shm");
        folder = pattern;
    }
    chmod(folder.c_str(), 01777);
    os::test::SetShmFolder(folder.c_str());
}

// A name for this process's channel.
inline std::string ChannelName(const char* stem) { return std::string(stem) + std::to_string(getpid()); }

// The operation stream: bytes of the input, zeros once it is used up.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_at < m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint32_t Word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return w;
    }
    // A damaged counter: near the value it replaces, or anything at all.
    std::uint32_t Damage(std::uint32_t old) {
        const std::uint8_t how = Byte();
        switch (how & 3) {
            case 0: return old + (how >> 2) + 1;
            case 1: return old - (how >> 2) - 1;
            case 2: return old ^ (1u << (how >> 3));
            default: return Word();
        }
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The bytes of a view from the end of its mapping (`length`) to the end of
// its last page are no channel's: they must stay zero.
inline void CheckSlack(const void* view, std::size_t length) {
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(view);
    const std::size_t end = (length + kPage - 1) / kPage * kPage;
    for (std::size_t i = length; i < end; ++i)
        if (bytes[i] != 0) Fail("a byte behind the mapping was written");
}

}  // namespace shmfuzz

namespace shmfuzz {

// The guarded views alive: where each one's reservation starts and how long
// it is, so that unmapping a view frees its guards too.
struct Guarded {
    void* view;
    void* reserved;
    std::size_t total;
};
inline Guarded g_guarded[256];
inline std::atomic_flag g_guardedLock = ATOMIC_FLAG_INIT;

class GuardedLock {
public:
    GuardedLock() {
        while (g_guardedLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~GuardedLock() { g_guardedLock.clear(std::memory_order_release); }
};

}  // namespace shmfuzz

// Shared mappings get inaccessible pages on both sides; everything else goes
// straight to the system call.
extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    using namespace shmfuzz;
    if (address != nullptr || (flags & MAP_SHARED) == 0 || fd < 0)
        return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    const std::size_t rounded = (length + kPage - 1) / kPage * kPage;
    const std::size_t total = kGuardBytes + rounded + kGuardBytes;
    void* reserved = reinterpret_cast<void*>(
        syscall(SYS_mmap, nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (reserved == MAP_FAILED) return reserved;
    void* inside = static_cast<char*>(reserved) + kGuardBytes;
    void* view =
        reinterpret_cast<void*>(syscall(SYS_mmap, inside, length, protection, flags | MAP_FIXED, fd, offset));
    if (view == MAP_FAILED) {
        syscall(SYS_munmap, reserved, total);
        return view;
    }
    GuardedLock lock;
    for (Guarded& g : g_guarded) {
        if (g.view == nullptr) {
            g = {view, reserved, total};
            return view;
        }
    }
    Fail("more guarded views alive than the table holds");
}

// A guarded view goes with its guards.
extern "C" int munmap(void* address, std::size_t length) {
    using namespace shmfuzz;
    {
        GuardedLock lock;
        for (Guarded& g : g_guarded) {
            if (g.view == address) {
                const Guarded found = g;
                g = {};
                return static_cast<int>(syscall(SYS_munmap, found.reserved, found.total));
            }
        }
    }
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

#endif  // VL_FUZZ_SHM_FUZZ_UTIL_H_
