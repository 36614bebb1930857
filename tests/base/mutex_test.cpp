/*
 * Drives CMutex and CMutexLock from an empty wrapper, through threads of one process, to a child
 * process that is killed while it holds the lock. Ownership belongs to a thread, so most checks
 * probe with a zero-timeout wait from a thread other than the owner, and join it before reading
 * the result. The cross-process test spawns mutex_holder by name and follows the lines it prints,
 * so each probe runs at a known point of the child's progress.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "tests/base/thread_test_util.h"
#include "tests/support/child.h"

namespace {

using testutil::kOtherUid;

class MutexTest : public testutil::SeamTest {};

TEST_F(MutexTest, WrapperWithoutHandleDoesNothing) {
    CMutex mutex;
    EXPECT_FALSE(mutex.IsValid());
    EXPECT_EQ(mutex.Release(), 0);
    EXPECT_EQ(mutex.Wait(os::INFINITE), os::WAIT_OBJECT_0);  // at once
    mutex.Close();
    EXPECT_EQ(mutex.Open(false, support::UniqueName("missing").c_str()), 0);
    { CMutexLock lock(&mutex); }  // nothing to take
    EXPECT_FALSE(mutex.IsValid());
}

TEST_F(MutexTest, CreateAndOpenKeepTheFirstHandle) {
    std::string name = support::UniqueName("mxkeep");
    CMutex mutex;
    ASSERT_EQ(mutex.Create(false, name.c_str()), 1);
    os::HANDLE first = mutex.GetHandle();
    // A wrapper that already holds a handle refuses both calls with 0, even for the same name, so
    // the handle it has is not lost.
    EXPECT_EQ(mutex.Create(false, name.c_str()), 0);
    EXPECT_EQ(mutex.Open(false, name.c_str()), 0);
    EXPECT_EQ(mutex.GetHandle(), first);

    CMutex opener;
    EXPECT_EQ(opener.Open(false, name.c_str()), 1);
    EXPECT_NE(opener.GetHandle(), first);
}

// Release reports 1 whenever a handle is held, but a release by a thread that
// does not own the mutex must not take it away from its owner.
TEST_F(MutexTest, ReleaseWithoutOwnershipReturnsOneAndChangesNothing) {
    CMutex mutex;
    ASSERT_EQ(mutex.Create(false, nullptr), 1);
    EXPECT_EQ(mutex.Release(), 1);  // nobody owns it

    // Hands control between the threads: 1 means the owner holds the mutex, 2 means this thread
    // has finished probing. Without it the zero-timeout wait below could run before the owner has
    // taken the mutex, or after it has let go.
    std::atomic<int> step{0};
    std::thread owner([&] {
        mutex.Wait(os::INFINITE);
        step = 1;
        testutil::WaitUntil([&] { return step == 2; });
        mutex.Release();
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return step == 1; }));
    EXPECT_EQ(mutex.Release(), 1);
    EXPECT_EQ(mutex.Wait(0), os::WAIT_TIMEOUT);  // still the other thread's
    step = 2;
    owner.join();
    // The owner released before its thread ended, so the result is a plain acquisition and not
    // WAIT_ABANDONED.
    EXPECT_EQ(mutex.Wait(0), os::WAIT_OBJECT_0);
    mutex.Release();
}

TEST_F(MutexTest, LockSerialisesThreads) {
    CMutex mutex;
    ASSERT_EQ(mutex.Create(false, support::UniqueName("mxlock").c_str()), 1);
    // A plain long, so only the lock keeps the increments apart. Four threads of 5000 rounds must
    // give 20000; a lost update would leave less.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                CMutexLock lock(&mutex);
                counter = counter + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 20000);
}

TEST_F(MutexTest, CloseReleasesTheOwnersLevel) {
    std::string name = support::UniqueName("mxclose");
    CMutex owner;
    ASSERT_EQ(owner.Create(true, name.c_str()), 1);
    CMutex other;
    ASSERT_EQ(other.Open(false, name.c_str()), 1);
    // Both start at a value that neither check expects, so a probe that stored nothing cannot
    // pass.
    os::DWORD before = os::WAIT_FAILED, after = os::WAIT_FAILED;
    // The probe needs its own thread: a mutex can be taken again by the thread that owns it, so a
    // wait here would succeed and prove nothing.
    std::thread([&] { before = other.Wait(0); }).join();
    EXPECT_EQ(before, os::WAIT_TIMEOUT);
    owner.Close();
    std::thread([&] {
        after = other.Wait(0);
        // Released by the thread that took it; ending the thread as owner would leave the mutex
        // abandoned.
        other.Release();
    }).join();
    EXPECT_EQ(after, os::WAIT_OBJECT_0);
}

// Closing a second handle must not give away the level the caller holds
// through the first one.
TEST_F(MutexTest, CloseKeepsALevelTakenThroughAnotherHandle) {
    std::string name = support::UniqueName("mxkeep");
    CMutex owner;
    ASSERT_EQ(owner.Create(true, name.c_str()), 1);
    auto second = std::make_unique<CMutex>();
    ASSERT_EQ(second->Open(false, name.c_str()), 1);
    // Destroys the wrapper without calling Close, so this covers the destructor.
    second.reset();
    CMutex other;
    ASSERT_EQ(other.Open(false, name.c_str()), 1);
    os::DWORD seen = os::WAIT_FAILED;
    std::thread([&] { seen = other.Wait(0); }).join();
    EXPECT_EQ(seen, os::WAIT_TIMEOUT) << "the owner's level went with the other handle";
}

TEST_F(MutexTest, CreateRefusedOnAnExistingNameJoinsItByOpening) {
    std::string name = support::UniqueName("mxjoin");
    CMutex first;
    ASSERT_EQ(first.Create(true, name.c_str()), 1);
    // Armed after the first Create, which would otherwise use up the single failure.
    os::test::FailNext("CreateMutexA", 1, os::ERROR_ACCESS_DENIED);
    CMutex second;
    ASSERT_EQ(second.Create(false, name.c_str()), 1);
    os::DWORD seen = os::WAIT_FAILED;
    std::thread([&] { seen = second.Wait(0); }).join();
    EXPECT_EQ(seen, os::WAIT_TIMEOUT);  // the same mutex, owned by `first`'s thread
}

// Opens the mutex named by its first argument, takes it and reports "held" only once the wait has
// returned. It then blocks on input, which gives the parent time to probe or to kill it.
VL_CHILD(mutex_holder) {
    CMutex mutex;
    if (mutex.Open(false, args.at(0).c_str()) != 1) {
        support::Say("open failed");
        return 1;
    }
    mutex.Wait(os::INFINITE);
    support::Say("held");
    std::string line;
    support::Hear(&line);  // "release", or killed while holding it
    // Must come before "released" is printed, since the parent takes that line as its cue to wait
    // for the mutex.
    mutex.Release();
    support::Say("released");
    return 0;
}

// Across processes: held by a child, the mutex is not ours; released, it is;
// a holder killed while holding it leaves it abandoned, which a CMutexLock
// counts as taken.
TEST_F(MutexTest, SerialisesProcessesAndSurvivesADeadHolder) {
    std::string name = support::UniqueName("mxproc");
    CMutex mutex;
    ASSERT_EQ(mutex.Create(false, name.c_str()), 1);
    {
        support::Child child;
        ASSERT_TRUE(child.Spawn("mutex_holder", {name}));
        ASSERT_TRUE(child.Expect("held"));
        EXPECT_EQ(mutex.Wait(0), os::WAIT_TIMEOUT);
        child.WriteLine("release");
        ASSERT_TRUE(child.Expect("released"));
        EXPECT_EQ(mutex.Wait(5000), os::WAIT_OBJECT_0);
        mutex.Release();
        EXPECT_EQ(child.Wait(), 0);
    }
    {
        support::Child child;
        ASSERT_TRUE(child.Spawn("mutex_holder", {name}));
        ASSERT_TRUE(child.Expect("held"));
        child.Kill(SIGKILL);
        // Waits until the killed process is gone, so the next wait meets a dead owner.
        child.Wait();
        // An abandoned result still makes this thread the owner, hence the Release that follows.
        EXPECT_EQ(mutex.Wait(5000), os::WAIT_ABANDONED);
        mutex.Release();
        {
            CMutexLock lock(&mutex);  // consistent again, ours
        }
        // Shows that the CMutexLock left no level behind; this thread could take the mutex again
        // even if it had.
        std::thread([&] { EXPECT_EQ(mutex.Wait(0), os::WAIT_OBJECT_0); mutex.Release(); }).join();
    }
}

TEST_F(MutexTest, GroupMemberOfAnotherUserJoinsWithTheListedRightsOnly) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    std::string name = "Global\\" + support::UniqueName("mxacl");
    CMutex mutex;
    ASSERT_EQ(mutex.Create(false, name.c_str()), 1);
    // Runs the body as a different user in the same group. Each return code from 10 to 15 marks
    // the step that failed, and 0 means that all of them passed.
    int rc = support::RunAs(kOtherUid, getgid(), [&] {
        if (os::OpenMutexA(os::MUTEX_ALL_ACCESS, os::FALSE_, name.c_str()) != nullptr) return 10;
        if (os::GetLastError() != os::ERROR_ACCESS_DENIED) return 11;
        CMutex created;
        // Create must still join the existing mutex, although full access to it was refused just
        // above.
        if (created.Create(false, name.c_str()) != 1) return 12;
        if (created.Wait(0) != os::WAIT_OBJECT_0) return 13;
        if (created.Release() != 1) return 14;
        CMutex opened;
        if (opened.Open(false, name.c_str()) != 1) return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
