// A duplex channel whose header another process scribbles on.
//
// A writing end creates the channel, a reading end attaches, and a raw view
// of the mapping plays the hostile process (it takes no mutex, as such a
// process would not). The input is a row of operations: writes, reads,
// peeks, size queries, buffer resets, a header word set to a damaged value,
// the reading end attaching again to whatever the header then holds. The
// oracle:
//   - nothing is written outside the buffer: the views have inaccessible
//     pages on both sides, the bytes behind the mapping and the spare byte
//     stay zero, and the words only the creator writes keep their values;
//   - reads and peeks land in exactly sized buffers, and no size query
//     answers outside [0, capacity];
//   - once the damage stops (the creator's words restored, the reading end
//     attached again when it could not attach), the reader drains what it
//     is given and then every record written arrives whole and alone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/shm_fuzz_util.h"
#include "os/types.h"
#include "shm/duplex_channel.h"
#include "shm/shm_channel.h"
#include "shm/shm_layout.h"
#include "tests/shm/mapping_view.h"

namespace {

using shmfuzz::Fail;

constexpr int kMaxOperations = 48;
constexpr int kCheckedRounds = 2;

// Word indexes of shm::DuplexChannelHeader.
constexpr int kTotalSizeWord = 0;
constexpr int kCapacityWord = 1;
constexpr int kAttachCountWord = 2;
constexpr int kDataLengthWord = 4;
constexpr int kHeaderWords = 9;

class Harness {
public:
    explicit Harness(std::int32_t capacity) : m_name(shmfuzz::ChannelName("duplexfuzz")), m_capacity(capacity) {}

    bool Start() {
        if (m_writer.Open(m_name.c_str(), m_capacity, os::GENERIC_WRITE, shm::kOpenCreate) != 1) return false;
        if (!m_raw.Open(m_name)) Fail("no raw view of the channel");
        if (m_reader.Open(m_name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1)
            Fail("the reader could not attach to a fresh channel");
        RestoreCreatorWords();
        return true;
    }

    void Write(std::uint32_t length) {
        std::vector<std::uint8_t> record(length);
        for (std::uint32_t i = 0; i < length; ++i) record[i] = static_cast<std::uint8_t>(m_sequence++);
        const std::int32_t n = m_writer.Write(record.data(), static_cast<std::int32_t>(length), 0);
        if (n != 1 && n != -1) Fail("write result");
    }

    // Read into a buffer of exactly length + 1 bytes (the terminator).
    std::vector<std::uint8_t> Read(std::uint32_t length) {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length + 1]);
        const std::int32_t n = m_reader.Read(buffer.get(), static_cast<std::int32_t>(length));
        if (!m_reader.IsOpen()) return {};
        if (n == -2) return {};
        if (n < 0 || n > static_cast<std::int32_t>(length)) Fail("read result");
        if (buffer[n] != 0) Fail("read without its terminator");
        return std::vector<std::uint8_t>(buffer.get(), buffer.get() + n);
    }

    void Peek(std::uint32_t length) {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length]);
        const std::int32_t n = m_reader.Peek(buffer.get(), static_cast<std::int32_t>(length));
        if (n > static_cast<std::int32_t>(length) || (n < 0 && n != -1 && n != -2 && n != -3)) Fail("peek result");
    }

    void Query() {
        for (CDuplexChannel* end : {&m_writer, &m_reader}) {
            const std::int32_t free = end->GetFreeSize();
            const std::int32_t used = end->GetDataSize();
            if (free < 0 || free > m_capacity || used < 0 || used > m_capacity) Fail("size outside the buffer");
        }
    }

    void Reset() { m_reader.ResetBuffer(); }

    void Damage(shmfuzz::Bytes& in) {
        const int index = in.Byte() % kHeaderWords;
        std::uint32_t* word = Word(index);
        const std::uint32_t value = in.Damage(m_raw.Load(*word));
        m_raw.Store(*word, value);
        if (index != kDataLengthWord && index != kAttachCountWord && index != 3) m_creatorWords[index] = value;
    }

    void ReattachReader() {
        m_reader.Close();
        m_reader.Open(m_name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting);
    }

    void CheckBounds() {
        for (int i = 0; i < kHeaderWords; ++i) {
            if (i == kDataLengthWord || i == kAttachCountWord || i == 3) continue;
            if (m_raw.Load(*Word(i)) != m_creatorWords[i]) Fail("an end wrote a word only the creator writes");
        }
        const std::uint8_t* bytes = static_cast<const std::uint8_t*>(m_raw.view());
        const std::size_t end = shm::kShmHeaderSize + static_cast<std::size_t>(m_capacity);
        if (bytes[end] != 0) Fail("the spare byte behind the buffer was written");
        shmfuzz::CheckSlack(m_raw.view(), end + 1);
    }

    void Recover() {
        RestoreCreatorWords();
        if (!m_reader.IsOpen() || m_reader.GetFreeSize() + m_reader.GetDataSize() != m_capacity) ReattachReader();
        if (!m_reader.IsOpen()) Fail("the reader cannot attach once the header is sound");
        // Whatever a damaged length made waiting is drained first.
        for (int i = 0; i < 4 && !Read(static_cast<std::uint32_t>(m_capacity)).empty(); ++i) {
        }
        const std::uint32_t recordLength = static_cast<std::uint32_t>(m_capacity) / 2 + 1;
        for (int round = 0; round < kCheckedRounds; ++round) {
            const std::uint8_t first = static_cast<std::uint8_t>(m_sequence);
            Write(recordLength);
            const std::vector<std::uint8_t> got = Read(static_cast<std::uint32_t>(m_capacity));
            if (got.size() != recordLength) Fail("after the damage, a record did not arrive whole and alone");
            for (std::uint32_t i = 0; i < recordLength; ++i)
                if (got[i] != static_cast<std::uint8_t>(first + i)) Fail("after the damage, a record arrived changed");
        }
        CheckBounds();
    }

    void Stop() {
        m_reader.Close();
        // The creating end gives attached ends time to let go while the
        // attach count says there are any: none are left.
        m_raw.Store(*Word(kAttachCountWord), 1);
        m_writer.Close();
    }

private:
    std::uint32_t* Word(int index) { return static_cast<std::uint32_t*>(m_raw.view()) + index; }

    void RestoreCreatorWords() {
        for (int i = 0; i < kHeaderWords; ++i) m_creatorWords[i] = 0;
        m_creatorWords[kTotalSizeWord] = static_cast<std::uint32_t>(m_capacity) + shm::kShmHeaderSize;
        m_creatorWords[kCapacityWord] = static_cast<std::uint32_t>(m_capacity);
        for (int i = 0; i < kHeaderWords; ++i) {
            if (i == kDataLengthWord || i == kAttachCountWord || i == 3) continue;
            m_raw.Store(*Word(i), m_creatorWords[i]);
        }
    }

    std::string m_name;
    std::int32_t m_capacity;
    CDuplexChannel m_writer;
    CDuplexChannel m_reader;
    shmtest::MappingView m_raw;
    std::uint32_t m_creatorWords[kHeaderWords] = {};
    std::uint32_t m_sequence = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    shmfuzz::UsePrivateFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    shmfuzz::Bytes in(data, size);
    const std::uint8_t shape = in.Byte();
    const std::int32_t capacity = (shape & 1) != 0 ? static_cast<std::int32_t>(shmfuzz::kPage) - 37
                                                   : shm::kShmMinCapacity + (shape >> 1);
    auto harness = std::make_unique<Harness>(capacity);
    if (!harness->Start()) Fail("the channel could not be created");
    for (int op = 0; op < kMaxOperations && in.More(); ++op) {
        const std::uint8_t code = in.Byte();
        const std::uint32_t length = 1 + (static_cast<std::uint32_t>(in.Byte()) * (capacity + 8)) / 255;
        switch (code % 8) {
            case 0:
            case 1: harness->Write(length); break;
            case 2: harness->Read(length); break;
            case 3: harness->Peek(length); break;
            case 4:
            case 5: harness->Damage(in); break;
            case 6: harness->Query(); break;
            default:
                if ((code & 8) != 0)
                    harness->ReattachReader();
                else
                    harness->Reset();
                break;
        }
        harness->CheckBounds();
    }
    harness->Recover();
    harness->Stop();
    return 0;
}
