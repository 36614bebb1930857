/*
 * Checks CPtrArray as an ordered list of raw pointers: adding, growing, removing, searching and
 * clearing, plus what is left when an allocation fails. The tests store addresses from one static
 * table and mostly compare the whole content at once, so a wrong count, order or entry shows in
 * the same check. Return values carry much of the contract: Add gives the new count, while the
 * setters give 1 or 0.
 */
#include "base/ptr_array.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/alloc_seam.h"

namespace {

// Distinct addresses to store; the array never looks behind them.
int g_items[64];
// i must stay within 0 to 63; different numbers give different addresses, so entries can be told
// apart.
void* Item(int i) { return &g_items[i]; }

class PtrArrayTest : public ::testing::Test {
protected:
    // Drops a failure still pending after a test that stopped early, so that it cannot hit the
    // next test.
    void TearDown() override { base::test::FailNextAllocations(0); }

    // An array holding Item(0) .. Item(n - 1).
    static void Fill(CPtrArray& a, int n) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        for (int i = 0; i < n; ++i) ASSERT_EQ(a.Add(Item(i)), i + 1);
    }

    // Reads only up to the count, so spare capacity behind the last entry stays out of the
    // comparison.
    static std::vector<void*> Slots(const CPtrArray& a) {
        std::vector<void*> v;
        for (int i = 0; i < a.GetCount(); ++i) v.push_back(a.GetAt(i));
        return v;
    }
};

TEST_F(PtrArrayTest, AddCountsAndKeepsOrder) {
    CPtrArray a;
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(a.GetCapacity(), 0);
    Fill(a, 3);
    EXPECT_EQ(Slots(a), (std::vector<void*>{Item(0), Item(1), Item(2)}));
    EXPECT_EQ(a.Add(nullptr), 4);  // a null pointer is an entry like any other
    EXPECT_EQ(a.GetAt(3), nullptr);
}

TEST_F(PtrArrayTest, ManyAddsGrowWithoutLosingEntries) {
    CPtrArray a;
    // Capacity is measured in units of kSlotSize per slot, not in entries, so room for 16 entries
    // is 16 times that.
    ASSERT_EQ(a.Reserve(16 * CPtrArray::kSlotSize), 16 * CPtrArray::kSlotSize);
    int reallocations = 0;
    int capacity = a.GetCapacity();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(a.Add(Item(i % 8)), i + 1);
        if (a.GetCapacity() != capacity) {
            ++reallocations;
            capacity = a.GetCapacity();
        }
        if (i < 16) {
            EXPECT_EQ(reallocations, 0) << "the reserved room serves the first 16";
        }
    }
    // Growing by 16 slots at a time would need 62 reallocations and fail here.
    EXPECT_LE(reallocations, 7);  // doubling from 16 reaches 1000 in six steps
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.GetAt(i), Item(i % 8));
}

// One removal from three entries. The expected result is the old count less the index, so index 1
// gives 3 - 1 = 2; an index outside the array gives 0 and removes nothing.
struct RemoveCase {
    const char* name;
    int index;
    int result;
    std::vector<int> left;  // items left, by number
};

void PrintTo(const RemoveCase& c, std::ostream* out) { *out << c.name; }

class RemoveAtTest : public PtrArrayTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveAtTest, OnThreeEntries) {
    const RemoveCase& c = GetParam();
    CPtrArray a;
    Fill(a, 3);
    EXPECT_EQ(a.RemoveAt(c.index), c.result);
    std::vector<void*> expected;
    for (int i : c.left) expected.push_back(Item(i));
    EXPECT_EQ(Slots(a), expected);
}

INSTANTIATE_TEST_SUITE_P(PtrArray, RemoveAtTest,
                         ::testing::Values(RemoveCase{"First", 0, 3, {1, 2}}, RemoveCase{"Middle", 1, 2, {0, 2}},
                                           RemoveCase{"Last", 2, 1, {0, 1}},
                                           RemoveCase{"AtCount", 3, 0, {0, 1, 2}},
                                           RemoveCase{"AboveCount", 4, 0, {0, 1, 2}},
                                           RemoveCase{"Negative", -1, 0, {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<RemoveCase>& i) { return std::string(i.param.name); });

TEST_F(PtrArrayTest, FindGivesTheLowerIndex) {
    CPtrArray a;
    EXPECT_EQ(a.Find(Item(0)), -1);
    a.Add(Item(1));
    a.Add(Item(2));
    a.Add(Item(1));
    EXPECT_EQ(a.Find(Item(1)), 0);
    EXPECT_EQ(a.Find(Item(2)), 1);
    EXPECT_EQ(a.Find(Item(5)), -1);
    // No null was stored, so spare slots behind the count must not be taken for a match.
    EXPECT_EQ(a.Find(nullptr), -1);
}

TEST_F(PtrArrayTest, SetAtAndSetAtGrow) {
    CPtrArray a;
    EXPECT_EQ(a.SetAt(0, Item(0)), 0);  // no storage, no slot
    Fill(a, 2);
    EXPECT_EQ(a.SetAt(2, Item(5)), 0);  // index equal to the count
    EXPECT_EQ(a.SetAt(-1, Item(5)), 0);
    EXPECT_EQ(a.SetAt(1, Item(5)), 1);
    EXPECT_EQ(a.GetAt(1), Item(5));
    EXPECT_EQ(a.SetAtGrow(2, Item(6)), 1);  // appends
    EXPECT_EQ(a.GetCount(), 3);
    // From a count of 3, index 6 leaves slots 3 to 5 null and brings the count to 7.
    EXPECT_EQ(a.SetAtGrow(6, Item(7)), 1);  // the slots in between read null
    EXPECT_EQ(Slots(a), (std::vector<void*>{Item(0), Item(5), Item(6), nullptr, nullptr, nullptr, Item(7)}));
    EXPECT_EQ(a.SetAtGrow(-1, Item(7)), 0);
    EXPECT_EQ(a.GetCount(), 7);
}

// Removing moves later slots down, which leaves a stale copy behind the new
// count; growing over it must still give null slots.
TEST_F(PtrArrayTest, GrowingOverRemovedSlotsGivesNull) {
    CPtrArray a;
    Fill(a, 4);
    // The two removals turn 0 1 2 3 into 2 3, with copies of Item(3) possibly left in slots 2 and
    // 3. Growing to index 4 takes in both slots, so they have to be nulled first.
    a.RemoveAt(0);
    a.RemoveAt(0);
    ASSERT_EQ(a.GetCount(), 2);
    EXPECT_EQ(a.SetAtGrow(4, Item(7)), 1);
    EXPECT_EQ(Slots(a), (std::vector<void*>{Item(2), Item(3), nullptr, nullptr, Item(7)}));
}

TEST_F(PtrArrayTest, GetAtOutsideTheCountIsNull) {
    CPtrArray a;
    EXPECT_EQ(a.GetAt(0), nullptr);
    Fill(a, 2);
    EXPECT_EQ(a.GetAt(2), nullptr);
    EXPECT_EQ(a.GetAt(-1), nullptr);
}

TEST_F(PtrArrayTest, ClearReleasesStorage) {
    CPtrArray a;
    Fill(a, 5);
    EXPECT_EQ(a.Clear(), 0);
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_EQ(a.GetAt(0), nullptr);
    // A cleared array has no storage left, so this Add must allocate afresh and count from 1
    // again.
    EXPECT_EQ(a.Add(Item(3)), 1);
    EXPECT_EQ(a.GetAt(0), Item(3));
}

TEST_F(PtrArrayTest, GrowthFailureLeavesArrayAsItWas) {
    CPtrArray a;
    // Sixteen entries use the capacity exactly, which the ASSERT below confirms; with room to
    // spare, the next Add would not allocate and could not fail.
    Fill(a, 16);
    int capacity = a.GetCapacity();
    ASSERT_EQ(capacity, 16 * CPtrArray::kSlotSize);
    testing::internal::CaptureStderr();
    base::test::FailNextAllocations(1);
    // A failed Add returns the unchanged count, 16, where success would give 17.
    EXPECT_EQ(a.Add(Item(1)), 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: 分配内存失败\n");
    EXPECT_EQ(a.GetCapacity(), capacity);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a.GetAt(i), Item(i)) << i;
    // Only one failure was armed and the Add used it up. Index 20 makes the count 21.
    EXPECT_EQ(a.SetAtGrow(20, Item(1)), 1);  // the next allocation works again
    EXPECT_EQ(a.GetCount(), 21);
}

}  // namespace
