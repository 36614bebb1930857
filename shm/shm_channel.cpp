#include "shm/shm_channel.h"

#include <atomic>
#include <cstring>

#include "os/clock.h"
#include "os/handle.h"
#include "os/mapping.h"
#include "os/sync.h"
#include "os/thread.h"
#include "shm/channel_mapping.h"

namespace {

constexpr std::int32_t kWriteWaitMs = 1000;
constexpr char kReadEventPrefix[] = "Global\\readevent_";

// Every header word is shared with other processes: no plain loads or stores.
std::uint32_t LoadAcquire(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_acquire);
}
std::uint32_t LoadRelaxed(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed);
}
void StoreRelease(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}
void StoreRelaxed(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_relaxed);
}

// The protocol keeps 0 <= written - read <= capacity at every moment; a pair
// of totals outside it can only come from damaged shared memory.
bool TotalsAgree(std::uint32_t written, std::uint32_t read, std::uint32_t capacity) {
    return written - read <= capacity;
}

// The two (total, position) pairs describe one ring only when the write
// position lies the used count past the read position. An end stopped
// between storing its total and its position leaves them out of step.
bool PairsAgree(std::uint32_t written, std::uint32_t read, std::uint32_t readPos, std::uint32_t writePos,
                std::uint32_t capacity) {
    return TotalsAgree(written, read, capacity) && readPos < capacity && writePos < capacity &&
           (readPos + (written - read)) % capacity == writePos;
}

// A live end stores its total and its position one after the other, so a
// look can fall between the two; a pair still out of step a few looks
// later was left so by an end that stopped (or by a damaged word).
constexpr int kSettleLooks = 3;

}  // namespace

namespace shm {

std::string ReadEventName(const char* mappingName) {
    std::string name(kReadEventPrefix);
    if (mappingName != nullptr) {
        const char* tail = std::strrchr(mappingName, '\\');
        name += tail != nullptr ? tail + 1 : mappingName;
    }
    return name;
}

}  // namespace shm

CShmChannel::CShmChannel()
    : m_view(nullptr),
      m_created(0),
      m_writeWait(kWriteWaitMs),
      m_mapping(nullptr),
      m_access(0),
      m_header(nullptr),
      m_positionLost(false) {}

CShmChannel::~CShmChannel() { Close(); }

std::int32_t CShmChannel::Open(const char* name, std::int32_t capacity, std::uint32_t access,
                               std::int32_t mode) {
    if (IsOpen()) return 0;
    m_access = access;
    switch (mode) {
        case shm::kOpenCreate:
            return Create(name, capacity);
        case shm::kOpenExisting:
            return Attach(name);
        case shm::kOpenAlways:
            return shm::OpenOrCreate(
                name, capacity, [&] { return Attach(name); }, [&] { return Create(name, capacity); });
        default:
            return 0;
    }
}

std::int32_t CShmChannel::Create(const char* name, std::int32_t capacity) {
    if (m_mapping != nullptr) return -1;
    shm::ChannelMapping made;
    const std::int32_t result = shm::CreateChannelMapping(name, capacity, &made);
    if (result != 1) return result;
    // Held before anything else can fail: should the event's creation
    // throw, Close (or the destructor) still releases the mapping.
    m_mapping = made.handle;
    m_view = made.view;
    m_header = reinterpret_cast<shm::ShmChannelHeader*>(made.view);
    m_readEvent.Create(false, false, shm::ReadEventName(name).c_str());

    StoreRelaxed(m_header->capacity, 0);
    StoreRelaxed(m_header->attachCount, 1);
    std::atomic_ref<std::int32_t>(m_header->status).store(0, std::memory_order_relaxed);
    StoreRelaxed(m_header->reserved, 0);
    StoreRelaxed(m_header->writtenTotal, 0);
    StoreRelaxed(m_header->readTotal, 0);
    StoreRelaxed(m_header->readPos, 0);
    StoreRelaxed(m_header->writePos, 0);
    StoreRelaxed(m_header->totalSize, static_cast<std::uint32_t>(capacity) + shm::kShmHeaderSize);
    // The capacity goes last: an end that attaches meanwhile sees 0 and is
    // refused rather than working on a half-written header.
    StoreRelease(m_header->capacity, static_cast<std::uint32_t>(capacity));

    m_ring.Attach(capacity, m_view + shm::kShmHeaderSize);
    m_created = 1;
    return 1;
}

std::int32_t CShmChannel::Attach(const char* name) {
    if (m_mapping != nullptr) return -1;
    shm::ChannelMapping joined;
    const std::int32_t result = shm::AttachChannelMapping(name, &joined);
    if (result != 1) return result;
    // Held, and counted, before anything else can fail (see Create).
    m_mapping = joined.handle;
    m_view = joined.view;
    m_header = reinterpret_cast<shm::ShmChannelHeader*>(joined.view);
    std::atomic_ref<std::uint32_t>(m_header->attachCount).fetch_add(1, std::memory_order_relaxed);
    m_ring.Attach(static_cast<std::int32_t>(joined.capacity), m_view + shm::kShmHeaderSize);
    m_readEvent.Open(false, shm::ReadEventName(name).c_str());
    TakeUpCounters();
    return 1;
}

// An end that attaches to a ring which has carried traffic continues from
// the header's counters: its own side's counters are where the last end of
// its kind left them, so a restarted reader goes on where the last one
// stopped and a restarted writer continues the stream a reader sees. The
// two pairs are checked against each other (the other end may be live and
// halfway through publishing its pair, so a mismatch is looked at again
// before it counts). When they do not make a usable ring, the reader gives
// way (it drops what is waiting and goes to the writer's position); a
// writer whose own position is valid but out of step with the reader's
// starts at the reader's total and position, so the next bytes land where
// the reader looks.
void CShmChannel::TakeUpCounters() {
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_ring.GetCapacity());
    const bool reads = (m_access & os::GENERIC_READ) != 0;
    const bool writes = (m_access & os::GENERIC_WRITE) != 0;
    std::uint32_t written, read, readPos, writePos;
    for (int look = 1;; ++look) {
        written = LoadAcquire(m_header->writtenTotal);
        read = LoadAcquire(m_header->readTotal);
        readPos = LoadRelaxed(m_header->readPos);
        writePos = LoadRelaxed(m_header->writePos);
        if (look == kSettleLooks || PairsAgree(written, read, readPos, writePos, capacity)) break;
        os::Sleep(1);
    }
    const bool usedOk = TotalsAgree(written, read, capacity);
    const bool pairsOk = PairsAgree(written, read, readPos, writePos, capacity);
    m_positionLost = false;
    bool publishWriter = false, publishReader = false;

    if (reads && writes) {
        // Both sides in one end: nobody else moves them, so the positions
        // must agree with the used count too.
        if (!pairsOk) {
            if (writePos >= capacity) writePos = 0;
            read = written;
            readPos = writePos;
            publishWriter = publishReader = true;
        }
    } else if (writes) {
        if (writePos >= capacity) {
            // Its own position is lost: start where the reader is.
            written = read;
            writePos = readPos < capacity ? readPos : 0;
            publishWriter = true;
        } else if (!usedOk) {
            // The reader's total is unusable: count the ring as full until
            // the reader publishes one that makes sense.
            read = written - capacity;
        } else if (!pairsOk) {
            // One of the pairs is torn, and nothing tells which: continuing
            // from our own would put the next bytes where the reader does
            // not look. Start where the reader is; what waited is lost.
            written = read;
            writePos = readPos < capacity ? readPos : 0;
            publishWriter = true;
        }
    } else if (reads) {
        if (!pairsOk) {
            read = written;
            if (writePos < capacity) {
                readPos = writePos;
            } else {
                readPos = 0;
                m_positionLost = true;
            }
            publishReader = true;
        }
    } else if (!usedOk) {
        read = written;
    }
    // The other side's position only informs; keep it inside the ring.
    if (readPos >= capacity) readPos = 0;
    if (writePos >= capacity) writePos = 0;
    m_ring.SetWrittenTotal(written);
    m_ring.SetReadTotal(read);
    m_ring.SetReadPos(readPos);
    m_ring.SetWritePos(writePos);
    if (publishWriter) {
        StoreRelease(m_header->writtenTotal, written);
        StoreRelease(m_header->writePos, writePos);
    }
    if (publishReader) {
        StoreRelease(m_header->readTotal, read);
        StoreRelease(m_header->readPos, readPos);
    }
}

// The writer's view of the reader. A read total that would put the used
// count outside [0, capacity] is not the reader's (the reader never gets
// ahead of what was published, nor falls more than a ring behind): keep the
// last good one, so that a damaged word never makes the writer overwrite
// more than a ring.
void CShmChannel::TakeReaderCounters() {
    AcceptReaderCounters(m_ring.GetWrittenTotal(), LoadAcquire(m_header->readTotal),
                         LoadRelaxed(m_header->readPos));
}

void CShmChannel::AcceptReaderCounters(std::uint32_t written, std::uint32_t read, std::uint32_t readPos) {
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_ring.GetCapacity());
    if (!TotalsAgree(written, read, capacity)) return;
    m_ring.SetReadTotal(read);
    if (readPos < capacity) m_ring.SetReadPos(readPos);
}

// The reader's view of the writer. A written total out of reach of our read
// total means damaged shared memory: the bytes in between cannot be
// trusted, so the reader starts again, empty, at the writer's total and
// position. The writer rewrites both with every write, so this also
// recovers from a damaged word. When the writer's position is unusable too,
// the reader waits (delivering nothing) for one that is, then takes the
// bytes written since, as far as they fit the ring.
//
// A written total and position that agree with the used count but not with
// our read position are out of step: a look between the writer's two
// stores, which a second look settles, or a pair left so by damage, which
// stays. Taking such a pair as it is would shift every later record by the
// difference, so after a few looks the reader starts again at the writer's.
void CShmChannel::TakeWriterCounters() {
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_ring.GetCapacity());
    const std::uint32_t read = m_ring.GetReadTotal();
    std::uint32_t written = 0, writePos = 0;
    bool inStep = true;
    for (int look = 0; look < kSettleLooks; ++look) {
        if (look > 1) os::Sleep(1);
        written = LoadAcquire(m_header->writtenTotal);
        writePos = LoadRelaxed(m_header->writePos);
        inStep = m_positionLost || writePos >= capacity || !TotalsAgree(written, read, capacity) ||
                 (m_ring.GetReadPos() + (written - read)) % capacity == writePos;
        if (inStep) break;
    }
    const bool positionOk = writePos < capacity;
    if (m_positionLost) {
        if (!positionOk) return;
        m_positionLost = false;
        if (TotalsAgree(written, read, capacity)) {
            m_ring.SetReadPos((writePos + capacity - (written - read)) % capacity);
            m_ring.SetWrittenTotal(written);
            m_ring.SetWritePos(writePos);
            return;
        }
    } else if (inStep && TotalsAgree(written, read, capacity)) {
        m_ring.SetWrittenTotal(written);
        if (positionOk) m_ring.SetWritePos(writePos);
        return;
    }
    m_ring.SetWrittenTotal(written);
    m_ring.SetReadTotal(written);
    if (positionOk) {
        m_ring.SetWritePos(writePos);
        m_ring.SetReadPos(writePos);
    } else {
        m_positionLost = true;
    }
}

void CShmChannel::ReleaseView() {
    if (m_view != nullptr) os::UnmapViewOfFile(m_view);
    m_view = nullptr;
    m_header = nullptr;
}

std::int32_t CShmChannel::Close() {
    if (m_mapping == nullptr) return 0;
    m_ring.Clear();
    m_positionLost = false;
    if (m_header != nullptr)
        std::atomic_ref<std::uint32_t>(m_header->attachCount).fetch_sub(1, std::memory_order_relaxed);
    ReleaseView();
    os::CloseHandle(m_mapping);
    m_mapping = nullptr;
    m_created = 0;
    return 1;
}

std::int32_t CShmChannel::Write(const void* data, std::int32_t length, std::int32_t wait) {
    if (data == nullptr || length <= 0 || !IsOpen() || (m_access & os::GENERIC_WRITE) == 0) return 0;
    if (m_header == nullptr) return -2;
    const std::uint64_t capacity = static_cast<std::uint64_t>(m_ring.GetCapacity());
    std::int32_t n;
    if (m_ring.GetFreeSize() >= length) {
        // The room known from the reader's last total already takes the
        // whole record, and that total only grows: neither the result nor
        // the copy depends on the newest one, so it is taken in as always
        // but off the copy's path. The status word goes first so that the
        // header's cache line is fetched once, for writing.
        std::atomic_ref<std::int32_t>(m_header->status)
            .store(shm::kShmStatusWritten, std::memory_order_relaxed);
        const std::uint32_t read = LoadAcquire(m_header->readTotal);
        const std::uint32_t readPos = LoadRelaxed(m_header->readPos);
        const std::uint32_t writtenBefore = m_ring.GetWrittenTotal();
        n = m_ring.Write(data, length);
        StoreRelease(m_header->writtenTotal, m_ring.GetWrittenTotal());
        StoreRelease(m_header->writePos, m_ring.GetWritePos());
        AcceptReaderCounters(writtenBefore, read, readPos);
    } else {
        TakeReaderCounters();
        if (wait != 0 && m_writeWait > 0) {
            const os::DWORD start = os::GetTickCount();
            for (;;) {
                // An empty ring ends the wait too: a record longer than the
                // ring can never fit whole, and waiting longer gains nothing.
                const std::uint64_t used = m_ring.GetDataSize();
                if (used + static_cast<std::uint64_t>(length) <= capacity || used == 0) break;
                os::Sleep(1);
                if (os::GetTickCount() - start >= static_cast<os::DWORD>(m_writeWait)) break;
                TakeReaderCounters();
            }
        }
        std::atomic_ref<std::int32_t>(m_header->status)
            .store(shm::kShmStatusWritten, std::memory_order_relaxed);
        n = m_ring.Write(data, length);
        // The bytes are in place before the total that covers them is seen.
        StoreRelease(m_header->writtenTotal, m_ring.GetWrittenTotal());
        StoreRelease(m_header->writePos, m_ring.GetWritePos());
    }
    m_readEvent.Set();
    if (CloseIfBroken()) return 0;
    return n;
}

std::int32_t CShmChannel::Read(void* buffer, std::int32_t length) {
    if (!IsOpen() || (m_access & os::GENERIC_READ) == 0 || buffer == nullptr || length <= 0) return -1;
    if (m_header == nullptr) return -2;
    TakeWriterCounters();
    const std::uint32_t n = m_ring.Read(buffer, static_cast<std::uint32_t>(length));
    // The copies out are done before the writer may reuse those bytes. Words
    // that already hold our values are not stored again: the line is shared
    // after the load of the written total, and a store would take it from
    // the writer for nothing.
    const std::uint32_t read = m_ring.GetReadTotal();
    const std::uint32_t readPos = m_ring.GetReadPos();
    if (LoadRelaxed(m_header->readTotal) != read || LoadRelaxed(m_header->readPos) != readPos) {
        StoreRelease(m_header->readTotal, read);
        StoreRelease(m_header->readPos, readPos);
    }
    if (m_ring.GetDataSize() > 0) m_readEvent.Set();
    if (CloseIfBroken()) return -1;
    return static_cast<std::int32_t>(n);
}

bool CShmChannel::CloseIfBroken() {
    const bool broken = os::ViewBroken(m_view) ||
                        (m_readEvent.IsValid() && os::ObjectBroken(m_readEvent.GetHandle()));
    if (!broken) return false;
    // Its file (or its event's) was cut short under us: what this end just
    // moved went to zeros, and the channel is gone. Both handles go, so that
    // once the other end has noticed too the names can be made afresh.
    Close();
    m_readEvent.Close();
    return true;
}

std::int32_t CShmChannel::ResetRing() {
    if (m_header == nullptr) return -2;
    m_ring.Clear();
    return 1;
}

std::int32_t CShmChannel::GetStatus() const {
    if (m_header == nullptr) return -1;
    return std::atomic_ref<std::int32_t>(m_header->status).load(std::memory_order_relaxed);
}

std::int32_t CShmChannel::SetStatus(std::int32_t value) {
    if (m_header == nullptr) return -1;
    std::atomic_ref<std::int32_t>(m_header->status).store(value, std::memory_order_relaxed);
    return 1;
}

std::int32_t CShmChannel::ReadAll(void* buffer, std::int32_t length) {
    if (!IsOpen() || buffer == nullptr || length <= 0) return -1;
    if (m_header == nullptr) return -2;
    if (m_ring.GetDataSize() > static_cast<std::uint32_t>(length)) return -3;
    return static_cast<std::int32_t>(m_ring.Read(buffer, static_cast<std::uint32_t>(length)));
}
