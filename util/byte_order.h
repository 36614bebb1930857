// Big-endian (network order) reads and writes of 16- and 32-bit values at any
// byte address: the pointers need no alignment, and bytes are taken unsigned.
#ifndef VL_UTIL_BYTE_ORDER_H_
#define VL_UTIL_BYTE_ORDER_H_

#include <cstdint>

namespace util {

// byte 0 * 256 + byte 1, so 0 to 65535. REQUIRES: p addresses 2 readable bytes.
int ReadU16BE(const void* p);
// byte 0 * 2^24 + byte 1 * 2^16 + byte 2 * 256 + byte 3.
// REQUIRES: p addresses 4 readable bytes.
std::uint32_t ReadU32BE(const void* p);

// Stores the high byte of the low 16 bits of `value`, then its low byte;
// higher bits of `value` are ignored. REQUIRES: 2 writable bytes at p.
void WriteU16BE(void* p, std::uint32_t value);
// Stores the four bytes of `value`, most significant first.
// REQUIRES: 4 writable bytes at p.
void WriteU32BE(void* p, std::uint32_t value);

}  // namespace util

#endif  // VL_UTIL_BYTE_ORDER_H_
