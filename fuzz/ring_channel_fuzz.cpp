// A ring channel whose header another process scribbles on.
//
// A writing end creates the channel, a reading end attaches, and a raw view
// of the mapping plays the hostile process. The input is a row of
// operations: writes, reads, a header word set to a damaged value, an end
// closing and attaching again to whatever the header then holds. The oracle:
//   - nothing is written outside the ring: the views have inaccessible pages
//     on both sides, the bytes behind the mapping and the spare byte stay
//     zero, and the words only the creator writes keep what was put there;
//   - reads land in exactly sized buffers and never deliver more than asked;
//     a read in place (Peek) shows no more than the capacity, every byte of
//     its view can be read (the guard pages would fault), and Consume hands
//     back no more than was asked;
//   - once the damage stops (the creator's words restored, an end that could
//     not attach attached again), the stream recovers: after a few rounds of
//     write-then-drain, every record written arrives whole and alone, and
//     each write after a drain signals the reader (whatever the reader's
//     wake word was scribbled to meanwhile, no wake-up is lost).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/shm_fuzz_util.h"
#include "os/types.h"
#include "shm/shm_channel.h"
#include "shm/shm_layout.h"
#include "tests/shm/mapping_view.h"

namespace {

using shmfuzz::Fail;

// VL_FUZZ_TRACE=1 prints every operation (for reading a crash input).
const bool g_trace = std::getenv("VL_FUZZ_TRACE") != nullptr;
#define TRACE(...)                                   \
    do {                                             \
        if (g_trace) std::fprintf(stderr, __VA_ARGS__); \
    } while (0)

constexpr int kMaxOperations = 64;
// A reader restarted at a pair that agreed with the writer's next one by
// chance (or by the damage) is off the stream by a fixed offset; it takes
// that as lasting only after eight writes of the writer, so the stream is
// checked after ten.
constexpr int kSettleRounds = 10;
constexpr int kCheckedRounds = 2;

std::uint32_t* Word(void* view, int index) { return static_cast<std::uint32_t*>(view) + index; }

// The words of the header only the creator writes, and what the hostile
// process last put in them. (Word 4, the reader's wake word, is the
// reader's.)
struct CreatorWords {
    std::uint32_t totalSize, capacity;
};

class Harness {
public:
    Harness(std::int32_t capacity) : m_name(shmfuzz::ChannelName("ringfuzz")), m_capacity(capacity) {}

    bool Start() {
        if (m_writer.Open(m_name.c_str(), m_capacity, os::GENERIC_WRITE, shm::kOpenCreate) != 1) return false;
        if (!m_raw.Open(m_name)) Fail("no raw view of the channel");
        if (m_reader.Open(m_name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1)
            Fail("the reader could not attach to a fresh channel");
        m_words = {m_capacity + shm::kShmHeaderSize, static_cast<std::uint32_t>(m_capacity)};
        return true;
    }

    void Write(std::uint32_t length) {
        std::vector<std::uint8_t> record(length);
        for (std::uint32_t i = 0; i < length; ++i) record[i] = static_cast<std::uint8_t>(m_sequence++);
        const std::int32_t n = m_writer.Write(record.data(), static_cast<std::int32_t>(length), 0);
        TRACE("write %u: %d\n", length, n);
        if (m_writer.IsOpen() && (n < 0 || n > static_cast<std::int32_t>(length))) Fail("write result");
    }

    // Up to `length` bytes into a buffer of exactly that size.
    std::vector<std::uint8_t> Read(std::uint32_t length) {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length]);
        const std::int32_t n = m_reader.Read(buffer.get(), static_cast<std::int32_t>(length));
        TRACE("read %u: %d\n", length, n);
        if (!m_reader.IsOpen()) return {};
        if (n < 0 || n > static_cast<std::int32_t>(length)) Fail("read result");
        return std::vector<std::uint8_t>(buffer.get(), buffer.get() + n);
    }

    // In place: the first `length` bytes of the view (all of it when it is
    // shorter), copied out byte by byte, then handed back.
    std::vector<std::uint8_t> ReadInPlace(std::uint32_t length) {
        CShmChannel::ReadView view;
        const std::int32_t n = m_reader.Peek(&view);
        TRACE("peek %u: %d\n", length, n);
        if (!m_reader.IsOpen()) return {};
        if (n < 0 || n > m_capacity || static_cast<std::uint32_t>(n) != view.firstLength + view.secondLength)
            Fail("peek result");
        if (view.secondLength > 0 && (view.second == nullptr || view.second >= view.first))
            Fail("a view's second piece does not start the ring");
        std::vector<std::uint8_t> got;
        for (std::uint32_t i = 0; i < view.firstLength && got.size() < length; ++i)
            got.push_back(static_cast<std::uint8_t>(view.first[i]));
        for (std::uint32_t i = 0; i < view.secondLength && got.size() < length; ++i)
            got.push_back(static_cast<std::uint8_t>(view.second[i]));
        const std::int32_t handed = m_reader.Consume(static_cast<std::int32_t>(got.size()));
        TRACE("consume %zu: %d\n", got.size(), handed);
        if (m_reader.IsOpen() && handed != static_cast<std::int32_t>(got.size())) Fail("consume result");
        return got;
    }

    void DrainInPlace(bool inPlace) { m_drainInPlace = inPlace; }

    std::vector<std::uint8_t> Drain() {
        std::vector<std::uint8_t> all;
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t length = static_cast<std::uint32_t>(m_capacity);
            std::vector<std::uint8_t> got = m_drainInPlace ? ReadInPlace(length) : Read(length);
            if (got.empty()) break;
            all.insert(all.end(), got.begin(), got.end());
        }
        return all;
    }

    void Damage(shmfuzz::Bytes& in) {
        const int index = in.Byte() % 9;
        std::uint32_t* word = Word(m_raw.view(), index);
        const std::uint32_t value = in.Damage(m_raw.Load(*word));
        m_raw.Store(*word, value);
        TRACE("word %d := %u\n", index, value);
        if (index == 0) m_words.totalSize = value;
        if (index == 1) m_words.capacity = value;
    }

    void Reattach(CShmChannel& end, std::uint32_t access) {
        end.Close();
        const std::int32_t result = end.Open(m_name.c_str(), 0, access, shm::kOpenExisting);
        TRACE("attach %s: %d\n", access == os::GENERIC_READ ? "reader" : "writer", result);
    }
    void ReattachReader() { Reattach(m_reader, os::GENERIC_READ); }
    void ReattachWriter() { Reattach(m_writer, os::GENERIC_WRITE); }

    void CheckBounds() {
        void* view = m_raw.view();
        if (m_raw.Load(*Word(view, 0)) != m_words.totalSize || m_raw.Load(*Word(view, 1)) != m_words.capacity)
            Fail("an end wrote a word only the creator writes");
        const std::uint8_t* bytes = static_cast<const std::uint8_t*>(view);
        const std::size_t end = shm::kShmHeaderSize + static_cast<std::size_t>(m_capacity);
        if (bytes[end] != 0) Fail("the spare byte behind the ring was written");
        shmfuzz::CheckSlack(view, end + shm::kShmSpareBytes);
    }

    // The damage stops: the creator's words hold their values again, and an
    // end that is closed or sized its ring from a damaged capacity attaches
    // again. Then the stream must come back.
    void Recover() {
        void* view = m_raw.view();
        m_words = {static_cast<std::uint32_t>(m_capacity) + shm::kShmHeaderSize,
                   static_cast<std::uint32_t>(m_capacity)};
        m_raw.Store(*Word(view, 0), m_words.totalSize);
        m_raw.Store(*Word(view, 1), m_words.capacity);
        if (!SizedRight(m_writer)) ReattachWriter();
        if (!SizedRight(m_reader)) ReattachReader();
        if (!m_writer.IsOpen() || !m_reader.IsOpen()) Fail("an end cannot attach once the header is sound");
        const std::uint32_t recordLength = static_cast<std::uint32_t>(m_capacity) / 2 + 1;
        TRACE("-- the damage stops\n");
        for (int round = 0; round < kSettleRounds; ++round) {
            Write(recordLength);
            Drain();
        }
        for (int round = 0; round < kCheckedRounds; ++round) {
            const std::uint8_t first = static_cast<std::uint8_t>(m_sequence);
            m_reader.GetReadEvent().Wait(0);
            Write(recordLength);
            if (m_reader.GetReadEvent().IsValid() && m_reader.GetReadEvent().Wait(0) != os::WAIT_OBJECT_0)
                Fail("after the damage, a write did not signal a reader that had drained the ring");
            const std::vector<std::uint8_t> got = Drain();
            if (got.size() != recordLength) Fail("after the damage, a record did not arrive whole and alone");
            for (std::uint32_t i = 0; i < recordLength; ++i)
                if (got[i] != static_cast<std::uint8_t>(first + i)) Fail("after the damage, a record arrived changed");
        }
        CheckBounds();
    }

    void Stop() {
        m_reader.Close();
        m_writer.Close();
    }

private:
    bool SizedRight(const CShmChannel& end) const {
        return end.IsOpen() && end.GetFreeSize() + end.GetDataSize() == m_capacity;
    }

    std::string m_name;
    std::int32_t m_capacity;
    CShmChannel m_writer;
    CShmChannel m_reader;
    shmtest::MappingView m_raw;
    CreatorWords m_words{};
    std::uint32_t m_sequence = 0;
    bool m_drainInPlace = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    shmfuzz::UsePrivateFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    shmfuzz::Bytes in(data, size);
    // Either a ring whose mapping ends on a page boundary (the guard page
    // follows at once) or a small one with slack behind it.
    const std::uint8_t shape = in.Byte();
    const std::int32_t capacity = (shape & 1) != 0 ? static_cast<std::int32_t>(shmfuzz::kPage) - 37
                                                   : shm::kShmMinCapacity + (shape >> 1);
    auto harness = std::make_unique<Harness>(capacity);
    if (!harness->Start()) Fail("the channel could not be created");
    harness->DrainInPlace((shape & 2) != 0);
    for (int op = 0; op < kMaxOperations && in.More(); ++op) {
        const std::uint8_t code = in.Byte();
        const std::uint32_t length = 1 + (static_cast<std::uint32_t>(in.Byte()) * (capacity + 8)) / 255;
        switch (code % 8) {
            case 0:
            case 1: harness->Write(length); break;
            case 2: harness->Read(length); break;
            case 3: harness->ReadInPlace(length); break;
            case 4:
            case 5: harness->Damage(in); break;
            case 6: harness->ReattachReader(); break;
            default: harness->ReattachWriter(); break;
        }
        harness->CheckBounds();
    }
    // VL_FUZZ_BOUNDS_ONLY=1 leaves the recovery out, to fuzz the bounds
    // alone while a known recovery fault is open.
    static const bool boundsOnly = std::getenv("VL_FUZZ_BOUNDS_ONLY") != nullptr;
    if (!boundsOnly) harness->Recover();
    harness->Stop();
    return 0;
}
