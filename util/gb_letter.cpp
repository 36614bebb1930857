#include "util/gb_letter.h"

#include <cstdint>

namespace util {
namespace {

struct LetterRow {
    std::uint16_t first;
    std::uint16_t last;
    const char* letter;
};

// The first 23 rows cut the first-level block at the first character of each
// reading's initial; the last row is a single second-level character.
constexpr LetterRow kLetterRows[] = {
    {0xB0A1, 0xB0C4, "A"}, {0xB0C5, 0xB2C0, "B"}, {0xB2C1, 0xB4ED, "C"}, {0xB4EE, 0xB6E9, "D"},
    {0xB6EA, 0xB7A1, "E"}, {0xB7A2, 0xB8C0, "F"}, {0xB8C1, 0xB9FD, "G"}, {0xB9FE, 0xBBF6, "H"},
    {0xBBF7, 0xBFA5, "J"}, {0xBFA6, 0xC0AB, "K"}, {0xC0AC, 0xC2E7, "L"}, {0xC2E8, 0xC4C2, "M"},
    {0xC4C3, 0xC5B5, "N"}, {0xC5B6, 0xC5BD, "O"}, {0xC5BE, 0xC6D9, "P"}, {0xC6DA, 0xC8BA, "Q"},
    {0xC8BB, 0xC8F5, "R"}, {0xC8F6, 0xCBF9, "S"}, {0xCBFA, 0xCDD9, "T"}, {0xCDDA, 0xCEF3, "W"},
    {0xCEF4, 0xD1B8, "X"}, {0xD1B9, 0xD4D0, "Y"}, {0xD4D1, 0xD7F9, "Z"}, {0xD8B7, 0xD8B7, "Y"},
};

constexpr unsigned kLowestLeadByte = kLetterRows[0].first >> 8;

}  // namespace

const char* GbInitialLetter(const char* p) {
    if (p == nullptr) return "";
    const unsigned lead = static_cast<unsigned char>(p[0]);
    if (lead < kLowestLeadByte) return "";
    const unsigned code = lead * 256 + static_cast<unsigned char>(p[1]);
    for (const LetterRow& row : kLetterRows) {
        if (row.first <= code && code <= row.last) return row.letter;
    }
    return "";
}

}  // namespace util
