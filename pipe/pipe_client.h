// CPipeClient: the receiving end of one channel set.
//
// Open attaches to the channels a publisher made under the channel-set name
// (the local name first, then the "Global\" one) and starts a reader thread
// at THREAD_PRIORITY_HIGHEST. While no callback is set, the thread takes
// nothing: it sleeps until a callback is set or the instance closes, and the
// records stay in the rings, where the polling calls take them on the
// caller's thread (a ring nobody takes from fills, and its publisher cuts
// and drops as for a slow reader). With a callback, the thread first serves
// every channel once (what waited), then sleeps until a channel's read event
// or the exit event is signalled (or 3000 ms pass; 20 ms while a channel has
// no read event and is looked at on every turn instead), then serves every
// channel that is signalled, one ring's worth each, starting with the one
// that woke it, so that a flooded channel never holds the others back. It
// cuts what it reads into records and hands each to the callback on that
// thread, in order within each channel:
//   PIPE_LOG    a log line, zero-terminated, cut to its first 1024 bytes;
//   PIPE_RATE   one PIPE_RATE_RECORD per wake-up, with the newest counters;
//   PIPE_EVENT  each event, in a PIPE_EVENT_RECORD;
//   PIPE_DATA   each data record, whose dt points into this instance's parse
//               storage and stays valid until the next data record.
// Data records, which have no polling call, wait for a callback. With a
// callback set, the polling calls compete with the thread for the same
// records, whichever side comes first getting each.
//
// Lifetime of what a callback can touch. Everything the reader thread uses
// (channels, exit event, queues, records, buffers, callback) lives in a
// reference-counted block that the instance and its thread co-own. Close
// waits 3000 ms for the thread and then goes on; a thread still inside a
// callback keeps the block alive, delivers nothing more once the callback
// returns and frees the block as it leaves. So the instance may be destroyed
// right after Close whatever its thread is doing.
//
// Thread safety: one lock per instance covers each read-and-take step (the
// polling calls, the reader thread's takes), SetCallback and the closing of
// the channels, so every record is taken exactly once; the callback runs
// outside the lock and may poll. Open, Close and the destructor must not
// overlap with other calls on the instance. The callback must not close its
// own instance: Close would wait its whole 3000 ms for the very thread it
// runs on.
#ifndef VL_PIPE_PIPE_CLIENT_H_
#define VL_PIPE_PIPE_CLIENT_H_

#include <cstdint>

#include "base/worker_thread.h"
#include "pipe/pipe_api.h"

namespace pipes {
struct ClientState;  // the co-owned block described above (pipe_client.cpp)
}

class CPipeClient : public CWorkerThread {
public:
    // Channels closed, no thread, no callback, user value 0.
    CPipeClient();
    // Close, then lets go of the instance's share of its state.
    ~CPipeClient() override;

    // Opens the channels whose bits are set, in the order log, rate, event,
    // data, command (log, rate, event and data to read, command to write),
    // each as an existing mapping, and starts the reader thread. Results:
    //    1 every requested channel opened and the reader thread runs;
    //   -1 bits names no channel, e.g. 0 (nothing is opened);
    //   -4, -2, -3, -5, -6 the log, rate, event, data or command channel
    //      exists under neither name; the channels opened before it stay
    //      open until Close or destruction;
    //    0 the buffers, the exit or callback event or the thread could not be
    //      had, or
    //      the instance was opened before.
    // A channel whose object another process holds locked (the short-held
    // lock that opens and closes pass through, held past its 2 s wait) fails
    // with ERROR_SHARING_VIOLATION as the last error; its other name is then
    // not tried.
    // A null name counts as empty.
    std::int32_t Open(const char* name, std::int32_t bits);

    // Stops the reader thread (waiting at most 3000 ms for it) and closes
    // the channels. 1; also when nothing was open.
    std::int32_t Close();

    // Stores both; the next record delivered uses them. A callback wakes a
    // reader thread that slept for want of one; a null callback makes the
    // thread leave the records in the rings from its next record on. 1.
    std::int32_t SetCallback(PIPE_CALLBACK callback, std::intptr_t user);

    // The next log line, copied into `buffer` as at most size - 1 bytes and
    // a zero; returns the bytes copied. Empty lines are skipped. 0 when no
    // line is waiting. A null buffer or a size <= 0 takes one line and
    // drops it (result 0).
    std::int32_t ReadLog(char* buffer, std::int32_t size);

    // Reads all rate text waiting and stores the counters of its last line
    // through r and s (null pointers are not written through): 1; 0 when
    // text arrived but held no line; -1 when nothing new was waiting.
    std::int32_t ReadRate(std::int32_t* r, std::int32_t* s);

    // The next event, into `record` (et, eh, rt, pm and dt only: at most 599
    // text bytes and a zero; nothing beyond the record's 624 bytes is
    // touched): 1; 0 when none is waiting or `record` is null.
    std::int32_t ReadEvent(PIPE_EVENT_RECORD* record);

    // The next data record, into `record` (dt points into the parse storage
    // until the next data record; null when the record had no dt): 1; 0 when
    // none is waiting or `record` is null. Only the reader thread calls it.
    std::int32_t ReadData(PIPE_DATA_RECORD* record);

    // The bits (PIPE_LOG, PIPE_RATE, PIPE_EVENT, PIPE_DATA) of the open
    // channels that have no read event and are looked at every 20 ms
    // instead (their event names are somebody else's). 0 when none is.
    std::int32_t PolledChannels();

    // The reader loop, on the reader thread; 49 when it saw the running
    // flag clear, 51 when it saw the exit event.
    std::int32_t Run() override;

    // The reader thread's handlers, one per channel; each returns 1.
    virtual std::int32_t OnLog();
    virtual std::int32_t OnRate();
    virtual std::int32_t OnEvent();
    virtual std::int32_t OnData();
    virtual std::int32_t OnCmd();  // nothing to do: no commands are defined

private:
    pipes::ClientState* m_state;  // null only when it could not be allocated
};

#endif  // VL_PIPE_PIPE_CLIENT_H_
