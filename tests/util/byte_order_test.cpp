/*
 * Pins the big-endian load and store routines to exact bytes, with values whose top bit is set so
 * that a signed read would show. Buffers with marker bytes around the target, used from offset 1,
 * catch both a need for alignment and a write outside the field. The 32-bit store is also read
 * back through the load, which ties the two together.
 */
#include "util/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

struct Read16Case {
    std::uint8_t bytes[2];
    int expected;
};

TEST(ByteOrder, ReadU16BETakesBytesUnsignedHighFirst) {
    const Read16Case cases[] = {
        {{0x12, 0x34}, 0x1234}, {{0x00, 0x00}, 0}, {{0xFF, 0xFF}, 65535}, {{0x80, 0x01}, 0x8001}};
    for (const Read16Case& c : cases) {
        // At an odd address: the routine must not need alignment.
        std::uint8_t buffer[3] = {0xEE, c.bytes[0], c.bytes[1]};
        // For {0x80, 0x01} the result must be 0x80 * 256 + 1 = 32769; a sign-extended high byte
        // would give a negative int.
        EXPECT_EQ(c.expected, util::ReadU16BE(buffer + 1)) << std::hex << c.expected;
    }
}

TEST(ByteOrder, ReadU32BETakesBytesUnsignedHighFirst) {
    const std::uint8_t bytes[] = {0xEE, 0x80, 0x00, 0x00, 0x01, 0xEE};
    EXPECT_EQ(0x80000001u, util::ReadU32BE(bytes + 1));
    const std::uint8_t all[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(0xFFFEFDFCu, util::ReadU32BE(all));
}

struct Write32Case {
    std::uint32_t value;
    std::uint8_t bytes[4];
};

TEST(ByteOrder, WriteU32BEStoresMostSignificantFirst) {
    const Write32Case cases[] = {
        {1, {0, 0, 0, 1}}, {0x12345678, {0x12, 0x34, 0x56, 0x78}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const Write32Case& c : cases) {
        std::uint8_t buffer[6];
        std::memset(buffer, 0xAA, sizeof buffer);
        util::WriteU32BE(buffer + 1, c.value);
        EXPECT_EQ(0, std::memcmp(buffer + 1, c.bytes, 4)) << std::hex << c.value;
        EXPECT_EQ(0xAA, buffer[0]);
        EXPECT_EQ(0xAA, buffer[5]);
        EXPECT_EQ(c.value, util::ReadU32BE(buffer + 1));
    }
}

TEST(ByteOrder, WriteU16BEKeepsOnlyTheLow16Bits) {
    std::uint8_t buffer[4];
    std::memset(buffer, 0xAA, sizeof buffer);
    // The value is wider than the field: the upper 0x1234 is dropped and 0x5678 is stored as 0x56,
    // 0x78.
    util::WriteU16BE(buffer + 1, 0x12345678);
    EXPECT_EQ(0x56, buffer[1]);
    EXPECT_EQ(0x78, buffer[2]);
    EXPECT_EQ(0xAA, buffer[0]);
    EXPECT_EQ(0xAA, buffer[3]);
}

}  // namespace
