#include "timer/timer_engine.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/clock.h"
#if defined(_WIN32)
#include "os/win32/win32.h"
#endif
#include "os/test_seam.h"
#include "tests/base/thread_test_util.h"
#include "tests/timer/alloc_fail.h"
#include "tests/support/print.h"
#include "tests/timer/wait_until.h"
#include "timer/timer_api.h"

namespace {

using namespace std::chrono_literals;

using timertest::WaitUntil;

struct Firing {
    std::uint32_t id;
    std::uint32_t tick;  // the tick counter when the callback ran
    int pass;            // the test's pass number (manual passes only)
};

// The user value of every test timer: records each call and runs an
// optional action on the calling thread.
struct Recorder {
    std::mutex mutex;
    std::vector<Firing> firings;
    std::atomic<int> calls{0};
    std::atomic<int>* pass = nullptr;
    bool argumentsOk = true;
    std::function<void(std::uint32_t id)> action;

    std::vector<Firing> Firings() {
        std::lock_guard<std::mutex> hold(mutex);
        return firings;
    }
    int CountOf(std::uint32_t id) {
        int n = 0;
        for (const Firing& f : Firings()) n += f.id == id;
        return n;
    }
};

void TIMER_CALLCONV Record(unsigned int id, unsigned int msg, unsigned long user, unsigned long reserved1,
            unsigned long reserved2) {
    Recorder* r = reinterpret_cast<Recorder*>(user);
    {
        std::lock_guard<std::mutex> hold(r->mutex);
        if (msg != 0 || reserved1 != 0 || reserved2 != 0) r->argumentsOk = false;
        r->firings.push_back({id, os::GetTickCount(), r->pass ? r->pass->load() : 0});
    }
    r->calls.fetch_add(1);
    if (r->action) r->action(id);
}

unsigned long UserOf(Recorder& r) { return reinterpret_cast<unsigned long>(&r); }

// An engine whose timer thread has run its first pass and then waits
// forever, so that the test drives every pass itself against a frozen tick
// counter.
class EngineTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kT0 = 1000000;

    void SetUp() override {
        os::test::FreezeTickCount(kT0);
        rec.pass = &pass;
    }
    void TearDown() override {
        os::test::ReleaseTickCount();
        os::test::ClearFailures();
        timer_test::FailNthAllocation(0);
    }
    void StartParked(int slots) {
        ASSERT_EQ(engine.Start(slots, -1), 1);
        ASSERT_TRUE(WaitUntil([&] { return engine.PassCount() >= 1; }));
    }
    void PassAt(std::uint32_t tick) {
        os::test::FreezeTickCount(tick);
        ++pass;
        engine.RunPass();
    }
    int Add(std::uint32_t period, Recorder& r) { return engine.SetTimer(period, &Record, UserOf(r)); }
    int Add(std::uint32_t period) { return Add(period, rec); }

    std::atomic<int> pass{0};
    Recorder rec;          // declared before the engine: it outlives the timer thread
    CTimerEngine engine;
};

struct SizeCase {
    int requested;
    int slots;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << "Start(" << c.requested << ")"; }

class EngineSizeTest : public EngineTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EngineSizeTest, HoldsAsManyLiveTimersAsSlots) {
    StartParked(GetParam().requested);
    EXPECT_EQ(engine.SlotCount(), GetParam().slots);
    for (int i = 0; i < GetParam().slots; ++i) ASSERT_GT(Add(1000), 0) << i;
    EXPECT_EQ(Add(1000), -1);
    EXPECT_EQ(engine.SetTimer(1000, nullptr, 0), -1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EngineSizeTest,
                         ::testing::Values(SizeCase{0, 256}, SizeCase{10, 10}, SizeCase{1, 1}, SizeCase{-1, 0},
                                           SizeCase{-100, 0}),
                         support::PrintedName());

struct IdCase {
    int last;
    int first;
    int second;
};

void PrintTo(const IdCase& c, std::ostream* out) { *out << "SetNextId(" << c.last << ")"; }

class EngineIdTest : public EngineTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(EngineIdTest, IdentifiersFollowTheLastOneAndWrapToOne) {
    StartParked(4);
    ASSERT_EQ(engine.SetNextId(GetParam().last), 1);
    EXPECT_EQ(Add(10), GetParam().first);
    EXPECT_EQ(Add(10), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Ids, EngineIdTest,
                         ::testing::Values(IdCase{0, 1, 2}, IdCase{0x40000000, 0x40000001, 0x40000002},
                                           IdCase{0x7FFFFFFE, 0x7FFFFFFF, 1}, IdCase{0x7FFFFFFF, 1, 2},
                                           IdCase{-1, 1, 2}, IdCase{INT_MIN, 1, 2}),
                         support::PrintedName());

TEST_F(EngineTest, WrappedIdentifiersSkipThoseStillInTheTable) {
    StartParked(8);
    EXPECT_EQ(Add(10), 1);
    EXPECT_EQ(Add(10), 2);
    EXPECT_EQ(Add(10), 3);
    ASSERT_EQ(engine.KillTimer(2), 1);  // killed, but not collected yet
    engine.SetNextId(0x7FFFFFFF);
    EXPECT_EQ(Add(10), 4);
    PassAt(kT0);  // collects 2
    engine.SetNextId(0);
    EXPECT_EQ(Add(10), 2);
}

// The schedule of one timer of period 100, registered at `base`: which of a
// row of passes fire it. Run from several bases, also just before the tick
// counter wraps, the firings are the same.
class EngineScheduleTest : public EngineTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(EngineScheduleTest, FixedRateFromTheRegistrationTick) {
    const std::uint32_t base = GetParam();
    os::test::FreezeTickCount(base);
    StartParked(4);
    const int id = Add(100);
    ASSERT_GT(id, 0);
    struct Step {
        std::uint32_t at;
        bool fires;
    };
    // Late firings (230, 470) do not move the ones after them.
    const Step steps[] = {{50, false},  {99, false},  {100, true},  {150, false}, {199, false},
                          {230, true},  {260, false}, {300, true},  {470, true},  {480, false},
                          {500, true},  {599, false}, {600, true}};
    int expected = 0;
    for (const Step& s : steps) {
        PassAt(base + s.at);
        expected += s.fires;
        ASSERT_EQ(rec.calls.load(), expected) << "pass at +" << s.at;
    }
    for (const Firing& f : rec.Firings()) EXPECT_EQ(f.id, static_cast<std::uint32_t>(id));
    EXPECT_TRUE(rec.argumentsOk);
}

INSTANTIATE_TEST_SUITE_P(Bases, EngineScheduleTest,
                         ::testing::Values(1000u, 0u, 0xFFFFFFFFu, 0xFFFFFF9Cu, 0xFFFFFF00u, 0xFFFFFDE0u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Tick%08X", static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

TEST_F(EngineTest, CatchesUpOneFiringPerPassAfterASlowCallback) {
    StartParked(4);
    Add(100);
    // The first firing holds the timer thread for five whole periods.
    rec.action = [&](std::uint32_t) {
        if (rec.calls.load() == 1) os::test::FreezeTickCount(os::GetTickCount() + 500);
    };
    PassAt(kT0 + 100);
    ASSERT_EQ(rec.calls.load(), 1);
    const std::uint32_t now = kT0 + 600;
    for (int i = 0; i < 8; ++i) PassAt(now);
    // Five more firings, one on each of the next five passes, none dropped.
    const std::vector<Firing> firings = rec.Firings();
    ASSERT_EQ(firings.size(), 6u);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(firings[i].pass, 1 + i);
    // Caught up: back to one firing per period.
    PassAt(now + 99);
    EXPECT_EQ(rec.calls.load(), 6);
    PassAt(now + 100);
    EXPECT_EQ(rec.calls.load(), 7);
}

TEST_F(EngineTest, PeriodBelowThePassIntervalFiresOncePerPassAndFallsBehind) {
    StartParked(4);
    Add(10);
    for (int i = 1; i <= 10; ++i) {
        PassAt(kT0 + 50 * i);
        ASSERT_EQ(rec.calls.load(), i);
    }
    // Ten firings covered 100 of the 500 ms; with the clock standing still the
    // timer keeps firing once per pass until its due time has caught up.
    int extra = 0;
    for (int i = 0; i < 100; ++i) {
        const int before = rec.calls.load();
        PassAt(kT0 + 500);
        extra += rec.calls.load() - before;
    }
    EXPECT_EQ(extra, 40);
}

TEST_F(EngineTest, PeriodZeroFiresOnEveryPass) {
    StartParked(4);
    Add(0);
    for (int i = 0; i < 5; ++i) PassAt(kT0);
    EXPECT_EQ(rec.calls.load(), 5);
}

TEST_F(EngineTest, APassFiresNewestFirstAgainstOneTickReading) {
    StartParked(8);
    const int a = Add(100);
    const int b = Add(200);  // due at +200 only
    const int c = Add(100);
    // The first callback moves the clock far ahead; the pass keeps its own
    // reading, so b is not due in it.
    rec.action = [&](std::uint32_t id) {
        if (id == static_cast<std::uint32_t>(c)) os::test::FreezeTickCount(kT0 + 5000);
    };
    PassAt(kT0 + 100);
    const std::vector<Firing> firings = rec.Firings();
    ASSERT_EQ(firings.size(), 2u);
    EXPECT_EQ(firings[0].id, static_cast<std::uint32_t>(c));
    EXPECT_EQ(firings[1].id, static_cast<std::uint32_t>(a));
    EXPECT_EQ(rec.CountOf(b), 0);
}

TEST_F(EngineTest, ATimerKilledInItsCallbackFiresNoMoreAndIsCollectedByTheNextPass) {
    StartParked(4);
    const int id = Add(0);
    rec.action = [&](std::uint32_t self) { EXPECT_EQ(engine.KillTimer(self), 1); };
    PassAt(kT0);
    EXPECT_EQ(rec.calls.load(), 1);
    EXPECT_EQ(engine.KillTimer(id), 1);  // still in the table
    EXPECT_EQ(engine.SlotOf(id), 0);
    PassAt(kT0);
    EXPECT_EQ(rec.calls.load(), 1);
    EXPECT_EQ(engine.KillTimer(id), 0);
    EXPECT_EQ(engine.SlotOf(id), -1);
}

TEST_F(EngineTest, CallbacksKillAndRegisterTimersOfTheirOwnEngine) {
    StartParked(8);
    Recorder older, newer, added;
    const int victim = Add(0, older);  // visited after the killer in each pass
    std::atomic<int> addedId{0};
    newer.action = [&](std::uint32_t) {
        if (newer.calls.load() == 1) {
            EXPECT_EQ(engine.KillTimer(victim), 1);
            addedId = Add(0, added);
            EXPECT_GT(addedId.load(), 0);
        }
    };
    Add(0, newer);
    PassAt(kT0);
    EXPECT_EQ(newer.calls.load(), 1);
    EXPECT_EQ(older.calls.load(), 0);  // killed before its turn in the same pass
    EXPECT_EQ(added.calls.load(), 0);  // registered during the pass: first visited by the next
    PassAt(kT0);
    EXPECT_EQ(added.calls.load(), 1);
    EXPECT_EQ(older.calls.load(), 0);
    EXPECT_EQ(engine.KillTimer(victim), 0);  // collected by the first pass
}

TEST_F(EngineTest, FreedSlotsComeBackOnlyAfterAPassAndOldestFirst) {
    StartParked(3);
    const int a = Add(10), b = Add(10), c = Add(10);
    EXPECT_EQ(engine.SlotOf(a), 0);
    EXPECT_EQ(engine.SlotOf(b), 1);
    EXPECT_EQ(engine.SlotOf(c), 2);
    EXPECT_EQ(Add(10), -1);
    ASSERT_EQ(engine.KillTimer(a), 1);
    EXPECT_EQ(Add(10), -1);  // killed is not free yet
    PassAt(kT0);
    ASSERT_EQ(engine.KillTimer(c), 1);
    PassAt(kT0);
    ASSERT_EQ(engine.KillTimer(b), 1);
    PassAt(kT0);
    // Freed in the order slot 0, 2, 1; taken again in that order.
    EXPECT_EQ(engine.SlotOf(Add(10)), 0);
    EXPECT_EQ(engine.SlotOf(Add(10)), 2);
    EXPECT_EQ(engine.SlotOf(Add(10)), 1);
    EXPECT_EQ(Add(10), -1);
}

TEST_F(EngineTest, ATimerWithoutCallbackHoldsItsSlotUntilTheNextPass) {
    StartParked(1);
    const int id = engine.SetTimer(0, nullptr, 0);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(Add(0), -1);
    PassAt(kT0);
    EXPECT_EQ(engine.KillTimer(id), 0);
    EXPECT_EQ(Add(0), 2);
    PassAt(kT0);
    EXPECT_EQ(rec.calls.load(), 1);
}

TEST_F(EngineTest, KillTimerResults) {
    StartParked(4);
    EXPECT_EQ(engine.KillTimer(0), 0);
    EXPECT_EQ(engine.KillTimer(1), 0);
    const int id = Add(10);
    EXPECT_EQ(engine.KillTimer(id), 1);
    EXPECT_EQ(engine.KillTimer(id), 1);
    PassAt(kT0 + 10);
    EXPECT_EQ(rec.calls.load(), 0);
    EXPECT_EQ(engine.KillTimer(id), 0);
}

TEST_F(EngineTest, RegisteringKillingAndFiringAllocateNothing) {
    StartParked(64);
    const long before = timer_test::NothrowAllocations();
    for (int round = 0; round < 200; ++round) {
        std::vector<int> ids;
        for (int i = 0; i < 64; ++i) ids.push_back(Add(i % 3));
        PassAt(kT0 + round);
        for (int id : ids) engine.KillTimer(id);
        PassAt(kT0 + round);
    }
    EXPECT_EQ(timer_test::NothrowAllocations(), before);
}

TEST_F(EngineTest, StopFreesTheTablesAndRefusesNewTimers) {
    StartParked(4);
    const int id = Add(0);
    EXPECT_EQ(engine.Stop(), 1);
    EXPECT_EQ(engine.SlotCount(), 0);
    EXPECT_EQ(Add(0), -1);
    EXPECT_EQ(engine.KillTimer(id), 0);
    engine.RunPass();
    EXPECT_EQ(rec.calls.load(), 0);
    EXPECT_EQ(engine.Stop(), 1);  // twice is harmless
}

TEST_F(EngineTest, StartTwiceChangesNothing) {
    StartParked(4);
    EXPECT_EQ(engine.Start(10), 0);
    EXPECT_EQ(engine.SlotCount(), 4);
}

class EngineStorageFailureTest : public EngineTest, public ::testing::WithParamInterface<int> {};

// Slot array, table nodes, table buckets, queue storage: whichever cannot be
// had, Start says so, starts no thread and can be tried again.
TEST_P(EngineStorageFailureTest, StartReportsMissingStorage) {
    timer_test::FailNthAllocation(GetParam());
    EXPECT_EQ(engine.Start(16, -1), CTimerEngine::kNoStorage);
    timer_test::FailNthAllocation(0);
    EXPECT_EQ(engine.SlotCount(), 0);
    EXPECT_EQ(Add(0), -1);
    EXPECT_EQ(engine.PassCount(), 0u);
    StartParked(16);
    EXPECT_EQ(engine.SlotCount(), 16);
    EXPECT_EQ(Add(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Allocations, EngineStorageFailureTest, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Allocation" + std::to_string(info.param);
                         });

// The engine lock is set up directly, without a guard or a message box: a
// lock the layer cannot make ends the engine's construction, and the
// family's Init reports it (no exception crosses it) and may be tried again.
TEST(EngineLockTest, ALockThatCannotBeSetUpEndsTheConstructionSilently) {
    testutil::OutputCapture err(STDERR_FILENO);
    os::test::FailNext("InitializeCriticalSection", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(CTimerEngine engine, std::bad_alloc);
    os::test::FailNext("InitializeCriticalSection", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(TIM_Init(4), CTimerEngine::kNoStorage);
    os::test::ClearFailures();
    EXPECT_EQ(TIM_SetTimer(0, nullptr, 0), -1);
    EXPECT_EQ(err.Take(), "");
    EXPECT_EQ(TIM_Init(4), 1);
    EXPECT_EQ(TIM_UnInit(), 1);
}

TEST_F(EngineTest, StartReportsAThreadThatCannotBeCreated) {
    os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(engine.Start(16, -1), CTimerEngine::kNoThread);
    os::test::ClearFailures();
    EXPECT_EQ(engine.SlotCount(), 0);
    EXPECT_EQ(Add(0), -1);
    StartParked(16);
    EXPECT_EQ(Add(0), 1);
}

// Real time from here on: the timer thread runs its own passes.
class RunningEngineTest : public ::testing::Test {
protected:
    int Add(std::uint32_t period) { return engine.SetTimer(period, &Record, UserOf(rec)); }
    Recorder rec;
    CTimerEngine engine;
};

TEST_F(RunningEngineTest, PeriodHundredOnFiftyMillisecondPassesFiresAboutTenTimesASecond) {
    ASSERT_EQ(engine.Start(4), 1);
    Add(100);
    std::this_thread::sleep_for(1000ms);
    const int calls = rec.calls.load();
    EXPECT_GE(calls, 5);
    EXPECT_LE(calls, 15);
    // And never closer together than a pass interval allows by much.
    const std::vector<Firing> f = rec.Firings();
    for (size_t i = 1; i < f.size(); ++i) EXPECT_GE(f[i].tick - f[i - 1].tick, 40u);
}

TEST_F(RunningEngineTest, ANewPassIntervalTakesEffect) {
    ASSERT_EQ(engine.Start(4), 1);
    engine.SetMinPeriod(10);
    std::this_thread::sleep_for(100ms);  // past the last 50 ms wait
    const std::uint64_t before = engine.PassCount();
    std::this_thread::sleep_for(500ms);
    const std::uint64_t passes = engine.PassCount() - before;
    EXPECT_GE(passes, 15u);  // about 50
    EXPECT_LE(passes, 100u);
}

TEST_F(RunningEngineTest, IntervalZeroRunsPassesBackToBack) {
    ASSERT_EQ(engine.Start(4), 1);
    engine.SetMinPeriod(0);
    std::this_thread::sleep_for(100ms);
    const std::uint64_t before = engine.PassCount();
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(engine.PassCount() - before, 300u);  // a 1 ms interval would give 100
}

TEST_F(RunningEngineTest, IntervalMinusOneWaitsUntilStopAndIsNotWokenByAChange) {
    ASSERT_EQ(engine.Start(4), 1);
    Add(0);
    engine.SetMinPeriod(-1);
    std::this_thread::sleep_for(150ms);  // the 50 ms wait under way ends, the next one is endless
    const std::uint64_t parked = engine.PassCount();
    engine.SetMinPeriod(10);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(engine.PassCount(), parked);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.Stop(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

#if !defined(_WIN32)
TEST_F(RunningEngineTest, TheTimerThreadRunsAtANiceLevelWithMinimalSlack) {
    ASSERT_EQ(engine.Start(4, 1), 1);
    std::atomic<int> policy{-1}, nice{100};
    std::atomic<long> slack{-1};
    rec.action = [&](std::uint32_t) {
        if (slack.load() != -1) return;
        policy = sched_getscheduler(0);
        errno = 0;
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    };
    Add(0);
    ASSERT_TRUE(WaitUntil([&] { return slack.load() != -1; }));
    EXPECT_EQ(policy.load(), SCHED_OTHER);  // never a real-time policy
    EXPECT_EQ(slack.load(), 1);
    // Time-critical is the lowest nice this process may set: below the
    // default where it may lower it at all.
    rlimit limit{};
    getrlimit(RLIMIT_NICE, &limit);
    if (geteuid() == 0 || limit.rlim_cur > 20) {
        EXPECT_LT(nice.load(), 0);
    }
}

#else
TEST_F(RunningEngineTest, TheTimerThreadRunsTimeCritical) {
    ASSERT_EQ(engine.Start(4, 1), 1);
    engine.SetPriority(CTimerEngine::kTimeCritical);
    std::atomic<int> priority{-100};
    rec.action = [&](std::uint32_t) {
        if (priority.load() == -100) priority = ::GetThreadPriority(::GetCurrentThread());
    };
    Add(0);
    ASSERT_TRUE(WaitUntil([&] { return priority.load() != -100; }));
    EXPECT_EQ(priority.load(), os::THREAD_PRIORITY_TIME_CRITICAL);
}
#endif

TEST_F(RunningEngineTest, AKilledTimerFiresAtMostOnceMoreFromAnotherThread) {
    ASSERT_EQ(engine.Start(4, 0), 1);
    const int id = Add(0);
    ASSERT_TRUE(WaitUntil([&] { return rec.calls.load() >= 10; }));
    ASSERT_EQ(engine.KillTimer(id), 1);
    const int atKill = rec.calls.load();
    const std::uint64_t passes = engine.PassCount();
    ASSERT_TRUE(WaitUntil([&] { return engine.PassCount() >= passes + 3; }));
    EXPECT_LE(rec.calls.load(), atKill + 1);  // only a firing already under way
}

// Callers on other threads and callbacks on the timer thread register and
// kill timers at once; every identifier handed out is unique among the live
// ones, and every kill of a live identifier succeeds.
TEST_F(RunningEngineTest, ConcurrentRegistrationAndKillingStayConsistent) {
    Recorder callers;  // their timers; rec's timers act from the timer thread
    ASSERT_EQ(engine.Start(64, 0), 1);
    std::atomic<bool> go{true};
    std::atomic<int> failures{0};
    rec.action = [&](std::uint32_t) {
        if (rec.calls.load() % 3 != 0) return;
        const int extra = engine.SetTimer(0, &Record, UserOf(callers));
        if (extra > 0 && engine.KillTimer(static_cast<std::uint32_t>(extra)) != 1) failures.fetch_add(1);
    };
    for (int i = 0; i < 4; ++i) ASSERT_GT(Add(0), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (go.load()) {
                std::vector<int> mine;
                for (int i = 0; i < 8; ++i) {
                    const int id = engine.SetTimer(static_cast<std::uint32_t>(i), &Record, UserOf(callers));
                    if (id > 0) mine.push_back(id);
                }
                std::set<int> unique(mine.begin(), mine.end());
                if (unique.size() != mine.size()) failures.fetch_add(1);
                for (int id : mine)
                    if (engine.KillTimer(static_cast<std::uint32_t>(id)) != 1) failures.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    go = false;
    for (auto& t : threads) t.join();
    EXPECT_EQ(engine.Stop(), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(rec.calls.load(), 100);
}

// A callback that outlives the 3000 ms stop wait: Stop and Destroy return,
// the callback still finds the tables intact, and nothing fires after it.
TEST(EngineStopTest, ACallbackOutlivingTheStopWaitKeepsItsTablesAndEndsTheThread) {
    CTimerEngine* engine = new CTimerEngine;
    ASSERT_EQ(engine->Start(4, 1), 1);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<int> killResult{-5}, setResult{-5};
    std::atomic<pid_t> timerTid{0};
    Recorder slow, other;
    other.action = [](std::uint32_t) {};
    const int otherId = engine->SetTimer(0, &Record, UserOf(other));  // visited after the slow one
    slow.action = [&](std::uint32_t self) {
        std::unique_lock<std::mutex> hold(m);
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(hold, [&] { return release; });
        killResult = engine->KillTimer(self);  // the engine is stopped but still there
        timerTid = testutil::CurrentTid();
        setResult = engine->SetTimer(0, &Record, 0);
    };
    ASSERT_GT(engine->SetTimer(0, &Record, UserOf(slow)), 0);
    ASSERT_GT(otherId, 0);
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, 5s, [&] { return entered; }));
    }
    const int otherBefore = other.calls.load();
    const auto t0 = std::chrono::steady_clock::now();
    CTimerEngine::Destroy(engine);  // gives up after the stop wait
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 6000ms);
    {
        std::lock_guard<std::mutex> hold(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitUntil([&] { return setResult.load() != -5; }));
    EXPECT_EQ(killResult.load(), 1);
    EXPECT_EQ(setResult.load(), -1);
    // The thread ends and deletes the engine; it still uses this test's
    // recorders and lock on its way out, so the test waits for its end.
    ASSERT_TRUE(WaitUntil([&] { return testutil::ThreadGone(timerTid.load()); }));
    EXPECT_EQ(slow.calls.load(), 1);
    EXPECT_EQ(other.calls.load(), otherBefore);
}

}  // namespace
