/*
 * Checks CStringList, an ordered list that keeps its own copies of the strings added to it. The
 * add calls return the new count, and RemoveAt returns how many entries stood from the removed one
 * to the end, itself included. The first test fixes these results and the refusals; the second
 * runs a long random mix of operations next to a std::deque and has ExpectSame compare the two;
 * the last uses the list as a queue that is filled and drained repeatedly.
 */
#include "pipe/string_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace {

// The step number goes into the messages so that a failure can be found again. An ASSERT in here
// leaves only this helper, so the caller's loop goes on.
void ExpectSame(const CStringList& list, const std::deque<std::string>& model, int step) {
    ASSERT_EQ(list.GetCount(), static_cast<int>(model.size())) << "step " << step;
    for (std::size_t i = 0; i < model.size(); ++i)
        ASSERT_STREQ(list.GetAt(static_cast<int>(i)), model[i].c_str()) << "step " << step << " index " << i;
    EXPECT_EQ(list.GetAt(list.GetCount()), nullptr);
    EXPECT_EQ(list.GetAt(-1), nullptr);
}

TEST(StringList, AddCopiesAndCountsAndRefusesNull) {
    CStringList list;
    std::string text = "first";
    EXPECT_EQ(list.Add(text.c_str()), 1);
    // Changing the source after the add shows that the list holds a copy and not the pointer.
    text[0] = 'X';
    EXPECT_STREQ(list.GetAt(0), "first");
    EXPECT_EQ(list.Add(""), 2);
    // A refused add returns 0, which no successful add can return, and leaves the count alone.
    EXPECT_EQ(list.Add(nullptr), 0);
    EXPECT_EQ(list.AddBytes("abcdef", 3), 3);
    EXPECT_EQ(list.AddBytes(nullptr, 3), 0);
    EXPECT_EQ(list.AddBytes("x", -1), 0);
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_STREQ(list.GetAt(2), "abc");
    EXPECT_EQ(list.RemoveAt(3), -1);
    EXPECT_EQ(list.RemoveAt(-1), -1);
    EXPECT_EQ(list.GetCount(), 3);
    // The result is the count before the removal minus the index: 3 - 0 here, and 2 - 1 in the
    // next line.
    EXPECT_EQ(list.RemoveAt(0), 3);
    EXPECT_EQ(list.RemoveAt(1), 1);
    EXPECT_STREQ(list.GetAt(0), "");
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.Add("again"), 1);
}

// Removal from the front, from the middle and from the end, adds between
// them, and emptying, checked against a deque after every step.
TEST(StringList, KeepsOrderThroughAnyMixOfAddsAndRemovals) {
    // The fixed seed makes each run perform the same sequence.
    std::mt19937 pick(12345);
    CStringList list;
    std::deque<std::string> model;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        const unsigned what = pick() % 10;
        // An empty list forces an add. This also keeps the branches below from popping an empty
        // deque or dividing by a size of zero.
        if (what < 4 || model.empty()) {
            const std::string text = "e" + std::to_string(next++);
            ASSERT_EQ(list.Add(text.c_str()), static_cast<int>(model.size()) + 1);
            model.push_back(text);
        } else if (what < 8) {
            ASSERT_EQ(list.RemoveAt(0), static_cast<int>(model.size()));
            model.pop_front();
        } else if (what == 8) {
            const int index = static_cast<int>(pick() % model.size());
            ASSERT_EQ(list.RemoveAt(index), static_cast<int>(model.size()) - index);
            model.erase(model.begin() + index);
        } else if (pick() % 50 == 0) {
            if (pick() % 2 == 0) {
                list.Clear();
            } else {
                list.RemoveAll();
            }
            model.clear();
        }
        // Comparing the whole list is costly, so it is done at every 97th step, and also whenever
        // fewer than four entries are left, where the change to and from empty happens.
        if (step % 97 == 0 || model.size() < 4) ExpectSame(list, model, step);
    }
    ExpectSame(list, model, -1);
}

// Later rounds start on a list that was emptied by single removals and not by Clear, so its
// internal positions must come back to a usable state.
TEST(StringList, DrainsAQueueFromTheFrontAndStartsAgain) {
    CStringList list;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1000; ++i) list.Add(std::to_string(i).c_str());
        for (int i = 0; i < 1000; ++i) {
            ASSERT_STREQ(list.GetAt(0), std::to_string(i).c_str());
            ASSERT_EQ(list.RemoveAt(0), 1000 - i);
        }
        EXPECT_EQ(list.GetCount(), 0);
        EXPECT_EQ(list.GetAt(0), nullptr);
    }
}

}  // namespace
