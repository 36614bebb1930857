// CShmChannel: one end of a named, one-way byte channel between two
// processes on the same machine.
//
// The channel is a page-file-backed file mapping holding a 36-byte header
// (shm/shm_layout.h) followed by a byte ring (CRingBuffer), plus a named
// auto-reset event, the read event "Global\readevent_" + the mapping name
// after its last backslash, which the writing end signals whenever the
// reader may be waiting on it: after every write for a reader that does not
// use the reader's wake word (shm/shm_layout.h), else once for each time the
// reader says its last read left the ring empty, and after every write that
// did not fit whole.
// A channel has one writing end and one reading end. No lock is shared: each
// end owns two of the four ring counters in the header, the writer stores the
// data bytes before the written total that covers them (release), the reader
// loads that total (acquire) before it copies, and the same the other way for
// the read total.
//
// The header lives in memory that other processes write. Whatever it holds,
// neither end reads or writes outside the mapping:
//   - an attaching end sizes its ring from the capacity word only after
//     checking it against the real size of the mapping, and refuses (-3) a
//     capacity of 0 (a creator that has not finished) or one that does not fit;
//   - the other end's total is taken in only when it keeps
//     0 <= written total - read total <= capacity; a writer ignores a read
//     total that breaks this (it keeps the last good one), a reader
//     resynchronises to the writer's total and position (the bytes in
//     between are lost), and delivers from there once the writer's next
//     pair lies exactly as far past that one as its total grew;
//   - a running reader checks that the writer's position lies as far past
//     its own read position as the writer's total lies past its read total.
//     A look between the writer's two stores breaks that for a moment; the
//     same offset over several of the writer's totals in a row means the
//     reader's position is off the writer's stream (a restart at a torn or
//     damaged pair), and the reader moves onto the writer's;
//   - an attaching end takes up the counters in the header, so that a
//     restarted reader continues where the last one stopped and a restarted
//     writer continues the stream the reader sees. It checks the two
//     (total, position) pairs against each other: the write position must
//     lie the used count past the read position. When they do not make a
//     usable ring (an end stopped between storing its total and its
//     position, or a damaged word), a reader starts empty at the writer's
//     total and position, and a writer starts at the reader's total and
//     position, or, while the reader's total is unusable, keeps its own
//     valid position counting the ring as full.
//   - the reader's wake word only decides whether a write signals: a
//     scribbled word can hold signals back until a record does not fit (or
//     make every write signal), never past a full ring; a reader that waits
//     with a time-out and reads after it (the subscriber) loses at most one
//     time-out.
// A damaged or torn header can cost bytes, and garble the bytes in flight
// while it is found; once the damage stops, later records arrive whole
// again within a few writes. It never moves a copy outside the ring.
//
// A mapping or read event whose file somebody cut short (os::ViewBroken,
// os::ObjectBroken) does not fault: the access completes on zeros, and the
// Read or Write that ran into it closes this end, mapping and read event,
// and answers as for a closed channel (-1 and 0).
//
// Thread safety: a CShmChannel object is used by one thread at a time.
// Between processes, one writing end and one reading end per channel.
#ifndef VL_SHM_SHM_CHANNEL_H_
#define VL_SHM_SHM_CHANNEL_H_

#include <cstdint>
#include <string>

#include "base/event.h"
#include "os/types.h"
#include "shm/ring_buffer.h"
#include "shm/shm_layout.h"

namespace shm {

// Open modes.
inline constexpr std::int32_t kOpenCreate = 1;
inline constexpr std::int32_t kOpenExisting = 3;
inline constexpr std::int32_t kOpenAlways = 4;

// The name of a channel's read event: "Global\readevent_" + the part of
// `mappingName` after its last backslash (all of it when it has none).
std::string ReadEventName(const char* mappingName);

}  // namespace shm

namespace shm::test {

// The turns that waiting Writes of this process have taken so far, each
// after its 1 ms pause and before it looks at the reader's total and the
// clock again: a test that sees the count move knows a Write is in its wait.
std::uint64_t WriteWaitTurns();

}  // namespace shm::test

class CShmChannel {
public:
    // Closed; write wait 1000 ms; access flags 0.
    CShmChannel();
    // Closes the channel; the read event is then signalled once and closed.
    virtual ~CShmChannel();

    CShmChannel(const CShmChannel&) = delete;
    CShmChannel& operator=(const CShmChannel&) = delete;

    // Opens this end. access: GENERIC_READ and/or GENERIC_WRITE. mode:
    //   1 create a new mapping with a ring of `capacity` bytes (12..536870911);
    //   3 attach to an existing mapping (capacity unused; the header sizes the ring);
    //   4 mode 3, and mode 1 when no mapping of that name exists; safe when
    //     two ends do it at once (a create that finds the name made
    //     meanwhile attaches, an attach that finds the mapping still being
    //     initialised tries again, for up to shm::kInitWaitMs in total).
    // Results:
    //    1 open;
    //    0 already open (nothing changes, not even the access flags), a mode
    //      other than 1, 3, 4, or the mapping could not be mapped;
    //   -1 (create) capacity out of range, null name, or the name exists;
    //   -2 (attach) no mapping of that name or no access; (create) the
    //      mapping could not be created;
    //   -3 (attach) the mapping is no usable channel: too small for a
    //      header, capacity 0 (its creator has not finished initialising
    //      it), or a capacity larger than the mapping.
    // The access flags are stored (except when already open) whatever the outcome.
    std::int32_t Open(const char* name, std::int32_t capacity, std::uint32_t access, std::int32_t mode);

    // 1 when a mapping was closed, 0 when none was held. The read event
    // stays with the object for a later Open.
    std::int32_t Close();

    // Stores the head of `data` that fits and signals the read event when
    // the reader may be waiting for it (see above; always when not all of
    // it fitted, also when nothing did). With wait non-zero, first waits up
    // to the write
    // wait (1000 ms) for room for all of `length`, polling every 1 ms; the
    // wait also ends when the ring is empty (a record longer than the ring
    // then stores its head at once).
    // Returns the bytes stored; 0 when refused (null data, length <= 0, not
    // open, no GENERIC_WRITE) or nothing fitted.
    std::int32_t Write(const void* data, std::int32_t length, std::int32_t wait);
    std::int32_t Write(const void* data, std::int32_t length) { return Write(data, length, 1); }

    // Moves up to `length` of the oldest bytes into `buffer` (never more
    // than the ring's capacity): what waits, and what the writer adds while
    // they are copied. A read that took bytes and caught up with the writer
    // pauses once, one to a few microseconds, and takes what came meanwhile
    // too (not while such pauses keep finding nothing). Re-signals the read
    // event when bytes remain; a read that leaves the ring empty tells the
    // writer (the wake word) that the caller may wait next.
    // Returns the bytes delivered (0 when empty); -1 when refused (not
    // open, no GENERIC_READ, null buffer, length <= 0).
    std::int32_t Read(void* buffer, std::int32_t length);

    // The waiting bytes in place, for a reader that parses them where they
    // lie: `firstLength` bytes at `first`, then, when they wrap round the
    // ring's end, `secondLength` at `second` (the ring's start; else null
    // and 0).
    struct ReadView {
        const char* first;
        std::uint32_t firstLength;
        const char* second;
        std::uint32_t secondLength;
    };

    // Reader only, in place: looks at the writer's counters as Read does and
    // points `view` at every byte that waits (at most the capacity), without
    // moving or handing back any. The view stays valid until the next Peek,
    // Consume, Read or Close of this end; the bytes themselves are memory
    // the writer can scribble on meanwhile, so the caller takes its bounds
    // from the view only and reads no byte twice expecting the same value.
    // An empty ring tells the writer (the wake word) that the caller may wait
    // next, as a Read that finds nothing does.
    // Returns the bytes in the view (0 when empty, `view` then all null and
    // 0); -1 when refused (not open, no GENERIC_READ, null view) or when the
    // mapping broke (the end is then closed).
    std::int32_t Peek(ReadView* view);

    // Reader only: hands the first `count` bytes of the last Peek's view back
    // to the writer (at most what waits), then does what Read does once its
    // copy is done: re-signals the read event while bytes remain, tells the
    // writer when the ring is empty. The rest of the view stays valid (and
    // waiting) until the next Peek, Read or Close. Returns the bytes handed
    // back; -1 when refused (not open, no GENERIC_READ, count < 0) or when
    // the mapping broke (the end is then closed).
    std::int32_t Consume(std::int32_t count);

    bool IsOpen() const { return m_view != nullptr; }
    // 1 when this end created the mapping (0 when it attached or is closed).
    std::int32_t IsCreated() const { return m_created; }
    CEvent& GetReadEvent() { return m_readEvent; }

    // Of the process-local ring, as last exchanged with the header.
    std::int32_t GetFreeSize() const { return m_ring.GetFreeSize(); }
    std::int32_t GetDataSize() const { return static_cast<std::int32_t>(m_ring.GetDataSize()); }

    // -2 without a header; else zeroes the process-local ring counters (the
    // header is not touched) and returns 1.
    std::int32_t ResetRing();
    // The header's status word, or -1 without a header.
    std::int32_t GetStatus() const;
    // Stores the status word and returns 1, or -1 without a header.
    std::int32_t SetStatus(std::int32_t value);
    // Reads from the process-local ring without exchanging counters with the
    // header and without looking at the access flags: -1 when not open, null
    // buffer or length <= 0; -3 when the ring holds more
    // than `length` bytes; otherwise the ring's Read.
    std::int32_t ReadAll(void* buffer, std::int32_t length);

private:
    // The reader's place in the writer's stream, and what moves it. The
    // reader looks at the writer's pair (written total W, write position P)
    // on every Read; "in reach" means 0 <= W - our read total <= capacity,
    // "in step" that P lies W - our read total past our read position,
    // "usable" that P < capacity. Every other outcome leaves the state as it
    // is and delivers up to W from our own position.
    //
    // | state       | event                                     | next                       | delivered / dropped                 |
    // |-------------|-------------------------------------------|----------------------------|-------------------------------------|
    // | (attach)    | both pairs of the header make one ring    | kOn                        | what waits is delivered             |
    // | (attach)    | they do not, P usable                     | kUnconfirmed at (W, P)     | what waits is dropped               |
    // | (attach)    | they do not, P unusable                   | kNoPosition at W           | what waits is dropped               |
    // | kOn         | W out of reach                            | Restart: kUnconfirmed at   | what waits is dropped               |
    // |             |                                           | (W, P), or kNoPosition     |                                     |
    // | kOn         | in reach, P unusable                      | kOn                        | up to W                             |
    // | kOn         | in reach, in step (at once or at a second | kOn, skew looks cleared    | up to W                             |
    // |             | look)                                     |                            |                                     |
    // | kOn         | in reach, off by s at a second look       | kOn, one more skew look    | up to W                             |
    // |             | (a new s starts the count again; the same |                            |                                     |
    // |             | W is not counted twice)                   |                            |                                     |
    // | kOn         | off by the same s at kSkewLooks different | kOn, our position moved by | up to W, from where the writer put  |
    // |             | totals in a row (ShiftBySkew)             | s                          | the bytes                           |
    // | kUnconfirmed| P unusable                                | kUnconfirmed               | nothing                             |
    // | kUnconfirmed| W equal to our total                      | kUnconfirmed at P          | nothing                             |
    // | kUnconfirmed| in reach and in step with the restart     | kOn (Confirm)              | the bytes written since the restart |
    // | kUnconfirmed| anything else                             | Restart                    | nothing; the restart pair is dropped|
    // | kNoPosition | P unusable                                | kNoPosition                | nothing                             |
    // | kNoPosition | in reach, P usable                        | kOn, our position P minus  | the bytes written since the restart |
    // |             |                                           | what waits (Place)         |                                     |
    // | kNoPosition | W out of reach                            | Restart                    | nothing                             |
    //
    // A writer has no states: it takes a reader's pair only when it is in
    // reach of its own total, and keeps the last good one otherwise.
    enum class Line : std::uint8_t {
        kOn,           // the writer's totals are followed from our own position
        kUnconfirmed,  // restarted at a published (total, position) pair: the
                       // ring counters hold it, nothing is delivered until
                       // the writer's next pair agrees with it
        kNoPosition,   // restarted while the writer's position was unusable:
                       // nothing is delivered until it is
    };
    // The four counters as loaded from the header.
    struct Counters {
        std::uint32_t written, read, readPos, writePos;
    };

    std::int32_t Create(const char* name, std::int32_t capacity);
    std::int32_t Attach(const char* name);
    // The attach rows of the table (and the writer's counterpart).
    void TakeUpCounters();
    Counters SettledCounters();
    void TakeUpAsWriter(Counters c, bool usedOk, bool pairsOk);
    void TakeUpAsReader(Counters c, bool pairsOk);
    void TakeUpAsBoth(Counters c, bool pairsOk);
    // The writer's view of the reader.
    void TakeReaderCounters();
    // Takes the reader's total and position in when the total agrees with
    // `written`, our written total at the time they were loaded.
    void AcceptReaderCounters(std::uint32_t written, std::uint32_t read, std::uint32_t readPos);
    // Stores our written total and position into the header, in that order.
    void PublishWriter();
    // The status word every write leaves behind.
    void MarkWritten();
    void WaitForRoom(std::int32_t length);
    // The wake protocol (shm/shm_layout.h, the reader's wake word).
    void WakeReader(bool always);
    void StartAnnouncing();
    void AnnounceSleep();
    void MarkAwake();
    void PublishReader();
    // Reader only: the reads of one call (see Read).
    std::uint32_t Drain(std::uint8_t* out, std::uint32_t wanted);
    bool ShouldLinger();
    void Linger();
    void NoteLinger(bool paidOff);
    // What Read, and Consume, do once bytes were taken.
    void AfterTaking();
    // Reader only: one look at the writer's pair, dispatched on m_line.
    void TakeWriterCounters();
    void Follow(std::uint32_t written, std::uint32_t writePos);
    void Confirm(std::uint32_t written, std::uint32_t writePos);
    void Place(std::uint32_t written, std::uint32_t writePos);
    // Drops what waits and starts again at the writer's published total and
    // position, to be confirmed by the writer's next.
    void Restart(std::uint32_t written, std::uint32_t writePos);
    // Counts the writer's positions that stand off ours.
    void WatchSkew(std::uint32_t written, std::uint32_t writePos);
    void ShiftBySkew(std::uint32_t skew);
    void ReleaseView();
    // Closes this end, read event too, when its mapping or read event broke.
    bool CloseIfBroken();
    bool CloseIfCut();

    CEvent m_readEvent;
    std::uint8_t* m_view;
    std::int32_t m_created;
    CRingBuffer m_ring;
    // The ring's capacity as this end sized it (0 while closed).
    std::uint32_t m_capacity;
    os::HANDLE m_mapping;
    std::uint32_t m_access;
    shm::ShmChannelHeader* m_header;
    // Reader only: how far this end trusts its place in the writer's stream.
    Line m_line;
    // Reader only: the writer's position has stood m_skew bytes off the one
    // our counters give, for m_skewLooks of its totals in a row, the last of
    // them m_skewTotal.
    std::uint32_t m_skew;
    std::uint32_t m_skewTotal;
    int m_skewLooks;
    // Writer only: the reader's announcement we last signalled for.
    std::uint32_t m_wokenFor;
    // Reader only: our last announcement.
    std::uint32_t m_announced;
    // Reader only: the read total and position we last stored into the
    // header (a hint: the header is looked at before one is taken as still
    // there).
    std::uint32_t m_publishedRead;
    std::uint32_t m_publishedReadPos;
    // Reader only: the next reads that do not pause for more (see
    // ShouldLinger), how many the last pause that found nothing set, and
    // the spin turns of the next pause.
    std::uint32_t m_lingerSkips;
    std::uint32_t m_lingerBackoff;
    std::uint32_t m_lingerPauses;
};

#endif  // VL_SHM_SHM_CHANNEL_H_
