// A CRC family over the 16-bit polynomial 0x55 (x^16 + x^6 + x^4 + x^2 + 1):
// initial value 0, bits taken most significant first, no reflection, no final
// XOR. The 32-bit form shifts a 32-bit register by a byte per step but mixes in
// only the 16-bit table values; it is this system's own checksum, not the
// common CRC-32, so its values compare only with values of this same form.
//
// Thread safety: the free functions are safe from any thread. A CCrc keeps its
// last results in itself: share one between threads only under a lock.
#ifndef VL_UTIL_CRC_H_
#define VL_UTIL_CRC_H_

#include <cstddef>
#include <cstdint>

namespace util {

inline constexpr std::uint16_t kCrcPolynomial = 0x55;

// Fills table[0..255] for `poly`: entry i is the CRC remainder of the byte i.
void CrcMakeTable(std::uint16_t poly, std::uint16_t table[256]);

// Carries a run on from the register value `crc` over `count` bytes, so data
// that arrives in pieces gives the same value as data in one piece. A null
// data with count 0 is allowed.
std::uint16_t Crc16Update(const std::uint16_t table[256], std::uint16_t crc, const void* data,
                          std::size_t count);
std::uint32_t Crc32Update(const std::uint16_t table[256], std::uint32_t crc, const void* data,
                          std::size_t count);

// The 16-bit CRC of `count` bytes, building its own table on every call; use
// CCrc to check many buffers.
std::uint16_t Crc16Once(const void* data, std::size_t count);

// The 32-bit form over the whole content of the file at `path` (resolved as
// the platform layer resolves paths: backslashes are separators), read in
// 4096-byte blocks; an empty file gives 0. -1 when the file cannot be opened
// (missing, no access, or a folder). A read error ends the run early and the
// value so far is returned. Note that a content whose value is 0xFFFFFFFF is
// indistinguishable from the failure.
std::int32_t FileCrc32(const char* path);

class CCrc {
public:
    CCrc();  // builds the table for kCrcPolynomial; both results start at 0
    virtual ~CCrc();
    CCrc(const CCrc&) = delete;
    CCrc& operator=(const CCrc&) = delete;

    // Each call starts from 0, stores its result (see LastCrc16/LastCrc32)
    // and returns it.
    std::uint16_t Crc16(const void* data, std::size_t count);
    std::uint32_t Crc32(const void* data, std::size_t count);

    std::uint16_t LastCrc16() const { return m_crc16; }
    std::uint32_t LastCrc32() const { return m_crc32; }
    const std::uint16_t* Table() const { return m_table; }

private:
    std::uint16_t m_table[256];
    std::uint16_t m_crc16 = 0;
    std::uint32_t m_crc32 = 0;
};

}  // namespace util

#endif  // VL_UTIL_CRC_H_
