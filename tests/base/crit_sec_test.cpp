#include "base/crit_sec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "os/test_seam.h"
#include "tests/base/thread_test_util.h"

namespace {

class CritSecTest : public testutil::SeamTest {};

TEST_F(CritSecTest, InitialisesOnceAndLocksRecursively) {
    CCritSec section;
    EXPECT_FALSE(section.IsInitialised());
    section.Init();
    EXPECT_TRUE(section.IsInitialised());
    // A second Init must not set the section up again: the failure armed
    // here stays pending for the next real initialisation.
    os::test::FailNext("InitializeCriticalSection", 1, 8);
    section.Init();
    EXPECT_TRUE(section.IsInitialised());
    {
        testutil::OutputCapture err(STDERR_FILENO);
        CCritSec other;
        other.Init();
        EXPECT_FALSE(other.IsInitialised());
        err.Take();
    }

    EXPECT_EQ(section.Lock(), 1);
    EXPECT_EQ(section.Lock(), 1);  // the owner may enter again
    EXPECT_EQ(section.Unlock(), 1);
    EXPECT_EQ(section.Unlock(), 1);
}

TEST_F(CritSecTest, FailedInitShowsItsBoxAndLeavesTheSectionUsableLater) {
    CCritSec section;
    os::test::FailNext("InitializeCriticalSection", 1, 8);
    testutil::OutputCapture err(STDERR_FILENO);
    section.Init();
    EXPECT_EQ(err.Take(), "ok:  InitializeCriticalSection error\n");
    EXPECT_FALSE(section.IsInitialised());
    section.Init();  // tries again
    EXPECT_TRUE(section.IsInitialised());
}

TEST_F(CritSecTest, DirectInitAndLockShowNoBox) {
    CCritSec section;
    testutil::OutputCapture err(STDERR_FILENO);
    EXPECT_EQ(section.LockDirect(), 0);
    os::test::FailNext("InitializeCriticalSection", 1, 8);
    EXPECT_THROW(section.InitDirect(), std::bad_alloc);
    EXPECT_FALSE(section.IsInitialised());
    section.InitDirect();  // tries again
    EXPECT_TRUE(section.IsInitialised());
    EXPECT_EQ(section.LockDirect(), 1);
    EXPECT_EQ(section.LockDirect(), 1);
    EXPECT_EQ(section.Unlock(), 1);
    EXPECT_EQ(section.Unlock(), 1);
    EXPECT_EQ(err.Take(), "");
}

TEST_F(CritSecTest, LockOfAnUninitialisedSectionShowsItsBoxAndFails) {
    CCritSec section;
    testutil::OutputCapture err(STDERR_FILENO);
    EXPECT_EQ(section.Lock(), 0);
    EXPECT_EQ(section.Unlock(), 0);
    EXPECT_EQ(err.Take(), "ok:  lock error\n");
}

TEST_F(CritSecTest, AutoLockOverNullOrUninitialisedLocksAndShowsNothing) {
    CCritSec section;
    testutil::OutputCapture err(STDERR_FILENO);
    { CAutoLock lock(nullptr); }
    {
        CAutoLock lock(&section);
        // Initialised while the block runs: the lock must still not unlock
        // what it never locked.
        section.Init();
        EXPECT_EQ(section.Lock(), 1);
    }
    EXPECT_EQ(err.Take(), "");

    // This thread still holds its own level: another thread must not get in.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CAutoLock lock(&section);
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered);
    section.Unlock();
    other.join();
    EXPECT_TRUE(entered);
}

// Threads that meet an uninitialised section for the first time at once
// (the log file's first writers) all get the one section, and it excludes.
TEST_F(CritSecTest, ConcurrentFirstInitGivesOneWorkingSection) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    for (int attempt = 0; attempt < 5; ++attempt) {
        CCritSec section;
        std::atomic<int> ready{0};
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                section.Init();
                for (int i = 0; i < kRounds; ++i) {
                    CAutoLock lock(&section);
                    counter = counter + 1;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(section.IsInitialised());
        EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    }
}

}  // namespace
