/*
 * Computes CRCs one byte per step from a 256-entry table, which is built bit by bit and then
 * serves both register widths. The update functions hold no state, so callers carry the register
 * from block to block, while CCrc keeps one table for many buffers.
 */
#include "util/crc.h"

namespace util {

void CrcMakeTable(std::uint16_t poly, std::uint16_t table[256]) {
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        std::uint16_t r = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit of c ^ r decides whether the polynomial goes in. With poly 0x55, i = 2
            // meets it in the seventh round, giving r = 0x55, and the last shift makes table[2] =
            // 0xAA.
            if ((c ^ r) & 0x8000u) {
                r = static_cast<std::uint16_t>((r << 1) ^ poly);
            } else {
                r = static_cast<std::uint16_t>(r << 1);
            }
            c = static_cast<std::uint16_t>(c << 1);
        }
        table[i] = r;
    }
}

std::uint16_t Crc16Update(const std::uint16_t table[256], std::uint16_t crc, const void* data,
                          std::size_t count) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ b[i]) & 0xFFu]);
    }
    return crc;
}

std::uint32_t Crc32Update(const std::uint16_t table[256], std::uint32_t crc, const void* data,
                          std::size_t count) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        // Entries have 16 bits, so the XOR changes only the low half of the shifted register.
        crc = (crc << 8) ^ table[((crc >> 24) ^ b[i]) & 0xFFu];
    }
    return crc;
}

std::uint16_t Crc16Once(const void* data, std::size_t count) {
    std::uint16_t table[256];
    CrcMakeTable(kCrcPolynomial, table);
    return Crc16Update(table, 0, data, count);
}

CCrc::CCrc() { CrcMakeTable(kCrcPolynomial, m_table); }

CCrc::~CCrc() = default;

std::uint16_t CCrc::Crc16(const void* data, std::size_t count) {
    m_crc16 = Crc16Update(m_table, 0, data, count);
    return m_crc16;
}

std::uint32_t CCrc::Crc32(const void* data, std::size_t count) {
    m_crc32 = Crc32Update(m_table, 0, data, count);
    return m_crc32;
}

}  // namespace util
