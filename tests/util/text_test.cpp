/*
 * Checks the helpers that filter, fold, search, trim and extend C strings. They work on single
 * bytes and class only ASCII characters, which is why several texts hold GBK bytes. Many of them
 * edit the buffer in place, and some tests go on with the buffer as the call before left it, so
 * the order of the calls matters there.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// KeepDigits closes the gaps and returns the new length: 2 + 3 + 8 = 13 digits. ReplaceOutsideAToD
// keeps the length and puts one '-' for each byte outside 'A' to 'D', so lower-case 'b' goes as
// well.
TEST(Text, KeepDigitsAndReplaceOutsideAToD) {
    char phone[] = "+86 (010) 1234-5678\xD6\xD0";
    EXPECT_EQ(13, util::KeepDigits(phone));
    EXPECT_STREQ("8601012345678", phone);

    char tones[] = "A1bCDx\xB0";
    EXPECT_EQ(7, util::ReplaceOutsideAToD(tones, '-'));
    EXPECT_STREQ("A--CD--", tones);

    EXPECT_EQ(0, util::KeepDigits(nullptr));
    EXPECT_EQ(0, util::ReplaceOutsideAToD(nullptr, '-'));
}

TEST(Text, CaseChangesOnlyAsciiLettersWithinN) {
    char text[] = "abZ\xC4\xE3-xyz";
    EXPECT_EQ(5, util::UpperAscii(text, 5));
    EXPECT_STREQ("ABZ\xC4\xE3-xyz", text);  // GBK bytes untouched, bytes past n untouched
    EXPECT_EQ(9, util::LowerAscii(text, 9));
    EXPECT_STREQ("abz\xC4\xE3-xyz", text);

    // n counts bytes, not characters: it passes a terminator inside it.
    char two[] = {'a', '\0', 'b', '\0'};
    util::UpperAscii(two, 3);
    EXPECT_EQ('A', two[0]);
    EXPECT_EQ('B', two[2]);

    EXPECT_EQ(0, util::UpperAscii(text, -1));
    EXPECT_EQ('a', util::FoldLower('A'));
    EXPECT_EQ('z', util::FoldLower('Z'));
    // The two values next to the rule's edges: '[' follows 'Z' directly in ASCII, and 0xC1 is 'A'
    // with the high bit set. Folding either would damage punctuation or GBK text.
    EXPECT_EQ('[', util::FoldLower('['));
    EXPECT_EQ('\xC1', util::FoldLower('\xC1'));
}

// The limit and the result count bytes looked at, not replacements: within "a.b." two dots change,
// the call returns 4, and the dot at index 5 stays.
TEST(Text, ReplaceCharN) {
    char text[] = "a.b.c.d";
    EXPECT_EQ(4, util::ReplaceCharN(text, '.', '/', 4));
    EXPECT_STREQ("a/b/c.d", text);
}

struct FindCase {
    const char* text;
    const char* what;
    int noCase;  // position, or -1
    int exact;
};

// In "aAaB" the try at 0 fails on its third character and the match starts at 1, so the search
// must step on by one, not skip what it has compared.
TEST(Text, FindNoCaseAndFindOffset) {
    const FindCase cases[] = {
        {"Hello World", "world", 6, -1},
        {"Hello World", "World", 6, 6},
        {"abc", "", 0, 0},
        {"abc", "abcd", -1, -1},
        {"", "a", -1, -1},
        {"aAaB", "aab", 1, -1},
    };
    for (const FindCase& c : cases) {
        const char* found = util::FindNoCase(c.text, c.what);
        // Turns the pointer into a position, with -1 for null, so that one table serves both
        // functions.
        EXPECT_EQ(c.noCase, found ? static_cast<int>(found - c.text) : -1) << c.text << " / " << c.what;
        EXPECT_EQ(c.exact, util::FindOffset(c.text, c.what)) << c.text << " / " << c.what;
    }
    EXPECT_EQ(nullptr, util::FindNoCase(nullptr, "a"));
    EXPECT_EQ(-1, util::FindOffset("a", nullptr));
}

// SkipSpaces stops at a tab, while the Blanks functions take spaces and tabs, plus one further
// character if given. TrimEndBlanks returns the length that remains.
TEST(Text, Blanks) {
    EXPECT_STREQ("\tx", util::SkipSpaces("  \tx"));
    EXPECT_STREQ("x ", util::SkipBlanks(" \t x "));
    EXPECT_STREQ("x", util::SkipBlanks(" ,, x", ','));

    char end[] = "x y \t\r";
    EXPECT_EQ(6, util::TrimEndBlanks(end));  // CR is not a blank
    char end2[] = "x y;; ;";
    EXPECT_EQ(3, util::TrimEndBlanks(end2, ';'));
    EXPECT_STREQ("x y", end2);

    char both[] = " \t x y \t ";
    EXPECT_STREQ("x y", util::TrimBlanks(both));
    char all[] = "   ";
    EXPECT_STREQ("", util::TrimBlanks(all));
    EXPECT_EQ(nullptr, util::TrimBlanks(nullptr));
}

// An empty rest and no match are different results of StripPrefix: "" against null. StripSuffix
// cuts in place, so its second call already sees "report" and finds nothing to remove.
TEST(Text, PrefixAndSuffix) {
    EXPECT_STREQ("rest", util::StripPrefix("key=rest", "key="));
    EXPECT_STREQ("", util::StripPrefix("key=", "key="));
    EXPECT_EQ(nullptr, util::StripPrefix("Key=rest", "key="));
    EXPECT_EQ(nullptr, util::StripPrefix("ke", "key="));

    char name[] = "report.log";
    EXPECT_EQ(1, util::StripSuffix(name, ".log"));
    EXPECT_STREQ("report", name);
    EXPECT_EQ(0, util::StripSuffix(name, ".log"));
    EXPECT_EQ(0, util::StripSuffix(name, "a longer suffix than the text"));
    EXPECT_STREQ("report", name);
}

TEST(Text, AppendBoundedNeverWritesPastTheBuffer) {
    // 8 bytes of buffer, 4 guard bytes behind it.
    char storage[12];
    std::memset(storage, '#', sizeof storage);
    char* buffer = storage;
    std::strcpy(buffer, "abc");

    // The size is that of the whole buffer, not the room left: 3 + 4 + 1 = 8. One character more
    // is refused with the text unchanged, yet appending "" to the full buffer succeeds.
    EXPECT_EQ(buffer, util::AppendBounded(buffer, 8, "defg"));  // 7 + terminator: fits exactly
    EXPECT_STREQ("abcdefg", buffer);
    EXPECT_EQ(nullptr, util::AppendBounded(buffer, 8, "h"));
    EXPECT_STREQ("abcdefg", buffer);
    EXPECT_EQ(buffer, util::AppendBounded(buffer, 8, ""));

    // No terminator inside the buffer: refused without reading past it.
    std::memset(buffer, 'x', 8);
    EXPECT_EQ(nullptr, util::AppendBounded(buffer, 8, "y"));
    // The guard bytes were set once at the start, so this covers all the appends above.
    EXPECT_EQ(0, std::memcmp(storage + 8, "####", 4));

    EXPECT_EQ(nullptr, util::AppendBounded(buffer, 0, ""));
    EXPECT_EQ(nullptr, util::AppendBounded(nullptr, 8, "a"));
}

}  // namespace
