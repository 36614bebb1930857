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

// The position `count` bytes past `pos` in a ring of `capacity` bytes
// (pos < capacity, count <= capacity): no division on the reader's path.
std::uint32_t Advance(std::uint32_t pos, std::uint32_t count, std::uint32_t capacity) {
    const std::uint32_t next = pos + count;
    return next >= capacity ? next - capacity : next;
}

// Sets the ring's four counters; a position outside the ring (the other
// side's only informs) is taken as 0.
void SetRing(CRingBuffer* ring, std::uint32_t written, std::uint32_t read, std::uint32_t readPos,
             std::uint32_t writePos, std::uint32_t capacity) {
    ring->SetWrittenTotal(written);
    ring->SetReadTotal(read);
    ring->SetReadPos(readPos < capacity ? readPos : 0);
    ring->SetWritePos(writePos < capacity ? writePos : 0);
}

// A live end stores its total and its position one after the other, so a
// look can fall between the two; a pair still out of step a few looks
// later was left so by an end that stopped (or by a damaged word).
constexpr int kSettleLooks = 3;

// A running reader sees the writer's position off its own for a moment
// whenever a look falls between the writer's two stores; the same offset at
// this many of the writer's totals in a row is taken as lasting. Each such
// look needs the writer stopped between its stores, so a plain stream never
// gets near it, while a reader that is truly off gets back within as many
// writes.
constexpr int kSkewLooks = 8;

// A reader's pause before its last look, when it caught up with a writer
// (CShmChannel::ShouldLinger), in spin turns: first about a microsecond on
// current x86 cores (the time a streaming writer takes for a few dozen
// records), twice as long after each pause that paid off, up to about 7 us
// (below a sleeping reader's wake-up time).
constexpr std::uint32_t kMinLingerPauses = 32;
constexpr std::uint32_t kMaxLingerPauses = 256;
constexpr std::uint32_t kMaxLingerSkips = 64;

std::atomic<std::uint64_t> g_writeWaitTurns{0};

}  // namespace

namespace shm::test {

std::uint64_t WriteWaitTurns() { return g_writeWaitTurns.load(); }

}  // namespace shm::test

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
      m_capacity(0),
      m_mapping(nullptr),
      m_access(0),
      m_header(nullptr),
      m_line(Line::kOn),
      m_skew(0),
      m_skewTotal(0),
      m_skewLooks(0),
      m_wokenFor(0),
      m_announced(0),
      m_publishedRead(0),
      m_publishedReadPos(0),
      m_lingerSkips(0),
      m_lingerBackoff(0),
      m_lingerPauses(kMinLingerPauses) {}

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
    StoreRelaxed(m_header->readerWake, 0);
    StoreRelaxed(m_header->writtenTotal, 0);
    StoreRelaxed(m_header->readTotal, 0);
    StoreRelaxed(m_header->readPos, 0);
    StoreRelaxed(m_header->writePos, 0);
    StoreRelaxed(m_header->totalSize, static_cast<std::uint32_t>(capacity) + shm::kShmHeaderSize);
    // The capacity goes last: an end that attaches meanwhile sees 0 and is
    // refused rather than working on a half-written header.
    StoreRelease(m_header->capacity, static_cast<std::uint32_t>(capacity));

    m_ring.Attach(capacity, m_view + shm::kShmHeaderSize);
    m_capacity = static_cast<std::uint32_t>(capacity);
    m_created = 1;
    if ((m_access & os::GENERIC_READ) != 0) StartAnnouncing();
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
    m_capacity = joined.capacity;
    m_readEvent.Open(false, shm::ReadEventName(name).c_str());
    TakeUpCounters();
    if ((m_access & os::GENERIC_READ) != 0) StartAnnouncing();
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
    const Counters c = SettledCounters();
    const bool usedOk = TotalsAgree(c.written, c.read, m_capacity);
    const bool pairsOk = PairsAgree(c.written, c.read, c.readPos, c.writePos, m_capacity);
    m_line = Line::kOn;
    m_skewLooks = 0;
    const bool reads = (m_access & os::GENERIC_READ) != 0;
    const bool writes = (m_access & os::GENERIC_WRITE) != 0;
    if (reads && writes) {
        TakeUpAsBoth(c, pairsOk);
    } else if (writes) {
        TakeUpAsWriter(c, usedOk, pairsOk);
    } else if (reads) {
        TakeUpAsReader(c, pairsOk);
    } else {
        SetRing(&m_ring, c.written, usedOk ? c.read : c.written, c.readPos, c.writePos, m_capacity);
    }
}

// The header's counters, looked at again (a few times, 1 ms apart) while
// the two pairs disagree: a live end may be between its two stores.
CShmChannel::Counters CShmChannel::SettledCounters() {
    Counters c;
    for (int look = 1;; ++look) {
        c.written = LoadAcquire(m_header->writtenTotal);
        c.read = LoadAcquire(m_header->readTotal);
        c.readPos = LoadRelaxed(m_header->readPos);
        c.writePos = LoadRelaxed(m_header->writePos);
        if (look == kSettleLooks || PairsAgree(c.written, c.read, c.readPos, c.writePos, m_capacity)) return c;
        os::Sleep(1);
    }
}

void CShmChannel::TakeUpAsWriter(Counters c, bool usedOk, bool pairsOk) {
    if (c.writePos < m_capacity && !usedOk) {
        // The reader's total is unusable: count the ring as full until the
        // reader publishes one that makes sense.
        SetRing(&m_ring, c.written, c.written - m_capacity, c.readPos, c.writePos, m_capacity);
        return;
    }
    if (c.writePos < m_capacity && pairsOk) {
        SetRing(&m_ring, c.written, c.read, c.readPos, c.writePos, m_capacity);
        return;
    }
    // Our own position is lost, or one of the pairs is torn and nothing
    // tells which: continuing from ours would put the next bytes where the
    // reader does not look. Start where the reader is; what waited is lost.
    const std::uint32_t at = c.readPos < m_capacity ? c.readPos : 0;
    SetRing(&m_ring, c.read, c.read, at, at, m_capacity);
    PublishWriter();
}

void CShmChannel::TakeUpAsReader(Counters c, bool pairsOk) {
    if (pairsOk) {
        SetRing(&m_ring, c.written, c.read, c.readPos, c.writePos, m_capacity);
        return;
    }
    // Either pair may be the torn or damaged one: start at the writer's,
    // and take it as ours once its next agrees with it.
    m_ring.SetReadPos(0);
    m_ring.SetWritePos(0);
    Restart(c.written, c.writePos);
    StoreRelease(m_header->readTotal, m_ring.GetReadTotal());
    StoreRelease(m_header->readPos, m_ring.GetReadPos());
}

// Both sides in one end: nobody else moves them, so the positions must
// agree with the used count too.
void CShmChannel::TakeUpAsBoth(Counters c, bool pairsOk) {
    if (pairsOk) {
        SetRing(&m_ring, c.written, c.read, c.readPos, c.writePos, m_capacity);
        return;
    }
    const std::uint32_t at = c.writePos < m_capacity ? c.writePos : 0;
    SetRing(&m_ring, c.written, c.written, at, at, m_capacity);
    PublishWriter();
    StoreRelease(m_header->readTotal, c.written);
    StoreRelease(m_header->readPos, at);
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
    if (!TotalsAgree(written, read, m_capacity)) return;
    m_ring.SetReadTotal(read);
    if (readPos < m_capacity) m_ring.SetReadPos(readPos);
}

// The bytes are in place before the total that covers them is seen.
inline void CShmChannel::PublishWriter() {
    StoreRelease(m_header->writtenTotal, m_ring.GetWrittenTotal());
    StoreRelease(m_header->writePos, m_ring.GetWritePos());
}

// The reader's view of the writer: one look at its pair, handled as the
// table in the header says for the state we are in.
void CShmChannel::TakeWriterCounters() {
    const std::uint32_t written = LoadAcquire(m_header->writtenTotal);
    const std::uint32_t writePos = LoadRelaxed(m_header->writePos);
    switch (m_line) {
        case Line::kOn: Follow(written, writePos); return;
        case Line::kUnconfirmed: Confirm(written, writePos); return;
        case Line::kNoPosition: Place(written, writePos); return;
    }
}

// A written total out of reach of our read total means damaged shared
// memory (a writer never gets more than a ring ahead of the reader, nor
// behind it): the bytes in between cannot be trusted, so the reader drops
// them and starts again at the writer's total and position. The writer
// rewrites both with every write, so this recovers from a damaged word too.
void CShmChannel::Follow(std::uint32_t written, std::uint32_t writePos) {
    if (!TotalsAgree(written, m_ring.GetReadTotal(), m_capacity)) {
        Restart(written, writePos);
        return;
    }
    m_ring.SetWrittenTotal(written);
    if (writePos < m_capacity) {
        m_ring.SetWritePos(writePos);
        WatchSkew(written, writePos);
    }
}

void CShmChannel::Restart(std::uint32_t written, std::uint32_t writePos) {
    m_ring.SetWrittenTotal(written);
    m_ring.SetReadTotal(written);
    m_skewLooks = 0;
    if (writePos < m_capacity) {
        m_ring.SetWritePos(writePos);
        m_ring.SetReadPos(writePos);
        m_line = Line::kUnconfirmed;
    } else {
        m_line = Line::kNoPosition;
    }
}

// The pair we restarted at came from a look that may have fallen between the
// writer's two stores, or from a damaged word: taken as it is, it could put
// us off the writer's stream by a fixed number of bytes for good. It becomes
// ours once the writer has written on and its new pair lies exactly as far
// past it as its total grew; a pair that does not is the next one to try.
void CShmChannel::Confirm(std::uint32_t written, std::uint32_t writePos) {
    if (writePos >= m_capacity) return;
    const std::uint32_t read = m_ring.GetReadTotal();
    if (written == read) {
        // Nothing written since; a position that moved completes a look
        // that fell between the writer's stores.
        m_ring.SetReadPos(writePos);
        m_ring.SetWritePos(writePos);
        return;
    }
    if (TotalsAgree(written, read, m_capacity) &&
        Advance(m_ring.GetReadPos(), written - read, m_capacity) == writePos) {
        m_ring.SetWrittenTotal(written);
        m_ring.SetWritePos(writePos);
        m_line = Line::kOn;
        return;
    }
    Restart(written, writePos);
}

// Restarted while the writer's position was unusable: its first usable
// position tells where the bytes written since the restart begin.
void CShmChannel::Place(std::uint32_t written, std::uint32_t writePos) {
    if (writePos >= m_capacity) return;
    const std::uint32_t read = m_ring.GetReadTotal();
    if (!TotalsAgree(written, read, m_capacity)) {
        Restart(written, writePos);
        return;
    }
    m_ring.SetReadPos((writePos + m_capacity - (written - read)) % m_capacity);
    m_ring.SetWrittenTotal(written);
    m_ring.SetWritePos(writePos);
    m_line = Line::kOn;
}

// The writer's position should always lie as far past our read position as
// its total lies past our read total. It stands off that for a moment when a
// look falls between the writer's two stores (so one more look is taken at
// once), and for good when our position is off the writer's stream (a
// restart at a pair that was torn or damaged, yet agreed with the next).
// Only the same offset over kSkewLooks different totals of the writer, with
// no agreeing look between, counts as lasting (ShiftBySkew).
void CShmChannel::WatchSkew(std::uint32_t written, std::uint32_t writePos) {
    const std::uint32_t read = m_ring.GetReadTotal();
    const std::uint32_t readPos = m_ring.GetReadPos();
    if (Advance(readPos, written - read, m_capacity) == writePos) {
        m_skewLooks = 0;
        return;
    }
    written = LoadAcquire(m_header->writtenTotal);
    writePos = LoadRelaxed(m_header->writePos);
    if (writePos >= m_capacity || !TotalsAgree(written, read, m_capacity)) return;
    const std::uint32_t expected = Advance(readPos, written - read, m_capacity);
    if (writePos == expected) {
        m_skewLooks = 0;
        return;
    }
    const std::uint32_t skew = Advance(writePos, m_capacity - expected, m_capacity);
    if (m_skewLooks > 0 && written == m_skewTotal) return;
    if (m_skewLooks > 0 && skew != m_skew) m_skewLooks = 0;
    m_skew = skew;
    m_skewTotal = written;
    if (++m_skewLooks < kSkewLooks) return;
    ShiftBySkew(skew);
}

// The offset has lasted: our position moves by it, and the waiting bytes
// come from where the writer put them.
void CShmChannel::ShiftBySkew(std::uint32_t skew) {
    m_ring.SetReadPos(Advance(m_ring.GetReadPos(), skew, m_capacity));
    m_skewLooks = 0;
}

// A reader that arrives has not read yet and may wait first: its first
// announcement, moved on from whatever the word holds, makes the writer
// signal its next write.
void CShmChannel::StartAnnouncing() {
    const std::uint32_t seen = LoadRelaxed(m_header->readerWake);
    m_announced = shm::IsReaderAsleep(seen) ? seen : shm::kShmReaderAsleepTag;
    m_announced = shm::kShmReaderAsleepTag | ((m_announced + 1) & ~shm::kShmReaderAsleepMask);
    StoreRelaxed(m_header->readerWake, m_announced);
    os::FullFence();
}

void CShmChannel::ReleaseView() {
    if (m_view != nullptr) os::UnmapViewOfFile(m_view);
    m_view = nullptr;
    m_header = nullptr;
}

std::int32_t CShmChannel::Close() {
    if (m_mapping == nullptr) return 0;
    m_ring.Clear();
    m_line = Line::kOn;
    m_skewLooks = 0;
    m_wokenFor = 0;
    m_lingerSkips = 0;
    m_lingerBackoff = 0;
    m_lingerPauses = kMinLingerPauses;
    // A reader that goes leaves the word as ends that do not know it expect
    // it, so that the next reader, whatever it is, is signalled.
    if (m_header != nullptr && (m_access & os::GENERIC_READ) != 0) StoreRelaxed(m_header->readerWake, 0);
    if (m_header != nullptr)
        std::atomic_ref<std::uint32_t>(m_header->attachCount).fetch_sub(1, std::memory_order_relaxed);
    m_capacity = 0;
    ReleaseView();
    os::CloseHandle(m_mapping);
    m_mapping = nullptr;
    m_created = 0;
    return 1;
}

// On every Write and Read: one relaxed load while nothing of this process
// was ever cut short.
inline bool CShmChannel::CloseIfBroken() {
    if (!os::AnyObjectBroken()) [[likely]]
        return false;
    return CloseIfCut();
}

bool CShmChannel::CloseIfCut() {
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

std::int32_t CShmChannel::Write(const void* data, std::int32_t length, std::int32_t wait) {
    if (data == nullptr || length <= 0 || !IsOpen() || (m_access & os::GENERIC_WRITE) == 0) return 0;
    // The reader's total only grows: while the room known from the last one
    // takes the whole record, the reader's words are not looked at (the
    // header's line then stays with us between the reader's reads).
    if (m_ring.GetFreeSize() < length) {
        TakeReaderCounters();
        if (wait != 0) WaitForRoom(length);
    }
    MarkWritten();
    const std::int32_t n = m_ring.Write(data, length);
    PublishWriter();
    // A record that did not fit whole wakes the reader whatever its wake
    // word says: a stuck word then costs records but never leaves a full
    // ring unread.
    WakeReader(n < length);
    if (CloseIfBroken()) return 0;
    return n;
}

// Up to kWriteWaitMs, polling every 1 ms, for room for `length` bytes. An
// empty ring ends the wait too: a record longer than the ring can never fit
// whole, and waiting longer gains nothing.
void CShmChannel::WaitForRoom(std::int32_t length) {
    const os::DWORD start = os::GetTickCount();
    for (;;) {
        const std::uint64_t used = m_ring.GetDataSize();
        if (used + static_cast<std::uint64_t>(length) <= m_capacity || used == 0) return;
        os::Sleep(1);
        g_writeWaitTurns.fetch_add(1, std::memory_order_relaxed);
        if (os::GetTickCount() - start >= static_cast<os::DWORD>(kWriteWaitMs)) return;
        TakeReaderCounters();
    }
}

// Stored only when it changes: a store into the header's line while the
// reader holds it costs the writer a transfer.
inline void CShmChannel::MarkWritten() {
    std::atomic_ref<std::int32_t> status(m_header->status);
    if (status.load(std::memory_order_relaxed) != shm::kShmStatusWritten)
        status.store(shm::kShmStatusWritten, std::memory_order_relaxed);
}

// Our new total is stored before the reader's wake word is looked at, and a
// reader stores its announcement before it looks at our total again (both
// with a full fence between): either it sees our bytes, or we see it going
// to sleep. Signalled: after every write while the word says nothing we
// know (a reader that does not announce), once per announcement, and when
// `always`.
inline void CShmChannel::WakeReader(bool always) {
    os::FullFence();
    const std::uint32_t wake = LoadRelaxed(m_header->readerWake);
    if (!always) {
        if (wake == shm::kShmReaderAwake) return;
        if (wake == m_wokenFor && shm::IsReaderAsleep(wake)) return;
    }
    m_wokenFor = wake;
    m_readEvent.Set();
}

// Everything the writer has published goes out in one call while the
// buffer has room: a caller that came back for what arrived during the copy
// would pay another round of looks at the header (and an announcement, and
// the writer a signal) for each few records. The writer's total only grows:
// while what is known to wait fills the buffer, its words are not looked at.
std::uint32_t CShmChannel::Drain(std::uint8_t* out, std::uint32_t wanted) {
    std::uint32_t n = 0;
    for (;;) {
        if (m_ring.GetDataSize() < wanted - n) TakeWriterCounters();
        const std::uint32_t got = m_ring.Read(out + n, wanted - n);
        n += got;
        if (got == 0 || n == wanted) return n;
    }
}

// A reader that catches up with a streaming writer and at once announces
// that it may sleep keeps pace record by record: each record then costs
// both ends the header line's round trip and the writer a signal for each
// announcement, which slows the writer, so that the reader catches up again
// (a state a ring falls into and stays in). Pausing once, briefly, before
// the last look lets a batch gather instead; where the lines travel far
// between the two CPUs, a reader that stays close behind the writer costs
// it dearly, so the pause grows while it pays off. A pause that found
// nothing new (a writer that stopped, or one that runs on this CPU between
// our reads) starts short again and is skipped for the next reads, twice as
// many each time, up to kMaxLingerSkips, and taken again after one that
// paid off.
bool CShmChannel::ShouldLinger() {
    if (m_lingerSkips == 0) return true;
    --m_lingerSkips;
    return false;
}

void CShmChannel::Linger() {
    for (std::uint32_t i = 0; i < m_lingerPauses; ++i) os::SpinPause();
}

void CShmChannel::NoteLinger(bool paidOff) {
    if (paidOff) {
        m_lingerBackoff = 0;
        if (m_lingerPauses < kMaxLingerPauses) m_lingerPauses *= 2;
        return;
    }
    m_lingerPauses = kMinLingerPauses;
    m_lingerBackoff = m_lingerBackoff * 2 + 1 < kMaxLingerSkips ? m_lingerBackoff * 2 + 1 : kMaxLingerSkips;
    m_lingerSkips = m_lingerBackoff;
}

std::int32_t CShmChannel::Read(void* buffer, std::int32_t length) {
    if (!IsOpen() || (m_access & os::GENERIC_READ) == 0 || buffer == nullptr || length <= 0) return -1;
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    // At most a ring's worth per call: no more than one ring ever waits.
    const std::uint32_t wanted =
        static_cast<std::uint32_t>(length) < m_capacity ? static_cast<std::uint32_t>(length) : m_capacity;
    std::uint32_t n = Drain(out, wanted);
    // Caught up, after taking something: a writer that is still writing is
    // worth a moment's wait (see ShouldLinger).
    if (n > 0 && n < wanted && ShouldLinger()) {
        Linger();
        const std::uint32_t more = Drain(out + n, wanted - n);
        NoteLinger(more > 0);
        n += more;
    }
    // Empty now: the caller may wait on the read event next, and says so
    // before its last look at the writer's total (see WakeReader); what
    // that look finds is taken too.
    if (m_ring.GetDataSize() == 0) {
        AnnounceSleep();
        TakeWriterCounters();
        if (n < wanted) n += m_ring.Read(out + n, wanted - n);
    }
    AfterTaking();
    if (CloseIfBroken()) return -1;
    return static_cast<std::int32_t>(n);
}

inline void CShmChannel::AfterTaking() {
    PublishReader();
    if (m_ring.GetDataSize() > 0) {
        // Bytes remain: the reader comes back for them by itself (the
        // event tells a caller that waits first), so the writer need not
        // signal meanwhile.
        MarkAwake();
        m_readEvent.Set();
    }
}

std::int32_t CShmChannel::Peek(ReadView* view) {
    if (view == nullptr) return -1;
    *view = ReadView{nullptr, 0, nullptr, 0};
    if (!IsOpen() || (m_access & os::GENERIC_READ) == 0) return -1;
    TakeWriterCounters();
    if (m_ring.GetDataSize() == 0) {
        // As a Read that found nothing: the caller may wait next.
        AnnounceSleep();
        TakeWriterCounters();
    }
    const std::uint8_t* first;
    const std::uint8_t* second;
    std::uint32_t firstLength, secondLength;
    const std::uint32_t n = m_ring.Peek(&first, &firstLength, &second, &secondLength);
    // A look that restarted the reader has moved our counters.
    PublishReader();
    if (n > 0) MarkAwake();
    if (CloseIfBroken()) return -1;
    if (n > 0) {
        *view = ReadView{reinterpret_cast<const char*>(first), firstLength, reinterpret_cast<const char*>(second),
                         secondLength};
    }
    return static_cast<std::int32_t>(n);
}

std::int32_t CShmChannel::Consume(std::int32_t count) {
    if (!IsOpen() || (m_access & os::GENERIC_READ) == 0 || count < 0) return -1;
    const std::uint32_t n = m_ring.Skip(static_cast<std::uint32_t>(count));
    if (m_ring.GetDataSize() == 0) {
        // As after a Read that emptied the ring.
        TakeWriterCounters();
        if (m_ring.GetDataSize() == 0) {
            AnnounceSleep();
            TakeWriterCounters();
        }
    }
    AfterTaking();
    if (CloseIfBroken()) return -1;
    return static_cast<std::int32_t>(n);
}

// The copies out are done before the writer may reuse those bytes. Words
// that already hold our values are not stored again: the line is shared
// after the load of the written total, and a store would take it from the
// writer for nothing. Counters that moved since the last publication are
// stored without that look (the load would fetch the line only for the
// store to take it again).
inline void CShmChannel::PublishReader() {
    const std::uint32_t read = m_ring.GetReadTotal();
    const std::uint32_t readPos = m_ring.GetReadPos();
    if (read == m_publishedRead && readPos == m_publishedReadPos && LoadRelaxed(m_header->readTotal) == read &&
        LoadRelaxed(m_header->readPos) == readPos)
        return;
    StoreRelease(m_header->readTotal, read);
    StoreRelease(m_header->readPos, readPos);
    m_publishedRead = read;
    m_publishedReadPos = readPos;
}

// Every announcement is new, so that the writer signals once for each: a
// signal it gave for the last one may have been taken by a wait whose read
// found nothing new (the bytes had come in the look before).
inline void CShmChannel::AnnounceSleep() {
    m_announced = shm::kShmReaderAsleepTag | ((m_announced + 1) & ~shm::kShmReaderAsleepMask);
    StoreRelaxed(m_header->readerWake, m_announced);
    os::FullFence();
}

inline void CShmChannel::MarkAwake() {
    if (LoadRelaxed(m_header->readerWake) != shm::kShmReaderAwake)
        StoreRelaxed(m_header->readerWake, shm::kShmReaderAwake);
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
    if (m_ring.GetDataSize() > static_cast<std::uint32_t>(length)) return -3;
    return static_cast<std::int32_t>(m_ring.Read(buffer, static_cast<std::uint32_t>(length)));
}
