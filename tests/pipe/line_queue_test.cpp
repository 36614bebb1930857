/*
 * Checks how CLineQueue cuts text at CR LF pairs and hands the lines out by index. The table runs
 * each text through SetText and then through SetBuffer, and both must give the same lines.
 * Separate tests cover a zero byte inside a buffer and the emptying and refilling of a long queue.
 */
#include "pipe/line_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct SplitCase {
    const char* title;
    const char* text;  // null: a null text
    // A terminator ends a line and does not open another: "a\r\nb\r\n" gives two lines, and "\r\n"
    // gives one empty line.
    std::vector<std::string> lines;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.title; }

class LineQueueSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineQueueSplitTest, CutsAtEachTerminator) {
    const SplitCase& c = GetParam();
    CLineQueue queue;
    // Leaves two lines in the queue, so the next SetText has to replace them rather than append.
    queue.SetText("left over\r\nfrom before");
    EXPECT_EQ(queue.SetText(c.text), static_cast<int>(c.lines.size()));
    ASSERT_EQ(queue.GetCount(), static_cast<int>(c.lines.size()));
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(queue.GetAt(static_cast<int>(i)), c.lines[i]) << i;
    // The index equal to the count is the first one out of range.
    EXPECT_EQ(queue.GetAt(queue.GetCount()), nullptr);
    EXPECT_EQ(queue.RemoveAt(queue.GetCount()), -1);

    // The same lines when they are cut in place out of a buffer of one's own.
    std::vector<char> buffer;
    // The copy includes the closing zero, while the length passed below leaves it out. A null or
    // empty vector stands for the null text with length 0.
    if (c.text != nullptr) buffer.assign(c.text, c.text + std::strlen(c.text) + 1);
    const int length = buffer.empty() ? 0 : static_cast<int>(buffer.size()) - 1;
    EXPECT_EQ(queue.SetBuffer(buffer.empty() ? nullptr : buffer.data(), length), static_cast<int>(c.lines.size()));
    ASSERT_EQ(queue.GetCount(), static_cast<int>(c.lines.size()));
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(queue.GetAt(static_cast<int>(i)), c.lines[i]) << i;
}

TEST(LineQueue, SetBufferStopsAtAZeroInsideTheBuffer) {
    char buffer[] = "a\r\nb\0c\r\nd";
    CLineQueue queue;
    // The array holds nine characters and the closing zero, so the length is 9 and reaches past
    // the inner zero; "c" and "d" must still not appear.
    EXPECT_EQ(queue.SetBuffer(buffer, static_cast<int>(sizeof buffer) - 1), 2);
    EXPECT_STREQ(queue.GetAt(0), "a");
    EXPECT_STREQ(queue.GetAt(1), "b");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineQueueSplitTest,
    ::testing::Values(SplitCase{"Terminated", "a\r\nb\r\n", {"a", "b"}},
                      SplitCase{"EmptyBetween", "a\r\n\r\nb", {"a", "", "b"}},
                      SplitCase{"NoTerminator", "whole text", {"whole text"}},
                      SplitCase{"OnlyTerminator", "\r\n", {""}},
                      SplitCase{"TwoTerminators", "\r\n\r\n", {"", ""}},
                      SplitCase{"LoneCrAndLf", "a\rb\nc\n\r", {"a\rb\nc\n\r"}},
                      SplitCase{"HalfTerminatorAtEnd", "a\r\nb\r", {"a", "b\r"}},
                      SplitCase{"CrBeforeTerminator", "a\r\r\nb", {"a\r", "b"}},
                      SplitCase{"Gbk", "\xC6\xF4\xB6\xAF\r\n\xB3\xC9", {"\xC6\xF4\xB6\xAF", "\xB3\xC9"}},
                      SplitCase{"Empty", "", {}}, SplitCase{"Null", nullptr, {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.title); });

TEST(LineQueue, TakesLinesFromTheFrontInOrder) {
    CLineQueue queue;
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\r\n";
    ASSERT_EQ(queue.SetText(text.c_str()), 5000);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(queue.GetAt(0), "line " + std::to_string(i));
        // RemoveAt answers the count before the removal less the index: 5000 for the first line
        // taken here and 1 for the last. Below, index 1 of two lines gives 1 as well.
        ASSERT_EQ(queue.RemoveAt(0), 5000 - i);
    }
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.SetText("next\r\nchunk"), 2);
    EXPECT_EQ(queue.GetAt(1), std::string("chunk"));
    EXPECT_EQ(queue.RemoveAt(1), 1);
    EXPECT_EQ(queue.GetAt(0), std::string("next"));
}

}  // namespace
