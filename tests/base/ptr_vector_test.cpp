/*
 * Stores and reads back raw pointers in a CPtrVector, using addresses from a static array that are
 * compared but not dereferenced. The cases cover indexes outside the count, gaps left by growing,
 * exact capacity growth, reuse of storage after Reset, and a refused allocation. Whole-vector
 * checks go through Slots, so one comparison covers both count and order.
 */
#include "base/ptr_vector.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/alloc_seam.h"

namespace {

int g_items[64];
void* Item(int i) { return &g_items[i]; }

std::vector<void*> Slots(const CPtrVector& v) {
    std::vector<void*> slots;
    for (int i = 0; i < v.GetCount(); ++i) slots.push_back(v.GetAt(i));
    return slots;
}

TEST(PtrVectorTest, AddSetAndGet) {
    CPtrVector v;
    EXPECT_EQ(v.GetAt(0), nullptr);
    EXPECT_EQ(v.SetAt(0, Item(0)), 0);
    EXPECT_EQ(v.Add(Item(0)), 1);
    EXPECT_EQ(v.Add(Item(1)), 2);
    EXPECT_EQ(v.GetAt(0), Item(0));
    EXPECT_EQ(v.GetAt(2), nullptr);   // at the count
    EXPECT_EQ(v.GetAt(-1), nullptr);
    EXPECT_EQ(v.SetAt(2, Item(2)), 0);
    EXPECT_EQ(v.SetAt(1, Item(3)), 1);
    EXPECT_EQ(v.SetAtGrow(4, Item(4)), 1);
    // SetAtGrow(4) ran with a count of 2, so the count became 5 and the skipped slots 2 and 3 read
    // as null.
    EXPECT_EQ(Slots(v), (std::vector<void*>{Item(0), Item(3), nullptr, nullptr, Item(4)}));
    EXPECT_EQ(v.SetAtGrow(-1, Item(4)), 0);
}

// Growth makes exactly the room asked for; the room reserved up front serves
// the first slots without growing.
TEST(PtrVectorTest, GrowsToExactlyTheSlotsNeeded) {
    CPtrVector v;
    // Reserve takes bytes, not slots, and GetCapacity reports the same unit.
    ASSERT_EQ(v.Reserve(32 * CPtrVector::kSlotSize), 32 * CPtrVector::kSlotSize);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(v.Add(Item(i)), i + 1);
    EXPECT_EQ(v.GetCapacity(), 32 * CPtrVector::kSlotSize);
    EXPECT_EQ(v.Add(Item(32)), 33);
    EXPECT_EQ(v.GetCapacity(), 33 * CPtrVector::kSlotSize);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(v.GetAt(i), Item(i));
}

TEST(PtrVectorTest, ResetKeepsStorageAndClearsSlots) {
    CPtrVector v;
    for (int i = 0; i < 10; ++i) v.Add(Item(i));
    int capacity = v.GetCapacity();
    v.Reset();
    EXPECT_EQ(v.GetCount(), 0);
    EXPECT_EQ(v.GetCapacity(), capacity);
    EXPECT_EQ(v.GetAt(0), nullptr);
    // Growing over the old slots shows them null, and refilling up to the old
    // size does not grow.
    EXPECT_EQ(v.SetAtGrow(9, Item(9)), 1);
    EXPECT_EQ(v.GetCapacity(), capacity);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(v.GetAt(i), nullptr) << i;
    EXPECT_EQ(v.GetAt(9), Item(9));
}

TEST(PtrVectorTest, GrowthFailureLeavesVectorAsItWas) {
    CPtrVector v;
    v.Add(Item(0));
    testing::internal::CaptureStderr();
    base::test::FailNextAllocations(1);
    // The refused Add returns 1, the unchanged count, and uses up the single armed failure.
    // SetAtGrow can then allocate and widen the count from 1 to 6, which leaves one warning line
    // in the captured text.
    EXPECT_EQ(v.Add(Item(1)), 1);
    EXPECT_EQ(v.SetAtGrow(5, Item(1)), 1);  // the allocation after works
    base::test::FailNextAllocations(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: 分配内存失败\n");
    EXPECT_EQ(Slots(v), (std::vector<void*>{Item(0), nullptr, nullptr, nullptr, nullptr, Item(1)}));
}

}  // namespace
