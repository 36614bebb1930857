#include "util/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// "中文€" in GBK (code page 936) and in UTF-8.
constexpr char kGbk[] = "\xD6\xD0\xCE\xC4\x80";
constexpr char kUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87\xE2\x82\xAC";

// An output buffer of N bytes with guard bytes behind it.
template <int N>
struct Out {
    char bytes[N + 4];
    Out() { std::memset(bytes, '#', sizeof bytes); }
    bool GuardIntact() const { return std::memcmp(bytes + N, "####", 4) == 0; }
};

TEST(Convert, AnsiToUtf8AndBack) {
    Out<32> utf8;
    EXPECT_EQ(9, util::AnsiToUtf8(kGbk, utf8.bytes, 32));
    EXPECT_STREQ(kUtf8, utf8.bytes);
    Out<32> gbk;
    EXPECT_EQ(5, util::Utf8ToAnsi(kUtf8, gbk.bytes, 32));
    EXPECT_STREQ(kGbk, gbk.bytes);
    EXPECT_EQ(3, util::AnsiToUtf8("abc", utf8.bytes, 32));
    EXPECT_STREQ("abc", utf8.bytes);
    EXPECT_EQ(0, util::Utf8ToAnsi("", gbk.bytes, 32));
    EXPECT_STREQ("", gbk.bytes);
}

struct FitCase {
    bool toUtf8;
    const char* text;
    int expected;  // length, or -1
};

TEST(Convert, StaysInsideTheBufferWhateverTheInput) {
    const std::string longGbk = std::string(20, '\xB0') + std::string(1, '\xA1');
    const FitCase cases[] = {
        {true, kGbk, -1},                 // 9 bytes and the terminator do not fit 8
        {true, "1234567", 7},             // exact fit
        {true, "12345678", -1},           // one byte too many
        {false, kUtf8, 5},                // GBK is shorter: fits
        {false, "\xF0\x9F\x98\x80", -1},  // an emoji has no GBK form
        {false, "\xE4\xB8", -1},          // a cut UTF-8 sequence
        {false, "\xFF", -1},              // never valid UTF-8
        {true, "\x81", -1},               // a lead byte without its trail byte
        {true, "\xD6\xD0\xFF", -1},       // 0xFF is not GBK
    };
    for (const FitCase& c : cases) {
        Out<8> out;
        const int got =
            c.toUtf8 ? util::AnsiToUtf8(c.text, out.bytes, 8) : util::Utf8ToAnsi(c.text, out.bytes, 8);
        EXPECT_EQ(c.expected, got) << c.text;
        if (got < 0) {
            EXPECT_STREQ("", out.bytes) << c.text;
        }
        EXPECT_TRUE(out.GuardIntact()) << c.text;
    }
    Out<8> out;
    EXPECT_EQ(-1, util::AnsiToUtf8(longGbk.c_str(), out.bytes, 8));
    EXPECT_TRUE(out.GuardIntact());
    EXPECT_EQ(-1, util::AnsiToUtf8("a", out.bytes, 0));
    EXPECT_EQ(-1, util::AnsiToUtf8(nullptr, out.bytes, 8));
    EXPECT_EQ(-1, util::Utf8ToAnsi("a", nullptr, 8));
}

TEST(Convert, NarrowUtf16KeepsTheLowByte) {
    // "Ab" then U+4E2D, in little-endian units, at an odd address.
    unsigned char storage[1 + 8] = {0xEE, 'A', 0, 'b', 0, 0x2D, 0x4E, 0, 0};
    EXPECT_EQ(3, util::NarrowUtf16(storage + 1));
    EXPECT_EQ(0, std::memcmp(storage + 1, "Ab\x2D", 4));
    EXPECT_EQ(0xEE, storage[0]);
    EXPECT_EQ(0, util::NarrowUtf16(nullptr));
}

TEST(Convert, PeakAbs16) {
    const std::int16_t samples[] = {3, -32768, 100, 32767};
    EXPECT_EQ(32768, util::PeakAbs16(0, samples, 4));
    EXPECT_EQ(3, util::PeakAbs16(0, samples, 1));  // only the first sample
    EXPECT_EQ(40000, util::PeakAbs16(40000, samples, 4));
    EXPECT_EQ(5, util::PeakAbs16(5, samples, 0));
    EXPECT_EQ(5, util::PeakAbs16(5, nullptr, 4));
}

TEST(Convert, Saturate16Clamps) {
    const std::int32_t in[] = {0, 32767, 32768, -32768, -32769, 2147483647, -2147483647 - 1, -5};
    const std::int16_t expected[] = {0, 32767, 32767, -32768, -32768, 32767, -32768, -5};
    std::int16_t out[9];
    out[8] = 0x1234;
    EXPECT_EQ(8, util::Saturate16(in, out, 8));
    EXPECT_EQ(0, std::memcmp(expected, out, sizeof expected));
    EXPECT_EQ(0x1234, out[8]);
    EXPECT_EQ(0, util::Saturate16(in, nullptr, 8));
}

}  // namespace
