#include "os/linux/bus_guard.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace os::detail {

std::atomic<bool> g_anyMappingBroken{false};

namespace {

// A process holds a few objects per channel and a few channels per set;
// far fewer than this are live at once.
constexpr int kSlots = 4096;

// A slot's life. Only the thread that moved a slot into kClaimed or
// kFixing writes its fields meanwhile; everyone else only reads them.
//
//   kFree    --GuardMapping claims it------------------> kClaimed
//   kClaimed --range filled in (GuardMapping)----------> kLive
//   kLive    --UnguardMapping claims it----------------> kClaimed
//   kClaimed --range emptied (UnguardMapping)----------> kFree
//   kLive    --a fault inside the range (FixSlot)------> kFixing
//   kFixing  --zero pages mapped, or the mmap failed---> kLive
//
// UnguardMapping waits while a slot is kFixing; the handler passes kFree
// and kClaimed slots by, and waits on a kFixing one that holds its address.
enum SlotState : std::uint32_t {
    kFree = 0,
    kClaimed = 1,  // being filled or emptied: the handler passes it by
    kLive = 2,
    kFixing = 3,  // a handler is mapping zero pages over it
};

struct Slot {
    std::atomic<std::uint32_t> state{kFree};
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<int> prot{0};
    std::atomic<bool> broken{false};
};

Slot g_slots[kSlots];
std::atomic<int> g_used{0};  // slots at or beyond this index were never taken
struct sigaction g_previous;
std::once_flag g_installed;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the fault handler may use lock-free atomics only");

// Not ours: what the process would have done without us.
void PassOn(int signal, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction != nullptr) {
            g_previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
        return;
    }
    const bool sent = info->si_code <= 0;  // by kill() or sigqueue(), not by a fault
    if (g_previous.sa_handler == SIG_IGN && !(g_previous.sa_flags & SA_SIGINFO) && sent) return;
    // The default action: restored, then the faulting access runs again
    // (or the signal is raised again) and ends the process as it would have.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (sent) raise(SIGBUS);
}

bool Contains(const Slot& slot, std::uintptr_t address) {
    const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
    const std::size_t bytes = slot.bytes.load(std::memory_order_acquire);
    return start != 0 && address >= start && address - start < bytes;
}

enum class Fix { NotThis, Done, Failed };

// Makes a fault at `address` in `slot`'s range harmless: zero pages over the
// range and the slot marked broken, or, when another thread is at it
// already, waits until it is done (the faulting access then completes too).
// NotThis when the slot does not hold `address`. Async-signal-safe:
// atomics, mmap and sched_yield only.
Fix FixSlot(Slot& slot, std::uintptr_t address) {
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    if ((state != kLive && state != kFixing) || !Contains(slot, address)) return Fix::NotThis;
    if (state == kFixing || !slot.state.compare_exchange_strong(state, kFixing, std::memory_order_acq_rel)) {
        while (slot.state.load(std::memory_order_acquire) == kFixing) sched_yield();
        return Fix::Done;
    }
    // Looked at again under kFixing: the slot may have been emptied and
    // filled again between the first look and now.
    if (!Contains(slot, address)) {
        slot.state.store(kLive, std::memory_order_release);
        return Fix::NotThis;
    }
    void* start = reinterpret_cast<void*>(slot.start.load(std::memory_order_relaxed));
    const std::size_t bytes = slot.bytes.load(std::memory_order_relaxed);
    void* zeros = mmap(start, bytes, slot.prot.load(std::memory_order_relaxed),
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (zeros != MAP_FAILED) {
        slot.broken.store(true, std::memory_order_release);
        g_anyMappingBroken.store(true, std::memory_order_release);
    }
    slot.state.store(kLive, std::memory_order_release);
    return zeros == MAP_FAILED ? Fix::Failed : Fix::Done;
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const int used = g_used.load(std::memory_order_acquire);
    if (info->si_code > 0) {
        for (int i = 0; i < used; ++i) {
            const Fix fix = FixSlot(g_slots[i], address);
            if (fix == Fix::NotThis) continue;
            if (fix == Fix::Done) {
                errno = savedErrno;
                return;
            }
            break;
        }
    }
    errno = savedErrno;
    PassOn(signal, info, context);
}

void Install() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
}

// A token, or -1 when every slot is taken.
int GuardMapping(void* start, std::size_t bytes, int prot) {
    std::call_once(g_installed, Install);
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        std::uint32_t expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
        slot.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_relaxed);
        slot.bytes.store(bytes, std::memory_order_relaxed);
        slot.prot.store(prot, std::memory_order_relaxed);
        slot.broken.store(false, std::memory_order_relaxed);
        int used = g_used.load(std::memory_order_relaxed);
        while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        slot.state.store(kLive, std::memory_order_release);
        return i;
    }
    return -1;
}

void UnguardMapping(int token) {
    if (token < 0 || token >= kSlots) return;
    Slot& slot = g_slots[token];
    for (;;) {
        std::uint32_t expected = kLive;
        if (slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) break;
        if (expected != kFixing) return;  // not live: nothing to forget
        sched_yield();
    }
    slot.start.store(0, std::memory_order_release);
    slot.bytes.store(0, std::memory_order_release);
    slot.state.store(kFree, std::memory_order_release);
}

}  // namespace

void* MapGuarded(std::size_t bytes, int prot, int fd, long long offset, int* token) {
    void* start = mmap(nullptr, bytes, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (start == MAP_FAILED) return MAP_FAILED;
    *token = GuardMapping(start, bytes, prot);
    if (*token < 0) {
        munmap(start, bytes);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return start;
}

void UnmapGuarded(void* start, std::size_t bytes, int token) {
    UnguardMapping(token);
    munmap(start, bytes);
}

bool MappingBroken(int token) {
    if (token < 0 || token >= kSlots || !AnyMappingBroken()) return false;
    return g_slots[token].broken.load(std::memory_order_acquire);
}

}  // namespace os::detail
