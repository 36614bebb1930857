// Critical sections: recursive, process-private locks on a futex word.
//
// The log file takes one for every line it writes, so an uncontended
// enter and leave cost one locked instruction each and no call into the
// thread library (a recursive pthread mutex spends about as much again on
// its type dispatch and owner bookkeeping). The word is 0 when free, 1 when
// held and 2 when held with a thread that may be asleep on it; the leave
// that finds 2 wakes one sleeper. The owner is the holding thread's thread
// pointer, unique among live threads, so the owner alone can find itself
// there and enter again.
//
// Thread safety: any thread may enter and leave; `count` is only touched by
// the owner.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "os/linux/futex.h"
#include "os/linux/seam.h"
#include "os/thread.h"

namespace os {

namespace {

struct Section {
    std::uint32_t word;   // the futex word, only through Word()
    std::uint32_t count;  // entries of the owner not yet left
    std::atomic<std::uintptr_t> owner;
    std::atomic_ref<std::uint32_t> Word() { return std::atomic_ref<std::uint32_t>(word); }
};

static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::storage) && alignof(Section) <= alignof(CRITICAL_SECTION),
              "a critical section holds one futex lock");

Section* SectionOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<Section*>(section->storage));
}

std::uintptr_t Self() {
#if defined(__x86_64__) || defined(__aarch64__)
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
}

constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kHeld = 1;
constexpr std::uint32_t kHeldWithSleepers = 2;

[[gnu::noinline]] void EnterContended(Section* s) {
    // Marks the word as slept on before sleeping, so that the holder's
    // leave wakes; a thread that takes the lock this way leaves it marked,
    // which may cost one needless wake-up but never a lost one.
    std::uint32_t seen = s->Word().exchange(kHeldWithSleepers, std::memory_order_acquire);
    while (seen != kFree) {
        detail::FutexWait(&s->word, kHeldWithSleepers, false, detail::Deadline{});
        seen = s->Word().exchange(kHeldWithSleepers, std::memory_order_acquire);
    }
}

}  // namespace

// Win32 raises an exception when the section cannot be set up; the Linux
// form of that is std::bad_alloc, which callers that guard the call catch.
// Setting up a futex word cannot fail otherwise.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (detail::ShouldFail("InitializeCriticalSection")) throw std::bad_alloc();
    Section* s = new (section->storage) Section;
    s->word = kFree;
    s->count = 0;
    s->owner.store(0, std::memory_order_relaxed);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    Section* s = SectionOf(section);
    const std::uintptr_t self = Self();
    if (s->owner.load(std::memory_order_relaxed) == self) {
        ++s->count;
        return;
    }
    std::uint32_t expected = kFree;
    if (!s->Word().compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]]
        EnterContended(s);
    s->owner.store(self, std::memory_order_relaxed);
    s->count = 1;
}

// A leave by a thread that does not hold the section changes nothing, as
// with a recursive pthread mutex.
void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    Section* s = SectionOf(section);
    if (s->owner.load(std::memory_order_relaxed) != Self()) [[unlikely]]
        return;
    if (--s->count != 0) return;
    s->owner.store(0, std::memory_order_relaxed);
    if (s->Word().exchange(kFree, std::memory_order_release) == kHeldWithSleepers) [[unlikely]]
        detail::FutexWake(&s->word, 1, false);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { SectionOf(section)->~Section(); }

}  // namespace os
