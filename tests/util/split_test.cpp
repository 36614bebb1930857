/*
 * Runs tables of texts through four splitters that store pointers to the pieces in a caller's
 * array and return their count. Each row gets a writable heap copy of its text and a fresh Pieces,
 * whose slots are then compared with the expected texts and checked for writes past the count. The
 * splitters differ in what they do with empty pieces and at the limit: SplitZeros drops what is
 * left over, while the other three keep it in the last piece.
 */
#include "util/split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tables rely on this value: a row with more than 8 parts shows what happens at the limit.
constexpr int kRoom = 8;

// The pieces array has kRoom + 1 slots; the last one is a guard that no
// routine may touch when told maxPieces <= kRoom.
struct Pieces {
    char* slots[kRoom + 1];
    char guard = 0;
    // The slots start with the address of guard, which lies outside any text to be split, so a
    // slot that still holds it was not written. A copy of the struct would keep the address of the
    // first one's guard and fail UntouchedFrom.
    Pieces() {
        for (char*& s : slots) s = &guard;
    }
    // Copies the pieces into strings, so the buffer they point into must still be alive here.
    std::vector<std::string> Take(int count) const {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.emplace_back(slots[i]);
        return out;
    }
    // The loop includes index kRoom, so even a full result of 8 pieces has its guard slot checked.
    bool UntouchedFrom(int index) const {
        for (int i = index; i <= kRoom; ++i) {
            if (slots[i] != &guard) return false;
        }
        return true;
    }
};

// The text in a heap buffer of exactly its size, so that the address
// sanitizer sees any access past it.
std::unique_ptr<char[]> Exact(const std::string& text) {
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    return buffer;
}

typedef std::vector<std::string> Texts;

struct SplitCase {
    const char* text;
    int maxPieces;
    Texts expected;
};

// Even the last piece, which keeps its separators, stops at the end byte: "a,b,c;d" with room for
// 2 gives "a" and "b,c".
TEST(Split, SplitUntilDropsEmptyPiecesAndStopsAtTheEndByte) {
    const SplitCase cases[] = {
        {"a,b,c", kRoom, {"a", "b", "c"}},
        {",,a,,b,", kRoom, {"a", "b"}},
        {"a,b;c,d", kRoom, {"a", "b"}},  // ';' ends the text
        {";a", kRoom, {}},
        {"", kRoom, {}},
        {",,,", kRoom, {}},
        {"a,b,c,d", 2, {"a", "b,c,d"}},  // the last piece keeps the rest
        {"a,b,c;d", 2, {"a", "b,c"}},
        {"a,b,c,d,e,f,g,h,i,j", kRoom, {"a", "b", "c", "d", "e", "f", "g", "h,i,j"}},
    };
    for (const SplitCase& c : cases) {
        auto buffer = Exact(c.text);
        Pieces pieces;
        const int count = util::SplitUntil(buffer.get(), ',', ';', pieces.slots, c.maxPieces);
        EXPECT_EQ(c.expected, pieces.Take(count)) << c.text;
        EXPECT_TRUE(pieces.UntouchedFrom(count)) << c.text;
    }
}

// Below the limit there is one piece more than separators, so an empty text gives one empty piece.
// Of the twelve commas, seven end the first seven pieces and the last five stay in the eighth.
TEST(Split, SplitAtKeepsEmptyPieces) {
    const SplitCase cases[] = {
        {"a,b,c", kRoom, {"a", "b", "c"}},
        {"a,,b,", kRoom, {"a", "", "b", ""}},
        {"", kRoom, {""}},
        {"a,b,c", 1, {"a,b,c"}},
        {",,,,,,,,,,,,", kRoom, {"", "", "", "", "", "", "", ",,,,,"}},
    };
    for (const SplitCase& c : cases) {
        auto buffer = Exact(c.text);
        Pieces pieces;
        const int count = util::SplitAt(buffer.get(), ',', pieces.slots, c.maxPieces);
        EXPECT_EQ(c.expected, pieces.Take(count)) << c.text;
        EXPECT_TRUE(pieces.UntouchedFrom(count)) << c.text;
    }
}

// A quote switches protection on or off wherever it stands, also in the middle of a piece, and an
// unclosed one protects up to the end. The quotes vanish from the last piece too: with room for 2,
// the rest "b,c",d,e becomes b,c,d,e.
TEST(Split, SplitAtQuotedKeepsQuotedSeparatorsAndDropsTheQuotes) {
    const SplitCase cases[] = {
        {"a,\"b,c\",d", kRoom, {"a", "b,c", "d"}},
        {"\"\",x", kRoom, {"", "x"}},
        {"say \"hi, you\" now,2", kRoom, {"say hi, you now", "2"}},
        {"\"open,never,closed", kRoom, {"open,never,closed"}},
        {"a,\"b,c\",d,e", 2, {"a", "b,c,d,e"}},
        {"1,2,3,4,5,6,7,8,9,10", kRoom, {"1", "2", "3", "4", "5", "6", "7", "8,9,10"}},
    };
    for (const SplitCase& c : cases) {
        auto buffer = Exact(c.text);
        Pieces pieces;
        const int count = util::SplitAtQuoted(buffer.get(), ',', pieces.slots, c.maxPieces);
        EXPECT_EQ(c.expected, pieces.Take(count)) << c.text;
        EXPECT_TRUE(pieces.UntouchedFrom(count)) << c.text;
    }
}

// The bytes are a std::string because a plain C string would end at the first zero byte.
struct ZerosCase {
    std::string bytes;  // may hold zero bytes
    bool dropEmpty;
    int maxPieces;
    Texts expected;
};

TEST(Split, SplitZerosStaysInsideTheLength) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes. Before a digit the zero is written with all three octal
    // digits: "\0002" is a zero byte and then '2', while "\02" would be one byte.
    const ZerosCase cases[] = {
        {"a\0bc\0"s, false, kRoom, {"a", "bc"}},
        {"a\0\0b\0\0"s, false, kRoom, {"a", "", "b", ""}},
        {"a\0\0b\0\0"s, true, kRoom, {"a", "b"}},
        {"a\0tail"s, false, kRoom, {"a"}},  // "tail" has no terminator inside the length
        {"tail"s, false, kRoom, {}},
        {"1\0002\0003\0004\0005\0006\0007\0008\0009\0"s,
         false,
         kRoom,
         {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"a\0b\0"s, false, 1, {"a"}},
    };
    for (const ZerosCase& c : cases) {
        // Exactly the given bytes, no terminator of our own behind them.
        std::unique_ptr<char[]> buffer(new char[c.bytes.size()]);
        std::memcpy(buffer.get(), c.bytes.data(), c.bytes.size());
        Pieces pieces;
        const int count = util::SplitZeros(buffer.get(), static_cast<int>(c.bytes.size()), c.dropEmpty,
                                           pieces.slots, c.maxPieces);
        EXPECT_EQ(c.expected, pieces.Take(count)) << c.bytes.size() << " bytes";
        EXPECT_TRUE(pieces.UntouchedFrom(count));
    }
}

// Each call has one bad argument. They share one text and one set of slots, so the two last checks
// cover them all: nothing was stored and no separator overwritten.
TEST(Split, BadArgumentsStoreNothing) {
    char text[] = "a,b";
    Pieces pieces;
    EXPECT_EQ(0, util::SplitAt(text, ',', pieces.slots, 0));
    EXPECT_EQ(0, util::SplitUntil(nullptr, ',', 0, pieces.slots, kRoom));
    EXPECT_EQ(0, util::SplitAtQuoted(text, ',', nullptr, kRoom));
    EXPECT_EQ(0, util::SplitZeros(text, -1, false, pieces.slots, kRoom));
    EXPECT_TRUE(pieces.UntouchedFrom(0));
    EXPECT_STREQ("a,b", text);
}

}  // namespace
