#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/timer/wait_until.h"
#include "timer/timer_api.h"

namespace {

using namespace std::chrono_literals;

template <class Base>
struct Family;

template <>
struct Family<CMMTimer> {
    static int Init(int slots) { return TMM_Init(slots); }
    static int UnInit() { return TMM_UnInit(); }
    static int Set(unsigned int period, TIMER_CALLBACK callback, unsigned long user) {
        return TMM_SetTimer(period, callback, user);
    }
    static int Kill(unsigned int id) { return TMM_KillTimer(id); }
    static constexpr unsigned int kFirstId = 0x40000001;
};

template <>
struct Family<CBrisktick> {
    static int Init(int slots) { return TIM_Init(slots); }
    static int UnInit() { return TIM_UnInit(); }
    static int Set(unsigned int period, TIMER_CALLBACK callback, unsigned long user) {
        return TIM_SetTimer(period, callback, user);
    }
    static int Kill(unsigned int id) { return TIM_KillTimer(id); }
    static constexpr unsigned int kFirstId = 1;
};

// A host class: records every onTimer, and may kill the timer that fired.
template <class Base>
class Host : public Base {
public:
    Host() = default;
    Host(const Host& other) : Base(other) {}  // the copy starts with no firings of its own
    unsigned int onTimer(unsigned int id) override {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_ids.push_back(id);
        }
        if (m_killOnFire.load()) {
            unsigned int copy = id;
            this->KillTimer(copy);
        }
        return 7;
    }
    std::vector<unsigned int> Ids() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_ids;
    }
    int Calls() { return static_cast<int>(Ids().size()); }
    std::atomic<bool> m_killOnFire{false};

private:
    std::mutex m_mutex;
    std::vector<unsigned int> m_ids;
};

using timertest::WaitUntil;

// Holds the engine's timer thread inside a callback until released, so that
// no pass can run (and collect killed timers) while a test looks at the table.
struct PassHold {
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    static void TIMER_CALLCONV Callback(unsigned int, unsigned int, unsigned long user, unsigned long,
                                        unsigned long) {
        PassHold* hold = reinterpret_cast<PassHold*>(user);
        if (hold->released.load()) return;
        hold->entered.store(true);
        while (!hold->released.load()) std::this_thread::sleep_for(1ms);
    }
};

template <class Base>
class TimerClassTest : public ::testing::Test {
protected:
    // Released before the engine stops (UnInit waits for its timer thread),
    // also when a test ends early.
    void TearDown() override {
        m_hold.released.store(true);
        Family<Base>::UnInit();
    }
    PassHold m_hold;
};

using Classes = ::testing::Types<CMMTimer, CBrisktick>;
TYPED_TEST_SUITE(TimerClassTest, Classes);

TYPED_TEST(TimerClassTest, SetTimerBeforeInitRegistersNothing) {
    Host<TypeParam> host;
    EXPECT_EQ(host.SetTimer(10), -1);
    ASSERT_EQ(Family<TypeParam>::Init(4), 1);
    unsigned int id = static_cast<unsigned int>(host.SetTimer(100000));
    EXPECT_EQ(id, Family<TypeParam>::kFirstId);
    EXPECT_EQ(host.KillTimer(id), 1);
}

TYPED_TEST(TimerClassTest, KillTimerClearsTheIdentifierWhateverTheEngineSays) {
    TypeParam timer;
    unsigned int id = 0;
    EXPECT_EQ(timer.KillTimer(id), 0);
    EXPECT_EQ(id, 0u);
    id = 12345;  // family not initialised
    EXPECT_EQ(timer.KillTimer(id), 1);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(Family<TypeParam>::Init(4), 1);
    for (unsigned int kept : {12345u, 0xFFFFFFFFu}) {  // unknown, and -1 kept from a failed SetTimer
        id = kept;
        EXPECT_EQ(timer.KillTimer(id), 1);
        EXPECT_EQ(id, 0u);
    }
    // The kill reached the engine: with the timer thread held in a callback
    // no pass collects the node, so the engine still finds it, marked killed.
    PassHold& hold = this->m_hold;
    const int holder = Family<TypeParam>::Set(1, &PassHold::Callback, reinterpret_cast<unsigned long>(&hold));
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(WaitUntil([&] { return hold.entered.load(); }));
    id = static_cast<unsigned int>(timer.SetTimer(100000));
    const unsigned int copy = id;
    EXPECT_EQ(timer.KillTimer(id), 1);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(Family<TypeParam>::Kill(copy), 1);  // killed, not yet collected
    hold.released.store(true);
    EXPECT_TRUE(WaitUntil([&] { return Family<TypeParam>::Kill(copy) == 0; }));  // collected by a later pass
    Family<TypeParam>::Kill(static_cast<unsigned int>(holder));
}

TYPED_TEST(TimerClassTest, EachFiringReportsTheIdentifierOfItsTimer) {
    ASSERT_EQ(Family<TypeParam>::Init(4), 1);
    Host<TypeParam> host;
    unsigned int a = static_cast<unsigned int>(host.SetTimer(1));
    unsigned int b = static_cast<unsigned int>(host.SetTimer(2));
    ASSERT_NE(a, b);
    auto count = [&](unsigned int id) {
        const std::vector<unsigned int> ids = host.Ids();
        return std::count(ids.begin(), ids.end(), id);
    };
    EXPECT_TRUE(WaitUntil([&] { return count(a) >= 2 && count(b) >= 2; }));
    const unsigned int keptA = a, keptB = b;
    host.KillTimer(a);
    host.KillTimer(b);
    for (unsigned int id : host.Ids()) EXPECT_TRUE(id == keptA || id == keptB) << id;
    ASSERT_EQ(Family<TypeParam>::UnInit(), 1);  // no call after the engine is gone
}

TYPED_TEST(TimerClassTest, ACopyOwnsNoTimers) {
    ASSERT_EQ(Family<TypeParam>::Init(4), 1);
    Host<TypeParam> original;
    unsigned int id = static_cast<unsigned int>(original.SetTimer(1));
    Host<TypeParam> copied(original);
    Host<TypeParam> assigned;
    TypeParam& base = assigned;
    EXPECT_EQ(&(base = original), &base);
    EXPECT_TRUE(WaitUntil([&] { return original.Calls() >= 3; }));
    original.KillTimer(id);
    ASSERT_EQ(Family<TypeParam>::UnInit(), 1);
    EXPECT_EQ(copied.Calls(), 0);
    EXPECT_EQ(assigned.Calls(), 0);
}

TYPED_TEST(TimerClassTest, AnObjectThatKillsItsTimerInOnTimerIsCalledOnce) {
    ASSERT_EQ(Family<TypeParam>::Init(4), 1);
    Host<TypeParam> host;
    host.m_killOnFire = true;
    ASSERT_GT(host.SetTimer(0), 0);  // would fire on every pass
    EXPECT_TRUE(WaitUntil([&] { return host.Calls() >= 1; }));
    std::this_thread::sleep_for(200ms);  // several passes of either engine
    EXPECT_EQ(host.Calls(), 1);
}

TYPED_TEST(TimerClassTest, TheDestructorKillsNoTimer) {
    ASSERT_EQ(Family<TypeParam>::Init(4), 1);
    unsigned int id;
    {
        TypeParam timer;
        id = static_cast<unsigned int>(timer.SetTimer(100000));  // not due during the test
    }
    EXPECT_EQ(Family<TypeParam>::Kill(id), 1);
}

TYPED_TEST(TimerClassTest, TheBaseOnTimerDoesNothing) {
    ASSERT_EQ(Family<TypeParam>::Init(4), 1);
    TypeParam timer;
    EXPECT_EQ(timer.onTimer(5), 0u);
    unsigned int id = static_cast<unsigned int>(timer.SetTimer(0));
    std::this_thread::sleep_for(120ms);  // the base onTimer runs on the timer thread
    EXPECT_EQ(timer.KillTimer(id), 1);
    ASSERT_EQ(Family<TypeParam>::UnInit(), 1);
}

}  // namespace
