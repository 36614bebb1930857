// The instance table's slots and lanes: what Enter finds, and that a
// destruction (Take, then WaitForCalls) waits for exactly the calls that
// entered before it. Each test uses a table of its own; the instances are
// never created, only stored and compared.
#include "pipe/instance_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_server.h"

namespace {

using pipes::CInstanceSlots;
using pipes::Lane;

// Waits (yielding) until `done` holds; false after a bound that only a hang
// reaches.
template <class F>
bool Eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(InstanceTable, EnterFindsOnlyALiveInstance) {
    CInstanceSlots<CPipeServer> slots;
    CPipeServer server;
    for (std::int32_t bad : {-1, 0, 3}) EXPECT_EQ(slots.Enter(bad, pipes::kLaneLog), nullptr) << bad;
    const std::int32_t handle = slots.Reserve();
    ASSERT_EQ(handle, 1);
    EXPECT_EQ(slots.Enter(handle, pipes::kLaneLog), nullptr) << "a reserved slot is not live";
    slots.Fill(handle, &server);
    for (int lane = 0; lane < pipes::kLaneCount; ++lane) {
        ASSERT_EQ(slots.Enter(handle, static_cast<Lane>(lane)), &server) << lane;
        slots.Leave(handle, static_cast<Lane>(lane));
    }
    EXPECT_EQ(slots.Take(handle), &server);
    for (int lane = 0; lane < pipes::kLaneCount; ++lane)
        EXPECT_EQ(slots.Enter(handle, static_cast<Lane>(lane)), nullptr) << lane;
    EXPECT_EQ(slots.Reserve(), 2) << "a taken slot is not free before Release";
    slots.WaitForCalls(handle);  // nobody inside: returns at once
    slots.Release(handle);
    EXPECT_EQ(slots.Reserve(), 1);
}

TEST(InstanceTable, TakeAllLeavesTheSlotsReservedAsTakeDoes) {
    CInstanceSlots<CPipeServer> slots;
    CPipeServer first, second;
    ASSERT_EQ(slots.Reserve(), 1);
    ASSERT_EQ(slots.Reserve(), 2);
    slots.Fill(1, &first);
    slots.Fill(2, &second);
    CPipeServer* out[pipes::kSlotCount];
    slots.TakeAll(out);
    EXPECT_EQ(out[0], &first);
    EXPECT_EQ(out[1], &second);
    EXPECT_EQ(slots.Find(1), nullptr);
    EXPECT_EQ(slots.Reserve(), -1) << "a slot whose instance is still being ended was handed out";
    slots.Release(1);
    slots.Release(2);
    EXPECT_EQ(slots.Reserve(), 1);
}

class LaneOrder : public ::testing::TestWithParam<Lane> {};

// A call inside a lane when the instance is taken: new calls on every lane
// find nothing at once, and WaitForCalls returns only after that call left.
TEST_P(LaneOrder, DestructionWaitsForTheCallInsideAndNoOther) {
    const Lane held = GetParam();
    CInstanceSlots<CPipeServer> slots;
    CPipeServer server;
    const std::int32_t handle = slots.Reserve();
    slots.Fill(handle, &server);
    ASSERT_EQ(slots.Enter(handle, held), &server);

    std::atomic<bool> taken{false};
    std::atomic<bool> waited{false};
    std::thread destroyer([&] {
        EXPECT_EQ(slots.Take(handle), &server);
        taken = true;
        slots.WaitForCalls(handle);
        waited = true;
    });
    ASSERT_TRUE(Eventually([&] { return taken.load(); }));
    for (int lane = 0; lane < pipes::kLaneCount; ++lane) {
        if (lane == held) continue;
        EXPECT_EQ(slots.Enter(handle, static_cast<Lane>(lane)), nullptr) << lane;
    }
    // The destroyer sleeps until this lane is left: it cannot be done.
    ASSERT_TRUE(Eventually([&] { return slots.HasSleeper(handle, held); }));
    EXPECT_FALSE(waited.load());
    slots.Leave(handle, held);
    destroyer.join();
    EXPECT_TRUE(waited.load());
    slots.Release(handle);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneOrder,
                         ::testing::Values(pipes::kLaneLog, pipes::kLaneData,
                                           pipes::kLaneSettings, pipes::kLaneFile),
                         [](const ::testing::TestParamInfo<Lane>& info) {
                             switch (info.param) {
                                 case pipes::kLaneLog:
                                     return std::string("log");
                                 case pipes::kLaneData:
                                     return std::string("data");
                                 case pipes::kLaneSettings:
                                     return std::string("settings");
                                 default:
                                     return std::string("file");
                             }
                         });

// Threads on one lane take turns: a plain counter they all bump under the
// lane ends with every increment (ThreadSanitizer also sees the exclusion),
// and the lane is free afterwards.
TEST(InstanceTable, OneLaneLetsOneCallInAtATime) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 20000;
    CInstanceSlots<CPipeServer> slots;
    CPipeServer server;
    const std::int32_t handle = slots.Reserve();
    slots.Fill(handle, &server);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                if (slots.Enter(handle, pipes::kLaneEvent) == nullptr) return;
                ++counter;
                slots.Leave(handle, pipes::kLaneEvent);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kCalls);
    EXPECT_EQ(slots.Take(handle), &server);
    slots.WaitForCalls(handle);
    slots.Release(handle);
}

}  // namespace
