/*
 * Tests the TIM_ and TMM_ timer functions, two families that each manage an engine of their own. A
 * family refuses timers until its Init has succeeded, hands out identifiers from its own range and
 * can start over after UnInit. The fixture brings both back to the uninitialised state around each
 * test, because that state is global. The later tests let real timers run and count callbacks,
 * with wide bounds to allow for scheduling delays.
 */
#include "timer/timer_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "os/test_seam.h"
#include "tests/timer/alloc_fail.h"
#include "timer/timer_engine.h"

namespace {

using namespace std::chrono_literals;

// Atomic because callbacks arrive on an engine's thread while the test reads the count.
std::atomic<int> g_calls{0};

void TIMER_CALLCONV Count(unsigned int, unsigned int, unsigned long, unsigned long, unsigned long) { g_calls.fetch_add(1); }

// Both families start and end every test uninitialised.
class TimerApiTest : public ::testing::Test {
protected:
    // A result of 0 means there was nothing to end, so this also checks that the previous test
    // left no engine running.
    void SetUp() override {
        ASSERT_EQ(TIM_UnInit(), 0);
        ASSERT_EQ(TMM_UnInit(), 0);
        g_calls = 0;
    }
    void TearDown() override {
        TIM_UnInit();
        TMM_UnInit();
        // Also runs after a failed assertion, so a failure still armed cannot leak into the next
        // test.
        os::test::ClearFailures();
        timer_test::FailNthAllocation(0);
    }
};

struct Call {
    const char* name;
    std::function<int()> call;
    int result;
};

// Setting or killing a timer gives -1 without an engine, while UnInit gives 0, so ending a family
// twice does no harm.
TEST_F(TimerApiTest, EveryCallOfAnUninitialisedFamilyIsRefused) {
    const Call calls[] = {
        {"TIM_SetTimer", [] { return TIM_SetTimer(10, &Count, 0); }, -1},
        {"TIM_KillTimer", [] { return TIM_KillTimer(1); }, -1},
        {"TIM_SetMinPeriod", [] { return TIM_SetMinPeriod(10); }, -1},
        {"TIM_SetPriority", [] { return TIM_SetPriority(0); }, -1},
        {"TIM_UnInit", [] { return TIM_UnInit(); }, 0},
        {"TMM_SetTimer", [] { return TMM_SetTimer(10, &Count, 0); }, -1},
        {"TMM_KillTimer", [] { return TMM_KillTimer(0x40000001); }, -1},
        {"TMM_UnInit", [] { return TMM_UnInit(); }, 0},
    };
    for (const Call& c : calls) EXPECT_EQ(c.call(), c.result) << c.name;
    // Initialising one family leaves the other uninitialised.
    ASSERT_EQ(TIM_Init(4), 1);
    EXPECT_EQ(TMM_SetTimer(10, &Count, 0), -1);
    EXPECT_EQ(TMM_UnInit(), 0);
}

TEST_F(TimerApiTest, InitTwiceKeepsTheEngineAndAfterUnInitStartsOver) {
    ASSERT_EQ(TIM_Init(2), 1);
    // The second Init returns 0 and its larger size is ignored, which the refused third timer
    // below confirms.
    EXPECT_EQ(TIM_Init(8), 0);
    EXPECT_EQ(TIM_SetTimer(1000, &Count, 0), 1);
    EXPECT_EQ(TIM_SetTimer(1000, &Count, 0), 2);
    EXPECT_EQ(TIM_SetTimer(1000, &Count, 0), -1);  // still two slots
    EXPECT_EQ(TIM_SetMinPeriod(20), 1);
    EXPECT_EQ(TIM_SetPriority(0), 1);
    EXPECT_EQ(TIM_UnInit(), 1);
    EXPECT_EQ(TIM_UnInit(), 0);
    ASSERT_EQ(TIM_Init(0), 1);
    EXPECT_EQ(TIM_SetTimer(1000, &Count, 0), 1);
}

TEST_F(TimerApiTest, FamiliesHaveTheirOwnIdentifiersAndTables) {
    ASSERT_EQ(TIM_Init(4), 1);
    ASSERT_EQ(TMM_Init(4), 1);
    const int tim = TIM_SetTimer(1000, &Count, 0);
    const int tmm = TMM_SetTimer(1000, &Count, 0);
    EXPECT_EQ(tim, 1);
    EXPECT_EQ(tmm, 0x40000001);
    // Each family is offered the other's identifier and must answer 0, for not found, instead of
    // touching a timer of its own.
    EXPECT_EQ(TMM_KillTimer(static_cast<unsigned int>(tim)), 0);
    EXPECT_EQ(TIM_KillTimer(static_cast<unsigned int>(tmm)), 0);
    EXPECT_EQ(TIM_UnInit(), 1);
    EXPECT_EQ(TMM_KillTimer(static_cast<unsigned int>(tmm)), 1);  // untouched by the other's UnInit
    EXPECT_EQ(TMM_UnInit(), 1);
    ASSERT_EQ(TMM_Init(4), 1);
    // A new engine starts its identifiers over, so this one equals the identifier from before
    // UnInit.
    EXPECT_EQ(TMM_SetTimer(1000, &Count, 0), 0x40000001);
}

TEST_F(TimerApiTest, DefaultSlotCountIs256) {
    ASSERT_EQ(TIM_Init(0), 1);
    // The long period keeps these timers from firing while the slots fill up.
    for (int i = 1; i <= 256; ++i) ASSERT_EQ(TIM_SetTimer(100000, &Count, 0), i);
    EXPECT_EQ(TIM_SetTimer(100000, &Count, 0), -1);
}

// An Init that fails leaves its family uninitialised, so the host can try
// again; the failure code says what was missing.
TEST_F(TimerApiTest, FailedInitLeavesTheFamilyUninitialised) {
    // Function pointers let the same steps run against both families; firstId is the identifier a
    // new engine gives out first.
    struct Family {
        const char* name;
        int (*init)(int);
        int (*uninit)();
        int (*set)(unsigned int, TIMER_CALLBACK, unsigned long);
        int firstId;
    };
    const Family families[] = {{"TIM", &TIM_Init, &TIM_UnInit, &TIM_SetTimer, 1},
                               {"TMM", &TMM_Init, &TMM_UnInit, &TMM_SetTimer, 0x40000001}};
    for (const Family& f : families) {
        // The engine's thread cannot be created, so Init must undo its work: the calls below find
        // the family uninitialised.
        os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(f.init(4), CTimerEngine::kNoThread) << f.name;
        os::test::ClearFailures();
        EXPECT_EQ(f.set(10, &Count, 0), -1) << f.name;
        EXPECT_EQ(f.uninit(), 0) << f.name;

        timer_test::FailNthAllocation(1);  // the engine object itself
        EXPECT_EQ(f.init(4), CTimerEngine::kNoStorage) << f.name;
        timer_test::FailNthAllocation(0);
        EXPECT_EQ(f.uninit(), 0) << f.name;

        // With nothing failing any more the same Init succeeds, and the first identifier shows
        // that nothing remained from the two attempts.
        ASSERT_EQ(f.init(4), 1) << f.name;
        EXPECT_EQ(f.set(10, &Count, 0), f.firstId) << f.name;
        EXPECT_EQ(f.uninit(), 1) << f.name;
    }
}

struct Target {
    std::atomic<int> calls{0};
    std::atomic<unsigned long> seen{0};
};

void TIMER_CALLCONV Deliver(unsigned int, unsigned int, unsigned long user, unsigned long, unsigned long) {
    Target* t = reinterpret_cast<Target*>(user);
    // The value is stored before the count goes up, so once the test sees the calls it also sees
    // the address.
    t->seen = user;
    t->calls.fetch_add(1);
}

TEST_F(TimerApiTest, TheUserValueCarriesAWholeAddress) {
    ASSERT_EQ(TMM_Init(4), 1);
    Target target;
    const unsigned long address = reinterpret_cast<unsigned long>(&target);
    static_assert(sizeof(unsigned long) == sizeof(void*), "pointer-sized user value");
    const int id = TMM_SetTimer(1, &Deliver, address);
    ASSERT_GT(id, 0);
    // Three calls of a 1 ms timer take a few milliseconds; the five seconds are only a limit for a
    // slow machine.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (target.calls.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_GE(target.calls.load(), 3);
    EXPECT_EQ(target.seen.load(), address);
    // The family is ended here and not left to TearDown, which runs after target has gone out of
    // scope, while the timer could still call with its address.
    EXPECT_EQ(TMM_UnInit(), 1);
}

TEST_F(TimerApiTest, TimEngineFiresAPeriodOfHundredAboutTenTimesASecond) {
    ASSERT_EQ(TIM_Init(4), 1);
    ASSERT_EQ(TIM_SetTimer(100, &Count, 0), 1);
    std::this_thread::sleep_for(1000ms);
    // Ten calls are expected in 1000 ms; five either way is allowed.
    EXPECT_GE(g_calls.load(), 5);
    EXPECT_LE(g_calls.load(), 15);
}

TEST_F(TimerApiTest, TimSetMinPeriodMakesPassesFaster) {
    ASSERT_EQ(TIM_Init(4), 1);
    ASSERT_EQ(TIM_SetMinPeriod(10), 1);
    ASSERT_GT(TIM_SetTimer(0, &Count, 0), 0);  // fires on every pass
    // The first 100 ms are not counted, so that a pass begun with the old interval has no effect
    // on the measurement.
    std::this_thread::sleep_for(100ms);
    const int before = g_calls.load();
    std::this_thread::sleep_for(500ms);
    const int passes = g_calls.load() - before;
    EXPECT_GE(passes, 15);  // about 50; the default interval would give 10
    EXPECT_LE(passes, 100);
}

TEST_F(TimerApiTest, TmmEngineFiresEveryFewMilliseconds) {
    ASSERT_EQ(TMM_Init(4), 1);
    ASSERT_GT(TMM_SetTimer(5, &Count, 0), 0);
    std::this_thread::sleep_for(500ms);
    // 500 ms at a period of 5 ms gives about 100 calls. The lower bound is looser because a busy
    // machine can only delay them.
    EXPECT_GE(g_calls.load(), 50);  // about 100
    EXPECT_LE(g_calls.load(), 130);
}

}  // namespace
