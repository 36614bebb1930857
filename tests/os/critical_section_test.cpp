/*
 * Checks that a critical section lets its owner enter again, keeps other threads out until the
 * last Leave, and throws when it cannot be set up. Each test has a section of its own and deletes
 * it only after joining the threads that use it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <thread>

#include "os/test_seam.h"
#include "os/thread.h"

namespace {

using namespace std::chrono_literals;

TEST(CriticalSection, OwnerMayEnterAgainAndOthersWaitForTheLastLeave) {
    os::CRITICAL_SECTION section;
    os::InitializeCriticalSection(&section);
    os::EnterCriticalSection(&section);
    os::EnterCriticalSection(&section);  // recursive: must not deadlock

    std::atomic<bool> entered{false};
    std::thread other([&] {
        os::EnterCriticalSection(&section);
        entered = true;
        os::LeaveCriticalSection(&section);
    });
    os::LeaveCriticalSection(&section);
    // Gives the other thread time to enter wrongly; if it starts late, the check still passes.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered) << "one Leave of two must not release the section";
    os::LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered);
    os::DeleteCriticalSection(&section);
}

TEST(CriticalSection, SerialisesThreads) {
    os::CRITICAL_SECTION section;
    os::InitializeCriticalSection(&section);
    long counter = 0;  // deliberately not atomic: the section guards it
    auto work = [&] {
        for (int i = 0; i < 100000; ++i) {
            os::EnterCriticalSection(&section);
            counter = counter + 1;
            os::LeaveCriticalSection(&section);
        }
    };
    // Three threads add 100000 each; an update lost to overlapping increments would leave the
    // total below 300000.
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 300000);
    os::DeleteCriticalSection(&section);
}

// Win32 raises when a section cannot be set up; callers guard the call.
TEST(CriticalSection, FailedInitialisationRaises) {
    os::CRITICAL_SECTION section;
    // The count of 1 limits the failure to one call, and the same section is then initialised
    // normally.
    os::test::FailNext("InitializeCriticalSection", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(os::InitializeCriticalSection(&section), std::bad_alloc);
    os::test::ClearFailures();
    EXPECT_NO_THROW(os::InitializeCriticalSection(&section));
    os::DeleteCriticalSection(&section);
}

}  // namespace
