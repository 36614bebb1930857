// COutQueue: the frames the sender thread has taken from the shared queue,
// from the oldest still kept for a reset to the newest not yet written, and
// the cursors that say how far each of them got on the current connection.
//
// The frames stand in one row, cut by three cursors into four runs:
//
//   [0, acked)          acknowledged by the collector's TCP, kept in case
//                       the collector resets the connection and throws
//                       them away unread; keptBytes is the sum of their sizes
//   [acked, written)    written whole, not yet acknowledged
//   frame `written`     the next to write; its first `partial` bytes are
//                       written when partial > 0
//   (written, size)     not written at all
//
// The rule over the cursors: acked <= written <= size; partial == 0 when
// written == size, otherwise partial < the size of frame `written`; the
// end offsets of [0, written) rise; keptBytes sums [0, acked) and
// heldWrittenBytes [0, written) and the partial bytes. Every
// operation keeps it and checks the constant-time part of it (a broken rule
// aborts rather than send a frame twice in one stream or lose one);
// RuleHolds checks all of it.
//
// Stream offsets count the bytes the connection's socket took, from 0 at
// each connection; a frame's end is the offset just past its last byte
// (through TLS: past the record that carried it).
//
// Thread safety: none; the sender thread owns it (the owner may read the
// sizes under its own lock once that thread ended).
#ifndef VL_TOOLS_VLSYSLOG_SYSLOG_OUT_QUEUE_H_
#define VL_TOOLS_VLSYSLOG_SYSLOG_OUT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace vlsyslog {

class COutQueue {
public:
    size_t Size() const { return m_frames.size(); }
    size_t Acknowledged() const { return m_acked; }
    // Frames not yet acknowledged on this connection (written or not).
    size_t Unacknowledged() const { return m_frames.size() - m_acked; }
    // Frames not yet written whole.
    size_t Unwritten() const { return m_frames.size() - m_written; }
    bool AllWritten() const { return m_written == m_frames.size(); }
    // True while frames are written whole but not acknowledged.
    bool AwaitsAcknowledgement() const { return m_written > m_acked; }
    size_t KeptBytes() const { return m_keptBytes; }
    // Bytes written on this connection and still held: the kept ones, the
    // unacknowledged ones and the written part of the next.
    size_t HeldWrittenBytes() const { return m_heldWrittenBytes; }
    // Bytes of the next frame still to write when a part of it is written.
    size_t PartialRest() const { return m_partial > 0 ? m_frames[m_written].bytes.size() - m_partial : 0; }
    // When the oldest kept frame was acknowledged (none kept: 0).
    int64_t OldestAcknowledgedMs() const { return m_acked > 0 ? m_frames.front().ackedMs : 0; }

    // Appends a frame behind the others.
    void Add(std::string&& frame);

    // The bytes from the write cursor on, `limit` at most, into *chunk
    // (empty when everything is written).
    void NextChunk(size_t limit, std::string* chunk) const;

    // The socket took the first `taken` bytes of the last NextChunk, which
    // lie at stream offsets [before, before + taken); `writeEnd` is where
    // the write ended in the stream. A frame finished by them ends at its
    // own offset, or at writeEnd when `endsAtWrite` (TLS).
    void Wrote(size_t taken, uint64_t before, uint64_t writeEnd, bool endsAtWrite);

    // The collector acknowledged the stream up to offset `acked`: the
    // frames written whole below it become acknowledged at `nowMs`.
    // Returns how many did.
    size_t Acknowledge(uint64_t acked, int64_t nowMs);

    struct Forgotten {
        size_t frames = 0;
        size_t bytes = 0;
    };
    // Lets go of the oldest acknowledged frames acknowledged at least
    // keepMs before nowMs, and of more while the kept ones exceed keepBytes.
    Forgotten Forget(int64_t nowMs, int64_t keepMs, size_t keepBytes);

    struct Rewound {
        size_t again = 0;      // frames that will be written again
        size_t withdrawn = 0;  // of them, acknowledged ones (after a reset)
        size_t let = 0;        // acknowledged frames let go (no reset)
    };
    // The connection ended: every cursor goes back to the first frame to
    // write on the next one. After a reset the kept acknowledged frames
    // are written again too; otherwise they are let go.
    Rewound Rewind(bool reset);

    // The whole rule, in linear time (for the tests).
    bool RuleHolds() const;

private:
    struct Frame {
        std::string bytes;
        uint64_t end = 0;     // stream offset just past it, once written
        int64_t ackedMs = 0;  // when it was acknowledged
    };

    void Check() const;

    std::deque<Frame> m_frames;
    size_t m_acked = 0;
    size_t m_written = 0;
    size_t m_partial = 0;
    size_t m_keptBytes = 0;
    size_t m_heldWrittenBytes = 0;
};

}  // namespace vlsyslog

#endif  // VL_TOOLS_VLSYSLOG_SYSLOG_OUT_QUEUE_H_
