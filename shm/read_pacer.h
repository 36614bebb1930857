// CReadPacer: lets the reading end of channels take a stream of records in
// batches instead of one or two per wake-up.
//
// A reader that waits on a channel's read event and drains the ring on
// every wake-up keeps pace with a fast writer record by record: each wake
// finds one or two records, and each of them moves the ring header's cache
// line, the event's line and the data lines between the two processors, so
// that a record costs both ends several cache misses and the reader, busy
// with those, falls behind and the ring overflows. When wake-ups come close
// together, the reader pauses briefly after a turn before it waits again:
// the records that arrive meanwhile are taken in one read, the writer finds
// the event still set and touches no line the reader holds. A record that
// arrives while the reader is idle is not delayed at all: the pause only
// follows a turn that came hard on the heels of the previous one.
//
// Thread safety: one pacer per reader thread.
#ifndef VL_SHM_READ_PACER_H_
#define VL_SHM_READ_PACER_H_

#include <chrono>

class CReadPacer {
public:
    // Wake-ups closer than this to the end of the previous turn make a stream.
    static constexpr std::chrono::microseconds kStreamGap{50};
    // The pause after a turn of a stream: far below what fills a ring at the
    // fastest append rate (a 512 KiB ring holds about 0.7 ms of log lines).
    static constexpr std::chrono::microseconds kPause{50};

    CReadPacer() = default;

    // Called by the reader after each turn (a wake-up and the reads it led
    // to), before it waits again; pauses when the turn belongs to a stream.
    void AfterTurn();

private:
    std::chrono::steady_clock::time_point m_lastTurnEnd{};
};

#endif  // VL_SHM_READ_PACER_H_
