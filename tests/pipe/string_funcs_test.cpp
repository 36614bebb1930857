#include "pipe/string_funcs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct TrimCase {
    const char* text;
    const char* left;   // TrimLeft's result
    const char* right;  // the text after TrimRight
    const char* both;   // Trim's result
};

TEST(StringFuncs, TrimRemovesSpacesTabsAndDoubleQuotesOnly) {
    const TrimCase cases[] = {
        {"", "", "", ""},
        {"abc", "abc", "abc", "abc"},
        {"  abc", "abc", "  abc", "abc"},
        {"abc \t", "abc \t", "abc", "abc"},
        {" \t\"x y\"\t ", "x y\"\t ", " \t\"x y", "x y"},
        {"'q'", "'q'", "'q'", "'q'"},  // the single quote is not a blank
        {"\r\nv\n", "\r\nv\n", "\r\nv\n", "\r\nv\n"},
        {" \t\" ", "", "", ""},
        {"\xB0\xA1 ", "\xB0\xA1 ", "\xB0\xA1", "\xB0\xA1"},
    };
    for (const TrimCase& c : cases) {
        std::string a = c.text, b = c.text, d = c.text;
        EXPECT_STREQ(pipes::TrimLeft(a.data()), c.left) << c.text;
        EXPECT_EQ(pipes::TrimRight(b.data()), b.data());
        EXPECT_STREQ(b.c_str(), c.right) << c.text;
        // The trailing blanks became zeros in place; nothing else changed.
        for (std::size_t i = std::strlen(c.right); i < b.size(); ++i) EXPECT_EQ(b[i], '\0') << c.text;
        EXPECT_STREQ(pipes::Trim(d.data()), c.both) << c.text;
    }
    EXPECT_EQ(pipes::TrimLeft(nullptr), nullptr);
    EXPECT_EQ(pipes::TrimRight(nullptr), nullptr);
    EXPECT_EQ(pipes::Trim(nullptr), nullptr);
}

TEST(StringFuncs, ReplaceCharChangesOnlyTheFirstLengthBytes) {
    char text[] = "a|b|c|d";
    EXPECT_EQ(pipes::ReplaceChar(text, 4, '|', '\0'), 4);
    EXPECT_EQ(std::string(text, 7), std::string("a\0b\0c|d", 7));
    EXPECT_EQ(pipes::ReplaceChar(text, 0, 'a', 'z'), 0);
    EXPECT_EQ(text[0], 'a');
    EXPECT_EQ(pipes::ReplaceChar(nullptr, 5, 'a', 'b'), 5);
}

struct CopyCase {
    int size;
    int sourceLength;  // -1: null source
    std::string stored;  // the field's bytes that must hold afterwards
};

// The source is a heap block of exactly its length with no terminator
// beyond the field, so a read past `size` bytes shows under the sanitizer.
TEST(StringFuncs, CopyBoundedFillsTheFieldAndNeverLeavesIt) {
    const CopyCase cases[] = {
        {600, 600, std::string(599, 's') + '\0'},
        {600, 1000, std::string(599, 's') + '\0'},
        {600, 599, std::string(599, 's') + '\0'},
        {600, 10, std::string(10, 's') + '\0'},
        {4, 3, std::string("sss\0", 4)},
        {4, 4, std::string("sss\0", 4)},
        {1, 5, std::string("\0", 1)},
        {1, 0, std::string("\0", 1)},
        {5, -1, std::string(5, '\0')},
    };
    for (const CopyCase& c : cases) {
        std::vector<char> field(static_cast<std::size_t>(c.size) + 8, '#');
        const char* source = nullptr;
        std::vector<char> block;
        if (c.sourceLength >= 0) {
            // Terminated only when the source is shorter than the field.
            const bool terminated = c.sourceLength < c.size;
            block.assign(static_cast<std::size_t>(terminated ? c.sourceLength + 1 : c.size), 's');
            if (terminated) block.back() = '\0';
            source = block.data();
        }
        pipes::CopyBounded(field.data(), c.size, source);
        EXPECT_EQ(std::string(field.data(), c.stored.size()), c.stored) << c.size << " " << c.sourceLength;
        for (std::size_t i = static_cast<std::size_t>(c.size); i < field.size(); ++i)
            ASSERT_EQ(field[i], '#') << "written past the field: " << c.size << " " << c.sourceLength;
    }
    char untouched[4] = {'#', '#', '#', '#'};
    pipes::CopyBounded(untouched, 0, "abc");
    pipes::CopyBounded(untouched, -3, "abc");
    pipes::CopyBounded(nullptr, 4, "abc");
    EXPECT_EQ(std::string(untouched, 4), "####");
}

TEST(StringFuncs, ToLongReadsAsA32BitAtol) {
    const std::pair<const char*, int> cases[] = {
        {"12", 12},          {"12abc", 12},  {"", 0},
        {"abc", 0},          {"  -7", -7},   {"\t\n+5", 5},
        {"- 3", 0},          {"007", 7},     {"2147483647", 2147483647},
        {"2147483648", 2147483647},          {"-2147483648", -2147483647 - 1},
        {"-99999999999999", -2147483647 - 1}, {"1 2", 1},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(pipes::ToLong(text), value) << text;
    EXPECT_EQ(pipes::ToLong(nullptr), 0);
}

}  // namespace
