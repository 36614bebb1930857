/*
 * Builds integers from single bytes and splits them again by arithmetic on values, so the results
 * are the same whatever the byte order of the host.
 */
#include "util/byte_order.h"

namespace util {

int ReadU16BE(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return b[0] * 256 + b[1];
}

std::uint32_t ReadU32BE(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    // Each byte is widened to 32 unsigned bits first; as a plain int, a first byte of 0x80 or more
    // would be shifted into the sign bit.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

void WriteU16BE(void* p, std::uint32_t value) {
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(value >> 8);
    b[1] = static_cast<std::uint8_t>(value);
}

void WriteU32BE(void* p, std::uint32_t value) {
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(value >> 24);
    b[1] = static_cast<std::uint8_t>(value >> 16);
    b[2] = static_cast<std::uint8_t>(value >> 8);
    b[3] = static_cast<std::uint8_t>(value);
}

}  // namespace util
