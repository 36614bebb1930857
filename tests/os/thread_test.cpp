// Threads: suspended start, waiting on the handle, exit codes, handles that
// outlive or are closed before their thread, priorities.
#if !defined(_WIN32)
#include <sched.h>
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/handle.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "os/thread.h"
#include "tests/support/child.h"

namespace {

using os::DWORD;
using os::HANDLE;

// Carries results from a started thread back to the test. Each test keeps one on its stack and
// passes its address as the thread's argument, so it has to outlive the thread's last access to
// it; most tests make sure of that by waiting on the handle before they return. The result fields
// are atomic because a test may read them while the thread is still running.
struct Shared {
    std::atomic<int> runs{0};
    std::atomic<DWORD> seenId{0};
    // 100 is outside the nice range of -20 to 19, so a report that was never written cannot match
    // an expected value.
    std::atomic<int> nice{100};
    std::atomic<int> policy{-1};
    // A plain field is enough: tests assign it before CreateThread and do not change it
    // afterwards.
    HANDLE gate = nullptr;  // the routine waits for it when set
};

// Stores its id before the gate and counts the run after it, so `runs` stays 0 while the thread is
// held there. The gate wait is bounded and its result ignored: after 10 seconds the routine goes
// on even if nobody set the event. The exit-code checks look for the 42.
DWORD Routine(void* p) {
    Shared* s = static_cast<Shared*>(p);
    s->seenId = os::GetCurrentThreadId();
    if (s->gate) os::WaitForSingleObject(s->gate, 10000);
    s->runs.fetch_add(1);
    return 42;
}

#if !defined(_WIN32)
// Has to run on the thread under test: on Linux both calls with 0 report on the calling thread,
// not on the whole process.
DWORD ReportScheduling(void* p) {
    Shared* s = static_cast<Shared*>(p);
    errno = 0;
    s->nice = getpriority(PRIO_PROCESS, 0);
    s->policy = sched_getscheduler(0);
    return 0;
}
#endif

// Follows the suspend count through 1 (created suspended), 2, 1 and 0. SuspendThread and
// ResumeThread return the count from before the call, so the expected results are 1, 2, 1.
TEST(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    Shared s;
    DWORD id = 0;
    HANDLE t = os::CreateThread(nullptr, 0, Routine, &s, os::CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s.runs.load(), 0);
    EXPECT_EQ(os::WaitForSingleObject(t, 0), os::WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(os::GetExitCodeThread(t, &code));
    EXPECT_EQ(code, os::STILL_ACTIVE);
    // A thread that has not started can be held once more.
    EXPECT_EQ(os::SuspendThread(t), 1u);
    // The count drops from 2 to 1, so the thread must still be held.
    EXPECT_EQ(os::ResumeThread(t), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(s.runs.load(), 0);
    EXPECT_EQ(os::ResumeThread(t), 1u);
    EXPECT_EQ(os::WaitForSingleObject(t, 10000), os::WAIT_OBJECT_0);
    EXPECT_EQ(s.runs.load(), 1);
    EXPECT_EQ(s.seenId.load(), id);
    EXPECT_TRUE(os::GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    // Resuming a thread that has already ended is expected to report a count of 0.
    EXPECT_EQ(os::ResumeThread(t), 0u);
    EXPECT_TRUE(os::CloseHandle(t));
}

TEST(ThreadTest, HandleStaysValidAfterTheThreadEnds) {
    Shared s;
    HANDLE t = os::CreateThread(nullptr, 0, Routine, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(t, 10000), os::WAIT_OBJECT_0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    DWORD code = 0;
    // The second pass would fail if a successful wait used up the signal, as it does with an
    // auto-reset event.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(os::WaitForSingleObject(t, 0), os::WAIT_OBJECT_0) << "stays signalled";
        EXPECT_TRUE(os::GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 42u);
    }
    // The event at index 0 is never set, so the wait can only be satisfied by the thread at index
    // 1, which gives WAIT_OBJECT_0 + 1.
    HANDLE list[2] = {os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, nullptr), t};
    EXPECT_EQ(os::WaitForMultipleObjects(2, list, os::FALSE_, 0), os::WAIT_OBJECT_0 + 1);
    os::CloseHandle(list[0]);
    EXPECT_TRUE(os::CloseHandle(t));
}

TEST(ThreadTest, ClosingTheHandleLeavesTheThreadRunning) {
    Shared s;
    // The gate holds the routine until after CloseHandle, so the later count of 1 shows that the
    // thread went on without its handle.
    s.gate = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, nullptr);
    HANDLE t = os::CreateThread(nullptr, 0, Routine, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(os::CloseHandle(t));
    EXPECT_EQ(s.runs.load(), 0);
    os::SetEvent(s.gate);
    // With the handle closed there is nothing left to wait on, so the counter is polled, for 1000
    // sleeps of 5 ms, or about 5 seconds.
    for (int i = 0; i < 1000 && s.runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.runs.load(), 1);
    EXPECT_EQ(os::WaitForSingleObject(t, 0), os::WAIT_FAILED);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the thread finish before `s` goes
    os::CloseHandle(s.gate);
}

// Linux cannot stop a thread at an arbitrary point, and its priorities are
// nice values.
#if !defined(_WIN32)
TEST(ThreadTest, RunningThreadCannotBeSuspended) {
    Shared s;
    s.gate = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, nullptr);
    HANDLE t = os::CreateThread(nullptr, 0, Routine, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // Failure is the DWORD with all bits set, which cannot be confused with a small previous
    // count.
    EXPECT_EQ(os::SuspendThread(t), static_cast<DWORD>(-1));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_SUPPORTED);
    // The refused suspend must leave the thread able to pass the gate and end normally.
    os::SetEvent(s.gate);
    EXPECT_EQ(os::WaitForSingleObject(t, 10000), os::WAIT_OBJECT_0);
    os::CloseHandle(t);
    os::CloseHandle(s.gate);
}

TEST(ThreadTest, PrioritiesBecomeNiceValuesNeverRealTime) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to lower nice values";
    struct Case {
        int level;
        int nice;  // relative to the process's nice value (0 here)
    } cases[] = {{os::THREAD_PRIORITY_IDLE, 19},         {os::THREAD_PRIORITY_LOWEST, 10},
                 {os::THREAD_PRIORITY_BELOW_NORMAL, 5},  {os::THREAD_PRIORITY_NORMAL, 0},
                 {os::THREAD_PRIORITY_ABOVE_NORMAL, -5}, {os::THREAD_PRIORITY_HIGHEST, -10},
                 {os::THREAD_PRIORITY_TIME_CRITICAL, -20}};
    errno = 0;
    ASSERT_EQ(getpriority(PRIO_PROCESS, 0), 0) << "run the test at nice 0";
    for (const Case& c : cases) {
        Shared s;
        HANDLE t = os::CreateThread(nullptr, 0, ReportScheduling, &s, os::CREATE_SUSPENDED, nullptr);
        ASSERT_NE(t, nullptr);
        // Set while the thread is still suspended, so the level is in place before
        // ReportScheduling reads it.
        EXPECT_TRUE(os::SetThreadPriority(t, c.level)) << c.level;
        EXPECT_EQ(os::GetThreadPriority(t), c.level);
        os::ResumeThread(t);
        EXPECT_EQ(os::WaitForSingleObject(t, 10000), os::WAIT_OBJECT_0);
        EXPECT_EQ(s.nice.load(), c.nice) << c.level;
        // Even the time-critical level must stay in the ordinary policy and differ by nice value
        // alone.
        EXPECT_EQ(s.policy.load(), SCHED_OTHER) << c.level;
        os::CloseHandle(t);
    }
}

TEST(ThreadTest, PriorityFailuresAreReportedNotPretended) {
    Shared s;
    HANDLE t = os::CreateThread(nullptr, 0, ReportScheduling, &s, os::CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    // 7 is none of the defined levels; the refusal must also leave the stored level at normal.
    EXPECT_FALSE(os::SetThreadPriority(t, 7));
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(os::GetThreadPriority(t), os::THREAD_PRIORITY_NORMAL);
    if (support::IsRoot()) {
        // An unprivileged process may not raise a thread above its own nice value.
        int rc = support::RunAs(60011, 60011, [&] {
            // Every step returns its own number, so a nonzero `rc` names the step that failed.
            Shared inner;
            HANDLE u = os::CreateThread(nullptr, 0, ReportScheduling, &inner, os::CREATE_SUSPENDED, nullptr);
            if (!u) return 1;
            // The lowest nice value this limit permits is 20 minus the limit. With 0 that is 20,
            // past the end of the range, so no raise is allowed.
            rlimit none{0, 0};
            setrlimit(RLIMIT_NICE, &none);
            if (os::SetThreadPriority(u, os::THREAD_PRIORITY_HIGHEST)) return 2;
            if (os::GetLastError() != os::ERROR_ACCESS_DENIED) return 3;
            if (os::GetThreadPriority(u) != os::THREAD_PRIORITY_NORMAL) return 4;
            // Lowering a priority needs no privilege, so this succeeds and the thread later
            // reports nice 10.
            if (!os::SetThreadPriority(u, os::THREAD_PRIORITY_LOWEST)) return 5;
            os::ResumeThread(u);
            os::WaitForSingleObject(u, 10000);
            return inner.nice.load() == 10 ? 0 : 6;
        });
        EXPECT_EQ(rc, 0);
    }
    // The thread is still suspended and points at `s`, so it has to be released and waited for
    // before the test returns.
    os::ResumeThread(t);
    os::WaitForSingleObject(t, 10000);
    os::CloseHandle(t);
}

#else
// Windows suspends a running thread for real, and its priorities are its own.
TEST(ThreadTest, RunningThreadIsSuspendedAndResumed) {
    Shared s;
    s.gate = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, nullptr);
    HANDLE t = os::CreateThread(nullptr, 0, Routine, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os::SuspendThread(t), 0u);
    // The gate is open from here on, so only the suspension can make the next wait time out.
    os::SetEvent(s.gate);
    EXPECT_EQ(os::WaitForSingleObject(t, 100), os::WAIT_TIMEOUT);
    EXPECT_EQ(os::ResumeThread(t), 1u);
    EXPECT_EQ(os::WaitForSingleObject(t, 10000), os::WAIT_OBJECT_0);
    os::CloseHandle(t);
    os::CloseHandle(s.gate);
}

TEST(ThreadTest, PrioritiesAreWindowsOwnLevels) {
    Shared s;
    HANDLE t = os::CreateThread(nullptr, 0, Routine, &s, os::CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    for (int level : {os::THREAD_PRIORITY_TIME_CRITICAL, os::THREAD_PRIORITY_LOWEST, os::THREAD_PRIORITY_NORMAL}) {
        EXPECT_TRUE(os::SetThreadPriority(t, level));
        EXPECT_EQ(os::GetThreadPriority(t), level);
    }
    EXPECT_FALSE(os::SetThreadPriority(t, 7));
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
    // Lets the suspended thread run to its end while `s` still exists.
    os::ResumeThread(t);
    os::WaitForSingleObject(t, 10000);
    os::CloseHandle(t);
}

// A thread's end goes on after its routine (the thread-detach work: here a
// thread_local destructor, which takes its time). A wait on the handle ends
// after all of it, so that a process may end right after the wait without
// meeting the thread half-ended. The destructor's pause is not a wait for
// anything: it keeps the thread in its end long enough that a wait ending at
// the routine's return finds the flag still clear.
std::atomic<bool> g_detachDone{false};

// The destructor runs at the end of a thread that has its own copy. Unless that thread set `armed`
// it returns at once, so other threads are not delayed.
struct SlowDetach {
    bool armed = false;
    ~SlowDetach() {
        if (!armed) return;
        os::Sleep(300);
        // Stored after the pause, so a set flag means the destructor's work is complete.
        g_detachDone.store(true);
    }
};
thread_local SlowDetach t_slowDetach;

DWORD ArmSlowDetach(void*) {
    t_slowDetach.armed = true;
    return 0;
}

TEST(ThreadTest, WaitEndsAfterTheThreadsDetachWork) {
    HANDLE t = os::CreateThread(nullptr, 0, ArmSlowDetach, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(t, 10000), os::WAIT_OBJECT_0);
    // Read once without polling: the flag must already be set when the wait returns.
    EXPECT_TRUE(g_detachDone.load());
    os::CloseHandle(t);
}
#endif

TEST(ThreadTest, CreateFailureIsReported) {
    os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    Shared s;
    EXPECT_EQ(os::CreateThread(nullptr, 0, Routine, &s, 0, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_ENOUGH_MEMORY);
    // A null routine must give a different error from the injected one, so a leftover code from
    // the first failure would not pass.
    EXPECT_EQ(os::CreateThread(nullptr, 0, nullptr, &s, 0, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(s.runs.load(), 0);
}

TEST(ThreadTest, CurrentThreadIdDiffersPerThread) {
    DWORD mine = os::GetCurrentThreadId();
    DWORD other = 0;
    // The join makes the plain write to `other` visible before it is read.
    std::thread([&] { other = os::GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
    // Asked again after another thread asked, to show that the id stays with its thread.
    EXPECT_EQ(os::GetCurrentThreadId(), mine);
}

}  // namespace
