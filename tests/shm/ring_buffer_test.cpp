#include "shm/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 64;

// A ring over a region of its own with guard bytes on both sides, so that a
// copy outside the region shows even without a sanitizer.
class RingTest : public ::testing::Test {
protected:
    // The buffer is refilled before Attach because assign may move it, and the ring must get the
    // final address. For capacity 16 the buffer is 64 + 16 + 64 = 144 bytes, with the region
    // starting at offset 64. Calling Make again starts over with fresh guards.
    void Make(std::int32_t capacity) {
        m_capacity = capacity;
        m_memory.assign(kGuardBytes + static_cast<std::size_t>(capacity) + kGuardBytes, kGuard);
        m_ring.Attach(capacity, Region());
    }
    // The pointer holds only until the next Make, which may reallocate the buffer.
    std::uint8_t* Region() { return m_memory.data() + kGuardBytes; }
    std::string RegionText(std::size_t offset, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(Region() + offset), n);
    }
    // One index walks both guards: i counts up from the front while size - 1 - i counts down from
    // the back.
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < kGuardBytes; ++i) {
            if (m_memory[i] != kGuard || m_memory[m_memory.size() - 1 - i] != kGuard) return false;
        }
        return true;
    }
    std::int32_t WriteText(const std::string& s) {
        return m_ring.Write(s.data(), static_cast<std::int32_t>(s.size()));
    }
    // Asks for up to n bytes and trims the string to the number delivered, so ReadText(100) on a
    // smaller ring drains it.
    std::string ReadText(std::uint32_t n) {
        std::string out(n, '\0');
        out.resize(m_ring.Read(out.data(), n));
        return out;
    }
    // Moves no bytes, so a test can start the ring in a state that would otherwise take long
    // traffic to reach, or that traffic would not produce. Note the order: the read position comes
    // before the write position.
    void SetCounters(std::uint32_t written, std::uint32_t read, std::uint32_t readPos,
                     std::uint32_t writePos) {
        m_ring.SetWrittenTotal(written);
        m_ring.SetReadTotal(read);
        m_ring.SetReadPos(readPos);
        m_ring.SetWritePos(writePos);
    }

    std::int32_t m_capacity = 0;
    std::vector<std::uint8_t> m_memory;
    // Declared after m_memory and so destroyed before it, while the region it was attached to
    // still exists.
    CRingBuffer m_ring;
};

TEST_F(RingTest, EmptyReadChangesNothing) {
    Make(16);
    // Equal totals mean an empty ring. The value 7 instead of 0 makes a read that wrongly resets
    // the counters visible.
    SetCounters(7, 7, 7, 7);
    char buffer[8];
    EXPECT_EQ(m_ring.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(m_ring.GetWrittenTotal(), 7u);
    EXPECT_EQ(m_ring.GetReadTotal(), 7u);
    EXPECT_EQ(m_ring.GetReadPos(), 7u);
    EXPECT_EQ(m_ring.GetWritePos(), 7u);
    EXPECT_EQ(m_ring.GetFreeSize(), 16);
    EXPECT_EQ(m_ring.GetDataSize(), 0u);
}

TEST_F(RingTest, WritingTheFreeSpaceFillsTheRing) {
    Make(16);
    ASSERT_EQ(WriteText("abcdef"), 6);
    ASSERT_EQ(ReadText(3), "abc");
    ASSERT_EQ(m_ring.GetFreeSize(), 13);
    // Three bytes wait at positions 3 to 5. Thirteen more from position 6 end at 19 - 16 = 3, the
    // read position. Equal positions therefore occur both full and empty, and only the totals (19
    // - 3 = 16) tell the two apart.
    EXPECT_EQ(WriteText("0123456789ABC"), 13);
    EXPECT_EQ(m_ring.GetReadPos(), m_ring.GetWritePos());
    EXPECT_EQ(m_ring.GetDataSize(), 16u);
    EXPECT_EQ(m_ring.GetFreeSize(), 0);
    EXPECT_EQ(WriteText("x"), 0);
    EXPECT_EQ(ReadText(100), "def0123456789ABC");
    EXPECT_EQ(m_ring.GetReadPos(), m_ring.GetWritePos());
    EXPECT_EQ(m_ring.GetDataSize(), 0u);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(RingTest, OperationsEndingAtTheEndOfTheRegionWrapToZero) {
    Make(10);
    ASSERT_EQ(WriteText("abcd"), 4);
    ASSERT_EQ(ReadText(4), "abcd");
    // 4 + 6 lands exactly on the capacity of 10. The position must become 0, as 10 is already
    // outside the region.
    EXPECT_EQ(WriteText("efghij"), 6);
    EXPECT_EQ(m_ring.GetWritePos(), 0u);
    EXPECT_EQ(ReadText(6), "efghij");
    EXPECT_EQ(m_ring.GetReadPos(), 0u);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(RingTest, WriteLongerThanTheFreeSpaceStoresItsHead) {
    Make(10);
    ASSERT_EQ(WriteText("123456"), 6);
    EXPECT_EQ(WriteText("abcdefghij"), 4);
    EXPECT_EQ(ReadText(100), "123456abcd");
}

TEST_F(RingTest, WriteAcrossTheEndStoresHeadAtTheEndAndTailAtZero) {
    Make(10);
    ASSERT_EQ(WriteText("1234567"), 7);
    ASSERT_EQ(ReadText(7), "1234567");
    // From position 7 only three bytes fit before the end, so the other four go to offset 0 and
    // the write position becomes 7 + 7 - 10 = 4.
    ASSERT_EQ(WriteText("abcdefg"), 7);
    EXPECT_EQ(RegionText(7, 3), "abc");
    EXPECT_EQ(RegionText(0, 4), "defg");
    EXPECT_EQ(m_ring.GetWritePos(), 4u);
    EXPECT_EQ(ReadText(100), "abcdefg");
    EXPECT_EQ(m_ring.GetReadPos(), 4u);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(RingTest, ShortBufferTakesTheOldestBytes) {
    Make(32);
    ASSERT_EQ(WriteText("0123456789AB"), 12);
    EXPECT_EQ(ReadText(5), "01234");
    EXPECT_EQ(m_ring.GetDataSize(), 7u);
    EXPECT_EQ(ReadText(100), "56789AB");
}

TEST_F(RingTest, TotalsPastTwoToTheThirtyTwo) {
    Make(64);
    // The written total goes from 0xFFFFFFF0 past zero to 24 after 40 bytes. Unsigned subtraction
    // still gives 24 - 0xFFFFFFF0 = 40 bytes waiting. Starting at position 60 of 64 makes the same
    // write wrap in the region too.
    SetCounters(0xFFFFFFF0u, 0xFFFFFFF0u, 60, 60);
    ASSERT_EQ(WriteText(std::string(40, 'q')), 40);
    EXPECT_LT(m_ring.GetWrittenTotal(), 0xFFFFFFF0u);  // wrapped
    EXPECT_EQ(m_ring.GetDataSize(), 40u);
    EXPECT_EQ(m_ring.GetFreeSize(), 24);
    EXPECT_EQ(WriteText(std::string(30, 'r')), 24);
    EXPECT_EQ(ReadText(100), std::string(40, 'q') + std::string(24, 'r'));
    EXPECT_EQ(m_ring.GetDataSize(), 0u);
    EXPECT_EQ(m_ring.GetFreeSize(), 64);
}

TEST_F(RingTest, ReadWord) {
    Make(8);
    const std::uint8_t two[] = {0x34, 0x12};
    ASSERT_EQ(m_ring.Write(two, 2), 2);
    // The first byte is the low half: 0x34 then 0x12 gives 0x1234.
    EXPECT_EQ(m_ring.ReadWord(), 0x1234);
    // A lone byte yields 0 and is still consumed, so the result alone cannot tell it from a stored
    // zero word.
    ASSERT_EQ(m_ring.Write(two, 1), 1);
    EXPECT_EQ(m_ring.ReadWord(), 0);
    EXPECT_EQ(m_ring.GetDataSize(), 0u);
}

TEST_F(RingTest, RefusedArguments) {
    Make(8);
    EXPECT_EQ(WriteText(""), 0);
    EXPECT_EQ(m_ring.Write("abc", -3), 0);
    EXPECT_EQ(m_ring.Write(nullptr, 3), 0);
    ASSERT_EQ(WriteText("abc"), 3);
    char buffer[4];
    EXPECT_EQ(m_ring.Read(buffer, 0), 0u);
    EXPECT_EQ(m_ring.Read(nullptr, 4), 0u);
    EXPECT_EQ(m_ring.GetDataSize(), 3u);
}

TEST(RingBuffer, CapacityZeroStoresAndDeliversNothing) {
    std::uint8_t byte = kGuard;
    CRingBuffer ring;
    for (void* region : {static_cast<void*>(&byte), static_cast<void*>(nullptr)}) {
        ring.Attach(0, region);
        EXPECT_EQ(ring.Write("abc", 3), 0);
        char buffer[4];
        EXPECT_EQ(ring.Read(buffer, 4), 0u);
        // Even counters that claim waiting bytes deliver nothing.
        ring.SetWrittenTotal(5);
        EXPECT_EQ(ring.Read(buffer, 4), 0u);
        EXPECT_EQ(ring.Write("abc", 3), 0);
    }
    EXPECT_EQ(byte, kGuard);
}

TEST(RingBuffer, NegativeCapacityIsTakenAsZero) {
    CRingBuffer ring;
    ring.Attach(-5, nullptr);
    EXPECT_EQ(ring.GetCapacity(), 0);
    EXPECT_EQ(ring.Write("abc", 3), 0);
}

TEST(RingBuffer, OwnRegionWorksAndAttachDiscardsCounters) {
    CRingBuffer ring;
    ASSERT_EQ(ring.Attach(5, nullptr), 1);
    ASSERT_EQ(ring.Write("abcd", 4), 4);
    char buffer[8];
    ASSERT_EQ(ring.Read(buffer, 2), 2u);
    // Two of five bytes still wait, so three fit: "e" at the last position, "fg" at the start, and
    // "h" is refused.
    EXPECT_EQ(ring.Write("efgh", 4), 3);
    EXPECT_EQ(ring.Read(buffer, 8), 5u);
    EXPECT_EQ(std::string(buffer, 5), "cdefg");
    // Leaves two bytes waiting, so that the next Attach has counters to discard.
    ASSERT_EQ(ring.Write("xy", 2), 2);
    // Attaching again frees the own region (the sanitizer build sees a leak
    // otherwise) and starts from zero counters.
    ring.Attach(7, nullptr);
    EXPECT_EQ(ring.GetDataSize(), 0u);
    EXPECT_EQ(ring.GetWrittenTotal(), 0u);
    EXPECT_EQ(ring.GetCapacity(), 7);
    ring.Clear();
}

// A random mix of writes and reads against a plain queue: every byte comes
// out once, in order, whatever the lengths and wrap points.
TEST_F(RingTest, MatchesAQueueModel) {
    std::mt19937 rng(12345);
    for (std::int32_t capacity : {1, 2, 3, 12, 97, 256}) {
        Make(capacity);
        std::deque<std::uint8_t> model;
        std::uint8_t next = 0;
        for (int step = 0; step < 4000; ++step) {
            // Lengths run from 0 to three past the capacity, covering empty calls and ones the
            // ring must cut.
            std::uniform_int_distribution<int> len(0, capacity + 3);
            if (rng() & 1) {
                std::vector<std::uint8_t> data(static_cast<std::size_t>(len(rng)));
                for (auto& b : data) b = next++;
                const std::int32_t n = m_ring.Write(data.data(), static_cast<std::int32_t>(data.size()));
                const std::size_t fits = std::min<std::size_t>(data.size(), capacity - model.size());
                ASSERT_EQ(static_cast<std::size_t>(n), fits);
                model.insert(model.end(), data.begin(), data.begin() + n);
                // Takes back the values that did not fit, so the accepted stream stays
                // consecutive. If five bytes from 10 are offered and three fit, next returns from
                // 15 to 13.
                next = static_cast<std::uint8_t>(next - (data.size() - n));
            } else {
                std::vector<std::uint8_t> out(static_cast<std::size_t>(len(rng)));
                const std::uint32_t n = m_ring.Read(out.data(), static_cast<std::uint32_t>(out.size()));
                ASSERT_EQ(n, std::min(out.size(), model.size()));
                for (std::uint32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(out[i], model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(m_ring.GetDataSize(), model.size());
            ASSERT_EQ(m_ring.GetFreeSize(), capacity - static_cast<std::int32_t>(model.size()));
            ASSERT_LT(m_ring.GetReadPos(), static_cast<std::uint32_t>(capacity));
            ASSERT_LT(m_ring.GetWritePos(), static_cast<std::uint32_t>(capacity));
        }
        ASSERT_TRUE(GuardsIntact());
    }
}

// Counters set from outside may hold anything; no copy may leave the region.
TEST_F(RingTest, DamagedCountersNeverCopyOutsideTheRegion) {
    struct Case {
        std::uint32_t written, read, readPos, writePos;
    };
    const std::uint32_t cap = 100;
    const Case cases[] = {
        {0, 50, 0, 0},                       // read ahead of written: used looks huge
        {0, 50, 99, 99},                     // the same from the last byte: a wrapping copy
        {0, 1, 0, 0},                        // used 0xFFFFFFFF: signed free would be cap + 1
        {1000, 0, 0, 0},                     // used far above the capacity
        {cap, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},  // positions far outside
        {10, 0, cap, cap},                   // positions exactly at the capacity
        {10, 0, cap - 1, cap - 1},           // positions at the last byte
        {0x80000000u, 0, 5, 5},              // used with the sign bit set
    };
    // Four times the capacity, so the ring has to do the limiting. The value differs from kGuard,
    // so a stray write shows in the guards.
    std::vector<std::uint8_t> data(400, 0x11);
    std::vector<std::uint8_t> out(400);
    for (const Case& c : cases) {
        Make(cap);
        SetCounters(c.written, c.read, c.readPos, c.writePos);
        const std::int32_t w = m_ring.Write(data.data(), static_cast<std::int32_t>(data.size()));
        // Damaged counters have no single right answer, so only the bounds are checked.
        EXPECT_GE(w, 0);
        EXPECT_LE(w, static_cast<std::int32_t>(cap));
        // The write may have changed the counters; setting them again gives the read the same
        // damaged start.
        SetCounters(c.written, c.read, c.readPos, c.writePos);
        const std::uint32_t r = m_ring.Read(out.data(), static_cast<std::uint32_t>(out.size()));
        EXPECT_LE(r, cap);
        EXPECT_TRUE(GuardsIntact()) << c.written << " " << c.read << " " << c.readPos << " " << c.writePos;
    }
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; ++i) {
        if (i % 1000 == 0) Make(static_cast<std::int32_t>(1 + rng() % 200));
        // Each position is below 300 two times in three, which falls both inside and just outside
        // a ring of 1 to 200 bytes; otherwise it is any 32-bit value.
        SetCounters(rng(), rng(), rng() % 3 ? rng() % 300 : rng(), rng() % 3 ? rng() % 300 : rng());
        if (rng() & 1)
            m_ring.Write(data.data(), static_cast<std::int32_t>(rng() % data.size()));
        else
            m_ring.Read(out.data(), static_cast<std::uint32_t>(rng() % out.size()));
        ASSERT_TRUE(GuardsIntact());
    }
}

// In place, Peek shows exactly the bytes a Read of the whole ring would move,
// inside the region whatever the counters hold, and Skip leaves the counters
// as that Read would: the damaged states of the test above, and random ones.
TEST_F(RingTest, PeekShowsWhatReadMovesAndSkipCountsAsItDoes) {
    struct Case {
        std::uint32_t written, read, readPos, writePos;
    };
    const std::uint32_t cap = 100;
    std::vector<Case> cases = {
        {0, 50, 0, 0},   {0, 50, 99, 99},      {0, 1, 0, 0},          {1000, 0, 0, 0},    {cap, 0, 0xFFFFFFFFu, 0},
        {10, 0, cap, 0}, {10, 0, cap - 1, 0},  {0x80000000u, 0, 5, 5}, {0, 0, 7, 7},       {30, 0, 90, 20},
        {100, 0, 0, 0},  {100, 0, 50, 50},     {0xFFFFFFF0u, 0xFFFFFFE0u, 95, 5},
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i)
        cases.push_back({static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                         static_cast<std::uint32_t>(rng() % 3 ? rng() % 120 : rng()), static_cast<std::uint32_t>(rng() % 120)});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " " << c.read << " " << c.readPos);
        Make(cap);
        for (std::uint32_t i = 0; i < cap; ++i) Region()[i] = static_cast<std::uint8_t>(i);
        SetCounters(c.written, c.read, c.readPos, c.writePos);
        const std::uint8_t* first;
        const std::uint8_t* second;
        std::uint32_t firstLength, secondLength;
        const std::uint32_t n = m_ring.Peek(&first, &firstLength, &second, &secondLength);
        ASSERT_EQ(n, firstLength + secondLength);
        ASSERT_LE(n, cap);
        if (firstLength > 0) {
            ASSERT_GE(first, Region());
            ASSERT_LE(first + firstLength, Region() + cap);
        }
        if (secondLength > 0) {
            ASSERT_EQ(second, Region());
            ASSERT_LE(second + secondLength, first);
        } else {
            EXPECT_EQ(second, nullptr);
        }
        std::string viewed(reinterpret_cast<const char*>(first), firstLength);
        if (secondLength > 0) viewed.append(reinterpret_cast<const char*>(second), secondLength);

        // The same state read by copy, then skipped in two steps.
        SetCounters(c.written, c.read, c.readPos, c.writePos);
        EXPECT_EQ(ReadText(cap + 50), viewed);
        const std::uint32_t readTotal = m_ring.GetReadTotal(), readPos = m_ring.GetReadPos();
        SetCounters(c.written, c.read, c.readPos, c.writePos);
        const std::uint32_t part = n / 3;
        EXPECT_EQ(m_ring.Skip(part), part);
        EXPECT_EQ(m_ring.Skip(n - part), n - part);
        EXPECT_EQ(m_ring.GetReadTotal(), readTotal);
        EXPECT_EQ(m_ring.GetReadPos(), readPos);
        EXPECT_TRUE(GuardsIntact());
    }
}

}  // namespace
