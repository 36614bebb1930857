// A host built against libbrisktick.so and timer/timer_api.h only: it
// derives from both exported classes (which needs their virtual tables and
// type information from the library), copies them, and receives firings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <typeinfo>

#include "timer/timer_api.h"

namespace {

using namespace std::chrono_literals;

// The override compiles only while Base declares onTimer virtual with this exact signature, so
// both exported classes are held to the same callback shape.
template <class Base>
class Counter : public Base {
public:
    unsigned int onTimer(unsigned int id) override {
        // The id is stored before the count goes up, so a thread that sees the new count also
        // finds an id here.
        m_last = id;
        m_calls.fetch_add(1);
        return 0;
    }
    std::atomic<int> m_calls{0};
    std::atomic<unsigned int> m_last{0};
};

template <class Base>
void ExpectFirings(Counter<Base>& host, unsigned int period) {
    // A failing SetTimer returns -1; the cast back to int in the check below restores that sign,
    // where an unsigned comparison with 0 would let it pass. The ASSERT leaves only this helper,
    // so the calling test still reaches its UnInit.
    unsigned int id = static_cast<unsigned int>(host.SetTimer(period));
    ASSERT_GT(static_cast<int>(id), 0);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (host.m_calls.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_GE(host.m_calls.load(), 3);
    EXPECT_EQ(host.m_last.load(), id);
    // KillTimer takes the id by reference and sets it to 0, so the id must be compared with m_last
    // before this call.
    EXPECT_EQ(host.KillTimer(id), 1);
    EXPECT_EQ(id, 0u);
}

TEST(BrisktickHost, DerivedCMMTimerReceivesFirings) {
    ASSERT_EQ(TMM_Init(0), 1);
    Counter<CMMTimer> host;
    ExpectFirings(host, 2);
    EXPECT_EQ(TMM_UnInit(), 1);
}

TEST(BrisktickHost, DerivedCBrisktickReceivesFirings) {
    ASSERT_EQ(TIM_Init(0), 1);
    EXPECT_EQ(TIM_SetMinPeriod(5), 1);
    EXPECT_EQ(TIM_SetPriority(0), 1);
    Counter<CBrisktick> host;
    // Asks for exactly the minimum period set above.
    ExpectFirings(host, 5);
    EXPECT_EQ(TIM_UnInit(), 1);
}

TEST(BrisktickHost, TypeInformationAndCopiesWork) {
    Counter<CMMTimer> derived;
    CMMTimer* base = &derived;
    // The cast and the typeid comparisons need the base class's type information, which the
    // library has to supply to this program.
    EXPECT_NE(dynamic_cast<Counter<CMMTimer>*>(base), nullptr);
    EXPECT_EQ(typeid(*base), typeid(Counter<CMMTimer>));
    CMMTimer plain;
    EXPECT_EQ(typeid(plain), typeid(CMMTimer));
    CMMTimer copy(plain);
    EXPECT_EQ(&(copy = plain), &copy);
    EXPECT_EQ(copy.onTimer(1), 0u);

    CBrisktick other;
    CBrisktick otherCopy(other);
    EXPECT_EQ(&(otherCopy = other), &otherCopy);
    EXPECT_EQ(typeid(otherCopy), typeid(CBrisktick));
    EXPECT_EQ(otherCopy.onTimer(1), 0u);
    unsigned int none = 0;
    EXPECT_EQ(otherCopy.KillTimer(none), 0);
    // Depends on TIM being down: the CBrisktick test above pairs TIM_Init with TIM_UnInit, so the
    // result holds when both run in one process.
    EXPECT_EQ(otherCopy.SetTimer(10), -1);  // TIM not initialised
}

}  // namespace
