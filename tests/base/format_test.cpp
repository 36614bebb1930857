/*
 * Checks the printf-style formatting of CStringBuf, which first walks the format to estimate and
 * reserve room and then writes the text. Tables of small lambdas pin the exact reservation in new
 * buffers, the text of Windows-style and unknown conversions, and the outcome when the estimate is
 * too small. Further tests cover buffer reuse, arguments that point into the buffer itself, and
 * failed allocations. Sweeps over flags, widths and precisions compare new buffers with vsnprintf,
 * where a short estimate shows as an empty result. ExpectNothingPastText releases the buffer's
 * storage, so it has to be the last use of a buffer in a test.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/alloc_seam.h"
#include "base/string_buf.h"

namespace {

// A buffer without storage reads as an empty string here, so tests that must tell the two apart
// look at GetData themselves.
std::string Content(const CStringBuf& b) {
    return b.GetData() == nullptr ? std::string() : std::string(b.GetData(), b.GetLength());
}

// Nothing was written past the content room: the spare area and the guard
// are still zero, and releasing the storage shows no warning.
void ExpectNothingPastText(CStringBuf& b) {
    if (b.GetData() == nullptr) return;
    EXPECT_EQ(b.GetData()[b.GetLength()], 0);
    // Index capacity is left out because the terminator sits there when the text fills the buffer.
    // For capacity 32 the loop checks bytes 33 to 287. The assertion leaves the function at the
    // first bad byte, which keeps the output to one line.
    for (int i = b.GetCapacity() + 1; i < b.GetCapacity() + 256; ++i) {
        ASSERT_EQ(b.GetData()[i], 0) << "byte " << i << " of capacity " << b.GetCapacity();
    }
    // Releasing the storage prints a warning when its guard was overwritten, so an empty capture
    // confirms the guard is intact.
    testing::internal::CaptureStderr();
    b.FreeStorage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

std::string Spaces(int n) { return std::string(n, ' '); }

// Sets a locale for LC_CTYPE for the life of the object.
class CtypeLocale {
public:
    // When the system lacks the locale, setlocale returns null and changes nothing; callers must
    // look at ok() before they rely on the encoding.
    explicit CtypeLocale(const char* name) : m_ok(std::setlocale(LC_CTYPE, name) != nullptr) {}
    // Goes back to "C", not to the locale that was set before, so these objects must not be
    // nested.
    ~CtypeLocale() { std::setlocale(LC_CTYPE, "C"); }
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

struct SizingCase {
    const char* name;
    // A callable instead of a format string, because the number and types of the arguments differ
    // from case to case.
    std::function<void(CStringBuf&)> format;
    std::string text;
    int capacity;  // what the sizing walk reserved in a new buffer
};

void PrintTo(const SizingCase& c, std::ostream* out) { *out << c.name; }

class SizingTest : public ::testing::TestWithParam<SizingCase> {};

TEST_P(SizingTest, NewBuffer) {
    const SizingCase& c = GetParam();
    CStringBuf b;
    c.format(b);
    EXPECT_EQ(Content(b), c.text);
    // Must come before ExpectNothingPastText, which frees the storage whose capacity is compared
    // here.
    EXPECT_EQ(b.GetCapacity(), c.capacity);
    ExpectNothingPastText(b);
}

// Target of the %n case. It is global because the table's lambdas capture nothing and run long
// after the table is built.
int g_written = -1;

// The capacities show how the walk counts. Literal bytes count one each, "%d" counts 32 and a
// string its printed length, so "%I64d|%s" with "abc" gives 32 + 1 + 3 = 36. The log line has 8
// literal bytes, four integers and 4 bytes of text: 8 + 128 + 4 = 140 for 21 bytes written. An
// empty text still reserves 1. A byte such as 0x81 takes the next byte as its pair, so the '%' in
// "\x81%d" starts no conversion: 3 literal bytes and no argument read.
INSTANTIATE_TEST_SUITE_P(
    Format, SizingTest,
    ::testing::Values(
        SizingCase{"Int", [](CStringBuf& b) { b.Format("%d", 7); }, "7", 32},
        SizingCase{"NullString", [](CStringBuf& b) { b.Format("%s", static_cast<char*>(nullptr)); }, "(null)", 6},
        SizingCase{"WidthAndPrecision", [](CStringBuf& b) { b.Format("%5.2s", "abcdef"); }, "   ab", 5},
        SizingCase{"StarWidth", [](CStringBuf& b) { b.Format("%-*d", 40, 7); }, "7" + Spaces(39), 40},
        SizingCase{"I64ThenString",
                   [](CStringBuf& b) { b.Format("%I64d|%s", static_cast<long long>(1) << 40, "abc"); },
                   "1099511627776|abc", 32 + 1 + 3},
        SizingCase{"FixedPrecision", [](CStringBuf& b) { b.Format("%.3f", 1.5); }, "1.500", 11},
        SizingCase{"FixedDefault", [](CStringBuf& b) { b.Format("%f", 1.5); }, "1.500000", 8},
        SizingCase{"FixedWidth", [](CStringBuf& b) { b.Format("%8.2f", 1.5); }, "    1.50", 10},
        SizingCase{"Percent", [](CStringBuf& b) { b.Format("100%%"); }, "100%", 4},
        SizingCase{"TrailingPercent", [](CStringBuf& b) { b.Format("abc%"); }, "abc", 3},
        SizingCase{"TrailingIncomplete", [](CStringBuf& b) { b.Format("abc%-5"); }, "abc", 3},
        SizingCase{"EmptyFormat", [](CStringBuf& b) { b.Format(""); }, "", 1},
        SizingCase{"DoubleByteChar", [](CStringBuf& b) { b.Format("\xD6\xD0%d", 5); }, "\xD6\xD0" "5", 34},
        SizingCase{"TrailBytePercent", [](CStringBuf& b) { b.Format("\x81%d"); }, "\x81%d", 3},
        SizingCase{"LeadByteAtEnd", [](CStringBuf& b) { b.Format("ab\x81"); }, "ab\x81", 3},
        SizingCase{"Hash", [](CStringBuf& b) { b.Format("%#x", 255); }, "0xff", 34},
        SizingCase{"Char", [](CStringBuf& b) { b.Format("%c", 'a'); }, "a", 2},
        SizingCase{"PaddedString", [](CStringBuf& b) { b.Format("%10s", "ab"); }, Spaces(8) + "ab", 10},
        SizingCase{"EmptyString", [](CStringBuf& b) { b.Format("%s", ""); }, "", 1},
        SizingCase{"StarPrecision", [](CStringBuf& b) { b.Format("%.*s", 2, "abcdef"); }, "ab", 2},
        SizingCase{"Exponent", [](CStringBuf& b) { b.Format("%e", 1.0); }, "1.000000e+00", 128},
        SizingCase{"WideString", [](CStringBuf& b) { b.Format("%S", L"wide"); }, "wide", 4},
        SizingCase{"WideChar", [](CStringBuf& b) { b.Format("%C", static_cast<wint_t>(L'W')); }, "W", 2},
        SizingCase{"NullWideString", [](CStringBuf& b) { b.Format("%ls", static_cast<wchar_t*>(nullptr)); },
                   "(null)", 6},
        SizingCase{"Count",
                   [](CStringBuf& b) {
                       // Reset first so that a value from an earlier run cannot pass. Two bytes,
                       // "ab", come before %n, which itself prints nothing and adds nothing to the
                       // capacity of 4.
                       g_written = -1;
                       b.Format("ab%ncd", &g_written);
                       EXPECT_EQ(g_written, 2);
                   },
                   "abcd", 4},
        SizingCase{"LogLine",
                   [](CStringBuf& b) { b.Format("[%02d:%02d:%02d %03d] %s\r\n", 9, 5, 3, 7, "text"); },
                   "[09:05:03 007] text\r\n", 8 + 4 * 32 + 4}),
    [](const ::testing::TestParamInfo<SizingCase>& i) { return std::string(i.param.name); });

struct MappingCase {
    const char* name;
    std::function<void(CStringBuf&)> format;
    std::string text;
};

void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

// Into a buffer with plenty of room, so that only the mapping onto glibc is
// seen, not the estimate.
class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, Text) {
    const MappingCase& c = GetParam();
    // 4096 bytes exceed the estimate and the text of every case in the table, so a mismatch points
    // at the conversion and not at the room.
    CStringBuf b(4096);
    c.format(b);
    EXPECT_EQ(Content(b), c.text);
    ExpectNothingPastText(b);
}

// A specification that is not recognised is copied as text and takes no argument: "%y %d" with 5
// gives "%y 5", and in "%*5d|%d" the star does not use up the 3. Double-byte pairs are honoured
// here too: in "\xB0%%d" the first '%' belongs to 0xB0 and the second starts "%d", so 7 gives
// "\xB0%7". "%hd" keeps the low 16 bits, so 65537 prints as 1.
INSTANTIATE_TEST_SUITE_P(
    Format, MappingTest,
    ::testing::Values(
        MappingCase{"I64d", [](CStringBuf& b) { b.Format("%I64d", INT64_MIN); }, "-9223372036854775808"},
        MappingCase{"I64u", [](CStringBuf& b) { b.Format("%I64u", UINT64_MAX); }, "18446744073709551615"},
        MappingCase{"I64x", [](CStringBuf& b) { b.Format("%I64x", UINT64_C(0x123456789abcdef0)); },
                    "123456789abcdef0"},
        MappingCase{"I64X", [](CStringBuf& b) { b.Format("%020I64X", UINT64_C(0xabcdef0123)); },
                    std::string(10, '0') + "ABCDEF0123"},
        MappingCase{"I64o", [](CStringBuf& b) { b.Format("%I64o", UINT64_C(1) << 63); }, "1" + std::string(21, '0')},
        MappingCase{"I64i", [](CStringBuf& b) { b.Format("%I64i", INT64_C(-5)); }, "-5"},
        MappingCase{"I64ThenInts",
                    [](CStringBuf& b) { b.Format("%I64d %d %s", INT64_C(1) << 33, 7, "z"); }, "8589934592 7 z"},
        MappingCase{"LongIsPlatformLong", [](CStringBuf& b) { b.Format("%ld|%lu", LONG_MIN, ULONG_MAX); },
                    std::to_string(LONG_MIN) + "|" + std::to_string(ULONG_MAX)},
        MappingCase{"ShortInt", [](CStringBuf& b) { b.Format("%hd", 65537); }, "1"},
        MappingCase{"LinuxSizes",
                    [](CStringBuf& b) {
                        // The extreme values would show a length modifier that reads too few bits;
                        // "%hhd" keeps the low 8 bits, so 257 prints as 1.
                        b.Format("%lld|%zu|%jd|%td|%hhd", LLONG_MIN, SIZE_MAX, INTMAX_MIN, PTRDIFF_MAX, 257);
                    },
                    std::to_string(LLONG_MIN) + "|" + std::to_string(SIZE_MAX) + "|" +
                        std::to_string(INTMAX_MIN) + "|" + std::to_string(PTRDIFF_MAX) + "|1"},
        MappingCase{"NarrowForced",
                    [](CStringBuf& b) { b.Format("%hs|%hS|%hc|%hC", "ab", "cd", 'e', 'f'); }, "ab|cd|e|f"},
        MappingCase{"WideForced",
                    [](CStringBuf& b) {
                        // %S and %C without a prefix take wide arguments, and %lS and %lC mean the
                        // same; the h prefix in the case above forces narrow ones. Single wide
                        // characters are passed as wint_t, the type "%lc" reads from the argument
                        // list.
                        b.Format("%ls|%lS|%S|%lc|%lC|%C", L"ab", L"cd", L"ef", static_cast<wint_t>(L'g'),
                                 static_cast<wint_t>(L'h'), static_cast<wint_t>(L'i'));
                    },
                    "ab|cd|ef|g|h|i"},
        MappingCase{"WidePadded", [](CStringBuf& b) { b.Format("[%-6S][%3C]", L"ab", static_cast<wint_t>(L'c')); },
                    "[ab    ][  c]"},
        MappingCase{"FarNearIgnored", [](CStringBuf& b) { b.Format("%Fs|%Nd", "far", 5); }, "far|5"},
        MappingCase{"LongDouble", [](CStringBuf& b) { b.Format("%Lf|%.2Le", 1.5L, 2.5L); }, "1.500000|2.50e+00"},
        MappingCase{"LongFloat", [](CStringBuf& b) { b.Format("%lf|%lg", 2.5, 0.25); }, "2.500000|0.25"},
        MappingCase{"UpperExponentTakesItsArgument",
                    [](CStringBuf& b) { b.Format("%E|%s", 1.0, "abc"); }, "1.000000E+00|abc"},
        MappingCase{"UnknownConversionIsText", [](CStringBuf& b) { b.Format("%y %d", 5); }, "%y 5"},
        MappingCase{"PositionalIsText", [](CStringBuf& b) { b.Format("%1$d|%d", 5); }, "%1$d|5"},
        MappingCase{"PercentWithWidthIsText", [](CStringBuf& b) { b.Format("%5%|%d", 5); }, "%5%|5"},
        MappingCase{"StarThenDigitsIsText", [](CStringBuf& b) { b.Format("%*5d|%d", 3); }, "%*5d|3"},
        MappingCase{"I32IsText", [](CStringBuf& b) { b.Format("%I32d|%d", 6); }, "%I32d|6"},
        MappingCase{"I64WithStringIsText", [](CStringBuf& b) { b.Format("%I64s|%d", 6); }, "%I64s|6"},
        MappingCase{"LeadByteAsConversion", [](CStringBuf& b) { b.Format("%\xD6%|%d", 8); }, "%\xD6%|8"},
        MappingCase{"TrailPercentBeforeSpec", [](CStringBuf& b) { b.Format("\xB0%%d|%s", 7, "x"); },
                    "\xB0%7|x"}),
    [](const ::testing::TestParamInfo<MappingCase>& i) { return std::string(i.param.name); });

struct ShortCase {
    const char* name;
    std::function<void(CStringBuf&)> format;
    std::string text;  // the whole text
};

void PrintTo(const ShortCase& c, std::ostream* out) { *out << c.name; }

// Formats whose estimate falls short of the text (a conversion that is not
// known counts nothing but is printed as text): a new buffer (reserved
// only to the estimate) ends empty, one with room holds the whole text, and
// neither is written past its storage.
class UnderCountTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(UnderCountTest, WholeOrEmpty) {
    const ShortCase& c = GetParam();
    // "%y" adds nothing to the estimate but prints two bytes, more than was reserved, so the
    // result must be empty and not a cut-off "%".
    CStringBuf fresh;
    c.format(fresh);
    EXPECT_EQ(Content(fresh), "");
    // The storage was allocated and is merely empty, unlike after a failed first allocation, which
    // leaves GetData null.
    EXPECT_NE(fresh.GetData(), nullptr);
    ExpectNothingPastText(fresh);

    CStringBuf roomy(4096);
    c.format(roomy);
    EXPECT_EQ(Content(roomy), c.text);
    ExpectNothingPastText(roomy);
}

INSTANTIATE_TEST_SUITE_P(
    Format, UnderCountTest,
    ::testing::Values(ShortCase{"UnknownConversion", [](CStringBuf& b) { b.Format("%y"); }, "%y"}),
    [](const ::testing::TestParamInfo<ShortCase>& i) { return std::string(i.param.name); });

// The estimate for "%S" does not foresee the extra bytes: two characters take 6 bytes in UTF-8 and
// 4 in GBK. A new buffer therefore ends empty, while 64 bytes of room are plenty for the whole
// text.
TEST(FormatTest, WideTextNeedingMoreBytesThanCharacters) {
    const wchar_t kWide[] = L"\u4e2d\u6587";  // two characters, two or three bytes each
    // UTF-8 where the C library has it; Windows' C runtime has no UTF-8
    // locale, but its GBK code page also takes more bytes than characters.
    struct Coding {
        const char* locale;
        std::string both;    // the two characters
        std::string second;  // the second alone
    };
    const Coding codings[] = {{"C.UTF-8", "\xe4\xb8\xad\xe6\x96\x87", "\xe6\x96\x87"},
                              {".936", "\xd6\xd0\xce\xc4", "\xce\xc4"}};
    // The first locale that the system has is tested and ends the test; the skip below is reached
    // when neither could be set.
    for (const Coding& coding : codings) {
        // Declared inside the loop so that the "C" locale is back before the next attempt and on
        // return.
        CtypeLocale locale(coding.locale);
        if (!locale.ok()) continue;
        CStringBuf fresh;
        fresh.Format("%S", kWide);
        EXPECT_EQ(Content(fresh), "") << coding.locale;
        ExpectNothingPastText(fresh);
        CStringBuf roomy(64);
        roomy.Format("%S|%lc", kWide, static_cast<wint_t>(0x6587));
        EXPECT_EQ(Content(roomy), coding.both + "|" + coding.second) << coding.locale;
        return;
    }
    GTEST_SKIP() << "neither a UTF-8 nor a GBK locale";
}

// The "C" locale cannot encode U+4E2D, so the conversion fails partway.
TEST(FormatTest, WideTextThatCannotBeConvertedLeavesEmpty) {
    CtypeLocale c("C");
    CStringBuf b(64);
    // Old text is put in first so that a failed Format that left the buffer untouched would be
    // noticed.
    b.Assign("old");
    b.Format("%S", L"\u4e2d");
    EXPECT_EQ(Content(b), "");
    // The "x" before the failing character must not survive either: the result is empty, not the
    // part converted so far.
    b.Format("x%lcy", static_cast<wint_t>(0x4e2d));
    EXPECT_EQ(Content(b), "");
    // A failed conversion has no lasting effect; the next call formats normally.
    b.Format("%ls", L"ok");
    EXPECT_EQ(Content(b), "ok");
}

// Calls FormatV the way a variadic wrapper does, with an argument list it started itself and ends
// right after the call.
void FormatThrough(CStringBuf& b, const char* format, ...) {
    va_list args;
    va_start(args, format);
    b.FormatV(format, args);
    va_end(args);
}

// Expected text taken from the C library itself. The formats passed here stay well below the
// 512-byte array, so n is also the number of bytes stored.
std::string Reference(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(text, n);
}

// The writing pass gets the argument list from its start, after the sizing
// walk has read its own copy.
TEST(FormatTest, FormatVReadsArgumentsFromTheStart) {
    CStringBuf b;
    FormatThrough(b, "[%02d:%02d:%02d %03d] %s\r\n", 23, 59, 58, 999, "a log line");
    EXPECT_EQ(Content(b), Reference("[%02d:%02d:%02d %03d] %s\r\n", 23, 59, 58, 999, "a log line"));
    // 4000000000 is above INT_MAX, so reading it as a signed int would print a negative number.
    FormatThrough(b, "%s=%d;%s=%u", "a", -1, "b", 4000000000u);
    EXPECT_EQ(Content(b), "a=-1;b=4000000000");
    FormatThrough(b, "%5.1f|%-6s|%x|%c%c", 3.14159, "ab", 0xbeef, 'x', 'y');
    EXPECT_EQ(Content(b), Reference("%5.1f|%-6s|%x|%c%c", 3.14159, "ab", 0xbeef, 'x', 'y'));
    FormatThrough(b, "%I64d/%S/%hs", INT64_C(-42), L"w", "n");  // the rewritten path
    EXPECT_EQ(Content(b), "-42/w/n");
}

// A format buffer the caller fills anew between calls: the formatter must
// read the new text, not what it saw at that address before.
TEST(FormatTest, ReusedFormatBufferWithNewText) {
    char format[64];
    CStringBuf b;
    std::strcpy(format, "%d|%s");
    b.Format(format, 1, "a");
    EXPECT_EQ(Content(b), "1|a");
    // The argument types swap places along with the format. A parse remembered by address alone
    // would take the pointer for an int and the 2 for a string pointer.
    std::strcpy(format, "%s|%d");
    b.Format(format, "b", 2);
    EXPECT_EQ(Content(b), "b|2");
    std::strcpy(format, "%s");
    b.Format(format, "c");
    EXPECT_EQ(Content(b), "c");
    std::strcpy(format, "%S|%s");  // same address, now a format that needs rewriting
    b.Format(format, L"w", "d");
    EXPECT_EQ(Content(b), "w|d");
}

// Many formats in turn, and one with more arguments than a compiled format
// holds: each call still reads its own arguments.
TEST(FormatTest, ManyFormatsInTurn) {
    // The list is gone through three times, so every format comes back after the others have been
    // used in between, with new values in most cases.
    const char* formats[] = {"%d", "%d-%d", "%s:%d", "%x", "%5d|", "%-3s|", "%c%c", "%ld"};
    CStringBuf b;
    for (int round = 0; round < 3; ++round) {
        for (const char* f : formats) {
            if (std::strcmp(f, "%s:%d") == 0) {
                b.Format(f, "k", round);
                EXPECT_EQ(Content(b), Reference(f, "k", round));
            } else if (std::strcmp(f, "%-3s|") == 0) {
                b.Format(f, "v");
                EXPECT_EQ(Content(b), "v  |");
            } else if (std::strcmp(f, "%ld") == 0) {
                // The top bit of the platform's long (64 bits on Linux, 32 on
                // Windows): a long read as an int would lose it.
                b.Format(f, LONG_MIN);
                EXPECT_EQ(Content(b), std::to_string(LONG_MIN));
            } else {
                // Two arguments are passed even to formats that use one; surplus arguments are
                // ignored. Starting at 65 makes "%c%c" print letters, "AB" in the first round.
                b.Format(f, 65 + round, 66 + round);
                EXPECT_EQ(Content(b), Reference(f, 65 + round, 66 + round));
            }
        }
    }
    // Nineteen integers and then a string: "end" comes out right only if every integer before it
    // was taken from its own place.
    b.Format("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%s", 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
             "end");
    EXPECT_EQ(Content(b), "1234567890123456789end");
    // A long literal run checks a format that is itself far larger than the others: 300 dashes and
    // "7x" make 302 bytes.
    std::string longFormat = std::string(300, '-') + "%d%s";
    b.Format(longFormat.c_str(), 7, "x");
    EXPECT_EQ(Content(b), std::string(300, '-') + "7x");
}

// Storage only grows. The string reserves exactly 300 bytes; "%d" asks for 32 and the log line for
// 8 + 4 * 32 + 1 = 137, so neither may move or shrink it.
TEST(FormatTest, ReusedBufferKeepsItsStorage) {
    CStringBuf b;
    b.Format("%s", std::string(300, 'x').c_str());
    const char* storage = b.GetData();
    int capacity = b.GetCapacity();
    EXPECT_EQ(capacity, 300);
    b.Format("%d", 1);
    EXPECT_EQ(Content(b), "1");
    EXPECT_EQ(b.GetData(), storage);
    EXPECT_EQ(b.GetCapacity(), capacity);
    for (int i = 0; i < 100; ++i) b.Format("[%02d:%02d:%02d %03d] %s\r\n", i % 24, i % 60, i % 60, i, "t");
    EXPECT_EQ(b.GetData(), storage);
    // The last round has i = 99: 99 % 24 is 3 and 99 % 60 is 39.
    EXPECT_EQ(Content(b), "[03:39:39 099] t\r\n");
}

// The buffer's own text as an argument (or as the format) is formatted as it
// was before the call, not as the emptied or released storage.
TEST(FormatTest, OwnContentAsArgument) {
    CStringBuf b("hello");
    // The argument points into the very buffer being written, so emptying it before the argument
    // is read would lose "hello".
    b.Format("%s/%s", b.GetData(), "x");
    EXPECT_EQ(Content(b), "hello/x");
    // The 200 extra bytes force new storage while two arguments still point into the old one; the
    // offset of 2 checks a pointer into the middle of the text.
    b.Format("%s|%s|%s", b.GetData() + 2, b.GetData(), std::string(200, 'y').c_str());
    EXPECT_EQ(Content(b), "llo/x|hello/x|" + std::string(200, 'y'));
    CStringBuf f("a%%b%d");
    // Here the format itself lives in the buffer and must stay readable until the last conversion
    // is done.
    f.Format(f.GetData(), 5);
    EXPECT_EQ(Content(f), "a%b5");
    ExpectNothingPastText(b);
}

TEST(FormatTest, NullFormatLeavesEmpty) {
    CStringBuf b("abc");
    b.Format(nullptr);
    EXPECT_EQ(Content(b), "");
    // A null format empties the text but keeps the storage.
    EXPECT_NE(b.GetData(), nullptr);
}

// Every conversion vsnprintf prints, with every combination of the flags,
// widths and precisions below, over values at the edges: a new buffer (which
// reserves only the estimate) holds exactly vsnprintf's text, so the
// estimate is never short.
class AgainstVsnprintf {
public:
    // Formats one value with snprintf and with a new CStringBuf and records a difference. T must
    // be the exact type the conversion reads, since both calls pass the value through variable
    // arguments.
    template <typename T>
    void Check(const std::string& format, T value) {
        static char expected[8192];  // %Lf of the largest long double takes 4940
        const int n = std::snprintf(expected, sizeof expected, format.c_str(), value);
        ASSERT_GE(n, 0) << format;
        // Makes sure the expected text was not cut off; otherwise a correct result would be
        // counted as a miss.
        ASSERT_LT(n, static_cast<int>(sizeof expected)) << format;
        CStringBuf fresh;
        fresh.Format(format.c_str(), value);
        // A short estimate leaves the new buffer empty, so it shows up as a difference. At most 20
        // are kept, to keep the report readable when a whole group fails.
        if (Content(fresh) != expected && m_misses.size() < 20)
            m_misses.push_back(format + " -> [" + expected + "]");
        ++m_checked;
    }
    // Every flags/width/precision combination of `conversion` over `values`.
    template <typename T>
    void Sweep(const std::string& conversion, std::initializer_list<T> values) {
        // 10 flag sets, 4 widths and 8 precisions give 320 formats per value. The precisions lie
        // around 32 and 128, the room that plain "%d" and "%e" reserve: "%.32d" with -1 needs 33
        // bytes, one more than the plain amount.
        for (const char* flags : {"", "+", " ", "#", "0", "-", "+0", "# ", "-+#", "0 #"})
            for (const char* width : {"", "5", "40", "140"})
                for (const char* precision : {"", ".0", ".3", ".31", ".32", ".40", ".127", ".130"})
                    for (T value : values)
                        Check(std::string("%") + flags + width + precision + conversion, value);
    }
    // Reports after the sweeps, so one run shows the misses of several conversions together. It
    // must be called at the end, since nothing fails before it.
    void ExpectNoMisses() {
        std::string all;
        for (const std::string& m : m_misses) all += m + "\n";
        EXPECT_TRUE(m_misses.empty()) << "of " << m_checked << " formats, short:\n" << all;
    }

private:
    std::vector<std::string> m_misses;
    int m_checked = 0;
};

TEST(FormatEstimate, IntegersAndPointersNeverShort) {
    AgainstVsnprintf table;
    // The template argument is spelled out so that the type of the values matches the conversion.
    // INT_MIN is the longest decimal here, at 11 bytes.
    for (const char* conversion : {"d", "i"}) table.Sweep<int>(conversion, {INT_MIN, -1, 0, 7, INT_MAX});
    for (const char* conversion : {"u", "x", "X", "o"}) table.Sweep<unsigned>(conversion, {0u, 7u, UINT_MAX});
    table.Sweep<long long>("lld", {LLONG_MIN, -1LL, LLONG_MAX});
    // Octal needs the most digits: ULLONG_MAX takes 22.
    for (const char* conversion : {"llu", "llx", "llo"})
        table.Sweep<unsigned long long>(conversion, {0ULL, ULLONG_MAX});
    // The text for a null pointer is up to the C library, so it is compared with snprintf and not
    // with a fixed string.
    table.Sweep<void*>("p", {nullptr, reinterpret_cast<void*>(1), reinterpret_cast<void*>(UINTPTR_MAX)});
    table.ExpectNoMisses();
}

TEST(FormatEstimate, FloatingPointNeverShort) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AgainstVsnprintf table;
    for (const char* conversion : {"f", "e", "E", "g", "G", "a", "A"}) {
        // -DBL_MAX is the long case for "%f": a sign, 309 digits, the point and 6 decimals make
        // 317 bytes, so room for it cannot be a small constant.
        table.Sweep<double>(conversion, {0.0, -0.0, 1.5, -1.5, 1e-300, -0.000123, 123456.789, 1e300, -DBL_MAX,
                                         DBL_MIN, inf, -inf, nan, -nan});
    }
    for (const char* conversion : {"Lf", "Le", "Lg", "La"}) {
        table.Sweep<long double>(conversion, {-1.5L, LDBL_MAX, -LDBL_MIN, static_cast<long double>(-inf)});
    }
    table.ExpectNoMisses();
}

// A negative star width means left-aligned in its absolute value, and a negative star precision
// means none was given. The walk has to apply both rules too, or it would reserve the wrong
// amount.
TEST(FormatEstimate, NegativeStarArgumentsAreReadAsVsnprintfReadsThem) {
    struct Case {
        const char* name;
        std::function<void(CStringBuf&)> format;
        std::string text;
    };
    // Width -40 with 7 gives the digit and 39 spaces. In the last case -140 pads the 12 bytes of
    // "1.500000e+00" with 128 spaces, and precision -1 falls back to 6 decimals.
    const Case cases[] = {
        {"Width", [](CStringBuf& b) { b.Format("%*d", -40, 7); }, "7" + Spaces(39)},
        {"StringPrecision", [](CStringBuf& b) { b.Format("%.*s", -1, "abcdef"); }, "abcdef"},
        {"FixedPrecision", [](CStringBuf& b) { b.Format("%+.*f", -3, 1.5); }, "+1.500000"},
        {"Both", [](CStringBuf& b) { b.Format("%*.*e", -140, -1, 1.5); }, "1.500000e+00" + Spaces(128)},
    };
    for (const Case& c : cases) {
        CStringBuf fresh;
        c.format(fresh);
        EXPECT_EQ(Content(fresh), c.text) << c.name;
        ExpectNothingPastText(fresh);
    }
}

// Integers and strings with '-', '0' and widths are written by the
// formatter itself; the text must be vsnprintf's byte for byte, in a new
// buffer and in one already large enough.
template <class... Args>
void ExpectAsSnprintf(const char* format, Args... args) {
    // The longest text passed through here has 700 bytes, so the expected text is whole.
    char expected[1024];
    std::snprintf(expected, sizeof expected, format, args...);
    CStringBuf fresh;
    fresh.Format(format, args...);
    EXPECT_EQ(Content(fresh), expected) << format;
    ExpectNothingPastText(fresh);
    CStringBuf reused;
    // 900 bytes are more than any call below needs, so the capacity must still be 900 afterwards;
    // another value would mean the storage was replaced.
    reused.Reserve(900);
    reused.Format(format, args...);
    EXPECT_EQ(Content(reused), expected) << format;
    EXPECT_EQ(reused.GetCapacity(), 900) << format;
}

TEST(FormatTest, IntegersAndStringsAreWrittenAsVsnprintfWritesThem) {
    ExpectAsSnprintf("[%02d:%02d:%02d %03d] %s\r\n", 9, 5, 7, 45, "call 4711 answered");
    ExpectAsSnprintf("%d|%d|%d|%d", 0, -1, INT_MIN, INT_MAX);
    // '-' overrides '0', so "%-05d" pads with spaces on the right, and a width smaller than the
    // number cuts nothing: "%1d" prints 123456 in full.
    ExpectAsSnprintf("%5d|%-5d|%05d|%-05d|%0d|%1d", -42, -42, -42, -42, 7, 123456);
    ExpectAsSnprintf("%i %u %u %x %X %08x", -3, 3u, UINT_MAX, 0xbeefu, 0xbeefu, 0xabu);
    // Signed arguments under unsigned conversions print their bit pattern: -1 with "%x" gives
    // ffffffff.
    ExpectAsSnprintf("%x|%X|%u", -1, INT_MIN, -5);
    ExpectAsSnprintf("%ld %lu %lx %lld %llu %llX", LONG_MIN, ULONG_MAX, 0x1234abcdUL, LLONG_MIN, ULLONG_MAX,
                     0xFEDCBA9876543210ULL);
    // "%c" keeps the low byte, so 0x1A3 is written as the single byte 0xA3.
    ExpectAsSnprintf("%c|%3c|%-3c|%c", 'a', 'b', 'c', 0x1A3);
    ExpectAsSnprintf("%s|%10s|%-10s|%2s", "x", "right", "left", "longer");
    CStringBuf nulls;
    // Compared with fixed text because the C standard does not define "%s" with a null pointer.
    // "(null)" has 6 characters, so width 8 puts two spaces before it and width -7 one after it.
    nulls.Format("%s and %8s|%-7s|", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                 static_cast<const char*>(nullptr));
    EXPECT_EQ(Content(nulls), "(null) and   (null)|(null) |");
    ExpectAsSnprintf("100%% %d%%%s", 5, "");
    ExpectAsSnprintf("\xb2\xe2\xca\xd4 %d \xd6\xd0", 12);  // GBK text around a conversion
    ExpectAsSnprintf("%s", std::string(700, 'w').c_str());
    // Zero padding goes between the sign and the digits: -3 in "%040d" is '-', 38 zeros and the 3.
    ExpectAsSnprintf("%40d|%-40d|%040d", 1, 2, -3);
}

TEST(FormatTest, AllocationFailureLeavesEmpty) {
    CStringBuf b;
    testing::internal::CaptureStderr();
    // Fails the first allocation of a new buffer: no storage exists afterwards, and the message
    // differs from the one for a failed growth further down.
    base::test::FailNextAllocations(1);
    b.Format("%d", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: 分配内存失败-1\n");
    EXPECT_EQ(b.GetLength(), 0);
    EXPECT_EQ(b.GetData(), nullptr);

    // The same call now works, so the failure left the buffer usable; it reserves the 32 bytes
    // that the next step checks.
    b.Format("%d", 5);
    ASSERT_EQ(Content(b), "5");
    testing::internal::CaptureStderr();
    base::test::FailNextAllocations(1);
    // 100 bytes do not fit in 32, so this call must grow the storage, and that allocation fails.
    b.Format("%s", std::string(100, 'z').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: 分配内存失败\n");
    EXPECT_EQ(Content(b), "");
    // A failed growth empties the text but keeps the old storage, so the capacity is still 32.
    EXPECT_EQ(b.GetCapacity(), 32);
    // Sets the count of pending failures back to zero so that none can reach a later test.
    base::test::FailNextAllocations(0);
}

}  // namespace
