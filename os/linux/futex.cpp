#include "os/linux/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace os::detail {

namespace {

#ifndef SYS_futex_waitv
constexpr long kSysFutexWaitv = 449;  // the same number on every architecture
#else
constexpr long kSysFutexWaitv = SYS_futex_waitv;
#endif
constexpr unsigned kFutex2SizeU32 = 0x02;
constexpr unsigned kFutex2Private = 128;

// The kernel's vectored-wait entry (struct futex_waitv of linux/futex.h,
// spelled here so that older headers build).
struct WaitvEntry {
    std::uint64_t val;
    std::uint64_t uaddr;
    std::uint32_t flags;
    std::uint32_t reserved;
};
static_assert(sizeof(WaitvEntry) == 24);

// The vectored wait takes a 64-bit timespec on every ABI.
struct KernelTimespec {
    std::int64_t tv_sec;
    std::int64_t tv_nsec;
};

long Futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout, std::uint32_t value3) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, value3);
}

}  // namespace

Deadline DeadlineAfter(DWORD milliseconds) {
    Deadline d;
    if (milliseconds == INFINITE) return d;
    d.infinite = false;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += milliseconds / 1000;
    d.at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_nsec -= 1000000000L;
        ++d.at.tv_sec;
    }
    return d;
}

bool DeadlinePassed(const Deadline& deadline) {
    if (deadline.infinite) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.at.tv_sec || (now.tv_sec == deadline.at.tv_sec && now.tv_nsec >= deadline.at.tv_nsec);
}

int FutexWait(std::uint32_t* word, std::uint32_t expected, bool shared, const Deadline& deadline) {
    // FUTEX_WAIT_BITSET takes an absolute time, on CLOCK_MONOTONIC unless
    // told otherwise: a wait that is interrupted and resumed keeps its end.
    int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    long rc = Futex(word, op, expected, deadline.infinite ? nullptr : &deadline.at, FUTEX_BITSET_MATCH_ANY);
    if (rc == 0) return 0;
    if (errno == EAGAIN) return 0;
    return errno;
}

void FutexWake(std::uint32_t* word, int count, bool shared) {
    Futex(word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), static_cast<std::uint32_t>(count), nullptr, 0);
}

bool WaitvAvailable() {
    // 0 = not probed, 1 = available, 2 = not available.
    static std::atomic<int> state{0};
    int s = state.load(std::memory_order_relaxed);
    if (s == 0) {
        // An empty vector is refused with EINVAL by a kernel that has the
        // call; ENOSYS (old kernel, valgrind) and EPERM (seccomp) mean no.
        long rc = syscall(kSysFutexWaitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC);
        s = (rc != 0 && errno == EINVAL) ? 1 : 2;
        state.store(s, std::memory_order_relaxed);
    }
    return s == 1;
}

int FutexWaitAny(std::uint32_t* const* words, const bool* shared, int count, std::uint32_t expected,
                 const Deadline& deadline) {
    if (count <= 0 || count > kMaxWaitWords) return -EINVAL;
    WaitvEntry entries[kMaxWaitWords];
    for (int i = 0; i < count; ++i) {
        entries[i].val = expected;
        entries[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i]);
        entries[i].flags = kFutex2SizeU32 | (shared[i] ? 0 : kFutex2Private);
        entries[i].reserved = 0;
    }
    KernelTimespec at{deadline.at.tv_sec, deadline.at.tv_nsec};
    long rc = syscall(kSysFutexWaitv, entries, static_cast<unsigned>(count), 0, deadline.infinite ? nullptr : &at,
                      CLOCK_MONOTONIC);
    if (rc >= 0) return static_cast<int>(rc);
    return -errno;
}

}  // namespace os::detail
