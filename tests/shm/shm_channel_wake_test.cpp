// The ring channel's wake-ups between processes, also with ends that do not
// know the reader's wake word: a writer and a reader that behave as the
// channel's first format says (they create the word 0 and never look at it
// again), written here from the header's layout, each paired with one of
// ours. A million records go through in bursts; between bursts the writer
// lets the reader catch up and fall asleep. A reader that waits longer than
// the subscriber's longest wait (3000 ms) for a record that is there has
// lost a wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "os/clock.h"
#include "os/types.h"
#include "shm/shm_channel.h"
#include "shm/shm_layout.h"
#include "tests/shm/mapping_view.h"
#include "tests/support/child.h"

namespace {

using os::GENERIC_READ;
using os::GENERIC_WRITE;

constexpr std::int32_t kCapacity = 64 * 1024;
constexpr std::uint32_t kRecord = 16;
constexpr std::uint32_t kRecords = 1000000;
constexpr std::uint32_t kLongestBurst = 600;  // 9600 bytes: a burst always fits the ring
constexpr os::DWORD kLongestWaitMs = 3000;
// How long the writer waits for the reader to catch up before it gives up
// (only a hang takes that long).
constexpr os::DWORD kCatchUpMs = 20000;

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

void FillRecord(std::uint32_t sequence, std::uint8_t* out) {
    std::memcpy(out, &sequence, sizeof sequence);
    for (std::uint32_t i = sizeof sequence; i < kRecord; ++i) out[i] = static_cast<std::uint8_t>(sequence * 7 + i);
}

// A small generator of burst lengths and pauses, the same in every run.
struct Lcg {
    std::uint32_t state;
    std::uint32_t Next(std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
};

// An end as the first format describes it, on a raw view of the mapping:
// it reads and writes only the counters, the status word and the ring.
class SeedEnd {
public:
    bool Open(const std::string& name) {
        if (!m_view.Open(name)) return false;
        m_event.Open(false, shm::ReadEventName(name.c_str()).c_str());
        m_header = static_cast<shm::ShmChannelHeader*>(m_view.view());
        m_ring = static_cast<std::uint8_t*>(m_view.view()) + shm::kShmHeaderSize;
        m_capacity = Word(m_header->capacity).load();
        return m_event.IsValid() && m_capacity == static_cast<std::uint32_t>(kCapacity);
    }

    // Copies the record in, publishes the total and then the position, and
    // signals after every write.
    void Write(const std::uint8_t* data, std::uint32_t length) {
        std::atomic_ref<std::int32_t>(m_header->status).store(shm::kShmStatusWritten, std::memory_order_relaxed);
        std::uint32_t pos = Word(m_header->writePos).load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < length; ++i) {
            m_ring[pos] = data[i];
            pos = pos + 1 == m_capacity ? 0 : pos + 1;
        }
        Word(m_header->writtenTotal).fetch_add(length, std::memory_order_release);
        Word(m_header->writePos).store(pos, std::memory_order_release);
        m_event.Set();
    }

    // Everything waiting, appended to `out`; re-signals while bytes remain.
    void ReadAll(std::vector<std::uint8_t>* out) {
        const std::uint32_t written = Word(m_header->writtenTotal).load(std::memory_order_acquire);
        std::uint32_t read = Word(m_header->readTotal).load(std::memory_order_relaxed);
        std::uint32_t pos = Word(m_header->readPos).load(std::memory_order_relaxed);
        for (; read != written; ++read) {
            out->push_back(m_ring[pos]);
            pos = pos + 1 == m_capacity ? 0 : pos + 1;
        }
        Word(m_header->readTotal).store(read, std::memory_order_release);
        Word(m_header->readPos).store(pos, std::memory_order_release);
        if (Word(m_header->writtenTotal).load(std::memory_order_acquire) != read) m_event.Set();
    }

    CEvent& event() { return m_event; }
    shm::ShmChannelHeader* header() const { return m_header; }

private:
    shmtest::MappingView m_view;
    CEvent m_event;
    shm::ShmChannelHeader* m_header = nullptr;
    std::uint8_t* m_ring = nullptr;
    std::uint32_t m_capacity = 0;
};

// Child: writes kRecords records in bursts into the channel `name` (args:
// name, "ours" or "seed"), waiting after each burst until the reader has
// taken everything and then pausing a varying while before the next.
VL_CHILD(shm_wake_writer) {
    const std::string& name = args.at(0);
    const bool ours = args.at(1) == "ours";
    shmtest::MappingView probe;
    if (!probe.Open(name)) return 2;
    auto* header = static_cast<shm::ShmChannelHeader*>(probe.view());
    CShmChannel channel;
    SeedEnd seed;
    if (ours ? channel.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting) != 1 : !seed.Open(name)) return 3;
    support::Say("ready");
    Lcg lcg{12345};
    std::uint8_t record[kRecord];
    std::uint32_t sent = 0;
    while (sent < kRecords) {
        std::uint32_t burst = 1 + lcg.Next(kLongestBurst);
        if (burst > kRecords - sent) burst = kRecords - sent;
        for (std::uint32_t i = 0; i < burst; ++i, ++sent) {
            FillRecord(sent, record);
            if (ours) {
                if (channel.Write(record, kRecord, 0) != static_cast<std::int32_t>(kRecord)) return 4;
            } else {
                seed.Write(record, kRecord);
            }
        }
        const std::uint32_t total = sent * kRecord;
        const os::DWORD start = os::GetTickCount();
        while (Word(header->readTotal).load(std::memory_order_acquire) != total) {
            if (os::GetTickCount() - start > kCatchUpMs) return 5;
            std::this_thread::yield();
        }
        // The reader has what was sent and goes to its wait; the next burst
        // comes at once or after a few turns of the scheduler.
        for (std::uint32_t turns = lcg.Next(64); turns > 0; --turns) std::this_thread::yield();
    }
    support::Say("sent");
    return 0;
}

struct Pair {
    const char* label;
    const char* writer;  // the child's end
    bool oursReads;
};

class ShmChannelWake : public ::testing::TestWithParam<Pair> {};

TEST_P(ShmChannelWake, AMillionRecordsInBurstsNeverWaitForALostWakeUp) {
    const Pair pair = GetParam();
    const std::string name = support::UniqueName(std::string("wake_") + pair.label);
    // The reader side creates the channel, so that a first-format reader
    // finds the wake word as its creator left it.
    CShmChannel creator;
    ASSERT_EQ(creator.Open(name.c_str(), kCapacity, pair.oursReads ? GENERIC_READ : 0, shm::kOpenCreate), 1);
    SeedEnd seed;
    if (!pair.oursReads) {
        ASSERT_TRUE(seed.Open(name));
    }
    CEvent& event = pair.oursReads ? creator.GetReadEvent() : seed.event();
    ASSERT_TRUE(event.IsValid());

    support::Child child;
    ASSERT_TRUE(child.Spawn("shm_wake_writer", {name, pair.writer}));
    ASSERT_TRUE(child.Expect("ready"));

    std::vector<std::uint8_t> got;
    got.reserve(kRecord * 1024);
    std::vector<std::uint8_t> buffer(kCapacity);
    std::uint8_t expected[kRecord];
    std::uint32_t next = 0;
    int lostWakeUps = 0;
    while (next < kRecords) {
        if (event.Wait(kLongestWaitMs) != os::WAIT_OBJECT_0) {
            ++lostWakeUps;
            if (lostWakeUps > 3) break;
        }
        if (pair.oursReads) {
            for (;;) {
                const std::int32_t n = creator.Read(buffer.data(), kCapacity);
                ASSERT_GE(n, 0);
                if (n == 0) break;
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            }
        } else {
            seed.ReadAll(&got);
        }
        std::size_t used = 0;
        for (; used + kRecord <= got.size(); used += kRecord, ++next) {
            FillRecord(next, expected);
            ASSERT_EQ(std::memcmp(got.data() + used, expected, kRecord), 0) << "record " << next;
        }
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(used));
    }
    EXPECT_EQ(lostWakeUps, 0) << "records taken: " << next;
    EXPECT_EQ(next, kRecords);
    EXPECT_TRUE(child.Expect("sent", 30000));
    EXPECT_EQ(child.Wait(), 0);
    if (!pair.oursReads) {
        // A first-format reader never announces: the word stays as created.
        EXPECT_EQ(Word(seed.header()->readerWake).load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, ShmChannelWake,
                         ::testing::Values(Pair{"ours_to_ours", "ours", true},
                                           Pair{"seed_writer", "seed", true},
                                           Pair{"seed_reader", "ours", false}),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.label); });

}  // namespace
