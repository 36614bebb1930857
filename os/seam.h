// Internal side of os/test_seam.h: what the layer's calls consult. The
// seams themselves (os/seam.cpp) are the same on every platform; each
// platform gives KillSelf and the default shared-memory folder.
#ifndef VL_OS_SEAM_H_
#define VL_OS_SEAM_H_

#include <atomic>
#include <cstdint>

#include "os/types.h"

namespace os::detail {

void SetLastErrorInternal(DWORD error);

extern std::atomic<bool> g_anyFailure;
bool ShouldFailSlow(const char* function, DWORD* error);

// True when a test asked this call to fail; the last error is then set.
// One relaxed load when no failure is pending.
inline bool ShouldFail(const char* function) {
    if (!g_anyFailure.load(std::memory_order_relaxed)) return false;
    DWORD error = 0;
    if (!ShouldFailSlow(function, &error)) return false;
    SetLastErrorInternal(error);
    return true;
}

// Clock adjustments (see os/test_seam.h).
std::uint32_t AdjustTick(std::uint32_t realTick);
// Real wall time in ms since 1970 → the wall time the layer reports. One
// relaxed load while no test has moved the wall clock: it sits on the path
// of every log line.
extern std::atomic<bool> g_wallMoved;
std::int64_t AdjustWallMsSlow(std::int64_t realMs);
inline std::int64_t AdjustWallMs(std::int64_t realMs) {
    if (!g_wallMoved.load(std::memory_order_relaxed)) return realMs;
    return AdjustWallMsSlow(realMs);
}
bool WaitFallbackForced();

// Kills the process (SIGKILL) when a test armed `step` with os::test::KillAt.
// One relaxed load when nothing is armed.
extern std::atomic<bool> g_killArmed;
void KillIfArmedSlow(const char* step);
inline void ReachedStep(const char* step) {
    if (g_killArmed.load(std::memory_order_relaxed)) KillIfArmedSlow(step);
}

// Ends the process at once, without any clean-up (SIGKILL on Linux,
// TerminateProcess on Windows).
[[noreturn]] void KillSelf();

// Where named objects live unless a test points elsewhere.
#if defined(_WIN32)
inline constexpr const char* kShmFolder = "";  // Windows keeps its own object namespace
#else
inline constexpr const char* kShmFolder = "/dev/shm";
#endif

}  // namespace os::detail

#endif  // VL_OS_SEAM_H_
