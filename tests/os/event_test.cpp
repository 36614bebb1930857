// Events and the wait calls, on the futex_waitv path and on the polling
// fallback, within a process and between real processes.
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstddef>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#if !defined(_WIN32)
#include "os/linux/futex.h"
#include "os/linux/named_object.h"
#include "os/linux/object_layout.h"
#endif
#include "os/sync.h"
#include "os/test_seam.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/support/child.h"

namespace {

using os::DWORD;
using os::HANDLE;

// Names the wait implementation a test runs on. Each TEST_P of EventTest runs once per value, so
// both implementations have to meet the same expectations.
enum class Path { Waitv, Fallback };

// googletest finds this by argument-dependent lookup and uses it to print the parameter in failure
// messages.
void PrintTo(Path p, std::ostream* out) { *out << (p == Path::Waitv ? "Waitv" : "Fallback"); }

// Loose bound for "did not return": long enough to see a thread that would
// wrongly wake, short enough to keep the suite quick.
constexpr auto kQuiet = std::chrono::milliseconds(150);
constexpr DWORD kLong = 10000;  // a wait that should end long before this

// The fixture picks the wait path before the test body and owns the handles that Make hands out. A
// test that creates its own handles also has to close them itself.
class EventTest : public ostest::ShmFolderTest, public ::testing::WithParamInterface<Path> {
protected:
    // GTEST_SKIP returns from SetUp at once, so a skipped run never reaches the ForceWaitFallback
    // call. The test body is then left out, but TearDown still runs.
    void SetUp() override {
        ShmFolderTest::SetUp();
#if defined(_WIN32)
        if (GetParam() == Path::Fallback) GTEST_SKIP() << "Windows has one wait path";
#else
        if (GetParam() == Path::Waitv && !os::detail::WaitvAvailable()) GTEST_SKIP() << "no futex_waitv here";
#endif
        // Called with false as well as true, so a Waitv run does not depend on what an earlier
        // test left behind.
        os::test::ForceWaitFallback(GetParam() == Path::Fallback);
    }
    // Puts the switch back so that tests outside this fixture are not forced onto the fallback.
    // Handles from Make are still open at this point, because googletest destroys the fixture only
    // after TearDown.
    void TearDown() override {
        os::test::ForceWaitFallback(false);
        ShmFolderTest::TearDown();
    }
    // Unnamed and named events must behave alike; the named one lives in
    // shared memory.
    HANDLE Make(bool manual, bool initial, bool named = true) {
        // The name has to be new on each call: creating an event under an existing name joins that
        // event and ignores the manual and initial arguments.
        std::string name = support::UniqueName("ev");
        HANDLE h = os::CreateEventA(nullptr, manual ? os::TRUE_ : os::FALSE_, initial ? os::TRUE_ : os::FALSE_,
                                    named ? name.c_str() : nullptr);
        // A fatal ASSERT cannot be used here because it returns without a value and Make returns a
        // handle.
        EXPECT_NE(h, nullptr);
        m_handles.push_back(h);
        return h;
    }
    // Closing in the destructor also covers tests that leave early through a failed ASSERT.
    ~EventTest() override {
        for (HANDLE h : m_handles) os::CloseHandle(h);
    }

private:
    std::vector<HANDLE> m_handles;
};

INSTANTIATE_TEST_SUITE_P(Paths, EventTest, ::testing::Values(Path::Waitv, Path::Fallback),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             // The returned text becomes the last part of the test name, as in
                             // Paths/EventTest.TimesOutOnTime/Waitv, and can be used in a test
                             // filter.
                             return std::string(info.param == Path::Waitv ? "Waitv" : "Fallback");
                         });

// Four threads block on one auto-reset event, which is then set four times. After each set the
// count of woken threads must have grown by exactly one, whether a thread waits on the event alone
// or as part of a set.
TEST_P(EventTest, AutoResetWakesExactlyOneWaiterPerSet) {
    for (bool named : {false, true}) {
        HANDLE ev = Make(false, false, named);
        HANDLE never = Make(false, false, named);
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&, i] {
                // Half wait on the single event, half on a set of two.
                HANDLE both[2] = {never, ev};
                // In the two-handle list ev has index 1, so subtracting one brings success to
                // WAIT_OBJECT_0, as in the single wait. A wake by never would give 0 - 1, which
                // wraps to a huge unsigned value and is not counted; a time-out does not match
                // either.
                DWORD r = (i % 2) ? os::WaitForSingleObject(ev, kLong)
                                  : os::WaitForMultipleObjects(2, both, os::FALSE_, kLong) - 1;
                if (r == os::WAIT_OBJECT_0) woken.fetch_add(1);
            });
        }
        // Gives the threads time to block, so that the sets below wake sleeping waiters rather
        // than being found already signalled.
        std::this_thread::sleep_for(kQuiet);
        for (int set = 1; set <= 4; ++set) {
            EXPECT_TRUE(os::SetEvent(ev));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // First waits up to five seconds for the expected wake, which keeps a slow machine
            // from failing the test. The further 50 ms (150 / 3) then give a wrongly woken second
            // thread time to show up in the count.
            while (woken.load() < set && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(kQuiet / 3);
            EXPECT_EQ(woken.load(), set) << "named " << named;
        }
        for (std::thread& t : waiters) t.join();
        EXPECT_EQ(os::WaitForSingleObject(ev, 0), os::WAIT_TIMEOUT) << "each set was consumed once";
    }
}

// One set has to release all three waiters, since a manual-reset event is not consumed by a wait.
// A thread that starts late still finds it set, because ResetEvent comes only after the joins.
TEST_P(EventTest, ManualResetStaysSetForEveryWaiter) {
    HANDLE ev = Make(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // A list of one sends the waiters through WaitForMultipleObjects, while the checks
            // further down use the single-object call.
            HANDLE list[1] = {ev};
            if (os::WaitForMultipleObjects(1, list, os::FALSE_, kLong) == os::WAIT_OBJECT_0) woken.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(os::SetEvent(ev));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), os::WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), os::WAIT_OBJECT_0) << "still set";
    EXPECT_TRUE(os::ResetEvent(ev));
    EXPECT_EQ(os::WaitForSingleObject(ev, 0), os::WAIT_TIMEOUT);
}

TEST_P(EventTest, WaitForMultipleReturnsTheLowestSignalledAndConsumesOnlyIt) {
    HANDLE ev[4] = {Make(false, false), Make(false, false), Make(false, false), Make(true, false)};
    // The events are set in the order 2, 1, 3 but must be reported as 1, 2, 3, so the result
    // follows the position in the list and not the time of the set. Each successful wait clears
    // only the auto-reset event it reports, which is why the next call moves on to the next index.
    EXPECT_TRUE(os::SetEvent(ev[2]));
    EXPECT_TRUE(os::SetEvent(ev[1]));
    EXPECT_TRUE(os::SetEvent(ev[3]));
    EXPECT_EQ(os::WaitForMultipleObjects(4, ev, os::FALSE_, 0), os::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(os::WaitForMultipleObjects(4, ev, os::FALSE_, 0), os::WAIT_OBJECT_0 + 2);
    EXPECT_EQ(os::WaitForMultipleObjects(4, ev, os::FALSE_, 0), os::WAIT_OBJECT_0 + 3);
    EXPECT_EQ(os::WaitForMultipleObjects(4, ev, os::FALSE_, 0), os::WAIT_OBJECT_0 + 3) << "manual stays set";
    EXPECT_TRUE(os::ResetEvent(ev[3]));
    EXPECT_EQ(os::WaitForMultipleObjects(4, ev, os::FALSE_, 0), os::WAIT_TIMEOUT);
}

// Checks the time-out for a list of one and a list of two, the second of which mixes a named and
// an unnamed event.
TEST_P(EventTest, TimesOutOnTime) {
    HANDLE ev[2] = {Make(false, false), Make(false, false, false)};
    for (DWORD count : {1u, 2u}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(os::WaitForMultipleObjects(count, ev, os::FALSE_, 100), os::WAIT_TIMEOUT);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Leaves one millisecond of slack below the 100 ms asked for, as the measured time is cut
        // down to whole milliseconds. The upper bound is loose on purpose, so that a busy machine
        // does not fail the test.
        EXPECT_GE(ms, 99);
        EXPECT_LT(ms, 3000);
    }
}

TEST_P(EventTest, SetWhileWaitingWakesTheWaiter) {
    HANDLE ev[3] = {Make(false, false), Make(false, false, false), Make(false, false)};
    // A plain variable is enough: the waiter writes it before it ends, and the test reads it only
    // after join.
    DWORD result = 0;
    std::thread waiter([&] { result = os::WaitForMultipleObjects(3, ev, os::FALSE_, kLong); });
    std::this_thread::sleep_for(kQuiet);
    auto start = std::chrono::steady_clock::now();
    // Sets the unnamed event in the middle of the list, so the wake has to come from an entry that
    // is neither first nor last and that sits between two named ones.
    EXPECT_TRUE(os::SetEvent(ev[1]));
    waiter.join();
    EXPECT_EQ(result, os::WAIT_OBJECT_0 + 1);
    // The limit lies far below kLong, so a waiter that noticed the event only when its time ran
    // out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Two threads each waiting on the same two auto-reset events; both events
// are set at once. Both threads must return: a wake that ends one thread's
// sleep while it takes the other event must not be lost.
TEST_P(EventTest, TwoSetsReleaseTwoWaitersOfTheSameSet) {
    HANDLE ev[2] = {Make(false, false), Make(false, false)};
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> done{0};
        std::atomic<int> timeouts{0};
        auto wait = [&] {
            // Either index is a valid result, so only a time-out counts as a failure. If thread a
            // is woken by ev[1] but finds ev[0] set too and takes that one, ev[1] stays set and b
            // has to pick it up.
            if (os::WaitForMultipleObjects(2, ev, os::FALSE_, 5000) == os::WAIT_TIMEOUT) timeouts.fetch_add(1);
            done.fetch_add(1);
        };
        std::thread a(wait), b(wait);
        // A short pause, so that over 200 rounds the sets can meet the threads at different
        // points: not started, about to sleep, or asleep.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        os::SetEvent(ev[1]);
        os::SetEvent(ev[0]);
        a.join();
        b.join();
        ASSERT_EQ(timeouts.load(), 0) << "round " << round;
    }
}

// Many hand-overs through two auto-reset events: a single lost wake-up
// shows as a time-out.
TEST_P(EventTest, PingPongLosesNoWake) {
    HANDLE ping = Make(false, false);
    HANDLE pong = Make(false, false, false);
    HANDLE idle = Make(false, false);
    constexpr int kRounds = 5000;
    std::atomic<int> failures{0};
    std::thread peer([&] {
        // idle is never set, so each good wake of the peer reports index 1 and its wait always
        // covers two events.
        HANDLE list[2] = {idle, ping};
        for (int i = 0; i < kRounds; ++i) {
            if (os::WaitForMultipleObjects(2, list, os::FALSE_, 5000) != os::WAIT_OBJECT_0 + 1) failures.fetch_add(1);
            // Set even after a failed wait, so the main thread is answered in each round and a
            // failure is counted instead of leaving it to wait.
            os::SetEvent(pong);
        }
    });
    for (int i = 0; i < kRounds && failures.load() == 0; ++i) {
        os::SetEvent(ping);
        if (os::WaitForSingleObject(pong, 5000) != os::WAIT_OBJECT_0) failures.fetch_add(1);
    }
    peer.join();
    EXPECT_EQ(failures.load(), 0);
}

// args: folder, name0, name1, fallback(0/1). Waits on the two events and
// reports which one woke it.
VL_CHILD(event_waiter) {
    // The folder has to be set before the events are opened, because the parent created them in
    // its own test folder.
    os::test::SetShmFolder(args[0].c_str());
    os::test::ForceWaitFallback(args[3] == "1");
    HANDLE ev[2] = {os::OpenEventA(os::SYNCHRONIZE | os::EVENT_MODIFY_STATE, os::FALSE_, args[1].c_str()),
                    os::OpenEventA(os::SYNCHRONIZE | os::EVENT_MODIFY_STATE, os::FALSE_, args[2].c_str())};
    // Ends the child before it says "waiting", so the parent's check for that line fails instead
    // of the test going on without a waiter.
    if (!ev[0] || !ev[1]) return 1;
    support::Say("waiting");
    DWORD r = os::WaitForMultipleObjects(2, ev, os::FALSE_, kLong);
    support::Say("woke " + std::to_string(r));
    // And the other way round: set the first event for the parent.
    os::SetEvent(ev[0]);
    // Keeps the process and its open handles alive until the parent has seen the first event set
    // and sent its line.
    std::string line;
    support::Hear(&line);
    return 0;
}

// The parent sets the second event and expects the child to report index 1; the child then sets
// the first event, which the parent waits for. This covers a wake in both directions between two
// processes.
TEST_P(EventTest, WokenAcrossProcesses) {
    std::string n0 = "Global\\" + support::UniqueName("x0");
    std::string n1 = "Global\\" + support::UniqueName("x1");
    HANDLE e0 = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, n0.c_str());
    HANDLE e1 = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, n1.c_str());
    ASSERT_TRUE(e0 && e1);
    support::Child child;
    ASSERT_TRUE(child.Spawn("event_waiter", {folder(), n0, n1, GetParam() == Path::Fallback ? "1" : "0"}));
    ASSERT_TRUE(child.Expect("waiting"));
    // "waiting" is said just before the child calls the wait, so this pause gives it time to fall
    // asleep.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(os::SetEvent(e1));
    EXPECT_TRUE(child.Expect("woke 1"));
    EXPECT_EQ(os::WaitForSingleObject(e0, kLong), os::WAIT_OBJECT_0);
    child.WriteLine("bye");
    EXPECT_EQ(child.Wait(), 0);
    os::CloseHandle(e0);
    os::CloseHandle(e1);
    // Has to come after the child has ended and both handles are closed, as an object still open
    // on either side could keep its file.
    ExpectNoFiles();
}

TEST_P(EventTest, ClosingTheHandleDuringAWaitIsSafe) {
    // Not made through Make, because the test closes this handle itself and the fixture would
    // close it a second time.
    HANDLE ev = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, support::UniqueName("close").c_str());
    ASSERT_NE(ev, nullptr);
    HANDLE other = Make(false, false);
    DWORD result = 0;
    std::thread waiter([&] {
        HANDLE list[2] = {other, ev};
        result = os::WaitForMultipleObjects(2, list, os::FALSE_, 300);
    });
    // The close is aimed at the middle of the 300 ms wait. The event is never set, so a result of
    // WAIT_OBJECT_0 + 1 would mean that closing was mistaken for a signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(os::CloseHandle(ev));
    waiter.join();
    // Closed during the wait it times out; on a loaded machine the waiter may
    // only start after the close and is refused. Either way it returns.
    EXPECT_TRUE(result == os::WAIT_TIMEOUT || result == os::WAIT_FAILED) << result;
    EXPECT_EQ(os::SetEvent(ev), os::FALSE_);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
}

TEST_P(EventTest, CreateOnAnExistingNameJoinsIt) {
    std::string name = support::UniqueName("join");
    HANDLE a = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, name.c_str());
    ASSERT_NE(a, nullptr);
    // Success after a fresh create and ERROR_ALREADY_EXISTS after a join are how a caller tells
    // the two apart, as both return a valid handle.
    EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
    // Asks for the opposite of the first create, auto-reset and initially set. The waits below
    // show that both arguments are ignored for an event that already exists.
    HANDLE b = os::CreateEventA(nullptr, os::FALSE_, os::TRUE_, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(os::WaitForSingleObject(b, 0), os::WAIT_TIMEOUT) << "the creator's initial state holds";
    EXPECT_TRUE(os::SetEvent(a));
    EXPECT_EQ(os::WaitForSingleObject(b, 0), os::WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(b, 0), os::WAIT_OBJECT_0) << "the creator's manual reset holds";
    os::CloseHandle(a);
    os::CloseHandle(b);
    ExpectNoFiles();
}

// A handle opened to wait only is refused by SetEvent and ResetEvent, set or
// not, and changes nothing.
TEST_P(EventTest, AHandleThatMayOnlyWaitNeitherSetsNorResets) {
    std::string name = support::UniqueName("wait_only");
    // Manual reset matters here: the wait at the end of each pass only looks at the state and does
    // not consume it.
    HANDLE full = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, name.c_str());
    ASSERT_NE(full, nullptr);
    HANDLE waitOnly = os::OpenEventA(os::SYNCHRONIZE, os::FALSE_, name.c_str());
    ASSERT_NE(waitOnly, nullptr);
    // The unset pass has to come first, since the event is set through full in the second pass and
    // stays set.
    for (bool set : {false, true}) {
        SCOPED_TRACE(set ? "set" : "not set");
        if (set) {
            ASSERT_TRUE(os::SetEvent(full));
        }
        // Clears the last error so that a value left by an earlier call cannot satisfy the check
        // that follows.
        os::SetLastError(os::ERROR_SUCCESS);
        EXPECT_EQ(os::SetEvent(waitOnly), os::FALSE_);
        EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
        os::SetLastError(os::ERROR_SUCCESS);
        EXPECT_EQ(os::ResetEvent(waitOnly), os::FALSE_);
        EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
        EXPECT_EQ(os::WaitForSingleObject(full, 0), set ? os::WAIT_OBJECT_0 : os::WAIT_TIMEOUT);
    }
    os::CloseHandle(waitOnly);
    os::CloseHandle(full);
    ExpectNoFiles();
}

TEST_P(EventTest, EmptyNameMakesAnUnnamedEvent) {
    HANDLE a = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, "");
    HANDLE b = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, "");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
    os::SetEvent(a);
    // Both creates used the same name argument, yet setting a leaves b unset, so they are two
    // separate objects. The test folder must stay empty as well.
    EXPECT_EQ(os::WaitForSingleObject(b, 0), os::WAIT_TIMEOUT);
    EXPECT_TRUE(files().empty());
    os::CloseHandle(a);
    os::CloseHandle(b);
}

#if !defined(_WIN32)
// A peer that may write the object can scribble on its words; a waiter
// must then neither miss the event nor spin.
TEST_P(EventTest, AScribbledWordCountsAsSetAndIsConsumed) {
    std::string name = support::UniqueName("scribble");
    HANDLE ev = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str());
    ASSERT_NE(ev, nullptr);
    std::string file;
    bool global;
    DWORD error;
    // Translates the event's name into the name of its backing file, so that the test can write to
    // the object without going through the event calls.
    ASSERT_TRUE(os::detail::ObjectFileName(name.c_str(), &file, &global, &error));
    int fd = open((folder() + "/" + file).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t seven = 7;
    // Overwrites the four-byte word at field u of the object's header with 7, with no wake call,
    // as another process with write access could.
    ASSERT_EQ(pwrite(fd, &seven, sizeof seven, offsetof(os::detail::ObjectHeader, u)), 4);
    close(fd);
    HANDLE list[2] = {Make(false, false), ev};
    // The untouched event comes first in the list, so index 1 shows that the overwritten word was
    // taken as the signal. The second wait must time out, so the first one has put the word back
    // to unset.
    EXPECT_EQ(os::WaitForMultipleObjects(2, list, os::FALSE_, kLong), os::WAIT_OBJECT_0 + 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os::WaitForMultipleObjects(2, list, os::FALSE_, 100), os::WAIT_TIMEOUT) << "consumed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    os::CloseHandle(ev);
}

#endif

// One set of invalid wait arguments with the error it must give. The field what also becomes the
// test name, so it has to be unique and made of letters, digits or underscores.
struct BadWait {
    const char* what;
    DWORD count;
    bool nullList;
    os::BOOL waitAll;
    DWORD error;
};

void PrintTo(const BadWait& c, std::ostream* os) { *os << c.what; }

class WaitArgumentsTest : public ::testing::TestWithParam<BadWait> {};

TEST_P(WaitArgumentsTest, AreRefused) {
    const BadWait& c = GetParam();
    // The event is manual reset and already set, so a call that wrongly accepted its arguments
    // would return WAIT_OBJECT_0 at once instead of failing.
    HANDLE ev = os::CreateEventA(nullptr, os::TRUE_, os::TRUE_, nullptr);
    // Seventy entries, so that the case with a count of 65 still describes a list that really has
    // that many handles.
    std::vector<HANDLE> list(70, ev);
    EXPECT_EQ(os::WaitForMultipleObjects(c.count, c.nullList ? nullptr : list.data(), c.waitAll, 0), os::WAIT_FAILED);
    EXPECT_EQ(os::GetLastError(), c.error);
    os::CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitArgumentsTest,
                         ::testing::Values(BadWait{"none", 0, false, os::FALSE_, os::ERROR_INVALID_PARAMETER},
                                           BadWait{"tooMany", 65, false, os::FALSE_, os::ERROR_INVALID_PARAMETER},
                                           BadWait{"nullList", 2, true, os::FALSE_, os::ERROR_INVALID_PARAMETER},
                                           BadWait{"waitAll", 2, false, os::TRUE_, os::ERROR_NOT_SUPPORTED}),
                         [](const ::testing::TestParamInfo<BadWait>& info) { return std::string(info.param.what); });

// Covers the largest accepted count, next to the refused 65 above. Only the last event is set, so
// the result 63 is possible only if the wait looks at the whole list.
TEST(EventLimits, SixtyFourEventsCanBeWaitedOn) {
    std::vector<HANDLE> list;
    for (int i = 0; i < 64; ++i) list.push_back(os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, nullptr));
    os::SetEvent(list[63]);
    EXPECT_EQ(os::WaitForMultipleObjects(64, list.data(), os::FALSE_, kLong), os::WAIT_OBJECT_0 + 63);
    for (HANDLE h : list) os::CloseHandle(h);
}

}  // namespace
