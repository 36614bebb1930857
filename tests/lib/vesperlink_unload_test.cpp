// Unloading libvesperlink.so closes every publisher still alive. The library
// is loaded with dlopen, so that it can be unloaded while this process goes
// on looking at the channel it left behind through a view of its own.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "os/handle.h"
#include "os/mapping.h"
#include "pipe/pipe_api.h"
#include "shm/shm_layout.h"
#include "tests/shm/attach_count.h"
#include "tests/support/child.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using shmtest::AttachCount;

// The library's platform layer keeps its handle and name tables for the
// whole life of the process (they are still used while it exits); once the
// library is unmapped they are unreachable, and the leak check at exit
// would report them. Only what the loaded library allocates is exempted.
class LeakCheckPause {
public:
#if defined(__SANITIZE_ADDRESS__)
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
#endif
};

TEST(VesperlinkUnload, ClosesThePublishersStillAlive) {
    const std::string first = support::UniqueName("unload");
    const std::string second = support::UniqueName("unload");
    [[maybe_unused]] LeakCheckPause pause;
    void* library = dlopen(VESPERLINK_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<decltype(&PIPES_Create)>(dlsym(library, "PIPES_Create"));
    auto appendRate = reinterpret_cast<decltype(&PIPES_AppendRate)>(dlsym(library, "PIPES_AppendRate"));
    ASSERT_TRUE(create != nullptr && appendRate != nullptr);

    // The library has its own platform layer: its objects live in the
    // default folder, under names unique to this run.
    ASSERT_EQ(create(first.c_str(), PIPE_RATE, 0), 1);
    ASSERT_EQ(create(second.c_str(), PIPE_RATE, 0), 2);
    ASSERT_EQ(appendRate(2, 1, 2), 9);
    AttachCount firstRate("qel_softswitch_ratepipe_" + first);
    AttachCount secondRate("qel_softswitch_ratepipe_" + second);
    ASSERT_TRUE(firstRate.ok() && secondRate.ok());
    EXPECT_EQ(firstRate.value(), 1u);
    EXPECT_EQ(secondRate.value(), 1u);

    ASSERT_EQ(dlclose(library), 0);
    // Still loaded would mean nothing ran; the names would then outlive it.
    void* still = dlopen(VESPERLINK_SO, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the library stayed loaded";
    if (still != nullptr) dlclose(still);
    EXPECT_EQ(firstRate.value(), 0u);
    EXPECT_EQ(secondRate.value(), 0u);
}

}  // namespace
