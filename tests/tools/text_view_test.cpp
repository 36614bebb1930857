/*
 * Checks how CTextView tells UTF-8 from GBK and how it renders byte strings for a terminal and as
 * JSON. Two tables drive the parameterized suites: one asks only for validity, the other feeds the
 * same bytes to both output forms. Separate tests then cover ToUtf8, a GBK terminal, fallback
 * codesets and long input. One notice, spelled in GBK and in UTF-8, is shared between tests, so a
 * conversion has an exact expected result in either direction.
 */
#include "tools/common/text_view.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/print.h"

namespace {

using tools::CTextView;

// "启动日志监听通道 [成功]" (starting the log channel [success]), the
// library's own GBK notice.
const std::string kGbkNotice =
    "\xc6\xf4\xb6\xaf\xc8\xd5\xd6\xbe\xbc\xe0\xcc\xfd\xcd\xa8\xb5\xc0 [\xb3\xc9\xb9\xa6]";
// Must stay the same text as kGbkNotice, since tests compare the converted bytes of one with the
// other.
const std::string kUtf8Notice = "启动日志监听通道 [成功]";

struct Utf8Case {
    const char* what;
    std::string bytes;
    bool valid;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the struct's
// namespace; otherwise a parameter is printed as raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.what; }

class Utf8Validity : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, MatchesTheEncodingRules) {
    EXPECT_EQ(CTextView::IsUtf8(GetParam().bytes), GetParam().valid) << GetParam().what;
}

// Rejected sequences sit at the edges of the encoding: C0 AF would decode to 0x2F, which fits in
// one byte, ED A0 80 to the surrogate U+D800, and F4 90 80 80 to 0x110000, one past the accepted
// F4 8F BF BF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Validity,
    testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "abc 123", true},
                    Utf8Case{"two, three and four bytes", "\xc3\xa9 \xe5\x90\xaf \xf0\x9f\x98\x80", true},
                    Utf8Case{"highest code point", "\xf4\x8f\xbf\xbf", true},
                    Utf8Case{"overlong two-byte", "\xc0\xaf", false},
                    Utf8Case{"overlong three-byte", "\xe0\x80\xaf", false},
                    Utf8Case{"surrogate", "\xed\xa0\x80", false},
                    Utf8Case{"above U+10FFFF", "\xf4\x90\x80\x80", false},
                    Utf8Case{"cut short at the end", "ab\xe5\x90", false},
                    Utf8Case{"stray continuation byte", "a\x80z", false},
                    Utf8Case{"GBK bytes", kGbkNotice, false}),
    support::PrintedName());

struct ShowCase {
    const char* what;
    std::string bytes;
    std::string terminal;  // in a UTF-8 terminal
    // A quoted string, or an array of byte values when the bytes are neither UTF-8 nor GBK.
    std::string json;
};

void PrintTo(const ShowCase& c, std::ostream* out) { *out << c.what; }

class TextForms : public testing::TestWithParam<ShowCase> {};

TEST_P(TextForms, TerminalAndJsonFormsFollowTheSameRule) {
    CTextView view("UTF-8");
    std::string terminal;
    view.AppendForTerminal(GetParam().bytes, &terminal);
    EXPECT_EQ(terminal, GetParam().terminal) << GetParam().what;
    std::string json;
    view.AppendJson(GetParam().bytes, &json);
    EXPECT_EQ(json, GetParam().json) << GetParam().what;
    EXPECT_TRUE(CTextView::IsUtf8(terminal));
    EXPECT_TRUE(CTextView::IsUtf8(json));
}

// Literals such as "\x80" "5" are split because a hex escape swallows the hex digits that follow
// it. For C2 9B the terminal form escapes both bytes, while JSON names the code point: (2 << 6) |
// 0x1B = 0x9B.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextForms,
    testing::Values(
        ShowCase{"UTF-8 as it is", "caf\xc3\xa9 启动", "caf\xc3\xa9 启动", "\"caf\xc3\xa9 启动\""},
        ShowCase{"GBK converted", kGbkNotice, kUtf8Notice, "\"" + kUtf8Notice + "\""},
        ShowCase{"GBK euro sign", "\x80" "5", "\xe2\x82\xac" "5", "\"\xe2\x82\xac" "5\""},
        ShowCase{"neither: byte values", "ab\xff\xfe" "c", "ab\\xff\\xfec", "[97,98,255,254,99]"},
        ShowCase{"Latin-1 that is not GBK", "caf\xe9", "caf\\xe9", "[99,97,102,233]"},
        ShowCase{"terminal escape sequence", "\x1b[2Jgone", "\\x1b[2Jgone", "\"\\u001b[2Jgone\""},
        ShowCase{"line breaks and tab", "a\nb\rc\td", "a\\x0ab\\x0dc\td", "\"a\\nb\\rc\\td\""},
        ShowCase{"DEL and a C1 control", "x\x7fy\xc2\x9bz", "x\\x7fy\\xc2\\x9bz", "\"x\\u007fy\\u009bz\""},
        ShowCase{"JSON specials", "say \"hi\" \\ bye", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        ShowCase{"neither, with quotes", "\"\xff\\", "\"\\xff\\", "[34,255,92]"},
        ShowCase{"text that holds a backslash escape", "ab\\xff", "ab\\xff", "\"ab\\\\xff\""}),
    support::PrintedName());

TEST(TextView, ToUtf8ReportsTextsThatAreNeitherUtf8NorGbk) {
    CTextView view("UTF-8");
    std::string out;
    EXPECT_TRUE(view.ToUtf8(kGbkNotice, &out));
    EXPECT_EQ(out, kUtf8Notice);
    EXPECT_TRUE(view.ToUtf8("plain", &out));
    EXPECT_EQ(out, "plain");
    EXPECT_FALSE(view.ToUtf8("\xff\xff", &out));
    // A GBK lead byte without its second byte.
    EXPECT_FALSE(view.ToUtf8("ab\xc6", &out));
}

TEST(TextView, ConvertsToAGbkTerminalAndEscapesWhatItCannotShow) {
    CTextView view("GBK");
    ASSERT_TRUE(view.ConvertsOutput());
    std::string out;
    view.AppendForTerminal(kUtf8Notice, &out);
    EXPECT_EQ(out, kGbkNotice);
    out.clear();
    // GBK input is first read as GBK, then written back as GBK.
    view.AppendForTerminal(kGbkNotice, &out);
    EXPECT_EQ(out, kGbkNotice);
    out.clear();
    // U+1F600 has no GBK form, so its four UTF-8 bytes are escaped one by one.
    view.AppendForTerminal("a\xf0\x9f\x98\x80" "b\x1b", &out);
    EXPECT_EQ(out, "a\\xf0\\x9f\\x98\\x80b\\x1b");
}

TEST(TextView, AsciiAndUnknownCodesetsGiveUtf8) {
    for (const char* codeset : {"UTF-8", "utf8", "ANSI_X3.4-1968", "NO-SUCH-CODESET-42", ""}) {
        CTextView view(codeset);
        EXPECT_FALSE(view.ConvertsOutput()) << codeset;
        std::string out;
        view.AppendForTerminal(kGbkNotice, &out);
        EXPECT_EQ(out, kUtf8Notice) << codeset;
    }
}

TEST(TextView, LongTextsConvertWhole) {
    std::string gbk;
    std::string utf8;
    // One notice takes 23 bytes in GBK and 33 in UTF-8, so 46,000 bytes become 66,000 and the
    // output outgrows its input.
    for (int i = 0; i < 2000; ++i) {
        gbk += kGbkNotice;
        utf8 += kUtf8Notice;
    }
    CTextView view("UTF-8");
    std::string out;
    view.AppendForTerminal(gbk, &out);
    EXPECT_EQ(out, utf8);
}

}  // namespace
