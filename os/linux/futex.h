// Futex waits and wakes, single and vectored, with absolute CLOCK_MONOTONIC
// deadlines. Words in shared memory use the shared futex form, words in
// process memory the cheaper private form.
//
// Thread safety: every call may be made from any thread.
#ifndef VL_OS_LINUX_FUTEX_H_
#define VL_OS_LINUX_FUTEX_H_

#include <time.h>

#include <cstdint>

#include "os/types.h"

namespace os::detail {

// A point on CLOCK_MONOTONIC, or never.
struct Deadline {
    bool infinite = true;
    timespec at{};
};
Deadline DeadlineAfter(DWORD milliseconds);  // INFINITE → never
bool DeadlinePassed(const Deadline& deadline);

// Sleeps while *word == expected, until woken or the deadline. Returns 0
// (woken, or the word had already changed), ETIMEDOUT or EINTR.
int FutexWait(std::uint32_t* word, std::uint32_t expected, bool shared, const Deadline& deadline);
void FutexWake(std::uint32_t* word, int count, bool shared);

// The maximum number of words of FutexWaitAny.
inline constexpr int kMaxWaitWords = 128;

// futex_waitv can be used here (Linux 5.16+, not refused by a seccomp
// filter or an emulator). Probed once.
bool WaitvAvailable();

// Sleeps while every *words[i] == expected, until one is woken or the
// deadline. Returns the index of a word that was woken (>= 0), -EAGAIN when a
// word had already changed, -ETIMEDOUT, -EINTR, or another -errno.
int FutexWaitAny(std::uint32_t* const* words, const bool* shared, int count, std::uint32_t expected,
                 const Deadline& deadline);

}  // namespace os::detail

#endif  // VL_OS_LINUX_FUTEX_H_
