/*
 * Exercises a growable byte string through its public calls: how storage grows, what the calls
 * return, and how null, empty, overlapping and out-of-range input is treated. Behaviour that
 * varies only by data is table-driven: a row struct feeds a TEST_P body, and a PrintTo overload
 * describes the row. Content is compared by length, so embedded NULs count, while the bytes behind
 * it are checked separately. Having no storage and having storage with length 0 are distinct
 * states with different results. Tests that refuse allocations arm a shared failure counter, which
 * the fixture clears afterwards.
 */
#include "base/string_buf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/alloc_seam.h"
#include "tests/support/print.h"

namespace {

// The warning lines the buffer shows (the box is one line on stderr, its GBK
// text converted to UTF-8).
const char kWarnFirstAlloc[] = "error: 分配内存失败-1\n";
const char kWarnGrow[] = "error: 分配内存失败\n";
const char kWarnGuard[] = "error: 内存异常\n";

// Copies by length rather than up to the first NUL. Missing storage and empty content both come
// out as an empty string, so tests that care about the difference check GetData as well.
std::string Content(const CStringBuf& b) {
    return b.GetData() == nullptr ? std::string() : std::string(b.GetData(), b.GetLength());
}

// True when every byte behind the content up to the end of the allocation
// (terminator, spare area, guard) is zero.
bool TailIsZero(const CStringBuf& b) {
    // The buffer must have storage, because the bytes are read without a null test. With capacity
    // 100 and length 0 this covers indexes 0 to 355.
    for (int i = b.GetLength(); i < b.GetCapacity() + 256; ++i)
        if (b.GetData()[i] != 0) return false;
    return true;
}

class StringBufTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves a test early, possibly with failures still armed; clearing them here
    // keeps the next test's allocations working.
    void TearDown() override { base::test::FailNextAllocations(0); }
};

TEST_F(StringBufTest, NewBufferHasNoStorage) {
    CStringBuf b;
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetLength(), 0);
    EXPECT_EQ(b.GetCapacity(), 0);
    EXPECT_EQ(b.IsEmpty(), 1);
    // Without storage the buffer does not even equal the empty text, and ToInt gives -1. With
    // storage and length 0 the same calls give 1 and 0.
    EXPECT_EQ(b.Equals(""), 0);
    EXPECT_EQ(b.NotEquals(""), 1);
    EXPECT_EQ(b.EqualsN("", 0), 0);
    EXPECT_EQ(b.ToInt(), -1);
    EXPECT_EQ(b.TrimStart(0), nullptr);
    EXPECT_EQ(b.TrimEnd(0), nullptr);
    EXPECT_EQ(b.Find("a"), -1);
    EXPECT_EQ(b.Find(0, "a"), -1);
    EXPECT_EQ(b.FindChar(0, 'a'), -1);
    EXPECT_EQ(b.Replace("a", "b"), 0);
    EXPECT_EQ(b.Delete(0, 1), 0);
    EXPECT_EQ(b.Overwrite(0, "x", 0), 0);
    // Neither call may create storage or write through the null pointer; the last check of GetData
    // confirms that none appeared.
    b.Terminate();
    b.ZeroFill();
    EXPECT_EQ(b.Empty(), 1);
    EXPECT_EQ(b.GetData(), nullptr);
}

TEST_F(StringBufTest, AppendOfNothingCreatesNoStorage) {
    CStringBuf b;
    EXPECT_EQ(b.Append(nullptr), 0);
    EXPECT_EQ(b.Append(""), 0);
    EXPECT_EQ(b.AppendBytes("abc", 0), 0);
    EXPECT_EQ(b.AppendBytes("abc", -1), 0);
    EXPECT_EQ(b.AppendBytes(nullptr, 3), 0);
    b += "";
    b += static_cast<const char*>(nullptr);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetCapacity(), 0);
}

struct GrowthCase {
    const char* name;
    int reserve;     // Reserve first (0: none)
    int prefill;     // bytes appended first
    int append;      // then this many
    int capacity;    // expected capacity afterwards
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as GrowthCase.
void PrintTo(const GrowthCase& c, std::ostream* out) { *out << c.name; }

class GrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowthTest, CapacityAfterAppend) {
    const GrowthCase& c = GetParam();
    CStringBuf b;
    if (c.reserve > 0) {
        ASSERT_EQ(b.Reserve(c.reserve), c.reserve);
    }
    std::string expected;
    if (c.prefill > 0) {
        std::string first(c.prefill, 'p');
        // The prefill can itself grow the buffer, so it sets the capacity that the second append
        // meets. In SecondGrowth, 10 bytes give 2 * 10 + 64 = 84; the next 75 need 85, one more
        // than fits.
        ASSERT_EQ(b.AppendBytes(first.data(), c.prefill), c.prefill);
        expected += first;
    }
    std::string more(c.append, 'q');
    EXPECT_EQ(b.AppendBytes(more.data(), c.append), c.prefill + c.append);
    expected += more;
    EXPECT_EQ(b.GetCapacity(), c.capacity);
    EXPECT_EQ(Content(b), expected);
    EXPECT_TRUE(TailIsZero(b));
}

// Growth depends on the needed length n: below 4096 the new capacity is 2n + 64, from 4096 on it
// is n + 64. So 4095 bytes give 8254 but 4096 bytes give 4160. In LargeGrowsBySlack the prefill
// leaves 4160, and the needed 14096 then gives 14160.
INSTANTIATE_TEST_SUITE_P(
    StringBuf, GrowthTest,
    ::testing::Values(GrowthCase{"TenBytesIntoEmpty", 0, 0, 10, 84},
                      GrowthCase{"OneByteIntoEmpty", 0, 0, 1, 66},
                      GrowthCase{"FitsWithoutGrowing", 100, 10, 90, 100},
                      GrowthCase{"OneMoreThanRoom", 100, 10, 91, 2 * 101 + 64},
                      GrowthCase{"JustBelowDoublingLimit", 0, 0, 4095, 2 * 4095 + 64},
                      GrowthCase{"AtDoublingLimit", 0, 0, 4096, 4096 + 64},
                      GrowthCase{"LargeGrowsBySlack", 0, 4096, 10000, 14096 + 64},
                      GrowthCase{"SecondGrowth", 0, 10, 75, 2 * 85 + 64}),
    [](const ::testing::TestParamInfo<GrowthCase>& i) { return std::string(i.param.name); });

TEST_F(StringBufTest, TextConstructorReservesExactlyAndGrowsByRule) {
    CStringBuf b("abc");
    EXPECT_EQ(b.GetCapacity(), 3);
    EXPECT_EQ(Content(b), "abc");
    // The fourth byte does not fit the exact capacity of 3. The rule doubles the needed length,
    // not the old capacity, which gives 72.
    EXPECT_EQ(b.AppendChar('d'), 4);
    EXPECT_EQ(b.GetCapacity(), 2 * 4 + 64);
    EXPECT_EQ(Content(b), "abcd");

    CStringBuf none(static_cast<const char*>(nullptr));
    CStringBuf empty("");
    EXPECT_EQ(none.GetData(), nullptr);
    EXPECT_EQ(empty.GetData(), nullptr);
}

TEST_F(StringBufTest, CapacityConstructor) {
    CStringBuf b(100);
    EXPECT_EQ(b.GetCapacity(), 100);
    EXPECT_NE(b.GetData(), nullptr);
    EXPECT_EQ(b.GetLength(), 0);
    EXPECT_TRUE(TailIsZero(b));
    // The literal 0 is an int, so it selects the capacity constructor by exact match rather than
    // converting to a null text pointer.
    CStringBuf zero(0), negative(-3);
    EXPECT_EQ(zero.GetData(), nullptr);
    EXPECT_EQ(negative.GetData(), nullptr);
}

TEST_F(StringBufTest, ReserveResults) {
    CStringBuf b;
    // Reserve returns the new capacity when it grows, 1 when there is nothing to do, and 0 when
    // the allocation fails. A request of zero or less counts as nothing to do, even without
    // storage.
    EXPECT_EQ(b.Reserve(0), 1);
    EXPECT_EQ(b.Reserve(-5), 1);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.Reserve(10), 10);
    b.Append("hello");
    const char* storage = b.GetData();
    EXPECT_EQ(b.Reserve(10), 1);
    EXPECT_EQ(b.Reserve(3), 1);
    EXPECT_EQ(b.GetData(), storage);
    // An explicit reserve gets exactly what it asks for, without the slack that appends add, and
    // carries the content over.
    EXPECT_EQ(b.Reserve(500), 500);
    EXPECT_EQ(b.GetCapacity(), 500);
    EXPECT_EQ(b.GetLength(), 5);
    EXPECT_STREQ(b.GetData(), "hello");
    EXPECT_TRUE(TailIsZero(b));
}

TEST_F(StringBufTest, SetLengthBounds) {
    CStringBuf b(8);
    b.Append("abcdef");
    EXPECT_EQ(b.SetLength(9), -1);
    EXPECT_EQ(b.SetLength(-1), -1);
    EXPECT_EQ(b.GetLength(), 6);
    // Shortening also writes a terminator at the new end, so the C string stops at "abc".
    EXPECT_EQ(b.SetLength(3), 3);
    EXPECT_STREQ(b.GetData(), "abc");
    // Bytes written straight into the storage are taken up to the capacity.
    std::memcpy(b.GetData(), "12345678", 8);
    EXPECT_EQ(b.SetLength(8), 8);
    EXPECT_EQ(Content(b), "12345678");
    // The terminator at index 8 lies in the extra bytes behind the capacity, which is why the
    // length may equal the capacity.
    EXPECT_EQ(b.GetData()[8], 0);

    CStringBuf none;
    EXPECT_EQ(none.SetLength(0), 0);
    EXPECT_EQ(none.SetLength(1), -1);
}

TEST_F(StringBufTest, EmptyAndZeroFillKeepStorage) {
    CStringBuf b(20);
    b.Append("abcdef");
    const char* storage = b.GetData();
    EXPECT_EQ(b.Empty(), 1);
    EXPECT_EQ(b.GetData(), storage);
    EXPECT_EQ(b.GetLength(), 0);
    EXPECT_EQ(b.GetData()[0], 0);
    EXPECT_EQ(b.GetData()[1], 'b');  // only the terminator is written

    b.Append("xyz");
    b.ZeroFill();
    EXPECT_EQ(b.GetData(), storage);
    EXPECT_EQ(b.GetCapacity(), 20);
    EXPECT_EQ(b.GetLength(), 0);
    // With length 0 the check spans the whole allocation, 20 + 256 = 276 bytes, so it also proves
    // that old content behind the terminator is gone.
    EXPECT_TRUE(TailIsZero(b));

    b.FreeStorage();
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetCapacity(), 0);
}

struct LimitCase {
    const char* name;
    int capacity;
    int expected;  // result of appending one byte
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class AppendLimitTest : public ::testing::TestWithParam<LimitCase> {};

// A buffer above 256 MiB takes no appends, even of bytes that would fit.
TEST_P(AppendLimitTest, OneByteIntoLargeBuffer) {
    const LimitCase& c = GetParam();
    CStringBuf b;
    ASSERT_EQ(b.Reserve(c.capacity), c.capacity);
    EXPECT_EQ(b.AppendChar('x'), c.expected);
    EXPECT_EQ(b.GetLength(), c.expected);
    EXPECT_EQ(b.GetCapacity(), c.capacity);
}

// The limit is tested against the capacity, not the length: both buffers are empty when the byte
// arrives. 256 * 1024 * 1024 = 268435456 still accepts it, one more does not. Reserve itself
// accepts both sizes.
INSTANTIATE_TEST_SUITE_P(StringBuf, AppendLimitTest,
                         ::testing::Values(LimitCase{"AtLimit", 268435456, 1},
                                           LimitCase{"AboveLimit", 268435457, 0}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST_F(StringBufTest, DamagedGuardByteWarnsAndStillReleases) {
    CStringBuf b(10);
    b.Append("abc");
    // The guard is the last of the 256 bytes behind the capacity, here index 10 + 255 = 265.
    b.GetData()[b.GetCapacity() + 255] = 1;
    testing::internal::CaptureStderr();
    b.FreeStorage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnGuard);
    EXPECT_EQ(b.GetData(), nullptr);

    testing::internal::CaptureStderr();
    {
        // The inner scope makes the destructor run before the captured text is read.
        CStringBuf d(5);
        d.GetData()[5 + 255] = 'x';
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnGuard);
}

TEST_F(StringBufTest, SpareBytesAreFreeToUse) {
    CStringBuf b(4);
    testing::internal::CaptureStderr();
    // Indexes 0 to 258 are filled, terminator included, while the guard at 259 stays zero, so
    // releasing prints nothing.
    std::memset(b.GetData(), 'z', 4 + 255);  // up to, not including, the guard
    b.FreeStorage();
    CStringBuf grown(4);
    grown.GetData()[4 + 255] = 1;
    grown.Reserve(8);  // growing releases the old storage without a check
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StringBufTest, AllocationFailureWarnsAndKeepsBuffer) {
    CStringBuf b;
    testing::internal::CaptureStderr();
    base::test::FailNextAllocations(1);
    EXPECT_EQ(b.Append("abc"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnFirstAlloc);
    EXPECT_EQ(b.GetData(), nullptr);

    ASSERT_EQ(b.Append("abc"), 3);
    const char* storage = b.GetData();
    int capacity = b.GetCapacity();
    // As many bytes as the capacity, on top of the 3 already stored, cannot fit, so the append has
    // to allocate. When that fails it returns 0, not the length of 3 that the buffer keeps.
    std::string big(capacity, 'x');
    testing::internal::CaptureStderr();
    base::test::FailNextAllocations(1);
    EXPECT_EQ(b.Append(big.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnGrow);
    EXPECT_EQ(b.GetData(), storage);
    EXPECT_EQ(b.GetCapacity(), capacity);
    EXPECT_EQ(Content(b), "abc");

    testing::internal::CaptureStderr();
    // Reserve and the two constructors use up one failure apiece. Growing existing storage prints
    // the plain warning, while a first allocation prints the one ending in -1, hence one of the
    // former and then two of the latter.
    base::test::FailNextAllocations(3);
    EXPECT_EQ(b.Reserve(capacity + 1), 0);
    EXPECT_EQ(b.AssignBuf(CStringBuf()), 0);  // nothing to grow for: no failure
    CStringBuf fromText("hello");
    CStringBuf withRoom(50);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kWarnGrow) + kWarnFirstAlloc + kWarnFirstAlloc);
    EXPECT_EQ(fromText.GetData(), nullptr);
    EXPECT_EQ(withRoom.GetData(), nullptr);
}

TEST_F(StringBufTest, AppendForms) {
    CStringBuf b;
    EXPECT_EQ(b.Append("ab"), 2);
    EXPECT_EQ(b.AppendChar('c'), 3);
    EXPECT_EQ(b.AppendChar('\0'), 4);  // a NUL byte counts like any other
    EXPECT_EQ(b.AppendInt(-12), 7);
    CStringBuf other("xy");
    EXPECT_EQ(b.AppendBuf(other), 9);
    // The length is passed explicitly because the literal would otherwise end at its NUL: three
    // letters, the NUL, "-12" and "xy" make 9 bytes.
    EXPECT_EQ(Content(b), std::string("abc\0-12xy", 9));
    // Appending a buffer without storage returns 0, not the current length of 9.
    EXPECT_EQ(b.AppendBuf(CStringBuf()), 0);

    // Assignment operators group from right to left, so the parentheses are needed to append in
    // reading order. The operand type selects the form: 'b' goes in as a character, 42 as decimal
    // text.
    CStringBuf c;
    ((((c += "a") += 'b') += 42) += other) += "";
    c += static_cast<const char*>(nullptr);
    EXPECT_EQ(Content(c), "ab42xy");
}

struct IntCase {
    std::int32_t value;
    const char* text;
};

void PrintTo(const IntCase& c, std::ostream* out) { *out << "AppendInt(" << c.value << ")"; }

class AppendIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(AppendIntTest, DecimalText) {
    CStringBuf b("=");
    b.AppendInt(GetParam().value);
    EXPECT_EQ(Content(b), std::string("=") + GetParam().text);
}

// INT32_MIN has no positive counterpart in 32 bits, so a conversion that simply negates the value
// first would overflow.
INSTANTIATE_TEST_SUITE_P(StringBuf, AppendIntTest,
                         ::testing::Values(IntCase{0, "0"}, IntCase{7, "7"}, IntCase{-7, "-7"},
                                           IntCase{1000000, "1000000"}, IntCase{INT32_MAX, "2147483647"},
                                           IntCase{INT32_MIN, "-2147483648"}),
                         support::PrintedName());

TEST_F(StringBufTest, AssignKeepsStorage) {
    CStringBuf b("abcdef");
    const char* storage = b.GetData();
    EXPECT_EQ(b.Assign(""), 0);
    EXPECT_EQ(b.GetData(), storage);
    EXPECT_EQ(b.Equals(""), 1);
    EXPECT_EQ(b.Assign(nullptr), 0);
    EXPECT_EQ(b.Assign("xy"), 2);
    EXPECT_EQ(Content(b), "xy");
    b = "pqr";
    EXPECT_EQ(Content(b), "pqr");

    CStringBuf other("0123456789");
    // Growing through an append of 10 bytes would have given 2 * 10 + 64 = 84, so the capacity of
    // 11 shows the reserve at work.
    EXPECT_EQ(b.AssignBuf(other), 10);
    EXPECT_EQ(b.GetCapacity(), 11);  // other length + 1, reserved before copying
    EXPECT_EQ(Content(b), "0123456789");
    CStringBuf c("abcdefghijklmnop");
    c = other;  // the chainable form does not reserve first
    EXPECT_EQ(c.GetCapacity(), 16);
    EXPECT_EQ(Content(c), "0123456789");
}

TEST_F(StringBufTest, CopyConstructorCopiesAllBytes) {
    CStringBuf b;
    b.AppendBytes("a\0b", 3);
    CStringBuf copy(b);
    EXPECT_EQ(Content(copy), std::string("a\0b", 3));
    // The copy has storage of its own, so both destructors can release theirs.
    EXPECT_NE(copy.GetData(), b.GetData());
    CStringBuf none;
    CStringBuf noneCopy(none);
    EXPECT_EQ(noneCopy.GetData(), nullptr);
}

// Sources that lie in the buffer itself: growing must not release them
// before they are copied, and assigning must not cut them first.
TEST_F(StringBufTest, SourcesInsideTheBuffer) {
    CStringBuf b("abc");
    EXPECT_EQ(b.AppendBuf(b), 6);  // grows: capacity 3 -> 76
    EXPECT_EQ(b.AppendBuf(b), 12);
    EXPECT_EQ(Content(b), "abcabcabcabc");
    // The source is the last "abc" at indexes 9 to 11, and the copy starts at its terminator,
    // index 12. The source length therefore has to be taken before the first byte is written.
    EXPECT_EQ(b.Append(b.GetData() + 9), 15);
    EXPECT_EQ(Content(b), "abcabcabcabcabc");
    EXPECT_EQ(b.Assign(b.GetData() + 12), 3);
    EXPECT_EQ(Content(b), "abc");
    // Here the source starts at index 0, so emptying the buffer first would put the terminator on
    // it and leave nothing to copy.
    EXPECT_EQ(b.Assign(b.GetData()), 3);
    EXPECT_EQ(Content(b), "abc");
    EXPECT_EQ(b.AssignBuf(b), 3);
    CStringBuf& same = b;
    b = same;
    EXPECT_EQ(Content(b), "abc");
    // Source bytes 1 to 2 overlap target bytes 0 to 1, and the result must be as if the source had
    // been copied aside first.
    EXPECT_EQ(b.Overwrite(0, b.GetData() + 1, 2), 0);
    EXPECT_EQ(Content(b), "bcc");
}

TEST_F(StringBufTest, FindResults) {
    CStringBuf b("abcabc");
    // The start is inclusive and results count from the beginning of the content: searching 'b'
    // from 2 gives 4, not 2. A start that is negative or at the length gives -1.
    struct {
        int start;
        char c;
        int expected;
    } chars[] = {{0, 'b', 1}, {2, 'b', 4}, {5, 'c', 5}, {6, 'a', -1}, {-1, 'a', -1}, {0, 'z', -1}};
    for (const auto& c : chars) EXPECT_EQ(b.FindChar(c.start, c.c), c.expected) << c.start << " " << c.c;

    struct {
        int start;  // -2: the form without a start
        const char* pattern;
        int expected;
    } patterns[] = {{-2, "ca", 2},     {-2, "abc", 0}, {-2, "x", -1},      {-2, nullptr, -1}, {3, "abc", 3},
                    {4, "abc", -1},    {1, "a", 3},    {6, "a", -1},       {-1, "a", -1},     {0, nullptr, -1}};
    for (const auto& p : patterns) {
        int got = p.start == -2 ? b.Find(p.pattern) : b.Find(p.start, p.pattern);
        // Streaming a null char pointer is undefined, so the null pattern is printed as a word.
        EXPECT_EQ(got, p.expected) << p.start << " " << (p.pattern ? p.pattern : "(null)");
    }

    // The C-string operations stop at the first NUL of the content.
    CStringBuf n;
    n.AppendBytes("ab\0cd", 5);
    EXPECT_EQ(n.Find("cd"), -1);
    EXPECT_EQ(n.FindChar(0, 'c'), -1);
    // A start behind the NUL is still valid because it is checked against the full length of 5;
    // the search then runs on from there.
    EXPECT_EQ(n.FindChar(3, 'd'), 4);
}

struct ReplaceCase {
    const char* content;
    const char* oldText;
    const char* newText;
    const char* expected;
    // The new length, which is also returned when nothing matched. A null or empty oldText, or a
    // newText equal to oldText, gives 0 and leaves the content alone. Removing everything gives 0
    // as well, so 0 alone does not mean refusal.
    int result;
};

void PrintTo(const ReplaceCase& c, std::ostream* out) {
    *out << support::Quoted(c.content) << ".Replace(" << support::Quoted(c.oldText) << ", "
         << support::Quoted(c.newText) << ")";
}

class ReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceTest, Result) {
    const ReplaceCase& c = GetParam();
    CStringBuf b(c.content);
    EXPECT_EQ(b.Replace(c.oldText, c.newText), c.result);
    EXPECT_EQ(Content(b), c.expected);
}

// Matches are taken from left to right without overlap, and inserted text is not searched again,
// so "aaa" with "a" to "aa" stops at six letters. A null newText removes the matches.
INSTANTIATE_TEST_SUITE_P(StringBuf, ReplaceTest,
                         ::testing::Values(ReplaceCase{"abcab", "ab", "x", "xcx", 3},
                                           ReplaceCase{"abcab", "ab", "ab", "abcab", 0},
                                           ReplaceCase{"abcab", "ab", nullptr, "c", 1},
                                           ReplaceCase{"abcab", "", "x", "abcab", 0},
                                           ReplaceCase{"abcab", nullptr, "x", "abcab", 0},
                                           ReplaceCase{"abc", "z", "y", "abc", 3},
                                           ReplaceCase{"aaa", "a", "aa", "aaaaaa", 6},
                                           ReplaceCase{"aaaa", "aa", "b", "bb", 2},
                                           ReplaceCase{"ab", "ab", "", "", 0},
                                           ReplaceCase{"x.y.z", ".", "\\", "x\\y\\z", 5}),
                         support::PrintedName());

struct TrimCase {
    const char* content;
    bool start;  // TrimStart, else TrimEnd
    // Zero selects the default set. The rows show that it strips space, tab and both quote
    // characters, but not newline.
    char c;
    const char* expected;
};

void PrintTo(const TrimCase& c, std::ostream* out) {
    char what[2] = {c.c, 0};
    *out << support::Quoted(c.content) << (c.start ? ".TrimStart(" : ".TrimEnd(")
         << (c.c == 0 ? "default" : support::Quoted(what)) << ")";
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Result) {
    const TrimCase& c = GetParam();
    CStringBuf b(c.content);
    char* result = c.start ? b.TrimStart(c.c) : b.TrimEnd(c.c);
    // The result is the start of the storage, so TrimStart has to move the remaining text to the
    // front instead of returning a pointer further in.
    EXPECT_EQ(result, b.GetData());
    EXPECT_EQ(Content(b), c.expected);
    EXPECT_EQ(b.GetLength(), static_cast<int>(std::strlen(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(StringBuf, TrimTest,
                         ::testing::Values(TrimCase{" \t\"'x y", true, 0, "x y"},
                                           TrimCase{"x y \t\"'", false, 0, "x y"},
                                           TrimCase{"abxx", false, 'x', "ab"},
                                           TrimCase{"xxab", true, 'x', "ab"},
                                           TrimCase{" ab", true, 'x', " ab"},
                                           TrimCase{"  ", true, 0, ""},
                                           TrimCase{"  ", false, ' ', ""},
                                           TrimCase{"ab", false, 0, "ab"},
                                           TrimCase{"\nab\n", true, 0, "\nab\n"}),
                         support::PrintedName());

struct DeleteCase {
    int position;
    int count;
    const char* expected;
    // The new length, or 0 for a refused call; deleting the whole content gives 0 too.
    int result;
};

void PrintTo(const DeleteCase& c, std::ostream* out) {
    *out << "Delete(" << c.position << ", " << c.count << ")";
}

class DeleteTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteTest, OnAbcdef) {
    const DeleteCase& c = GetParam();
    CStringBuf b("abcdef");
    EXPECT_EQ(b.Delete(c.position, c.count), c.result);
    EXPECT_EQ(Content(b), c.expected);
    // Content stops at the length, so the terminator needs its own check.
    EXPECT_EQ(b.GetData()[b.GetLength()], 0);
}

// A count past the end is cut to what is left, so {2, 100} keeps "ab". Position 6, the length, is
// accepted and removes nothing, while 7 is refused. With INT32_MAX, adding position and count
// would overflow.
INSTANTIATE_TEST_SUITE_P(StringBuf, DeleteTest,
                         ::testing::Values(DeleteCase{2, 100, "ab", 2}, DeleteCase{1, 2, "adef", 4},
                                           DeleteCase{0, 6, "", 0}, DeleteCase{5, 1, "abcde", 5},
                                           DeleteCase{0, 1, "bcdef", 5}, DeleteCase{2, 0, "abcdef", 0},
                                           DeleteCase{2, -1, "abcdef", 0}, DeleteCase{6, 3, "abcdef", 6},
                                           DeleteCase{7, 1, "abcdef", 0}, DeleteCase{-1, 2, "abcdef", 0},
                                           DeleteCase{1, INT32_MAX, "a", 1}),
                         support::PrintedName());

struct OverwriteCase {
    int position;
    const char* source;
    int count;
    const char* expected;
    // The position on success, otherwise -1. Overwrite does not lengthen the content or write a
    // part: 5 + 2 exceeds 6, so that row changes nothing. Position 6 with count 0 still fits.
    int result;
};

void PrintTo(const OverwriteCase& c, std::ostream* out) {
    *out << "Overwrite(" << c.position << ", " << support::Quoted(c.source) << ", " << c.count << ")";
}

class OverwriteTest : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(OverwriteTest, OnAbcdef) {
    const OverwriteCase& c = GetParam();
    CStringBuf b("abcdef");
    EXPECT_EQ(b.Overwrite(c.position, c.source, c.count), c.result);
    EXPECT_EQ(Content(b), c.expected);
}

INSTANTIATE_TEST_SUITE_P(StringBuf, OverwriteTest,
                         ::testing::Values(OverwriteCase{0, "XY", 2, "XYcdef", 0},
                                           OverwriteCase{4, "XY", 2, "abcdXY", 4},
                                           OverwriteCase{5, "XY", 2, "abcdef", -1},
                                           OverwriteCase{-1, "XY", 1, "abcdef", -1},
                                           OverwriteCase{6, "", 0, "abcdef", 6},
                                           OverwriteCase{2, "XY", -1, "abcdef", -1},
                                           OverwriteCase{2, nullptr, 1, "abcdef", -1},
                                           OverwriteCase{1, "XY", INT32_MAX, "abcdef", -1}),
                         support::PrintedName());

TEST_F(StringBufTest, CaseAndByteMapping) {
    CStringBuf b;
    // GBK "中" (D6 D0), then a double-byte character whose trail byte is 'A'.
    b.AppendBytes("aZ@[`{\xD6\xD0\x81\x41z", 11);
    // Mapping works on single bytes, not GBK characters, so the trail byte 0x41 becomes 0x61 in
    // ToLower below. The characters @, [, ` and { sit right beside the letter ranges and must stay
    // unchanged.
    EXPECT_EQ(b.ToUpper(), 11);
    EXPECT_EQ(Content(b), "AZ@[`{\xD6\xD0\x81\x41Z");
    EXPECT_EQ(b.ToLower(), 11);
    EXPECT_EQ(Content(b), "az@[`{\xD6\xD0\x81\x61z");
    EXPECT_EQ(b.ReplaceChar('z', '-'), 11);
    EXPECT_EQ(Content(b), "a-@[`{\xD6\xD0\x81\x61-");
}

struct CompareCase {
    const char* content;
    const char* text;
    // Used by the two N forms, which need the content length to equal n and then compare n bytes
    // of the text. So "abc" matches "abcd" for 3, but "abc" against itself for 2 fails. Equals
    // ignores n.
    int n;
    int equals;
    int equalsN;
    int equalsNoCaseN;
};

void PrintTo(const CompareCase& c, std::ostream* out) {
    *out << support::Quoted(c.content) << " with " << support::Quoted(c.text) << " n " << c.n;
}

class CompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, Results) {
    const CompareCase& c = GetParam();
    // Storage is reserved first because constructing from "" would leave none, and the row with
    // two empty texts would then compare unequal.
    CStringBuf b(64);
    b.Assign(c.content);
    EXPECT_EQ(b.Equals(c.text), c.equals);
    EXPECT_EQ(b.NotEquals(c.text), 1 - c.equals);
    EXPECT_EQ(b.EqualsN(c.text, c.n), c.equalsN);
    EXPECT_EQ(b.EqualsNoCaseN(c.text, c.n), c.equalsNoCaseN);
}

INSTANTIATE_TEST_SUITE_P(StringBuf, CompareTest,
                         ::testing::Values(CompareCase{"abc", "abc", 3, 1, 1, 1},
                                           CompareCase{"abcd", "abc", 3, 0, 0, 0},
                                           CompareCase{"abc", "abcd", 3, 0, 1, 1},
                                           CompareCase{"abc", "ABC", 3, 0, 0, 1},
                                           CompareCase{"abc", "abc", 2, 1, 0, 0},
                                           CompareCase{"abc", nullptr, 3, 0, 0, 0},
                                           CompareCase{"", "", 0, 1, 1, 1}),
                         support::PrintedName());

struct ToIntCase {
    const char* content;
    std::int32_t value;
};

void PrintTo(const ToIntCase& c, std::ostream* out) { *out << support::Quoted(c.content) << ".ToInt()"; }

class ToIntTest : public ::testing::TestWithParam<ToIntCase> {};

TEST_P(ToIntTest, Value) {
    CStringBuf b(32);
    b.Assign(GetParam().content);
    EXPECT_EQ(b.ToInt(), GetParam().value);
}

// Leading blanks and a sign are accepted, parsing stops at the first other character, and values
// outside 32 bits are clamped to the nearest limit. Text without a number gives 0, not the -1 of a
// buffer without storage.
INSTANTIATE_TEST_SUITE_P(StringBuf, ToIntTest,
                         ::testing::Values(ToIntCase{"42", 42}, ToIntCase{"  -17xyz", -17}, ToIntCase{"abc", 0},
                                           ToIntCase{"", 0}, ToIntCase{"+5", 5},
                                           ToIntCase{"99999999999", INT32_MAX},
                                           ToIntCase{"-99999999999", INT32_MIN}),
                         support::PrintedName());

}  // namespace
