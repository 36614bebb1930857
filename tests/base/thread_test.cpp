#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "os/handle.h"
#include "os/test_seam.h"
#include "os/thread.h"
#include "tests/base/thread_test_util.h"

namespace {

using testutil::WaitUntil;

// Run loops until the running flag clears (or returns at once when asked),
// noting what it saw when it began.
class LoopingThread : public CThread {
public:
    ~LoopingThread() override { Stop(2000); }

    os::DWORD Run() override {
        seenHandle = GetHandle();
        seenId = GetThreadId();
        ranOnId = os::GetCurrentThreadId();
        ++runs;
        if (returnAtOnce) return exitCode;
        while (IsRunning()) os::Sleep(1);
        return exitCode;
    }

    void ClearRunning() { m_running.store(0); }

    std::atomic<int> runs{0};
    bool returnAtOnce = false;
    os::DWORD exitCode = 7;
    std::atomic<os::HANDLE> seenHandle{nullptr};
    std::atomic<os::DWORD> seenId{0};
    std::atomic<os::DWORD> ranOnId{0};
};

class ThreadTest : public testutil::SeamTest {};

TEST_F(ThreadTest, StartRunsRunOnANewThreadWithHandleAndIdAlreadyStored) {
    LoopingThread thread;
    EXPECT_FALSE(thread.IsRunning());
    ASSERT_EQ(thread.Start(), 1);
    EXPECT_TRUE(thread.IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return thread.runs == 1; }));
    EXPECT_NE(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.seenHandle.load(), thread.GetHandle());
    EXPECT_EQ(thread.seenId.load(), thread.GetThreadId());
    EXPECT_EQ(thread.ranOnId.load(), thread.GetThreadId());
    EXPECT_NE(thread.ranOnId.load(), os::GetCurrentThreadId());
}

TEST_F(ThreadTest, StartOfAStartedThreadReturnsOneWithoutASecondThread) {
    LoopingThread thread;
    ASSERT_EQ(thread.Start(), 1);
    os::HANDLE first = thread.GetHandle();
    EXPECT_EQ(thread.Start(), 1);
    EXPECT_EQ(thread.GetHandle(), first);
    thread.Stop(2000);
    EXPECT_EQ(thread.runs, 1);
}

TEST_F(ThreadTest, StopEndsRunAndForgetsTheThread) {
    LoopingThread thread;
    ASSERT_EQ(thread.Start(), 1);
    ASSERT_TRUE(WaitUntil([&] { return thread.runs == 1; }));
    EXPECT_EQ(thread.Wait(0), 0);  // still running
    thread.Stop(2000);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), 0u);
    EXPECT_EQ(thread.Wait(0), 0);  // nothing to wait on
    thread.Stop(2000);            // twice is harmless

    // And it can be started again.
    ASSERT_EQ(thread.Start(), 1);
    EXPECT_TRUE(WaitUntil([&] { return thread.runs == 2; }));
}

TEST_F(ThreadTest, WaitSeesTheEndAndRunsResultIsTheExitCode) {
    LoopingThread thread;
    thread.returnAtOnce = true;
    thread.exitCode = 42;
    ASSERT_EQ(thread.Start(), 1);
    EXPECT_EQ(thread.Wait(5000), 1);
    os::DWORD code = 0;
    ASSERT_TRUE(os::GetExitCodeThread(thread.GetHandle(), &code));
    EXPECT_EQ(code, 42u);
}

TEST_F(ThreadTest, FailedCreationReturnsZeroAndClearsTheFlag) {
    LoopingThread thread;
    os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(thread.Start(), 0);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.Start(), 1);
}

// A derived class that clears the flag itself and starts again before
// calling Stop gets a fresh thread once the old one has ended, never two.
TEST_F(ThreadTest, StartAfterTheFlagWasClearedReplacesAnEndedThread) {
    LoopingThread thread;
    ASSERT_EQ(thread.Start(), 1);
    ASSERT_TRUE(WaitUntil([&] { return thread.runs == 1; }));
    thread.ClearRunning();
    ASSERT_EQ(thread.Wait(5000), 1);
    os::HANDLE old = thread.GetHandle();
    ASSERT_EQ(thread.Start(), 1);
    EXPECT_NE(thread.GetHandle(), old);
    EXPECT_TRUE(WaitUntil([&] { return thread.runs == 2; }));
}

TEST_F(ThreadTest, BaseRunReturnsAtOnce) {
    CThread thread;
    ASSERT_EQ(thread.Start(), 1);
    EXPECT_EQ(thread.Wait(5000), 1);
    os::DWORD code = 1;
    os::GetExitCodeThread(thread.GetHandle(), &code);
    EXPECT_EQ(code, 0u);
}

// Stop gives up while Run is held; the object is then destroyed. The thread
// body must not touch the object once Run returns (sanitizer build).
class HeldThread : public CThread {
public:
    explicit HeldThread(testutil::Gate* gate) : m_gate(gate) {}
    ~HeldThread() override { Stop(50); }
    os::DWORD Run() override {
        testutil::Gate* gate = m_gate;
        gate->Pass();  // the object may be gone after this
        return 3;
    }

private:
    testutil::Gate* m_gate;
};

TEST_F(ThreadTest, ObjectDestroyedWhileRunStillRuns) {
    testutil::Gate gate;
    auto thread = std::make_unique<HeldThread>(&gate);
    ASSERT_EQ(thread->Start(), 1);
    ASSERT_TRUE(gate.WaitArrived(1));
    thread.reset();
    gate.Open();
    EXPECT_TRUE(testutil::WaitThreadGone(gate));
}

}  // namespace
