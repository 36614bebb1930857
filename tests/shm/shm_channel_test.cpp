#include "shm/shm_channel.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "os/handle.h"
#include "os/mapping.h"
#include "os/test_seam.h"
#include "shm/shm_layout.h"
#include "tests/shm/mapping_view.h"
#include "tests/shm/open_race.h"
#include "tests/support/child.h"

namespace {

using os::GENERIC_READ;
using os::GENERIC_WRITE;
constexpr std::uint32_t kBoth = GENERIC_READ | GENERIC_WRITE;

// A view of a channel's mapping of our own, read as the channel's header
// and ring.
class MappingProbe : public shmtest::MappingView {
public:
    shm::ShmChannelHeader* header() const { return static_cast<shm::ShmChannelHeader*>(view()); }
    std::uint8_t* ring() const { return static_cast<std::uint8_t*>(view()) + shm::kShmHeaderSize; }
};

// Watches a channel's read event through a handle of its own.
class EventWatch {
public:
    explicit EventWatch(const std::string& mappingName) {
        m_event.Open(false, shm::ReadEventName(mappingName.c_str()).c_str());
    }
    bool valid() const { return m_event.IsValid(); }
    // True when the event was signalled; consumes the signal.
    bool Signalled() { return m_event.Wait(0) == os::WAIT_OBJECT_0; }

private:
    CEvent m_event;
};

std::int32_t WriteText(CShmChannel& channel, const std::string& text, std::int32_t wait = 0) {
    return channel.Write(text.data(), static_cast<std::int32_t>(text.size()), wait);
}

std::string ReadText(CShmChannel& channel, std::int32_t length = 1 << 16) {
    std::string out(static_cast<std::size_t>(length), '\0');
    const std::int32_t n = channel.Read(out.data(), length);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST(ShmChannelOpen, CreateChecksTheCapacity) {
    struct Case {
        std::int32_t capacity;
        std::int32_t result;
    };
    const Case cases[] = {{11, -1}, {12, 1}, {0, -1}, {-5, -1}, {536870912, -1}, {0x7FFFFFFF, -1}};
    for (const Case& c : cases) {
        const std::string name = support::UniqueName("cap");
        CShmChannel channel;
        EXPECT_EQ(channel.Open(name.c_str(), c.capacity, GENERIC_WRITE, shm::kOpenCreate), c.result)
            << c.capacity;
        EXPECT_EQ(channel.IsOpen(), c.result == 1);
    }
}

TEST(ShmChannelOpen, CreatedMappingHoldsTheHeader) {
    const std::string name = support::UniqueName("hdr");
    CShmChannel channel;
    ASSERT_EQ(channel.Open(name.c_str(), 12, GENERIC_WRITE, shm::kOpenCreate), 1);
    EXPECT_EQ(channel.IsCreated(), 1);
    MappingProbe probe;
    ASSERT_TRUE(probe.Open(name));
    EXPECT_EQ(probe.size(), 49u);
    const shm::ShmChannelHeader& h = *probe.header();
    EXPECT_EQ(h.totalSize, 48u);
    EXPECT_EQ(h.capacity, 12u);
    EXPECT_EQ(h.attachCount, 1u);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.readerWake, 0u);
    EXPECT_EQ(h.writtenTotal, 0u);
    EXPECT_EQ(h.readTotal, 0u);
    EXPECT_EQ(h.readPos, 0u);
    EXPECT_EQ(h.writePos, 0u);
    EXPECT_EQ(channel.GetFreeSize(), 12);
}

// The largest ring passes the size check and reaches the system call; a
// failure injected there shows it without reserving half a gigabyte.
TEST(ShmChannelOpen, LargestCapacityReachesTheSystem) {
    CShmChannel channel;
    os::test::FailNext("CreateFileMappingA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(channel.Open(support::UniqueName("big").c_str(), 536870911, GENERIC_WRITE, shm::kOpenCreate),
              -2);
    EXPECT_FALSE(channel.IsOpen());
    // One past the limit is refused before the call: the injected failure
    // is still pending afterwards.
    os::test::FailNext("CreateFileMappingA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(channel.Open(support::UniqueName("big").c_str(), 536870912, GENERIC_WRITE, shm::kOpenCreate),
              -1);
    EXPECT_EQ(channel.Open(support::UniqueName("big").c_str(), 12, GENERIC_WRITE, shm::kOpenCreate), -2);
    os::test::ClearFailures();
    EXPECT_EQ(channel.Open(support::UniqueName("big").c_str(), 12, GENERIC_WRITE, shm::kOpenCreate), 1);
}

TEST(ShmChannelOpen, MapViewFailureLeavesTheChannelClosed) {
    const std::string name = support::UniqueName("mapfail");
    CShmChannel creator;
    os::test::FailNext("MapViewOfFile", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(creator.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenCreate), 0);
    EXPECT_FALSE(creator.IsOpen());
    ASSERT_EQ(creator.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenCreate), 1);
    CShmChannel opener;
    os::test::FailNext("MapViewOfFile", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(opener.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 0);
    EXPECT_FALSE(opener.IsOpen());
    EXPECT_EQ(opener.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    os::test::ClearFailures();
}

TEST(ShmChannelOpen, CreateNeverJoinsAnExistingMapping) {
    const std::string name = support::UniqueName("exists");
    CShmChannel first;
    ASSERT_EQ(first.Open(name.c_str(), 100, GENERIC_WRITE, shm::kOpenCreate), 1);
    ASSERT_EQ(WriteText(first, "abc"), 3);

    CShmChannel second;
    EXPECT_EQ(second.Open(name.c_str(), 100, GENERIC_READ, shm::kOpenCreate), -1);
    EXPECT_FALSE(second.IsOpen());
    // No handle was kept: the same object can attach afterwards.
    EXPECT_EQ(second.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    EXPECT_EQ(second.IsCreated(), 0);

    CShmChannel third;
    EXPECT_EQ(third.Open(name.c_str(), 500, GENERIC_READ, shm::kOpenAlways), 1);
    EXPECT_EQ(third.IsCreated(), 0);
    MappingProbe probe;
    ASSERT_TRUE(probe.Open(name));
    EXPECT_EQ(probe.header()->attachCount, 3u);
    EXPECT_EQ(probe.header()->capacity, 100u);
    EXPECT_EQ(probe.header()->totalSize, 136u);
    EXPECT_EQ(probe.header()->writtenTotal, 3u);
    EXPECT_EQ(probe.header()->status, shm::kShmStatusWritten);
}

TEST(ShmChannelOpen, OpenExistingElseCreate) {
    const std::string name = support::UniqueName("mode4");
    CShmChannel channel;
    EXPECT_EQ(channel.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenExisting), -2);
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(channel.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenAlways), 1);
    EXPECT_EQ(channel.IsCreated(), 1);
    EXPECT_EQ(channel.GetFreeSize(), 64);
}

TEST(ShmChannelOpen, OpenOnAnOpenChannelChangesNothing) {
    const std::string name = support::UniqueName("reopen");
    CShmChannel channel;
    ASSERT_EQ(channel.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), 1);
    EXPECT_EQ(channel.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenCreate), 0);
    EXPECT_EQ(channel.Open(support::UniqueName("other").c_str(), 64, GENERIC_WRITE, shm::kOpenAlways), 0);
    EXPECT_EQ(WriteText(channel, "abc"), 0);  // still read-only
    EXPECT_EQ(channel.IsCreated(), 1);
}

TEST(ShmChannelOpen, UnknownModesDoNothing) {
    for (std::int32_t mode : {0, 2, 5, -1}) {
        const std::string name = support::UniqueName("mode");
        CShmChannel channel;
        EXPECT_EQ(channel.Open(name.c_str(), 64, GENERIC_WRITE, mode), 0) << mode;
        EXPECT_FALSE(channel.IsOpen());
        CShmChannel check;
        EXPECT_EQ(check.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenExisting), -2) << mode;
    }
}

TEST(ShmChannelOpen, NullNameIsRefused) {
    CShmChannel channel;
    EXPECT_EQ(channel.Open(nullptr, 64, GENERIC_WRITE, shm::kOpenCreate), -1);
    EXPECT_EQ(channel.Open(nullptr, 64, GENERIC_WRITE, shm::kOpenExisting), -2);
    EXPECT_EQ(channel.Open(nullptr, 64, GENERIC_WRITE, shm::kOpenAlways), -1);
    EXPECT_FALSE(channel.IsOpen());
}

// A header is written by another process: an attaching end sizes its ring
// from it only when it fits the mapping, and refuses a header whose creator
// has not finished (capacity still 0).
TEST(ShmChannelOpen, AttachRefusesAHeaderThatDoesNotFitTheMapping) {
    struct Case {
        std::uint32_t capacity;
        std::int32_t result;
    };
    const std::uint32_t size = 1000;
    const Case cases[] = {
        {0, -3}, {size - 36, -3}, {size, -3}, {0xFFFFFFFFu, -3}, {0x80000000u, -3}, {size - 37, 1}, {1, 1},
    };
    for (const Case& c : cases) {
        for (std::int32_t mode : {shm::kOpenExisting, shm::kOpenAlways}) {
            const std::string name = support::UniqueName("badcap");
            MappingProbe raw;
            ASSERT_TRUE(raw.Create(name, size));
            ASSERT_GE(raw.size(), size);
            if (raw.size() != size) GTEST_SKIP() << "views are not sized exactly";
            raw.Store(raw.header()->capacity, c.capacity);
            CShmChannel channel;
            EXPECT_EQ(channel.Open(name.c_str(), 64, kBoth, mode), c.result)
                << c.capacity << " mode " << mode;
            EXPECT_EQ(channel.IsOpen(), c.result == 1);
            if (c.result != 1) {
                EXPECT_EQ(raw.Load(raw.header()->attachCount), 0u);
                continue;
            }
            // The ring really is that size: it fills exactly.
            std::vector<char> data(size, 'x');
            EXPECT_EQ(channel.Write(data.data(), static_cast<std::int32_t>(size), 0),
                      static_cast<std::int32_t>(c.capacity));
        }
    }
}

// Mode 4 that finds a mapping whose creator has not stored the capacity yet
// waits for it, but only so long: a creator that died half-way leaves the
// capacity at 0 for good.
TEST(ShmChannelOpen, OpenAlwaysWaitsBrieflyForACreatorToFinish) {
    for (bool creatorFinishes : {true, false}) {
        const std::string name = support::UniqueName("unfinished");
        MappingProbe raw;
        ASSERT_TRUE(raw.Create(name, 64 + shm::kShmHeaderSize + shm::kShmSpareBytes));
        std::thread creator([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (creatorFinishes) raw.Store(raw.header()->capacity, 64);
        });
        CShmChannel channel;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(channel.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenAlways), creatorFinishes ? 1 : -3);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(channel.IsCreated(), 0);
        creator.join();
    }
}

TEST(ShmChannelOpen, AttachRefusesAMappingTooSmallForAHeader) {
    for (std::uint32_t size : {1u, 8u, 36u}) {
        const std::string name = support::UniqueName("tiny");
        MappingProbe raw;
        ASSERT_TRUE(raw.Create(name, size));
        CShmChannel channel;
        EXPECT_EQ(channel.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenAlways), -3) << size;
        EXPECT_FALSE(channel.IsOpen());
    }
}

TEST(ShmChannelIo, AccessFlagsDecideWhatAnEndMayDo) {
    struct Case {
        std::uint32_t access;
        bool mayWrite, mayRead;
    };
    const Case cases[] = {
        {GENERIC_READ, false, true}, {GENERIC_WRITE, true, false}, {kBoth, true, true}, {0, false, false}};
    for (const Case& c : cases) {
        const std::string name = support::UniqueName("access");
        CShmChannel feeder, end;
        ASSERT_EQ(feeder.Open(name.c_str(), 64, kBoth, shm::kOpenCreate), 1);
        ASSERT_EQ(end.Open(name.c_str(), 0, c.access, shm::kOpenExisting), 1);
        EXPECT_EQ(WriteText(end, "own"), c.mayWrite ? 3 : 0) << c.access;
        // One writer per channel: the feeder writes only for ends that did not.
        if (!c.mayWrite) {
            ASSERT_EQ(WriteText(feeder, "abc"), 3);
        }
        char buffer[16];
        EXPECT_EQ(end.Read(buffer, sizeof buffer), c.mayRead ? 3 : -1) << c.access;
    }
}

class ShmChannelPair : public ::testing::Test {
protected:
    void SetUp() override {
        m_name = support::UniqueName("pair");
        ASSERT_EQ(m_writer.Open(m_name.c_str(), 100, GENERIC_WRITE, shm::kOpenCreate), 1);
        ASSERT_EQ(m_reader.Open(m_name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
        ASSERT_TRUE(m_probe.Open(m_name));
        m_watch = std::make_unique<EventWatch>(m_name);
        ASSERT_TRUE(m_watch->valid());
    }
    shm::ShmChannelHeader& header() { return *m_probe.header(); }

    std::string m_name;
    CShmChannel m_writer;
    CShmChannel m_reader;
    MappingProbe m_probe;
    std::unique_ptr<EventWatch> m_watch;
};

TEST_F(ShmChannelPair, WriteCutsToTheFreeSpaceMarksTheStatusAndSignals) {
    ASSERT_EQ(WriteText(m_writer, std::string(90, 'a')), 90);
    ASSERT_EQ(m_writer.SetStatus(5), 1);
    EXPECT_EQ(m_reader.GetStatus(), 5);
    m_watch->Signalled();
    EXPECT_EQ(WriteText(m_writer, std::string(30, 'b')), 10);
    EXPECT_EQ(m_reader.GetStatus(), shm::kShmStatusWritten);
    EXPECT_TRUE(m_watch->Signalled());
    EXPECT_EQ(m_writer.GetFreeSize(), 0);
    EXPECT_EQ(m_writer.GetDataSize(), 100);
    EXPECT_EQ(header().writtenTotal, 100u);
    EXPECT_EQ(header().writePos, 0u);
    EXPECT_EQ(ReadText(m_reader), std::string(90, 'a') + std::string(10, 'b'));
}

// The writer keeps the reader's last total while the room it gives takes
// the record, and takes in the newest only when it falls short: the free
// size counts what the reader has read since only after such a write.
TEST_F(ShmChannelPair, WriterTakesInTheReadTotalOnlyWhenTheKnownRoomFallsShort) {
    ASSERT_EQ(WriteText(m_writer, std::string(90, 'a')), 90);
    ASSERT_EQ(ReadText(m_reader, 50).size(), 50u);
    EXPECT_EQ(m_writer.GetFreeSize(), 10);  // nothing exchanged since the write
    ASSERT_EQ(WriteText(m_writer, std::string(5, 'b')), 5);
    EXPECT_EQ(m_writer.GetFreeSize(), 5);
    ASSERT_EQ(WriteText(m_writer, std::string(20, 'c')), 20);
    EXPECT_EQ(m_writer.GetFreeSize(), 35);
    EXPECT_EQ(m_writer.GetDataSize(), 65);
    EXPECT_EQ(ReadText(m_reader), std::string(40, 'a') + std::string(5, 'b') + std::string(20, 'c'));
}

TEST_F(ShmChannelPair, WriteIntoAFullRingStillSignals) {
    ASSERT_EQ(WriteText(m_writer, std::string(100, 'a')), 100);
    m_watch->Signalled();
    m_writer.SetStatus(0);
    EXPECT_EQ(WriteText(m_writer, "x"), 0);
    EXPECT_TRUE(m_watch->Signalled());
    EXPECT_EQ(m_writer.GetStatus(), shm::kShmStatusWritten);
}

// The reader's wake word decides only whether a write signals. Whatever a
// peer scribbles there, the reader is signalled at the latest by the write
// that finds the ring full; a word it does not know makes every write
// signal.
TEST_F(ShmChannelPair, AScribbledWakeWordCostsAtMostTheWakeUpsBeforeTheRingFills) {
    struct Case {
        std::uint32_t word;
        bool firstWriteSignals;
    };
    const Case cases[] = {
        {shm::kShmReaderAwake, false},   // "reading, comes back by itself": believed
        {0, true},                       // as a reader that does not announce leaves it
        {0x12345678u, true},             // nothing we know
        {shm::kShmReaderAsleepTag | 7u, true},  // an announcement not yet answered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        ASSERT_EQ(ReadText(m_reader), "");
        m_probe.Store(header().readerWake, c.word);
        m_watch->Signalled();
        ASSERT_EQ(WriteText(m_writer, std::string(60, 'a')), 60);
        EXPECT_EQ(m_watch->Signalled(), c.firstWriteSignals);
        ASSERT_EQ(WriteText(m_writer, std::string(60, 'b')), 40);
        EXPECT_TRUE(m_watch->Signalled());
        EXPECT_EQ(ReadText(m_reader), std::string(60, 'a') + std::string(40, 'b'));
    }
}

// A reader that drained the ring is signalled by the next write; one that
// left bytes behind signals itself and is not signalled again until it has
// drained them.
TEST_F(ShmChannelPair, WritesSignalOnceForEachDrainOfTheReader) {
    m_watch->Signalled();
    ASSERT_EQ(ReadText(m_reader), "");
    ASSERT_EQ(WriteText(m_writer, "one"), 3);
    EXPECT_TRUE(m_watch->Signalled());
    ASSERT_EQ(WriteText(m_writer, "two"), 3);
    EXPECT_FALSE(m_watch->Signalled());  // nothing read since the last signal
    EXPECT_EQ(ReadText(m_reader, 4), "onet");
    EXPECT_TRUE(m_watch->Signalled());  // bytes remain: the reader's own
    EXPECT_EQ(header().readerWake, shm::kShmReaderAwake);
    ASSERT_EQ(WriteText(m_writer, "three"), 5);
    EXPECT_FALSE(m_watch->Signalled());
    EXPECT_EQ(ReadText(m_reader), "wothree");
    ASSERT_EQ(WriteText(m_writer, "four"), 4);
    EXPECT_TRUE(m_watch->Signalled());
    // A reader that closes leaves the word as a first-format reader expects.
    EXPECT_EQ(m_reader.Close(), 1);
    EXPECT_EQ(header().readerWake, 0u);
}

TEST_F(ShmChannelPair, ReadPublishesItsCountersAndResignalsWhileBytesRemain) {
    ASSERT_EQ(WriteText(m_writer, std::string(40, 'r')), 40);
    m_watch->Signalled();
    EXPECT_EQ(ReadText(m_reader, 16).size(), 16u);
    EXPECT_EQ(header().readTotal, 16u);
    EXPECT_EQ(header().readPos, 16u);
    EXPECT_EQ(m_reader.GetDataSize(), 24);
    EXPECT_TRUE(m_watch->Signalled());
    EXPECT_EQ(ReadText(m_reader).size(), 24u);
    EXPECT_FALSE(m_watch->Signalled());
    EXPECT_EQ(m_reader.Read(std::string(8, ' ').data(), 8), 0);
    EXPECT_FALSE(m_watch->Signalled());
}

// A read that finds nothing new still puts back its own counters that a
// peer scribbled over: a writer left with a read total that is in reach but
// wrong would count bytes as waiting that the reader took long ago.
TEST_F(ShmChannelPair, ReadWithNothingNewRepairsItsScribbledCounters) {
    ASSERT_EQ(WriteText(m_writer, std::string(60, 'a')), 60);
    ASSERT_EQ(ReadText(m_reader).size(), 60u);
    m_probe.Store(header().readTotal, 10);
    m_probe.Store(header().readPos, 10);
    EXPECT_EQ(ReadText(m_reader), "");
    EXPECT_EQ(header().readTotal, 60u);
    EXPECT_EQ(header().readPos, 60u);
    EXPECT_EQ(WriteText(m_writer, std::string(100, 'b')), 100);
    EXPECT_EQ(ReadText(m_reader), std::string(100, 'b'));
}

TEST_F(ShmChannelPair, StreamWrapsAndTotalsPassTwoToTheThirtyTwo) {
    // Both ends continue from the header's counters when they attach; put
    // the stream just before the wrap of the totals and near the ring's end.
    m_writer.Close();
    m_reader.Close();
    header().writtenTotal = header().readTotal = 0xFFFFFFF0u;
    header().writePos = header().readPos = 95;
    ASSERT_EQ(m_writer.Open(m_name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting), 1);
    ASSERT_EQ(m_reader.Open(m_name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    std::string expected;
    for (int round = 0; round < 10; ++round) {
        const std::string chunk(37, static_cast<char>('a' + round));
        ASSERT_EQ(WriteText(m_writer, chunk), 37);
        ASSERT_EQ(ReadText(m_reader), chunk);
    }
    EXPECT_EQ(header().writtenTotal, 0xFFFFFFF0u + 370u);
    EXPECT_EQ(header().readTotal, header().writtenTotal);
    EXPECT_EQ(header().readPos, (95u + 370u) % 100u);
}

TEST_F(ShmChannelPair, ReadAllUsesOnlyTheLocalRing) {
    ASSERT_EQ(WriteText(m_writer, std::string(40, 'q')), 40);
    ASSERT_EQ(ReadText(m_reader, 10).size(), 10u);  // takes in the written total
    char buffer[64];
    EXPECT_EQ(m_reader.ReadAll(buffer, 29), -3);
    EXPECT_EQ(m_reader.ReadAll(nullptr, 64), -1);
    EXPECT_EQ(m_reader.ReadAll(buffer, 0), -1);
    EXPECT_EQ(m_reader.ReadAll(buffer, 30), 30);
    EXPECT_EQ(header().readTotal, 10u);  // not published
    // The next Read publishes it, even though it delivers nothing.
    EXPECT_EQ(m_reader.Read(buffer, 64), 0);
    EXPECT_EQ(header().readTotal, 40u);
    // ReadAll ignores the access flags: the writer's own ring still counts
    // its 40 bytes as waiting.
    EXPECT_EQ(m_writer.ReadAll(buffer, 64), 40);
}

TEST_F(ShmChannelPair, ResetRingZeroesOnlyTheLocalCounters) {
    ASSERT_EQ(WriteText(m_writer, std::string(40, 'q')), 40);
    EXPECT_EQ(m_writer.ResetRing(), 1);
    EXPECT_EQ(m_writer.GetDataSize(), 0);
    EXPECT_EQ(header().writtenTotal, 40u);
}

TEST_F(ShmChannelPair, RefusedCalls) {
    EXPECT_EQ(m_writer.Write(nullptr, 3, 0), 0);
    EXPECT_EQ(m_writer.Write("abc", 0, 0), 0);
    EXPECT_EQ(m_writer.Write("abc", -1, 0), 0);
    char buffer[4];
    EXPECT_EQ(m_reader.Read(nullptr, 4), -1);
    EXPECT_EQ(m_reader.Read(buffer, 0), -1);
    EXPECT_EQ(m_reader.Read(buffer, -4), -1);
    EXPECT_EQ(m_writer.Read(buffer, 4), -1);
    EXPECT_EQ(WriteText(m_reader, "abc"), 0);
}

TEST_F(ShmChannelPair, CloseTwiceAndUseAfterClose) {
    EXPECT_EQ(header().attachCount, 2u);
    EXPECT_EQ(m_reader.Close(), 1);
    EXPECT_EQ(header().attachCount, 1u);
    EXPECT_EQ(m_reader.Close(), 0);
    char buffer[4];
    EXPECT_EQ(m_reader.Read(buffer, 4), -1);
    EXPECT_EQ(m_reader.GetStatus(), -1);
    EXPECT_EQ(m_reader.SetStatus(1), -1);
    EXPECT_EQ(m_reader.ResetRing(), -2);
    EXPECT_EQ(m_reader.ReadAll(buffer, 4), -1);
    EXPECT_EQ(m_writer.Close(), 1);
    EXPECT_EQ(WriteText(m_writer, "abc"), 0);
    EXPECT_FALSE(m_writer.IsOpen());
    EXPECT_EQ(m_writer.IsCreated(), 0);
    // The same objects open again, keeping their events.
    EXPECT_EQ(m_writer.Open(m_name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting), 1);
    EXPECT_EQ(m_reader.Open(m_name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    m_watch->Signalled();
    ASSERT_EQ(WriteText(m_writer, "abc"), 3);
    EXPECT_TRUE(m_watch->Signalled());
    EXPECT_EQ(ReadText(m_reader), "abc");
}

// Damaged words met during operation: no end copies outside its ring, and
// the stream recovers with the next write.
TEST_F(ShmChannelPair, DamagedWrittenTotalResynchronisesTheReader) {
    struct Case {
        std::uint32_t written;   // relative to the writer's true total
        std::uint32_t writePos;  // kKeep: left as the writer published it
    };
    constexpr std::uint32_t kKeep = 0xFFFFFFFFu;
    const Case cases[] = {
        {static_cast<std::uint32_t>(-10), 5000},
        {static_cast<std::uint32_t>(-7), 5000},
        {4000, 5000},
        {0xFFFFFFFFu, 5000},
        {0x80000000u, 5000},
        {1000, kKeep},
        {static_cast<std::uint32_t>(-1000), kKeep},
        {0x80000000u, 7},
        // Behind the reader, next to a position that is the writer's own.
        {0xFFFFFFFFu, kKeep},
        {static_cast<std::uint32_t>(-60), kKeep},
    };
    ASSERT_EQ(WriteText(m_writer, "0123456789"), 10);
    ASSERT_EQ(ReadText(m_reader, 4), "0123");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " " << c.writePos);
        header().writtenTotal += c.written;
        if (c.writePos != kKeep) header().writePos = c.writePos;
        EXPECT_LE(ReadText(m_reader).size(), 100u);
        // The first write after the damage may be lost or come with bytes
        // from before; the stream is exact again from the next one.
        ASSERT_EQ(WriteText(m_writer, "abc"), 3);
        const std::string got = ReadText(m_reader);
        EXPECT_LE(got.size(), 100u);
        EXPECT_TRUE(got.empty() || got.ends_with("abc")) << got;
        ASSERT_EQ(WriteText(m_writer, "xyz"), 3);
        EXPECT_EQ(ReadText(m_reader), "xyz");
        EXPECT_EQ(header().readTotal, header().writtenTotal);
        EXPECT_EQ(header().readPos, header().writePos);
    }
}

TEST_F(ShmChannelPair, DamagedReadTotalIsIgnoredByTheWriter) {
    // Read totals that put the used count below 0 or above the capacity.
    for (std::uint32_t delta : {1u, 1000u, 0x80000000u, static_cast<std::uint32_t>(-101)}) {
        ASSERT_EQ(WriteText(m_writer, std::string(60, 'a')), 60);
        header().readTotal = header().writtenTotal + delta;
        header().readPos = 0xFFFFFFF0u;
        // As far as the writer can trust, 60 bytes still wait: 40 fit.
        EXPECT_EQ(WriteText(m_writer, std::string(50, 'b')), 40) << delta;
        EXPECT_EQ(m_writer.GetFreeSize(), 0);
        EXPECT_EQ(ReadText(m_reader), std::string(60, 'a') + std::string(40, 'b'));
        // The reader republished its own total; the writer takes it up.
        EXPECT_EQ(WriteText(m_writer, std::string(100, 'c')), 100) << delta;
        EXPECT_EQ(ReadText(m_reader), std::string(100, 'c'));
    }
}

// In place: Peek shows the waiting bytes where they lie, in two pieces
// across the ring's end, and hands nothing back; Consume hands back what it
// is told (at most what waits) and then behaves as Read does after its copy.
TEST_F(ShmChannelPair, PeekShowsTheBytesInPlaceAndConsumeHandsThemBack) {
    ASSERT_EQ(WriteText(m_writer, std::string(90, '-')), 90);
    ASSERT_EQ(ReadText(m_reader).size(), 90u);
    const std::string record = "0123456789abcdefghijklmnopqrst";
    ASSERT_EQ(WriteText(m_writer, record), 30);
    m_watch->Signalled();

    CShmChannel::ReadView view;
    ASSERT_EQ(m_reader.Peek(&view), 30);
    ASSERT_EQ(view.firstLength, 10u);
    ASSERT_EQ(view.secondLength, 20u);
    EXPECT_EQ(view.first - view.second, 90) << "the tail of the ring, then its start";
    EXPECT_EQ(std::string(view.first, view.firstLength) + std::string(view.second, view.secondLength), record);
    EXPECT_EQ(header().readTotal, 90u);
    EXPECT_EQ(header().readerWake, shm::kShmReaderAwake);
    // Nothing went back yet: of a ring's worth only the 70 free bytes fit.
    EXPECT_EQ(WriteText(m_writer, std::string(100, 'w')), 70);
    m_watch->Signalled();

    EXPECT_EQ(m_reader.Consume(15), 15);
    EXPECT_EQ(header().readTotal, 105u);
    EXPECT_EQ(header().readPos, 5u);
    EXPECT_TRUE(m_watch->Signalled()) << "bytes remain: the event says so";
    // The rest of the view is still there; no more than it goes back.
    EXPECT_EQ(std::string(view.second + 5, 15), record.substr(15));
    EXPECT_EQ(m_reader.Consume(1000), 15);
    EXPECT_EQ(header().readTotal, 120u);
    EXPECT_TRUE(m_watch->Signalled()) << "the bytes written since wait";

    ASSERT_EQ(m_reader.Peek(&view), 70);
    EXPECT_EQ(std::string(view.first, view.firstLength), std::string(70, 'w'));
    EXPECT_EQ(view.second, nullptr);
    EXPECT_EQ(m_reader.Consume(70), 70);
    EXPECT_EQ(header().readTotal, header().writtenTotal);
    EXPECT_FALSE(m_watch->Signalled());
    EXPECT_TRUE(shm::IsReaderAsleep(header().readerWake)) << "an empty ring is announced";

    EXPECT_EQ(m_reader.Peek(&view), 0);
    EXPECT_EQ(view.first, nullptr);
    EXPECT_EQ(view.firstLength + view.secondLength, 0u);
    EXPECT_EQ(m_reader.Consume(0), 0);
}

TEST_F(ShmChannelPair, PeekAndConsumeRefuse) {
    CShmChannel::ReadView view;
    EXPECT_EQ(m_writer.Peek(&view), -1);
    EXPECT_EQ(view.first, nullptr);
    EXPECT_EQ(m_writer.Consume(1), -1);
    EXPECT_EQ(m_reader.Peek(nullptr), -1);
    EXPECT_EQ(m_reader.Consume(-1), -1);
    m_reader.Close();
    EXPECT_EQ(m_reader.Peek(&view), -1);
    EXPECT_EQ(m_reader.Consume(0), -1);
}

// A damaged written total and position (another process can write them):
// the view never leaves the ring nor exceeds its capacity, and once the
// damage stops the stream is exact again, as for Read.
TEST_F(ShmChannelPair, DamagedHeaderKeepsTheViewInsideTheRing) {
    constexpr std::uint32_t kKeep = 0xFFFFFFFFu;
    const struct {
        std::uint32_t written;
        std::uint32_t writePos;
    } cases[] = {{static_cast<std::uint32_t>(-10), 5000}, {4000, 5000}, {0xFFFFFFFFu, 99}, {0x80000000u, 7},
                 {1000, kKeep}, {99, 100}, {100, kKeep}, {static_cast<std::uint32_t>(-60), kKeep}};
    ASSERT_EQ(WriteText(m_writer, "0123456789"), 10);
    ASSERT_EQ(ReadText(m_reader, 4), "0123");
    // Where the reader's own mapping puts the ring: its view of "456789"
    // starts 4 bytes in.
    CShmChannel::ReadView before;
    ASSERT_EQ(m_reader.Peek(&before), 6);
    const char* const ring = before.first - 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " " << c.writePos);
        header().writtenTotal += c.written;
        if (c.writePos != kKeep) header().writePos = c.writePos;
        for (int look = 0; look < 3; ++look) {
            CShmChannel::ReadView view;
            const std::int32_t n = m_reader.Peek(&view);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 100);
            ASSERT_EQ(static_cast<std::uint32_t>(n), view.firstLength + view.secondLength);
            if (n > 0) {
                EXPECT_GE(view.first, ring);
                EXPECT_LE(view.first + view.firstLength, ring + 100);
                if (view.secondLength > 0) {
                    EXPECT_EQ(view.second, ring);
                    EXPECT_LE(view.second + view.secondLength, view.first);
                }
            }
            EXPECT_GE(m_reader.Consume(n / 2), 0);
        }
        CShmChannel::ReadView view;
        const std::int32_t rest = m_reader.Peek(&view);
        ASSERT_GE(rest, 0);
        EXPECT_GE(m_reader.Consume(rest), 0);
        ASSERT_EQ(WriteText(m_writer, "abc"), 3);
        const std::int32_t n = m_reader.Peek(&view);
        EXPECT_LE(n, 100);
        EXPECT_GE(m_reader.Consume(n), 0);
        ASSERT_EQ(WriteText(m_writer, "xyz"), 3);
        ASSERT_EQ(m_reader.Peek(&view), 3);
        EXPECT_EQ(std::string(view.first, view.firstLength) + std::string(view.second ? view.second : "", view.secondLength),
                  "xyz");
        EXPECT_EQ(m_reader.Consume(3), 3);
        EXPECT_EQ(header().readTotal, header().writtenTotal);
        EXPECT_EQ(header().readPos, header().writePos);
    }
}

// A damaged written total, then a pair that agrees with where the reader
// restarted, leave the reader one byte off the writer's stream while the
// totals still agree. Once the damage stops the reader notices the lasting
// offset and gets back on: the later records arrive whole.
TEST_F(ShmChannelPair, ReaderPutOffTheWritersStreamGetsBackOn) {
    ASSERT_EQ(WriteText(m_writer, "0123456789"), 10);
    ASSERT_EQ(ReadText(m_reader), "0123456789");
    const std::uint32_t written = header().writtenTotal;
    const std::uint32_t writePos = header().writePos;
    header().writtenTotal = written - 1;
    EXPECT_EQ(ReadText(m_reader), "");
    header().writtenTotal = written;
    header().writePos = writePos + 1;
    EXPECT_LE(ReadText(m_reader).size(), 1u);

    std::vector<std::string> got;
    for (int i = 0; i < 16; ++i) {
        const std::string record = "rec" + std::to_string(10 + i);
        ASSERT_EQ(WriteText(m_writer, record), 5);
        got.push_back(ReadText(m_reader));
        EXPECT_EQ(got.back().size(), 5u) << i;
    }
    for (int i = 10; i < 16; ++i) EXPECT_EQ(got[i], "rec" + std::to_string(10 + i)) << i;
}

// A look that falls between the writer's two stores sees its new total with
// its old position. However often the reader looks then, it takes the bytes
// as they are and stays where it is.
TEST_F(ShmChannelPair, LooksBetweenTheWritersStoresNeverMoveTheReader) {
    std::uint32_t writePos = header().writePos;
    for (int i = 0; i < 40; ++i) {
        const std::string record = "record" + std::to_string(10 + i);
        ASSERT_EQ(WriteText(m_writer, record), 8);
        const std::uint32_t stored = header().writePos;
        header().writePos = writePos;
        std::string got;
        for (int look = 0; look < 8; ++look) got += ReadText(m_reader, 1);
        EXPECT_EQ(got, record);
        header().writePos = writePos = stored;
        // Every other record, a look after both stores comes between.
        if (i % 2 == 1) {
            EXPECT_EQ(ReadText(m_reader), "");
        }
    }
    ASSERT_EQ(WriteText(m_writer, "last"), 4);
    EXPECT_EQ(ReadText(m_reader), "last");
    EXPECT_EQ(header().readPos, header().writePos);
}

// Header counters an attaching end finds. Consistent ones are taken up;
// with inconsistent ones each end keeps its own ring sane, and the pair
// carries bytes exactly once both have attached.
TEST(ShmChannelAttach, TakesUpConsistentCounters) {
    const std::string name = support::UniqueName("takeup");
    CShmChannel holder;
    ASSERT_EQ(holder.Open(name.c_str(), 100, 0, shm::kOpenCreate), 1);
    MappingProbe probe;
    ASSERT_TRUE(probe.Open(name));
    shm::ShmChannelHeader& h = *probe.header();
    // 13 bytes wait, crossing the end of the ring; the totals have wrapped.
    h.readTotal = 0xFFFFFFF8u;
    h.writtenTotal = 5;
    h.readPos = 93;
    h.writePos = 6;
    const std::string waiting = "ABCDEFGHIJKLM";
    std::memcpy(probe.ring() + 93, waiting.data(), 7);
    std::memcpy(probe.ring(), waiting.data() + 7, 6);

    CShmChannel reader;
    ASSERT_EQ(reader.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    EXPECT_EQ(reader.GetDataSize(), 13);
    CShmChannel writer;
    ASSERT_EQ(writer.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenAlways), 1);
    EXPECT_EQ(writer.GetFreeSize(), 87);
    ASSERT_EQ(WriteText(writer, "nop"), 3);
    EXPECT_EQ(ReadText(reader), waiting + "nop");
}

TEST(ShmChannelAttach, CountersThatDisagreeGiveAWorkingPair) {
    struct Case {
        std::uint32_t written, read, readPos, writePos;
    };
    const Case cases[] = {
        {0, 50, 0, 0},                       // reader ahead of the writer
        {1000, 0, 0, 0},                     // more than a ring waiting
        {10, 0, 500, 10},                    // read position outside
        {10, 0, 0, 500},                     // write position outside
        {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 100},  // everything outside
    };
    for (const Case& c : cases) {
        for (bool readerFirst : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << c.written << " " << c.read << " " << c.readPos << " " << c.writePos
                         << (readerFirst ? " reader first" : " writer first"));
            const std::string name = support::UniqueName("disagree");
            CShmChannel holder;
            ASSERT_EQ(holder.Open(name.c_str(), 100, 0, shm::kOpenCreate), 1);
            MappingProbe probe;
            ASSERT_TRUE(probe.Open(name));
            shm::ShmChannelHeader& h = *probe.header();
            h.writtenTotal = c.written;
            h.readTotal = c.read;
            h.readPos = c.readPos;
            h.writePos = c.writePos;
            CShmChannel reader, writer;
            if (readerFirst) {
                ASSERT_EQ(reader.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
            }
            ASSERT_EQ(writer.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting), 1);
            if (!readerFirst) {
                ASSERT_EQ(reader.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
            }
            EXPECT_GE(reader.GetDataSize(), 0);
            EXPECT_LE(reader.GetDataSize(), 100);
            EXPECT_GE(writer.GetFreeSize(), 0);
            EXPECT_LE(writer.GetFreeSize(), 100);
            EXPECT_LE(h.writtenTotal - h.readTotal, 100u);
            EXPECT_LT(h.readPos, 100u);
            EXPECT_LT(h.writePos, 100u);
            ASSERT_EQ(WriteText(writer, std::string(100, 'z')), 100);
            EXPECT_EQ(ReadText(reader), std::string(100, 'z'));
        }
    }
}

// An end stopped between two of its stores (a process killed mid-write or
// mid-read) leaves the header as it was at that moment. For every such
// point the header is put back the way the stop leaves it, the stopped end
// (or both ends) start again, and every later record arrives whole: a torn
// header may cost the bytes in flight, never the stream.
struct StopCase {
    const char* name;
    bool writerStops;
    int storesDone;  // of the stopped end's (total, position) pair
    enum Restart { kStoppedEnd, kReaderFirst, kWriterFirst } restart;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ShmChannelStop : public ::testing::TestWithParam<StopCase> {};

struct Counters {
    std::uint32_t written, read, readPos, writePos;
};
Counters LoadCounters(const shm::ShmChannelHeader& h) {
    return {h.writtenTotal, h.readTotal, h.readPos, h.writePos};
}

TEST_P(ShmChannelStop, LaterRecordsArriveWhole) {
    const StopCase& c = GetParam();
    const std::string name = support::UniqueName("stop");
    CShmChannel holder, writer, reader;
    ASSERT_EQ(holder.Open(name.c_str(), 64, 0, shm::kOpenCreate), 1);
    ASSERT_EQ(writer.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenAlways), 1);
    ASSERT_EQ(reader.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    MappingProbe probe;
    ASSERT_TRUE(probe.Open(name));
    shm::ShmChannelHeader& h = *probe.header();
    // Traffic first, so that the positions are inside the ring.
    for (const char* record : {"0000000000000", "1111111111111", "2222222222222"}) {
        ASSERT_EQ(WriteText(writer, record), 13);
        ASSERT_EQ(ReadText(reader), record);
    }

    if (c.writerStops) {
        const Counters before = LoadCounters(h);
        ASSERT_EQ(WriteText(writer, "BBBBBBBBBBBBB"), 13);
        if (c.storesDone < 1) h.writtenTotal = before.written;
        if (c.storesDone < 2) h.writePos = before.writePos;
    } else {
        ASSERT_EQ(WriteText(writer, "BBBBBBBBBBBBB"), 13);
        const Counters before = LoadCounters(h);
        ASSERT_EQ(ReadText(reader, 5), "BBBBB");
        if (c.storesDone < 1) h.readTotal = before.read;
        if (c.storesDone < 2) h.readPos = before.readPos;
    }
    CShmChannel& stopped = c.writerStops ? writer : reader;
    auto restartWriter = [&] {
        writer.Close();
        ASSERT_EQ(writer.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenAlways), 1);
    };
    auto restartReader = [&] {
        reader.Close();
        ASSERT_EQ(reader.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    };
    stopped.Close();
    switch (c.restart) {
        case StopCase::kStoppedEnd:
            if (c.writerStops)
                restartWriter();
            else
                restartReader();
            break;
        case StopCase::kReaderFirst:
            restartReader();
            restartWriter();
            break;
        case StopCase::kWriterFirst:
            restartWriter();
            restartReader();
            break;
    }
    // What was in flight may come or be lost.
    EXPECT_LE(ReadText(reader).size(), 64u);
    for (char letter = 'C'; letter <= 'L'; ++letter) {
        const std::string record(13, letter);
        ASSERT_EQ(WriteText(writer, record), 13);
        ASSERT_EQ(ReadText(reader), record);
    }
}

const StopCase kStopCases[] = {
    {"WriterBeforeTotal", true, 0, StopCase::kStoppedEnd},
    {"WriterBetweenTotalAndPosition", true, 1, StopCase::kStoppedEnd},
    {"WriterAfterPosition", true, 2, StopCase::kStoppedEnd},
    {"WriterBetweenThenReaderFirst", true, 1, StopCase::kReaderFirst},
    {"WriterBetweenThenWriterFirst", true, 1, StopCase::kWriterFirst},
    {"ReaderBeforeTotal", false, 0, StopCase::kStoppedEnd},
    {"ReaderBetweenTotalAndPosition", false, 1, StopCase::kStoppedEnd},
    {"ReaderAfterPosition", false, 2, StopCase::kStoppedEnd},
    {"ReaderBetweenThenReaderFirst", false, 1, StopCase::kReaderFirst},
    {"ReaderBetweenThenWriterFirst", false, 1, StopCase::kWriterFirst},
};
INSTANTIATE_TEST_SUITE_P(Points, ShmChannelStop, ::testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ShmChannelEvent, NameIsTheMappingNameAfterItsLastBackslash) {
    struct Case {
        const char* mapping;
        const char* event;
    };
    const Case cases[] = {
        {"qel_softswitch_ratepipe_X", "Global\\readevent_qel_softswitch_ratepipe_X"},
        {"Global\\qel_softswitch_ratepipe_X", "Global\\readevent_qel_softswitch_ratepipe_X"},
        {"Local\\a\\b", "Global\\readevent_b"},
        {"trailing\\", "Global\\readevent_"},
        {"", "Global\\readevent_"},
    };
    for (const Case& c : cases) EXPECT_EQ(shm::ReadEventName(c.mapping), c.event) << c.mapping;
}

TEST(ShmChannelEvent, LocalAndGlobalMappingsShareOneEvent) {
    const std::string tail = support::UniqueName("shared_event");
    CShmChannel global, local;
    ASSERT_EQ(global.Open(("Global\\" + tail).c_str(), 64, GENERIC_READ, shm::kOpenCreate), 1);
    ASSERT_EQ(local.Open(tail.c_str(), 64, GENERIC_WRITE, shm::kOpenCreate), 1);
    ASSERT_TRUE(global.GetReadEvent().IsValid());
    global.GetReadEvent().Wait(0);
    ASSERT_EQ(WriteText(local, "x"), 1);
    EXPECT_EQ(global.GetReadEvent().Wait(0), os::WAIT_OBJECT_0);
    // Different mappings all the same: the global end has no bytes.
    EXPECT_EQ(global.Read(std::string(4, ' ').data(), 4), 0);
}

TEST(ShmChannelEvent, DestroyingAChannelReleasesAWaiterOnce) {
    const std::string name = support::UniqueName("destroy");
    auto channel = std::make_unique<CShmChannel>();
    ASSERT_EQ(channel->Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenCreate), 1);
    EventWatch watch(name);
    ASSERT_TRUE(watch.valid());
    EXPECT_FALSE(watch.Signalled());
    channel.reset();
    EXPECT_TRUE(watch.Signalled());
    EXPECT_FALSE(watch.Signalled());
}

// Waits (loosely bounded, to catch a hang) until waiting Writes of this
// process have taken `turns` more turns than `since`: the Write is then in
// its wait, and has looked at the reader's total and the clock since.
bool WaitForWriteTurns(std::uint64_t since, std::uint64_t turns) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shm::test::WriteWaitTurns() - since < turns) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// The write wait ends when the tick counter has moved on by the write wait,
// also across the counter's wrap; the clock is moved through the seam.
TEST(ShmChannelWait, WaitingWriteGivesUpAfterTheWriteWait) {
    const std::string name = support::UniqueName("wait");
    CShmChannel writer;
    ASSERT_EQ(writer.Open(name.c_str(), 100, GENERIC_WRITE, shm::kOpenCreate), 1);
    ASSERT_EQ(WriteText(writer, std::string(90, 'a')), 90);
    const std::uint32_t start = 0xFFFFFF00u;
    os::test::FreezeTickCount(start);
    std::atomic<std::int32_t> result{-100};
    const std::uint64_t turns = shm::test::WriteWaitTurns();
    std::thread t([&] { result = WriteText(writer, std::string(30, 'b'), 1); });
    EXPECT_TRUE(WaitForWriteTurns(turns, 1));
    EXPECT_EQ(result.load(), -100);
    os::test::FreezeTickCount(start + 999);
    // Two turns: the second has surely read the clock moved on.
    EXPECT_TRUE(WaitForWriteTurns(shm::test::WriteWaitTurns(), 2));
    EXPECT_EQ(result.load(), -100);
    os::test::FreezeTickCount(start + 1000);  // past the wrap
    t.join();
    os::test::ReleaseTickCount();
    EXPECT_EQ(result.load(), 10);
}

TEST(ShmChannelWait, WaitingWriteStoresEverythingOnceTheReaderMakesRoom) {
    const std::string name = support::UniqueName("room");
    CShmChannel writer, reader;
    ASSERT_EQ(writer.Open(name.c_str(), 100, GENERIC_WRITE, shm::kOpenCreate), 1);
    ASSERT_EQ(reader.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    ASSERT_EQ(WriteText(writer, std::string(90, 'a')), 90);
    // The clock stands still: only the reader's room can end the wait.
    os::test::FreezeTickCount(5000);
    std::atomic<std::int32_t> result{-100};
    const std::uint64_t turns = shm::test::WriteWaitTurns();
    std::thread t([&] { result = WriteText(writer, std::string(30, 'b'), 1); });
    EXPECT_TRUE(WaitForWriteTurns(turns, 1));
    EXPECT_EQ(result.load(), -100);
    EXPECT_EQ(ReadText(reader, 50), std::string(50, 'a'));
    t.join();
    os::test::ReleaseTickCount();
    EXPECT_EQ(result.load(), 30);
    EXPECT_EQ(ReadText(reader), std::string(40, 'a') + std::string(30, 'b'));
}

// A record longer than the ring can never fit whole: the waiting write
// stops as soon as the ring is empty instead of sleeping out the write wait.
TEST_F(ShmChannelPair, RecordLongerThanTheRingStopsWaitingOnceTheRingIsEmpty) {
    CShmChannel& writer = m_writer;
    CShmChannel& reader = m_reader;
    ASSERT_EQ(WriteText(writer, std::string(40, 'a')), 40);
    // The write wait cannot run out while the clock stands still.
    os::test::FreezeTickCount(1000);
    std::atomic<std::int32_t> result{-100};
    const std::uint64_t turns = shm::test::WriteWaitTurns();
    std::thread t([&] { result = WriteText(writer, std::string(150, 'b'), 1); });
    EXPECT_TRUE(WaitForWriteTurns(turns, 1));
    EXPECT_EQ(result.load(), -100);
    EXPECT_EQ(ReadText(reader), std::string(40, 'a'));
    for (int i = 0; i < 2000 && result.load() == -100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::int32_t early = result.load();
    os::test::ReleaseTickCount();
    t.join();
    EXPECT_EQ(early, 100);
    EXPECT_EQ(ReadText(reader), std::string(100, 'b'));
}

// ---------------------------------------------------------------------------
// Between processes.

// Child: attaches as reader, reads `count` bytes (once), says them.
VL_CHILD(shm_read_some) {
    CShmChannel reader;
    if (reader.Open(args.at(0).c_str(), 0, GENERIC_READ, shm::kOpenExisting) != 1) return 2;
    std::string out(std::stoi(args.at(1)), '\0');
    const std::int32_t n = reader.Read(out.data(), static_cast<std::int32_t>(out.size()));
    support::Say("got " + out.substr(0, n > 0 ? n : 0));
    return 0;
}

// Child: attaches as writer in the publisher's mode, writes its text.
VL_CHILD(shm_write_text) {
    CShmChannel writer;
    if (writer.Open(args.at(0).c_str(), 4096, GENERIC_WRITE, shm::kOpenAlways) != 1) return 2;
    const std::int32_t n = WriteText(writer, args.at(1));
    support::Say("wrote " + std::to_string(n));
    return 0;
}

std::string ChildRead(const std::string& name, int count) {
    support::Child child;
    if (!child.Spawn("shm_read_some", {name, std::to_string(count)})) return "spawn failed";
    std::string line;
    if (!child.ReadLine(&line)) return "no answer";
    if (child.Wait() != 0) return "bad exit";
    return line;
}

TEST(ShmChannelProcesses, RestartedReaderContinuesWhereTheLastStopped) {
    const std::string name = support::UniqueName("reader_restart");
    CShmChannel writer;
    ASSERT_EQ(writer.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenCreate), 1);
    ASSERT_EQ(WriteText(writer, "0123456789"), 10);
    EXPECT_EQ(ChildRead(name, 4), "got 0123");
    EXPECT_EQ(ChildRead(name, 100), "got 456789");
    ASSERT_EQ(WriteText(writer, "abc"), 3);
    EXPECT_EQ(ChildRead(name, 100), "got abc");
}

TEST(ShmChannelProcesses, RestartedWriterContinuesTheStream) {
    const std::string name = support::UniqueName("writer_restart");
    CShmChannel reader;
    ASSERT_EQ(reader.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenAlways), 1);
    for (const char* text : {"abc", "defgh"}) {
        support::Child child;
        ASSERT_TRUE(child.Spawn("shm_write_text", {name, text}));
        EXPECT_TRUE(child.Expect("wrote " + std::to_string(std::strlen(text))));
        EXPECT_EQ(child.Wait(), 0);
        if (text[0] == 'a') {
            EXPECT_EQ(ReadText(reader, 1), "a");
        }
    }
    EXPECT_EQ(ReadText(reader), "bcdefgh");
}

// Child: one end of a racing pair. Each round both ends open a fresh name
// in mode 4 at the same moment, the writer with role 0; both must open, one
// of them as creator, and a record must pass between them.
VL_CHILD(shm_open_race) {
    shmtest::OpenRaceEnd race(args);
    return race.Run([&](const std::string& name) {
        CShmChannel end;
        const std::int32_t result =
            end.Open(name.c_str(), 64, race.role() == 0 ? GENERIC_WRITE : GENERIC_READ, shm::kOpenAlways);
        int good = race.PairedUp(result, end.IsCreated());
        if (good < 0) return -1;
        if (race.role() == 0 && result == 1 && WriteText(end, "round") != 5) good = 0;
        if (!race.Meet()) return -1;
        if (race.role() == 1 && result == 1 && ReadText(end) != "round") good = 0;
        return race.Meet() ? good : -1;
    });
}

TEST(ShmChannelProcesses, SimultaneousOpenOrCreateAlwaysPairsUp) {
    shmtest::RunOpenRace("shm_open_race", 4, 75);
}

// The byte at stream offset i: a counter-based generator both sides compute.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
void FillStream(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t at = offset + i;
        out[i] = static_cast<std::uint8_t>(Mix(at >> 3) >> ((at & 7) * 8));
    }
}
std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001B3ull;
    return hash;
}
constexpr std::uint64_t kFnvStart = 0xCBF29CE484222325ull;
constexpr std::uint64_t kStreamBytes = 64ull << 20;
constexpr std::int32_t kStreamRing = 64 << 10;

// Child: writes the whole stream in chunks of varying size with wait = 1,
// retrying the rest of a chunk that was cut; says the stream's hash.
VL_CHILD(shm_stream_writer) {
    CShmChannel writer;
    if (writer.Open(args.at(0).c_str(), 0, GENERIC_WRITE, shm::kOpenExisting) != 1) return 2;
    std::mt19937 rng(7);
    std::vector<std::uint8_t> chunk(20000);
    std::uint64_t hash = kFnvStart;
    for (std::uint64_t offset = 0; offset < kStreamBytes;) {
        std::size_t n = 1 + rng() % chunk.size();
        if (n > kStreamBytes - offset) n = static_cast<std::size_t>(kStreamBytes - offset);
        FillStream(offset, chunk.data(), n);
        hash = Fnv(hash, chunk.data(), n);
        for (std::size_t done = 0; done < n;) {
            const std::int32_t w = writer.Write(chunk.data() + done, static_cast<std::int32_t>(n - done), 1);
            if (w < 0) return 3;
            done += static_cast<std::size_t>(w);
        }
        offset += n;
    }
    support::Say("done " + std::to_string(hash));
    return 0;
}

TEST(ShmChannelProcesses, SixtyFourMegabytesArriveWholeAndInOrder) {
    const std::string name = support::UniqueName("stream");
    CShmChannel reader;
    ASSERT_EQ(reader.Open(name.c_str(), kStreamRing, GENERIC_READ, shm::kOpenCreate), 1);
    support::Child child;
    ASSERT_TRUE(child.Spawn("shm_stream_writer", {name}));

    std::mt19937 rng(11);
    std::vector<std::uint8_t> buffer(kStreamRing + 100);
    std::vector<std::uint8_t> expected(buffer.size());
    std::uint64_t received = 0;
    std::uint64_t hash = kFnvStart;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (received < kStreamBytes) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled at " << received;
        reader.GetReadEvent().Wait(100);
        for (;;) {
            const std::int32_t want = static_cast<std::int32_t>(1 + rng() % buffer.size());
            const std::int32_t n = reader.Read(buffer.data(), want);
            ASSERT_GE(n, 0);
            if (n == 0) break;
            ASSERT_LE(received + n, kStreamBytes);
            FillStream(received, expected.data(), static_cast<std::size_t>(n));
            ASSERT_EQ(std::memcmp(buffer.data(), expected.data(), static_cast<std::size_t>(n)), 0)
                << "wrong bytes at offset " << received;
            hash = Fnv(hash, buffer.data(), static_cast<std::size_t>(n));
            received += static_cast<std::uint64_t>(n);
        }
    }
    EXPECT_TRUE(child.Expect("done " + std::to_string(hash), 30000));
    EXPECT_EQ(child.Wait(30000), 0);
    EXPECT_EQ(reader.Read(buffer.data(), 16), 0);
}

// ---------------------------------------------------------------------------
// A third process scribbles into the header of a live channel.

// The guarded views below rest on Linux mmap.
#if !defined(_WIN32)
// A ring whose view ends on a page boundary, so that a guard page right
// after it catches any access past the mapping.
constexpr std::int32_t kScribbleRing = 4 * 4096 - 37;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kGuardBytes = 4 * kPage;

// Read by the mmap below, which must not call out (see there): plain
// atomic built-ins instead of std::atomic.
bool g_guardSharedMappings = false;

// The data mapping of the named object in this process: [start, end), and
// whether the pages right before and after it are inaccessible.
bool FindGuardedView(const std::string& name, std::uintptr_t* start, std::uintptr_t* end) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(maps, line);) lines.push_back(line);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (lines[i].find(name) == std::string::npos) continue;
        unsigned long long s = 0, e = 0, beforeStart = 0, beforeEnd = 0, afterStart = 0, afterEnd = 0;
        char beforePerm[5] = {}, afterPerm[5] = {};
        if (std::sscanf(lines[i].c_str(), "%llx-%llx", &s, &e) != 2) continue;
        if (e - s < static_cast<unsigned long long>(kScribbleRing) + shm::kShmHeaderSize) continue;
        if (std::sscanf(lines[i - 1].c_str(), "%llx-%llx %4s", &beforeStart, &beforeEnd, beforePerm) != 3)
            continue;
        if (std::sscanf(lines[i + 1].c_str(), "%llx-%llx %4s", &afterStart, &afterEnd, afterPerm) != 3)
            continue;
        if (beforeEnd != s || afterStart != e || std::strcmp(beforePerm, "---p") != 0 ||
            std::strcmp(afterPerm, "---p") != 0)
            return false;
        *start = static_cast<std::uintptr_t>(s);
        *end = static_cast<std::uintptr_t>(e);
        return true;
    }
    return false;
}

// Opens `channel` with PROT_NONE pages right before and after its view (see
// the mmap below), and checks that they are there.
bool OpenGuarded(CShmChannel& channel, const std::string& name, std::uint32_t access) {
    __atomic_store_n(&g_guardSharedMappings, true, __ATOMIC_SEQ_CST);
    const bool opened = channel.Open(name.c_str(), 0, access, shm::kOpenExisting) == 1;
    __atomic_store_n(&g_guardSharedMappings, false, __ATOMIC_SEQ_CST);
    std::uintptr_t start = 0, end = 0;
    return opened && FindGuardedView(name, &start, &end);
}

// The first line from the parent ends the random phase; it is heard on a
// thread of its own, so that the random loop never blocks. Later lines are
// the parent's commands, heard by the child itself once that thread ended.
struct Phase {
    std::atomic<bool> random{true};
    std::thread listener;
    Phase() {
        listener = std::thread([this] {
            std::string line;
            support::Hear(&line);
            random = false;
        });
    }
    ~Phase() {
        if (listener.joinable()) listener.join();
    }
    void End() { listener.join(); }
};

// The record the writer sends in the lockstep rounds.
std::string RoundRecord(const std::string& name, const std::string& round) { return "<<" + round + ":" + name + ">>"; }

// Child: the writing end. Writes random chunks until the first line; then,
// for each line "N", writes record N once (waiting for room) and answers
// "sent", or how much of it fitted.
VL_CHILD(shm_scribble_writer) {
    CShmChannel writer;
    if (!OpenGuarded(writer, args.at(0), GENERIC_WRITE)) return 2;
    Phase phase;
    support::Say("ready");
    std::mt19937 rng(3);
    std::vector<char> data(3 * kScribbleRing, 'w');
    long writes = 0;
    while (phase.random) {
        const std::int32_t n = static_cast<std::int32_t>(rng() % data.size());
        const std::int32_t wait = (++writes % 200 == 0) ? 1 : 0;
        const std::int32_t w = writer.Write(data.data(), n, wait);
        if (w < 0 || w > n || w > kScribbleRing) return 3;
        if (rng() % 16 == 0) writer.GetStatus();
    }
    phase.End();
    for (std::string round; support::Hear(&round);) {
        const std::string record = RoundRecord(args.at(0), round);
        const std::int32_t n = WriteText(writer, record, 1);
        if (n < 0 || n > static_cast<std::int32_t>(record.size())) return 3;
        support::Say(n == static_cast<std::int32_t>(record.size()) ? "sent" : "cut " + std::to_string(n));
    }
    return 0;
}

// Child: the reading end. Reads with random lengths until the first line,
// then drains what waits and answers "drained"; then, for each line "N",
// reads for up to 2 s until record N's length has arrived and answers
// "whole" when exactly record N came, else how much came; for "look", reads
// once and answers "looked".
VL_CHILD(shm_scribble_reader) {
    CShmChannel reader;
    if (!OpenGuarded(reader, args.at(0), GENERIC_READ)) return 2;
    Phase phase;
    support::Say("ready");
    std::mt19937 rng(5);
    std::vector<char> buffer(3 * kScribbleRing);
    while (phase.random) {
        const std::int32_t want = static_cast<std::int32_t>(1 + rng() % buffer.size());
        const std::int32_t n =
            (rng() % 8 == 0) ? reader.ReadAll(buffer.data(), want) : reader.Read(buffer.data(), want);
        if (n > want || n > kScribbleRing || n < -3) return 3;
    }
    phase.End();
    while (reader.Read(buffer.data(), static_cast<std::int32_t>(buffer.size())) > 0) {
    }
    support::Say("drained");
    for (std::string round; support::Hear(&round);) {
        if (round == "look") {
            if (reader.Read(buffer.data(), static_cast<std::int32_t>(buffer.size())) < 0) return 3;
            support::Say("looked");
            continue;
        }
        const std::string record = RoundRecord(args.at(0), round);
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got.size() < record.size() && std::chrono::steady_clock::now() < deadline) {
            reader.GetReadEvent().Wait(50);
            const std::int32_t n = reader.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
            if (n < 0 || n > kScribbleRing) return 3;
            got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        support::Say(got == record ? "whole" : "came " + std::to_string(got.size()) + " bytes");
    }
    return 0;
}

// Child: writes random values, and values a few bytes off, into every word
// of the header until told to stop.
VL_CHILD(shm_scribbler) {
    MappingProbe probe;
    if (!probe.Open(args.at(0))) return 2;
    Phase phase;
    support::Say("ready");
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    std::uint32_t* words = reinterpret_cast<std::uint32_t*>(probe.header());
    const std::uint32_t nasty[] = {
        0, 1, kScribbleRing - 1, kScribbleRing, kScribbleRing + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    while (phase.random) {
        std::atomic_ref<std::uint32_t> word(words[rng() % 9]);
        std::uint32_t value;
        switch (rng() % 3) {
            case 0: value = nasty[rng() % 8]; break;
            case 1: value = static_cast<std::uint32_t>(rng()); break;
            // A few bytes off what the word holds: totals that still look
            // plausible to the other end.
            default: value = word.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(rng() % 129) - 64;
        }
        word.store(value, std::memory_order_relaxed);
    }
    return 0;
}

TEST(ShmChannelProcesses, HeaderScribbledByAThirdProcessHarmsNeitherEnd) {
    // An end that died must fail the test, not kill it when we write to it.
    signal(SIGPIPE, SIG_IGN);
    const std::string name = support::UniqueName("scribble");
    CShmChannel holder;
    ASSERT_EQ(holder.Open(name.c_str(), kScribbleRing, 0, shm::kOpenCreate), 1);
    support::Child writer, reader, scribbler;
    ASSERT_TRUE(writer.Spawn("shm_scribble_writer", {name}));
    ASSERT_TRUE(reader.Spawn("shm_scribble_reader", {name}));
    ASSERT_TRUE(writer.Expect("ready")) << "writer could not open its end with a guard page";
    ASSERT_TRUE(reader.Expect("ready")) << "reader could not open its end with a guard page";
    ASSERT_TRUE(scribbler.Spawn("shm_scribbler", {name}));
    ASSERT_TRUE(scribbler.Expect("ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    scribbler.CloseInput();
    EXPECT_EQ(scribbler.Wait(), 0);

    // With the header left alone again, the stream recovers: one record at
    // a time, the writer sends and the reader must get exactly that record.
    // The first rounds may go to finding the writer's stream again (a
    // reader restarted at a damaged pair needs a few writes to notice);
    // after them every record arrives whole and alone, and promptly: a
    // reader off the writer's stream would get stale bytes, or nothing.
    // One last damage comes in a quiet moment: the written total one byte
    // behind the reader, next to the writer's own position.
    writer.WriteLine("stop");
    reader.WriteLine("stop");
    ASSERT_TRUE(reader.Expect("drained"));
    MappingProbe probe;
    ASSERT_TRUE(probe.Open(name));
    constexpr int kSettleRounds = 12, kDamageRound = 4, kRounds = 32;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round == kDamageRound) {
            std::atomic_ref<std::uint32_t>(probe.header()->writtenTotal).fetch_sub(1);
            ASSERT_TRUE(reader.WriteLine("look"));
            ASSERT_TRUE(reader.Expect("looked"));
        }
        std::string sent, got;
        ASSERT_TRUE(writer.WriteLine(std::to_string(round)));
        ASSERT_TRUE(writer.ReadLine(&sent));
        ASSERT_TRUE(reader.WriteLine(std::to_string(round)));
        ASSERT_TRUE(reader.ReadLine(&got));
        if (round >= kSettleRounds) {
            EXPECT_EQ(sent, "sent");
            EXPECT_EQ(got, "whole");
        }
    }
    writer.CloseInput();
    reader.CloseInput();
    EXPECT_EQ(writer.Wait(), 0) << "the writing end crashed or failed a bound";
    EXPECT_EQ(reader.Wait(), 0) << "the reading end crashed or failed a bound";
}

#endif

}  // namespace

#if !defined(_WIN32)
// Shared mappings made while g_guardSharedMappings is set get PROT_NONE
// pages on both sides: AddressSanitizer puts no guard around mmap regions,
// so this is what makes an access just outside a view fault. The platform
// layer's mmap calls bind to this definition; everything else passes
// straight to the system call. It is not instrumented by ThreadSanitizer:
// that runtime maps its own memory through here before it is initialised.
extern "C" __attribute__((no_sanitize("thread"))) void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    if (!__atomic_load_n(&g_guardSharedMappings, __ATOMIC_SEQ_CST) || address != nullptr || (flags & MAP_SHARED) == 0 || fd < 0)
        return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    const std::size_t rounded = (length + kPage - 1) / kPage * kPage;
    const std::size_t total = kGuardBytes + rounded + kGuardBytes;
    void* reserved = reinterpret_cast<void*>(
        syscall(SYS_mmap, nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (reserved == MAP_FAILED) return reserved;
    void* inside = static_cast<char*>(reserved) + kGuardBytes;
    void* view =
        reinterpret_cast<void*>(syscall(SYS_mmap, inside, length, protection, flags | MAP_FIXED, fd, offset));
    if (view == MAP_FAILED) syscall(SYS_munmap, reserved, total);
    return view;
}
#endif
