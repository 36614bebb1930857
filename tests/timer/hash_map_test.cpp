/*
 * Tests CHashMap, a table with a fixed number of nodes that are linked both into bucket chains and
 * into one in-use list, newest first. The fixture's Make sets the sizes and allocates; the tests
 * then check return codes, list order and even which node an insertion receives, since nodes are
 * handed out in a fixed order. UsedKeys and ExpectConsistent inspect the links after changes, and
 * the last test compares thousands of random operations with a model built from standard
 * containers. Failed allocations are provoked through the nothrow countdown of alloc_fail.h.
 */
#include "timer/hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "tests/support/print.h"
#include "tests/timer/alloc_fail.h"

namespace {

// Turns a number into a pointer-sized value to store. The tests only compare these pointers and
// never follow them.
void* Val(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

// The in-use list from First() to the end, as keys.
std::vector<std::uint32_t> UsedKeys(const CHashMap& map) {
    std::vector<std::uint32_t> keys;
    for (CHashMap::Node* n = map.First(); n != nullptr; n = CHashMap::Next(n)) keys.push_back(n->key);
    return keys;
}

// Walks the in-use list both ways and every node's chain links; fails the
// test on the first broken link.
void ExpectConsistent(const CHashMap& map) {
    int count = 0;
    CHashMap::Node* prev = nullptr;
    for (CHashMap::Node* n = map.First(); n != nullptr; n = CHashMap::Next(n)) {
        // A failed ASSERT leaves this helper only, not the test that called it; the test is still
        // marked as failed.
        ASSERT_EQ(n->usedPrev, prev);
        // The stored bucket must agree with the key: with 4 buckets, key 13 belongs in bucket 1.
        ASSERT_EQ(static_cast<std::uint32_t>(n->bucket), n->key % map.BucketCount());
        if (n->chainPrev != nullptr) {
            ASSERT_EQ(n->chainPrev->chainNext, n);
        }
        if (n->chainNext != nullptr) {
            ASSERT_EQ(n->chainNext->chainPrev, n);
        }
        // Finding the key must lead to this very node, which ties the in-use list to the chains: a
        // node that is listed but missing from its chain fails here.
        ASSERT_EQ(map.Find(n->key), n);
        prev = n;
        ++count;
    }
    // The walk has to meet exactly as many nodes as the map counts, so a list that was cut short
    // is noticed even if its remaining links are sound.
    ASSERT_EQ(count, map.Count());
}

class HashMapTest : public ::testing::Test {
protected:
    // Both sizes have to be set before Allocate, because the setters refuse once storage exists.
    void Make(int capacity, std::uint32_t buckets) {
        ASSERT_EQ(map.SetCapacity(capacity), 1);
        ASSERT_EQ(map.SetBucketCount(buckets), 1);
        ASSERT_EQ(map.Allocate(), 1);
    }
    CHashMap map;
};

struct AllocateCase {
    int capacity;
    std::uint32_t buckets;
    int result;
};

// googletest calls this to print a parameter, so a failing case shows its sizes instead of raw
// bytes.
void PrintTo(const AllocateCase& c, std::ostream* out) {
    *out << "capacity " << c.capacity << ", buckets " << c.buckets;
}

class HashMapAllocateTest : public ::testing::TestWithParam<AllocateCase> {};

// The setters' results are left unchecked here; what counts is that Allocate returns 0 and the map
// stays unallocated when either size is not positive.
TEST_P(HashMapAllocateTest, RefusesNonPositiveSizes) {
    const AllocateCase c = GetParam();
    CHashMap map;
    map.SetCapacity(c.capacity);
    map.SetBucketCount(c.buckets);
    EXPECT_EQ(map.Allocate(), c.result);
    EXPECT_EQ(map.IsAllocated(), c.result == 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HashMapAllocateTest,
                         ::testing::Values(AllocateCase{4, 4, 1}, AllocateCase{1, 1, 1}, AllocateCase{0, 4, 0},
                                           AllocateCase{-1, 4, 0}, AllocateCase{4, 0, 0},
                                           AllocateCase{0, 0, 0}),
                         support::PrintedName());

TEST_F(HashMapTest, UnallocatedTableRefusesEverything) {
    // Starts out non-null so that the check after Lookup proves that a failed lookup writes null
    // to the output.
    void* value = Val(1);
    EXPECT_EQ(map.Insert(1, Val(1)), 0);
    EXPECT_EQ(map.Find(1), nullptr);
    EXPECT_EQ(map.Lookup(1, &value), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(map.Remove(1), 0);
    EXPECT_EQ(map.Reset(), 0);
    EXPECT_EQ(map.First(), nullptr);
    // These two have no result to check; the test only needs them to return on a map without
    // storage, and with a null node.
    map.RemoveNode(nullptr);
    map.Free();
}

TEST_F(HashMapTest, SizesAreFixedOnceAllocated) {
    Make(4, 4);
    EXPECT_EQ(map.SetCapacity(8), 0);
    EXPECT_EQ(map.SetBucketCount(8), 0);
    EXPECT_EQ(map.Allocate(), 0);
    EXPECT_EQ(map.Capacity(), 4);
    map.Free();
    EXPECT_FALSE(map.IsAllocated());
    EXPECT_EQ(map.First(), nullptr);
    // Only the capacity is set again after Free. Eight keys then fit and the ninth gets -2, so the
    // limit is the number of nodes and not the number of buckets.
    EXPECT_EQ(map.SetCapacity(8), 1);
    EXPECT_EQ(map.Allocate(), 1);
    for (std::uint32_t k = 1; k <= 8; ++k) EXPECT_EQ(map.Insert(k, Val(k)), 1);
    EXPECT_EQ(map.Insert(9, Val(9)), -2);
}

// Allocate makes two nothrow allocations, and its code tells which one failed: -2 for the first,
// -3 for the second.
TEST(HashMapAllocationFailure, ReportsWhichStorageFailedAndStaysUnallocated) {
    for (int nth : {1, 2}) {
        CHashMap map;
        map.SetCapacity(16);
        map.SetBucketCount(16);
        timer_test::FailNthAllocation(nth);
        EXPECT_EQ(map.Allocate(), nth == 1 ? -2 : -3) << "failing allocation " << nth;
        timer_test::FailNthAllocation(0);
        EXPECT_FALSE(map.IsAllocated());
        EXPECT_EQ(map.Insert(1, Val(1)), 0);
        // The sizes are not set again, so this success shows that a failed Allocate keeps them and
        // can simply be repeated.
        EXPECT_EQ(map.Allocate(), 1);
    }
}

TEST_F(HashMapTest, InsertLookupReplace) {
    Make(4, 4);
    EXPECT_EQ(map.Find(7), nullptr);  // empty table
    EXPECT_EQ(map.Insert(7, Val(70)), 1);
    EXPECT_EQ(map.Insert(8, Val(80)), 1);
    // Insert returns 2 when the key was already there: the value changes and the count stays at 2.
    EXPECT_EQ(map.Insert(7, Val(71)), 2);
    EXPECT_EQ(map.Count(), 2);
    void* value = nullptr;
    EXPECT_EQ(map.Lookup(7, &value), 1);
    EXPECT_EQ(value, Val(71));
    // The output still holds Val(71) from the lookup before, so the null below must have been
    // written by this miss.
    EXPECT_EQ(map.Lookup(9, &value), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(UsedKeys(map), (std::vector<std::uint32_t>{8, 7}));  // a replacement does not move a node
}

TEST_F(HashMapTest, FullTableRefusesAndChangesNothing) {
    Make(3, 3);
    for (std::uint32_t k = 1; k <= 3; ++k) ASSERT_EQ(map.Insert(k, Val(k)), 1);
    EXPECT_EQ(map.Insert(4, Val(4)), -2);
    EXPECT_EQ(map.Count(), 3);
    EXPECT_EQ(map.Find(4), nullptr);
    EXPECT_EQ(map.Insert(2, Val(20)), 2);  // replacing still works when full
    EXPECT_EQ(UsedKeys(map), (std::vector<std::uint32_t>{3, 2, 1}));
    // Removing one key frees one node, which is enough for the insertion that was refused above.
    ASSERT_EQ(map.Remove(1), 1);
    EXPECT_EQ(map.Insert(4, Val(4)), 1);
}

TEST_F(HashMapTest, FreedNodesAreReusedOldestFirst) {
    Make(6, 6);
    // Indexed by key, so slot 0 stays unused and node[1] is the first node of the storage.
    std::vector<CHashMap::Node*> node(5);
    for (std::uint32_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(map.Insert(k, Val(k)), 1);
        node[k] = map.Find(k);
    }
    // Index order after a reset: each insertion takes the next node.
    for (int k = 2; k <= 4; ++k) EXPECT_EQ(node[k], node[k - 1] + 1);
    // Key 2 goes before key 1, against the order of their nodes, so that reuse by age of release
    // can be told from reuse by position.
    ASSERT_EQ(map.Remove(2), 1);
    ASSERT_EQ(map.Remove(1), 1);
    // Two never-used nodes come first, then the node of key 2, then key 1's.
    std::vector<CHashMap::Node*> taken;
    // Six nodes exist and four have been used, so keys 10 and 11 take the fifth and sixth, and
    // keys 12 and 13 take the two that were freed.
    for (std::uint32_t k = 10; k < 14; ++k) {
        ASSERT_EQ(map.Insert(k, Val(k)), 1);
        taken.push_back(map.Find(k));
    }
    EXPECT_EQ(taken[0], node[4] + 1);
    EXPECT_EQ(taken[1], node[4] + 2);
    EXPECT_EQ(taken[2], node[2]);
    EXPECT_EQ(taken[3], node[1]);
    // Keys 3 and 4 are still present beside the four new ones, which makes six, so the table is
    // full.
    EXPECT_EQ(map.Insert(99, Val(99)), -2);

    // After a reset the first insertion takes the first node again.
    ASSERT_EQ(map.Reset(), 1);
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.First(), nullptr);
    EXPECT_EQ(map.Find(10), nullptr);
    ASSERT_EQ(map.Insert(50, Val(50)), 1);
    EXPECT_EQ(map.Find(50), node[1]);
}

TEST_F(HashMapTest, RemovalRelinksChainsAndTheInUseList) {
    Make(8, 4);  // keys 1, 5, 9, 13 share bucket 1
    // Key 2 is the only one outside bucket 1, since 2 % 4 is 2. The removals below therefore touch
    // both a long chain and a chain of one.
    for (std::uint32_t k : {1u, 5u, 9u, 13u, 2u}) ASSERT_EQ(map.Insert(k, Val(k)), 1);
    EXPECT_EQ(UsedKeys(map), (std::vector<std::uint32_t>{2, 13, 9, 5, 1}));

    ASSERT_EQ(map.Remove(9), 1);  // middle of chain and of the list
    ExpectConsistent(map);
    EXPECT_EQ(UsedKeys(map), (std::vector<std::uint32_t>{2, 13, 5, 1}));
    ASSERT_EQ(map.Remove(1), 1);  // chain head, list tail
    ExpectConsistent(map);
    ASSERT_EQ(map.Remove(2), 1);  // newest: the next one becomes the head; only node of bucket 2
    ExpectConsistent(map);
    EXPECT_EQ(map.First()->key, 13u);
    // The new head must not keep a link back to the node just removed.
    EXPECT_EQ(map.First()->usedPrev, nullptr);
    EXPECT_EQ(map.Find(2), nullptr);
    EXPECT_EQ(map.Remove(2), 0);
    EXPECT_EQ(UsedKeys(map), (std::vector<std::uint32_t>{13, 5}));
    // New keys in an emptied bucket and at the end of a shortened chain.
    ASSERT_EQ(map.Insert(6, Val(6)), 1);
    // 17 % 4 is 1, so this key joins 13 and 5, while 6 went to bucket 2, which the removal of key
    // 2 had emptied.
    ASSERT_EQ(map.Insert(17, Val(17)), 1);
    ExpectConsistent(map);
    for (std::uint32_t k : {13u, 5u, 6u, 17u}) {
        void* value = nullptr;
        EXPECT_EQ(map.Lookup(k, &value), 1) << k;
        EXPECT_EQ(value, Val(k));
    }
}

TEST_F(HashMapTest, WalkSurvivesRemovingTheCurrentNodeWhenNextIsTakenFirst) {
    Make(8, 8);
    for (std::uint32_t k = 1; k <= 6; ++k) ASSERT_EQ(map.Insert(k, Val(k)), 1);
    std::vector<std::uint32_t> visited;
    for (CHashMap::Node* n = map.First(); n != nullptr;) {
        // The successor is read before RemoveNode, because removal takes the node out of the list
        // and its own link can no longer be relied on.
        CHashMap::Node* next = CHashMap::Next(n);
        visited.push_back(n->key);
        if (n->key % 2 == 0) map.RemoveNode(n);
        n = next;
    }
    EXPECT_EQ(visited, (std::vector<std::uint32_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(UsedKeys(map), (std::vector<std::uint32_t>{5, 3, 1}));
    ExpectConsistent(map);
}

// Random inserts and removals against a plain model of the same rules: the
// in-use order, the values and the order in which freed nodes come back.
TEST_F(HashMapTest, MatchesAModelUnderRandomUse) {
    constexpr int kCapacity = 64;
    Make(kCapacity, 16);  // fewer buckets than nodes: long chains
    // A fixed seed gives the same sequence on every run, so a failing step can be reproduced.
    std::mt19937 rng(12345);
    std::map<std::uint32_t, std::uintptr_t> values;
    std::list<std::uint32_t> order;        // newest first
    std::deque<CHashMap::Node*> freeOrder;  // nodes freed so far, oldest first
    std::map<std::uint32_t, CHashMap::Node*> nodeOf;
    int fresh = 0;  // nodes never used since the reset
    CHashMap::Node* base = nullptr;

    for (int step = 0; step < 20000; ++step) {
        // There are 200 possible keys for 64 nodes, so the random inserts can fill the table and
        // meet its refusal as well as replacements and misses.
        const std::uint32_t key = rng() % 200;
        if (rng() % 2 == 0) {
            const std::uintptr_t v = rng();
            const int r = map.Insert(key, Val(v));
            // The model is updated only after the map's answer has been checked, so here it still
            // describes the state before the insertion.
            if (values.count(key)) {
                ASSERT_EQ(r, 2);
            } else if (static_cast<int>(values.size()) == kCapacity) {
                ASSERT_EQ(r, -2);
                continue;
            } else {
                ASSERT_EQ(r, 1);
                CHashMap::Node* n = map.Find(key);
                // The first insertion takes the first node, and the other fresh nodes are expected
                // at offsets from it.
                if (base == nullptr) base = n;
                // Never-used nodes are handed out before freed ones, even when freed ones are
                // waiting.
                if (fresh < kCapacity) {
                    ASSERT_EQ(n, base + fresh);
                    ++fresh;
                } else {
                    // With no fresh node left and the table not full, at least one node must have
                    // been freed.
                    ASSERT_FALSE(freeOrder.empty());
                    ASSERT_EQ(n, freeOrder.front());
                    freeOrder.pop_front();
                }
                nodeOf[key] = n;
                order.push_front(key);
            }
            // Reached for new and replaced keys alike; only a new key has changed the order above.
            values[key] = v;
        } else {
            const int r = map.Remove(key);
            ASSERT_EQ(r, values.count(key) ? 1 : 0);
            if (r == 1) {
                values.erase(key);
                order.remove(key);
                freeOrder.push_back(nodeOf[key]);
                nodeOf.erase(key);
            }
        }
        // The full comparison walks everything, so it runs on every 97th step, while the return
        // codes are checked on each one.
        if (step % 97 == 0) {
            ExpectConsistent(map);
            ASSERT_EQ(UsedKeys(map), std::vector<std::uint32_t>(order.begin(), order.end()));
            for (const auto& [k, v] : values) {
                void* got = nullptr;
                ASSERT_EQ(map.Lookup(k, &got), 1);
                ASSERT_EQ(got, Val(v));
            }
        }
    }
}

}  // namespace
