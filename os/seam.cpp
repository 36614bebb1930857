/*
 * Holds the settings through which tests bend clocks, make layer calls fail, kill the process at a
 * step or move the shared-memory folder. The setters in os::test write process-wide state, and the
 * functions in os::detail read it when the layer asks. Failures, the kill step and the wall clock
 * each have an atomic flag that the inline callers in os/seam.h check first, so the slow functions
 * here run only once a test has raised it.
 */
#include "os/seam.h"

#include <cstring>
#include <mutex>
#include <string>

#include "os/handle.h"
#include "os/test_seam.h"

namespace os::detail {

std::atomic<bool> g_anyFailure{false};
std::atomic<bool> g_killArmed{false};
std::atomic<bool> g_wallMoved{false};

namespace {

struct Failure {
    std::string function;
    int count;
    DWORD error;
};

std::mutex g_failMutex;
Failure g_failures[16];
int g_failureCount = 0;

std::atomic<std::uint32_t> g_tickOffset{0};
std::atomic<bool> g_tickFrozen{false};
std::atomic<std::uint32_t> g_tickFrozenValue{0};
std::atomic<std::int64_t> g_wallOffset{0};
std::atomic<bool> g_wallFrozen{false};
std::atomic<std::int64_t> g_wallFrozenValue{0};
std::atomic<bool> g_forceFallback{false};

constexpr const char* kDefaultShmFolder = kShmFolder;
std::mutex g_folderMutex;
char g_shmFolder[256] = {};  // empty: the default
char g_killStep[64];

}  // namespace

// Comparing std::string with the pointer compares the text, so equal names match wherever they are
// stored. Each match uses up one count: with a count of 2, two calls fail and the third returns
// false, leaving *error untouched.
bool ShouldFailSlow(const char* function, DWORD* error) {
    std::lock_guard<std::mutex> lock(g_failMutex);
    for (int i = 0; i < g_failureCount; ++i) {
        Failure& f = g_failures[i];
        if (f.count > 0 && f.function == function) {
            --f.count;
            *error = f.error;
            return true;
        }
    }
    return false;
}

std::uint32_t AdjustTick(std::uint32_t realTick) {
    // The acquire load pairs with the release store in FreezeTickCount, so a reader that sees the
    // flag also sees the value stored before it.
    if (g_tickFrozen.load(std::memory_order_acquire)) return g_tickFrozenValue.load(std::memory_order_relaxed);
    // Unsigned addition wraps modulo 2^32: a real tick of 0xFFFFFFF0 with an offset of 0x20 gives
    // 0x10.
    return realTick + g_tickOffset.load(std::memory_order_relaxed);
}

std::int64_t AdjustWallMsSlow(std::int64_t realMs) {
    if (g_wallFrozen.load(std::memory_order_acquire)) return g_wallFrozenValue.load(std::memory_order_relaxed);
    return realMs + g_wallOffset.load(std::memory_order_relaxed);
}

bool WaitFallbackForced() { return g_forceFallback.load(std::memory_order_relaxed); }

void KillIfArmedSlow(const char* step) {
    if (std::strcmp(step, g_killStep) == 0) KillSelf();
}

}  // namespace os::detail

namespace os::test {

using namespace os::detail;

void SetTickOffset(std::uint32_t offsetMs) { g_tickOffset.store(offsetMs); }
void FreezeTickCount(std::uint32_t value) {
    g_tickFrozenValue.store(value);
    g_tickFrozen.store(true, std::memory_order_release);
}
void ReleaseTickCount() { g_tickFrozen.store(false, std::memory_order_release); }

// Once moved, the wall clock keeps taking the slow path: a reader that saw
// the flag late would at worst read one unmoved time, as a reader that
// raced with the change always could.
void SetWallClockOffset(std::int64_t offsetMs) {
    g_wallOffset.store(offsetMs);
    g_wallMoved.store(true);
}
void FreezeWallClock(std::int64_t unixMs) {
    g_wallFrozenValue.store(unixMs);
    g_wallFrozen.store(true, std::memory_order_release);
    g_wallMoved.store(true);
}
// The offset is kept, so after a release the clock runs at real time plus whatever
// SetWallClockOffset last stored.
void ReleaseWallClock() { g_wallFrozen.store(false, std::memory_order_release); }

void SetShmFolder(const char* folder) {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    const char* f = (folder && *folder) ? folder : kDefaultShmFolder;
    std::strncpy(g_shmFolder, f, sizeof g_shmFolder - 1);
    // strncpy writes no terminator when the source fills the space it is given, so the last byte
    // is set by hand.
    g_shmFolder[sizeof g_shmFolder - 1] = '\0';
}

const char* ShmFolder() {
    // The folder is set by tests before the code under test runs; the
    // returned pointer stays valid for the life of the process.
    return g_shmFolder[0] != '\0' ? g_shmFolder : kDefaultShmFolder;
}

void FailNext(const char* function, int count, DWORD error) {
    std::lock_guard<std::mutex> lock(g_failMutex);
    for (int i = 0; i < g_failureCount; ++i) {
        // A name keeps a single entry: a repeated request replaces its count and error instead of
        // adding to them, and a count of 0 leaves the entry spent.
        if (g_failures[i].function == function) {
            g_failures[i].count = count;
            g_failures[i].error = error;
            g_anyFailure.store(true);
            return;
        }
    }
    if (count <= 0) return;
    for (int i = 0; i < g_failureCount; ++i) {
        if (g_failures[i].count <= 0) {  // spent: reuse the entry
            g_failures[i] = Failure{function, count, error};
            g_anyFailure.store(true);
            return;
        }
    }
    if (g_failureCount == 16) return;
    g_failures[g_failureCount++] = Failure{function, count, error};
    g_anyFailure.store(true);
}

void ClearFailures() {
    std::lock_guard<std::mutex> lock(g_failMutex);
    // Old entries stay in the array but are out of reach, since searches stop at the count and
    // FailNext overwrites a slot before counting it.
    g_failureCount = 0;
    g_anyFailure.store(false);
}

void ForceWaitFallback(bool force) { g_forceFallback.store(force); }

void KillAt(const char* step) {
    // Disarmed before the name is rewritten and armed again only once it is complete; a null step
    // stops here, disarmed.
    g_killArmed.store(false);
    if (!step) return;
    std::strncpy(g_killStep, step, sizeof g_killStep - 1);
    g_killStep[sizeof g_killStep - 1] = '\0';
    g_killArmed.store(true);
}

}  // namespace os::test
