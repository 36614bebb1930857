#include "util/gb_letter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string LetterOf(unsigned code) {
    const char bytes[3] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF), '\0'};
    return util::GbInitialLetter(bytes);
}

struct LetterCase {
    unsigned code;
    const char* letter;
};

TEST(GbInitialLetter, TableEdges) {
    const LetterCase cases[] = {
        {0xB0A1, "A"},  // first character of the table
        {0xB0A0, ""},   // just below it
        {0x8140, ""},   // a GBK code below the table
        {0xB0C4, "A"}, {0xB0C5, "B"}, {0xB7A1, "E"}, {0xB7A2, "F"},
        {0xBBF6, "H"}, {0xBBF7, "J"},                               // no row for I
        {0xCDD9, "T"}, {0xCDDA, "W"},                               // no rows for U and V
        {0xD1B8, "X"}, {0xD1B9, "Y"}, {0xD7F9, "Z"}, {0xD7FA, ""},  // just past the first-level block
        {0xD8B6, ""},  {0xD8B7, "Y"}, {0xD8B8, ""},                 // the single second-level row
        {0xFEFE, ""},
    };
    for (const LetterCase& c : cases) {
        EXPECT_EQ(c.letter, LetterOf(c.code)) << std::hex << c.code;
    }
}

TEST(GbInitialLetter, FirstLevelBlockHasNoGapsAndLettersAscend) {
    std::string previous = "A";
    for (unsigned code = 0xB0A1; code <= 0xD7F9; ++code) {
        const std::string letter = LetterOf(code);
        ASSERT_EQ(1u, letter.size()) << std::hex << code;
        ASSERT_GE(letter, previous) << std::hex << code;
        previous = letter;
    }
    EXPECT_EQ("Z", previous);
}

TEST(GbInitialLetter, AsciiAndNullNeverReadTheSecondByte) {
    // One-byte heap buffers: a read of a second byte is out of bounds (and
    // caught by the address sanitizer).
    for (char c : {'\0', 'A', '\x7F'}) {
        std::unique_ptr<char[]> one(new char[1]{c});
        EXPECT_STREQ("", util::GbInitialLetter(one.get()));
    }
    EXPECT_STREQ("", util::GbInitialLetter(nullptr));
}

}  // namespace
