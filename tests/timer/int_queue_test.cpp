/*
 * Tests CIntQueue, a locked first-in, first-out ring of ints that grows when a push finds it full.
 * The tests follow values through Reserve, Push, Resize, Clear and Pop, checking the return codes
 * and that no entry is lost or reordered. Growth is tried on rings whose entries wrap around the
 * end of the storage, up to the maximum size and with failing allocations. The last tests cover
 * the lock: use by its holder, and several threads at once.
 */
#include "timer/int_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/print.h"
#include "tests/timer/alloc_fail.h"

namespace {

TEST(IntQueueTest, PopsInPushOrderAndMinusOneWhenEmpty) {
    CIntQueue q;
    EXPECT_EQ(q.Pop(), -1);
    ASSERT_EQ(q.Reserve(4), 4);
    // Push returns the new number of entries. The first value is 0, which shows that only -1 from
    // Pop means empty.
    for (int v = 0; v < 3; ++v) EXPECT_EQ(q.Push(v * 10), v + 1);
    EXPECT_EQ(q.Pop(), 0);
    EXPECT_EQ(q.Pop(), 10);
    EXPECT_EQ(q.Pop(), 20);
    EXPECT_EQ(q.Pop(), -1);
    EXPECT_EQ(q.Count(), 0);
}

TEST(IntQueueTest, ReserveOfNothingMeansSixtyFour) {
    for (int n : {0, -1, -1000}) {
        CIntQueue q;
        EXPECT_EQ(q.Reserve(n), 64) << n;
        EXPECT_EQ(q.Capacity(), 64);
    }
    CIntQueue q;
    EXPECT_EQ(q.Reserve(10), 10);
    EXPECT_EQ(q.Capacity(), 10);
}

TEST(IntQueueTest, ResizeRefusesToDropEntriesAndCapsAtTheMaximum) {
    CIntQueue q;
    ASSERT_EQ(q.Reserve(8), 8);
    for (int v = 1; v <= 5; ++v) q.Push(v);
    // Five entries are queued, so even a size of exactly five is refused: the new size must be
    // larger than the count.
    EXPECT_EQ(q.Resize(5), -1);
    EXPECT_EQ(q.Resize(2), -1);
    EXPECT_EQ(q.Capacity(), 8);
    EXPECT_EQ(q.Resize(CIntQueue::kMaxEntries + 100), CIntQueue::kMaxEntries);
    EXPECT_EQ(q.Capacity(), CIntQueue::kMaxEntries);
    for (int v = 1; v <= 5; ++v) EXPECT_EQ(q.Pop(), v);
}

// A full ring whose entries wrap around the end of its storage grows on the
// next Push, and every value still leaves in the order it entered.
struct GrowthCase {
    // Size at which the ring is full, and the size expected after one more push.
    int capacity;
    int grown;
};

void PrintTo(const GrowthCase& c, std::ostream* out) { *out << "capacity " << c.capacity; }

class IntQueueGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(IntQueueGrowthTest, GrowsAFullWrappedRingKeepingOrder) {
    const GrowthCase c = GetParam();
    CIntQueue q;
    ASSERT_EQ(q.Reserve(c.capacity), c.capacity);
    int next = 0;
    int expect = 0;
    // With a capacity of 64 this queues 0 to 63. The loops below pop 33 values and push 33 more,
    // so the ring is full again with its oldest entry at slot 33 and its newest wrapped to the
    // front.
    for (int i = 0; i < c.capacity; ++i) q.Push(next++);
    // Move the head to the middle so the live entries wrap.
    for (int i = 0; i < c.capacity / 2 + 1; ++i) ASSERT_EQ(q.Pop(), expect++);
    for (int i = 0; i < c.capacity / 2 + 1; ++i) q.Push(next++);
    ASSERT_EQ(q.Count(), c.capacity);
    ASSERT_EQ(q.Capacity(), c.capacity);

    // This push finds no free slot. Growing must unwrap the entries, or the pops below would come
    // out of order.
    EXPECT_EQ(q.Push(next++), c.capacity + 1);
    EXPECT_EQ(q.Capacity(), c.grown);
    // Fill the grown ring too, so the new tail part is checked as well.
    while (q.Count() < c.grown) q.Push(next++);
    EXPECT_EQ(q.Capacity(), c.grown);
    while (q.Count() > 0) ASSERT_EQ(q.Pop(), expect++);
    // Both counters meet only if every value pushed was also popped.
    EXPECT_EQ(expect, next);
}

// Up to 1024 the capacity doubles, as 1000 to 2000; above that it grows by 1024, as 2048 to 3072
// and 5000 to 6024.
INSTANTIATE_TEST_SUITE_P(Sizes, IntQueueGrowthTest,
                         ::testing::Values(GrowthCase{1, 2}, GrowthCase{64, 128}, GrowthCase{1000, 2000},
                                           GrowthCase{1024, 2048}, GrowthCase{2048, 3072},
                                           GrowthCase{5000, 6024}),
                         support::PrintedName());

TEST(IntQueueTest, QueueWithoutStorageStartsAtSixtyFour) {
    CIntQueue q;
    EXPECT_EQ(q.Capacity(), 0);
    EXPECT_EQ(q.Push(7), 1);
    EXPECT_EQ(q.Capacity(), 64);
    // Free returns the queue to its first state, so the next push allocates again.
    q.Free();
    EXPECT_EQ(q.Capacity(), 0);
    EXPECT_EQ(q.Pop(), -1);
    EXPECT_EQ(q.Push(8), 1);
    EXPECT_EQ(q.Pop(), 8);
}

TEST(IntQueueTest, ClearKeepsStorage) {
    CIntQueue q;
    q.Reserve(4);
    for (int v = 0; v < 4; ++v) q.Push(v);
    // One pop moves the head off the first slot, so Clear is tried on a ring that does not start
    // at its beginning.
    q.Pop();
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.Capacity(), 4);
    EXPECT_EQ(q.Pop(), -1);
    for (int v = 10; v < 14; ++v) q.Push(v);
    EXPECT_EQ(q.Capacity(), 4);
    for (int v = 10; v < 14; ++v) EXPECT_EQ(q.Pop(), v);
}

TEST(IntQueueTest, RefusesThePushBeyondTheMaximum) {
    CIntQueue q;
    ASSERT_EQ(q.Reserve(CIntQueue::kMaxEntries), CIntQueue::kMaxEntries);
    for (int v = 0; v < CIntQueue::kMaxEntries; ++v) ASSERT_EQ(q.Push(v), v + 1);
    // At the maximum the ring cannot grow, so the push is refused and the entries stay; one pop
    // makes room again.
    EXPECT_EQ(q.Push(123), -1);
    EXPECT_EQ(q.Count(), CIntQueue::kMaxEntries);
    EXPECT_EQ(q.Pop(), 0);
    EXPECT_EQ(q.Push(123), CIntQueue::kMaxEntries);
}

TEST(IntQueueTest, StorageFailureChangesNothing) {
    CIntQueue q;
    ASSERT_EQ(q.Reserve(2), 2);
    q.Push(1);
    q.Push(2);
    timer_test::FailNthAllocation(1);
    EXPECT_EQ(q.Push(3), -1);  // cannot grow
    // The countdown fires once and then rests, so it has to be armed again for the second failure.
    // Push reports it as -1, Resize as -2.
    timer_test::FailNthAllocation(1);
    EXPECT_EQ(q.Resize(100), -2);
    timer_test::FailNthAllocation(0);
    EXPECT_EQ(q.Capacity(), 2);
    EXPECT_EQ(q.Pop(), 1);
    EXPECT_EQ(q.Pop(), 2);
    EXPECT_EQ(q.Pop(), -1);
}

TEST(IntQueueTest, AHolderOfTheLockMayStillCallTheQueue) {
    CIntQueue q;
    q.Reserve(4);
    {
        // Push and Pop run on the thread that already holds the queue's lock, so the lock must be
        // re-entrant; otherwise this would hang.
        CAutoLock hold(&q.GetLock());
        EXPECT_EQ(q.Push(5), 1);
        EXPECT_EQ(q.Pop(), 5);
    }
    // And another thread can use it once the holder let go.
    std::thread t([&] { EXPECT_EQ(q.Push(6), 1); });
    t.join();
    EXPECT_EQ(q.Pop(), 6);
}

TEST(IntQueueTest, ConcurrentPushersAndPoppersLoseNothing) {
    CIntQueue q;
    q.Reserve(16);  // small, so the ring grows while others use it
    constexpr int kPerThread = 20000;
    constexpr int kPushers = 3;
    std::atomic<int> popped{0};
    std::vector<int> seen(kPushers * kPerThread, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < kPushers; ++p) {
        threads.emplace_back([&, p] {
            // Each value names its pusher and its place: 40005 is the sixth value of pusher 2,
            // because 40005 / 20000 is 2.
            for (int i = 0; i < kPerThread; ++i) ASSERT_GT(q.Push(p * kPerThread + i), 0);
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            std::vector<int> last(kPushers, -1);
            while (popped.load() < kPushers * kPerThread) {
                const int v = q.Pop();
                // An empty queue only means that the pushers are behind, so the popper tries again
                // until the shared total is reached.
                if (v < 0) continue;
                popped.fetch_add(1);
                // A plain int is enough: a value popped once has one writer, and the totals are
                // read only after the threads have joined.
                ++seen[v];
                // Values of one pusher leave in the order that pusher pushed them.
                const int p = v / kPerThread;
                ASSERT_GT(v, last[p]);
                last[p] = v;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(q.Pop(), -1);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

}  // namespace
