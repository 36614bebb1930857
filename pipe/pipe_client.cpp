#include "pipe/pipe_client.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "base/event.h"
#include "base/string_buf.h"
#include "os/handle.h"
#include "os/sync.h"
#include "os/thread.h"
#include "os/types.h"
#include "pipe/channel_table.h"
#include "pipe/key_value_record.h"
#include "pipe/line_queue.h"
#include "pipe/record_read.h"
#include "pipe/string_funcs.h"
#include "shm/read_pacer.h"
#include "shm/shm_channel.h"

namespace pipes {

// Read buffers hold one byte more than the ring the publisher gives each
// channel, so that one read takes a whole ring. The event and log channels
// are read in place; theirs only take the lines that must be joined or
// copied (CRingLines).
constexpr std::int32_t kRateBuffer = 0x100001;
constexpr std::int32_t kEventBuffer = 0x100001;
constexpr std::int32_t kLogBuffer = 0x80001;
constexpr std::int32_t kDataBuffer = 0x100001;
// The bytes of lines taken from a view in place go back to the publisher in
// steps of this size (and all of them once the view is used up), so that a
// long view frees its ring as it goes without a store into the ring's
// shared header for every record.
constexpr std::uint32_t kReleaseStep = 0x4000;
// A log line reaches the callback as at most 1024 bytes and a zero.
constexpr std::int32_t kLineBuffer = 0x401;
constexpr os::DWORD kWaitTimeoutMs = 3000;
// How often a channel without a read event is looked at.
constexpr os::DWORD kPollMs = 20;
constexpr std::int32_t kEndedByFlag = 49;
constexpr std::int32_t kEndedByExitEvent = 51;

// A channel read in place: the lines of its last view (CShmChannel::Peek),
// and how many of the view's bytes went back to the publisher. A view is
// handed back whole as soon as its last line is taken, so that an empty
// ring is announced before anybody waits on its event.
struct InPlace {
    CRingLines lines;
    std::uint32_t released = 0;
    bool held = false;  // a view of the ring is being taken
};

// Everything the reader thread touches. The instance holds one reference;
// the reader thread holds another from Open until it leaves Run.
struct ClientState {
    ClientState() {
        eventRecord.SetPairSeparator('|');
        eventRecord.SetValueSeparator(':');
        dataRecord.SetPairSeparator('|');
        dataRecord.SetValueSeparator(':');
    }

    std::atomic<int> refs{1};
    // Set by Open once the channels are open, cleared by Close: the reader
    // thread delivers nothing once it is clear.
    std::atomic<bool> running{false};
    // The reader thread's reference is still to be dropped.
    std::atomic<bool> threadShare{false};
    bool opened = false;  // the owner's thread only
    bool closed = false;

    // One read-and-take step at a time: polling calls, the reader thread,
    // SetCallback, and Close's closing of the channels.
    std::mutex lock;

    CShmChannel logChannel;
    CShmChannel eventChannel;
    CShmChannel rateChannel;
    CShmChannel dataChannel;
    CShmChannel commandChannel;
    CEvent exitEvent;  // manual reset, unnamed
    // Auto-reset, unnamed: set when a callback is set, so that a reader
    // thread asleep for want of one comes to deliver what waits.
    CEvent callbackEvent;
    CLineQueue rateLines;
    CKeyValueRecord rateRecord;  // "&" and "="
    // Event and log lines are taken as they are delivered, in place in
    // their rings.
    InPlace eventLines;
    CKeyValueRecord eventRecord;  // "|" and ":", for events of another shape than a publisher's
    InPlace logLines;
    CLineQueue dataLines;
    CKeyValueRecord dataRecord;  // "|" and ":"
    CStringBuf rateBuffer;
    CStringBuf eventBuffer;
    CStringBuf logBuffer;
    CStringBuf dataBuffer;
    CStringBuf lineBuffer;
    // Filled by the reader thread for its callbacks only.
    PIPE_EVENT_RECORD eventOut{};
    PIPE_DATA_RECORD dataOut{};
    PIPE_CALLBACK callback = nullptr;
    std::intptr_t user = 0;
};

namespace {

void Release(ClientState* state) {
    if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

// Drops the reader thread's reference, once, by whichever side comes first
// to know that the thread is done with the block.
void LeaveThread(ClientState* state) {
    if (state->threadShare.exchange(false, std::memory_order_acq_rel)) Release(state);
}

struct Delivery {
    PIPE_CALLBACK callback;
    std::intptr_t user;
};

// Lock held. Reads whatever the channel's ring holds into `buffer` (at
// most its capacity) and makes it the content of `lines`, which cut the
// buffer in place: it is read again only once they are used up (the rate
// lines are parsed at once). False when nothing was read.
bool ReadInto(CShmChannel& channel, CStringBuf& buffer, CLineQueue& lines) {
    const std::int32_t n = channel.Read(buffer.GetData(), buffer.GetCapacity());
    if (n <= 0) return false;
    buffer.SetLength(n);
    lines.SetBuffer(buffer.GetData(), n);
    return true;
}

// Lock held. Hands the bytes behind the lines taken so far back to the
// publisher: all of the view once its last line is gone, else in steps of
// kReleaseStep.
inline void AfterTake(CShmChannel& channel, InPlace& in) {
    if (!in.held) return;
    if (!in.lines.HasLine()) {
        channel.Consume(static_cast<std::int32_t>(in.lines.Taken() - in.released));
        in.lines.Clear();
        in.released = 0;
        in.held = false;
        return;
    }
    const std::uint32_t taken = in.lines.Taken();
    if (taken - in.released < kReleaseStep) return;
    channel.Consume(static_cast<std::int32_t>(taken - in.released));
    in.released = taken;
}

// Lock held. The lines of the channel's waiting bytes, in place. False when
// nothing waits. The last view is used up and handed back by then.
bool ViewInto(CShmChannel& channel, InPlace& in) {
    in.lines.Clear();
    in.released = 0;
    in.held = false;
    CShmChannel::ReadView view;
    if (channel.Peek(&view) <= 0) return false;
    in.lines.SetView(view.first, view.firstLength, view.second, view.secondLength);
    in.held = true;
    return true;
}

// Lock held. Lines are taken only from an open channel: one that closed
// (Close, or a mapping cut short) has taken its view with it.
inline bool LinesOpen(CShmChannel& channel, InPlace& in) {
    if (channel.IsOpen()) return true;
    in.lines.Clear();
    in.released = 0;
    in.held = false;
    return false;
}

// Lock held. Takes queued log lines until one gives an answer: a non-empty
// line copied into `buffer` as far as it fits (its length, 0 when the
// buffer holds only the terminator), or a line dropped because there is no
// buffer to copy into (0). Empty lines are never delivered and are skipped,
// so the lines behind one are not held back. False when the queue ran empty
// without an answer. The line is copied even for the reader thread's
// callback: it lies in the ring, which the publisher may write again once
// the line is handed back (at once, when it was the view's last), and a
// callback that polls moves the view on under it.
inline bool TakeQueuedLog(CShmChannel& channel, InPlace& in, char* buffer, std::int32_t size,
                          std::int32_t* result) {
    if (!LinesOpen(channel, in)) return false;
    const bool keep = buffer != nullptr && size > 0;
    std::int32_t length;
    while (const char* line = in.lines.Take(&length)) {
        if (!keep) {
            AfterTake(channel, in);
            *result = 0;
            return true;
        }
        // Whether the line is empty, not whether the copy is: a buffer too
        // small for any byte of text still takes just one line.
        if (length == 0) continue;
        if (length > size - 1) length = size - 1;
        detail::CopyShort(buffer, line, static_cast<std::size_t>(length));
        buffer[length] = '\0';
        AfterTake(channel, in);
        *result = length;
        return true;
    }
    AfterTake(channel, in);
    return false;
}

// Lock held. The channel is read only once the queued lines are used up, so
// a read never replaces lines that were still waiting. `reads`, when not
// null, counts the reads of the ring still allowed (the reader thread takes
// one ring's worth per channel before it turns to the next).
std::int32_t TakeLog(ClientState& s, char* buffer, std::int32_t size, int* reads = nullptr) {
    std::int32_t result = 0;
    if (TakeQueuedLog(s.logChannel, s.logLines, buffer, size, &result)) return result;
    if (reads != nullptr && (*reads)-- <= 0) return 0;
    if (!ViewInto(s.logChannel, s.logLines)) return 0;
    if (TakeQueuedLog(s.logChannel, s.logLines, buffer, size, &result)) return result;
    return 0;
}

// Lock held.
std::int32_t TakeRate(ClientState& s, std::int32_t* r, std::int32_t* sValue) {
    if (!ReadInto(s.rateChannel, s.rateBuffer, s.rateLines)) return -1;
    const std::int32_t count = s.rateLines.GetCount();
    if (count == 0) return 0;
    // Only the newest rate matters: earlier lines of the same read are
    // skipped.
    s.rateRecord.SetText(s.rateLines.GetAt(count - 1));
    if (r != nullptr) *r = s.rateRecord.GetInt("r");
    if (sValue != nullptr) *sValue = s.rateRecord.GetInt("s");
    return 1;
}

// Lock held. An event of the publisher's shape is read in place in one
// pass; any other line the general way, through a copy.
inline bool TakeQueuedEvent(ClientState& s, PIPE_EVENT_RECORD* record) {
    if (!LinesOpen(s.eventChannel, s.eventLines)) return false;
    const bool taken = s.eventLines.lines.TakeEvent(s.eventRecord, record);
    AfterTake(s.eventChannel, s.eventLines);
    return taken;
}

// Lock held. `reads` as for TakeLog.
inline std::int32_t TakeEvent(ClientState& s, PIPE_EVENT_RECORD* record, int* reads = nullptr) {
    if (record == nullptr) return 0;
    if (TakeQueuedEvent(s, record)) return 1;
    if (reads != nullptr && (*reads)-- <= 0) return 0;
    if (!ViewInto(s.eventChannel, s.eventLines)) return 0;
    return TakeQueuedEvent(s, record) ? 1 : 0;
}

// Lock held.
bool TakeQueuedData(ClientState& s, PIPE_DATA_RECORD* record) {
    if (s.dataLines.GetCount() == 0) return false;
    s.dataRecord.SetText(s.dataLines.GetAt(0));
    record->tp = s.dataRecord.GetInt("tp");
    record->dt = s.dataRecord.GetValue("dt");
    s.dataLines.RemoveAt(0);
    return true;
}

// Lock held. `reads` as for TakeLog.
std::int32_t TakeData(ClientState& s, PIPE_DATA_RECORD* record, int* reads = nullptr) {
    if (record == nullptr) return 0;
    if (TakeQueuedData(s, record)) return 1;
    if (reads != nullptr && (*reads)-- <= 0) return 0;
    if (!ReadInto(s.dataChannel, s.dataBuffer, s.dataLines)) return 0;
    return TakeQueuedData(s, record) ? 1 : 0;
}

bool Running(const ClientState& s) { return s.running.load(std::memory_order_acquire); }

// The handlers of the reader thread. They reach nothing but the block, so a
// callback that outlives Close returns into code that is still valid; after
// each record they look at the running flag before taking another. A record
// is taken only while a callback is set, looked at under the same hold as
// the take: without one the records stay in the rings for the polling calls
// (or for a callback set later), and none is taken to be dropped. Each
// delivers what is queued and what one more read of its ring brings, and no
// more: a channel that a publisher floods gets one ring's worth per turn,
// and the reader thread serves the other channels before it comes back.
std::int32_t DeliverLogs(ClientState& s) {
    char* line = s.lineBuffer.GetData();
    const std::int32_t size = s.lineBuffer.GetCapacity();
    int reads = 1;
    while (Running(s)) {
        std::int32_t length;
        Delivery to;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            to = {s.callback, s.user};
            if (to.callback == nullptr) break;
            length = TakeLog(s, line, size, &reads);
        }
        if (length <= 0) break;
        if (Running(s)) to.callback(to.user, PIPE_LOG, 0, line);
    }
    return 1;
}

std::int32_t DeliverRate(ClientState& s) {
    std::int32_t r = 0;
    std::int32_t sValue = 0;
    PIPE_RATE_RECORD record = {};
    std::int32_t result;
    Delivery to;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        to = {s.callback, s.user};
        if (to.callback == nullptr) return 1;
        result = TakeRate(s, &r, &sValue);
    }
    if (result > 0 && Running(s)) {
        record.r = r;
        record.s = sValue;
        to.callback(to.user, PIPE_RATE, 0, &record);
    }
    return 1;
}

// Takes records one by one under the lock and hands each to the callback
// outside it, until none is left or the subscriber stops: the event and data
// handlers differ only in what they take and the type they report.
// The take is a template argument so that it is inlined into the loop that
// runs for every record.
template <class Record, std::int32_t (*take)(ClientState&, Record*, int*)>
std::int32_t DeliverEach(ClientState& s, Record* out, int type) {
    int reads = 1;
    while (Running(s)) {
        std::int32_t result;
        Delivery to;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            to = {s.callback, s.user};
            if (to.callback == nullptr) break;
            result = take(s, out, &reads);
        }
        if (result <= 0) break;
        if (Running(s)) to.callback(to.user, type, 0, out);
    }
    return 1;
}

std::int32_t DeliverEvents(ClientState& s) { return DeliverEach<PIPE_EVENT_RECORD, TakeEvent>(s, &s.eventOut, PIPE_EVENT); }

std::int32_t DeliverData(ClientState& s) { return DeliverEach<PIPE_DATA_RECORD, TakeData>(s, &s.dataOut, PIPE_DATA); }

// How each requested channel is opened, in the order of opening.
struct OpenStep {
    pipes::Row row;
    CShmChannel ClientState::*channel;
    os::DWORD access;
    std::int32_t failure;  // Open's result when the channel exists under neither name
};

constexpr OpenStep kOpenOrder[] = {
    {pipes::kLog, &ClientState::logChannel, os::GENERIC_READ, -4},
    {pipes::kRate, &ClientState::rateChannel, os::GENERIC_READ, -2},
    {pipes::kEvent, &ClientState::eventChannel, os::GENERIC_READ, -3},
    {pipes::kData, &ClientState::dataChannel, os::GENERIC_READ, -5},
    // Nothing is sent there yet; the channel is held open for writing.
    {pipes::kCommand, &ClientState::commandChannel, os::GENERIC_WRITE, -6},
};

// True when `bits` asks for at least one of the channels above.
bool NamesAChannel(std::int32_t bits) {
    for (const OpenStep& step : kOpenOrder) {
        if ((bits & pipes::kChannels[step.row].bit) != 0) return true;
    }
    return false;
}

bool NotThere(os::DWORD error) {
    return error == os::ERROR_SUCCESS || error == os::ERROR_FILE_NOT_FOUND || error == os::ERROR_PATH_NOT_FOUND;
}

// An existing mapping under the local name, else under the global one. On
// failure the last error says why: what kept the channel from opening under
// the name where something was found (a name too long, an object another
// user holds, ...), the local one's first; ERROR_FILE_NOT_FOUND when
// neither name is there.
bool OpenExisting(CShmChannel& channel, pipes::Row row, const char* name, os::DWORD access) {
    const std::int32_t global[] = {0, 1};
    os::DWORD cause = os::ERROR_FILE_NOT_FOUND;
    for (std::int32_t isGlobal : global) {
        CStringBuf objectName(pipes::PrefixOf(row, isGlobal));
        objectName.Append(name);
        if (objectName.GetData() == nullptr) {
            if (NotThere(cause)) cause = os::ERROR_NOT_ENOUGH_MEMORY;
            continue;
        }
        os::SetLastError(os::ERROR_SUCCESS);
        if (channel.Open(objectName.GetData(), pipes::kChannels[row].capacity, access, shm::kOpenExisting) > 0)
            return true;
        const os::DWORD error = os::GetLastError();
        if (NotThere(cause) && !NotThere(error)) cause = error;
        // Held locked by another process: the channel is there but busy, and
        // that (ERROR_SHARING_VIOLATION) is what the caller is told, not that
        // the other name does not exist either.
        if (error == os::ERROR_SHARING_VIOLATION) break;
    }
    os::SetLastError(cause);
    return false;
}

bool ReserveBuffers(ClientState& s) {
    if (s.rateBuffer.Reserve(kRateBuffer) == 0 || s.eventBuffer.Reserve(kEventBuffer) == 0 ||
        s.logBuffer.Reserve(kLogBuffer) == 0 || s.dataBuffer.Reserve(kDataBuffer) == 0 ||
        s.lineBuffer.Reserve(kLineBuffer) == 0)
        return false;
    s.eventLines.lines.SetScratch(s.eventBuffer.GetData(), s.eventBuffer.GetCapacity());
    s.logLines.lines.SetScratch(s.logBuffer.GetData(), s.logBuffer.GetCapacity());
    return true;
}

}  // namespace
}  // namespace pipes

CPipeClient::CPipeClient() : m_state(new (std::nothrow) pipes::ClientState) {}

CPipeClient::~CPipeClient() {
    Close();
    if (m_state == nullptr) return;
    // A thread that has ended (or never came to Run) will not drop its
    // reference itself.
    if (m_worker.thread == nullptr) pipes::LeaveThread(m_state);
    // Close has waited already; the base need not wait again for a thread
    // that is still inside a callback.
    m_worker.stopWait = 0;
    pipes::Release(m_state);
    m_state = nullptr;
}

std::int32_t CPipeClient::Open(const char* name, std::int32_t bits) {
    // Bits that name no channel ask for nothing, as 0 does.
    if (!pipes::NamesAChannel(bits)) return -1;
    pipes::ClientState* s = m_state;
    if (s == nullptr || s->opened) return 0;
    s->opened = true;
    if (!pipes::ReserveBuffers(*s)) return 0;
    s->exitEvent.Create(true, false, nullptr);
    s->callbackEvent.Create(false, false, nullptr);
    // Without them the reader thread could never be told to leave its wait,
    // or that a callback came.
    if (!s->exitEvent.IsValid() || !s->callbackEvent.IsValid()) return 0;
    if (name == nullptr) name = "";
    for (const pipes::OpenStep& step : pipes::kOpenOrder) {
        if ((bits & pipes::kChannels[step.row].bit) == 0) continue;
        if (!pipes::OpenExisting(s->*step.channel, step.row, name, step.access)) return step.failure;
    }

    s->running.store(true, std::memory_order_release);
    s->refs.fetch_add(1, std::memory_order_relaxed);
    s->threadShare.store(true, std::memory_order_release);
    Start();
    if (!IsRunning()) {
        // No thread: nobody would ever deliver a record or drop the thread's
        // reference.
        s->running.store(false, std::memory_order_release);
        pipes::LeaveThread(s);
        return 0;
    }
    SetPriority(os::THREAD_PRIORITY_HIGHEST);
    Signal();
    return 1;
}

std::int32_t CPipeClient::Close() {
    pipes::ClientState* s = m_state;
    if (s == nullptr || s->closed) return 1;
    s->closed = true;
    s->running.store(false, std::memory_order_release);
    s->exitEvent.Set();
    Stop();
    // A reader thread that outlived the wait finds the channels closed (its
    // reads are refused) but everything else still in place.
    std::lock_guard<std::mutex> hold(s->lock);
    s->rateChannel.Close();
    s->eventChannel.Close();
    s->logChannel.Close();
    s->commandChannel.Close();
    s->dataChannel.Close();
    return 1;
}

std::int32_t CPipeClient::SetCallback(PIPE_CALLBACK callback, std::intptr_t user) {
    if (m_state == nullptr) return 1;
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->callback = callback;
    m_state->user = user;
    // Set under the hold: a reader thread that found no callback under it
    // is either waiting for this event already or about to.
    if (callback != nullptr) m_state->callbackEvent.Set();
    return 1;
}

std::int32_t CPipeClient::ReadLog(char* buffer, std::int32_t size) {
    if (m_state == nullptr) return 0;
    std::lock_guard<std::mutex> hold(m_state->lock);
    return pipes::TakeLog(*m_state, buffer, size);
}

std::int32_t CPipeClient::ReadRate(std::int32_t* r, std::int32_t* s) {
    if (m_state == nullptr) return -1;
    std::lock_guard<std::mutex> hold(m_state->lock);
    return pipes::TakeRate(*m_state, r, s);
}

std::int32_t CPipeClient::ReadEvent(PIPE_EVENT_RECORD* record) {
    if (m_state == nullptr) return 0;
    std::lock_guard<std::mutex> hold(m_state->lock);
    return pipes::TakeEvent(*m_state, record);
}

std::int32_t CPipeClient::ReadData(PIPE_DATA_RECORD* record) {
    if (m_state == nullptr) return 0;
    std::lock_guard<std::mutex> hold(m_state->lock);
    return pipes::TakeData(*m_state, record);
}

// Touches the instance only while the block's running flag is set: once
// Close has cleared it, the instance may be gone, and the loop ends on what
// the block alone says.
//
// While no callback is set the thread waits for nothing but the callback
// event and the exit event: the records stay in the rings, where the polling
// calls take them, and a ring nobody takes from fills up (its publisher
// then cuts and drops, as for a slow reader). The first turn after a
// callback came serves every channel, whatever their read events say: the
// events of records that arrived meanwhile may have been taken by a wait
// that found no callback, or were set before this subscriber opened.
//
// With a callback, after every wake the thread takes one turn over all its
// channels, starting with the one whose event woke it: each channel whose
// event is set (taken without waiting) or that has no event at all is
// served once, one ring's worth. A channel whose ring still holds bytes
// after its turn has its event set again by the read, so it comes back in
// the next turn, after the others; no channel, flooded or kept signalled by
// a peer, holds the others back. A channel without a read event (its name
// was taken by somebody who would not let us open it) is served on every
// turn, and the wait then ends every kPollMs so that its records still
// arrive, only later.
std::int32_t CPipeClient::Run() {
    pipes::ClientState* s = m_state;
    if (s == nullptr) return pipes::kEndedByFlag;
    enum Wake { kLogWake, kEventWake, kRateWake, kDataWake, kCommandWake, kExitWake };
    struct Served {
        CShmChannel* channel;
        Wake wake;
    };
    const Served all[] = {{&s->logChannel, kLogWake},
                          {&s->eventChannel, kEventWake},
                          {&s->rateChannel, kRateWake},
                          {&s->dataChannel, kDataWake},
                          {&s->commandChannel, kCommandWake}};
    constexpr int kServed = static_cast<int>(sizeof all / sizeof all[0]);
    // Positions in `listed` of the two events that are no channel's.
    constexpr int kCallbackCame = -2;
    constexpr int kExit = -1;

    std::int32_t result = pipes::kEndedByFlag;
    // A stream is taken in batches rather than a record or two per wake.
    CReadPacer pacer;
    // Also at the start: a callback may have been set before the thread
    // came to run, and records may wait from before the subscriber opened.
    bool serveAll = true;
    while (pipes::Running(*s) && IsRunning()) {
        // The lists are made afresh each time: a channel that broke has
        // closed itself (and its event) meanwhile.
        os::HANDLE list[kServed + 2];
        int listed[kServed + 2];  // the served channel behind each handle, or kCallbackCame / kExit
        bool polled[kServed] = {};
        bool open[kServed] = {};
        os::DWORD count = 0;
        bool anyPolled = false;
        bool delivering;
        {
            std::lock_guard<std::mutex> hold(s->lock);
            delivering = s->callback != nullptr;
            for (int i = 0; i < kServed; ++i) {
                CShmChannel& channel = *all[i].channel;
                open[i] = channel.IsOpen();
                if (!open[i] || !delivering) continue;
                if (channel.GetReadEvent().IsValid()) {
                    list[count] = channel.GetReadEvent().GetHandle();
                    listed[count++] = i;
                } else {
                    polled[i] = all[i].wake != kCommandWake;
                    anyPolled = anyPolled || polled[i];
                }
            }
        }
        const os::DWORD channelCount = count;
        list[count] = s->callbackEvent.GetHandle();
        listed[count++] = kCallbackCame;
        list[count] = s->exitEvent.GetHandle();
        listed[count++] = kExit;

        int first = 0;
        bool due[kServed] = {};
        if (delivering && serveAll) {
            // Everything that waited while there was no callback.
            serveAll = false;
            for (int i = 0; i < kServed; ++i) due[i] = open[i];
        } else {
            const os::DWORD timeout = anyPolled ? pipes::kPollMs : pipes::kWaitTimeoutMs;
            const os::DWORD woken = os::WaitForMultipleObjects(count, list, os::FALSE_, timeout);
            if (!pipes::Running(*s) || !IsRunning()) break;
            if (woken < os::WAIT_OBJECT_0 + count) {
                const int index = listed[woken - os::WAIT_OBJECT_0];
                if (index == kExit) {
                    result = pipes::kEndedByExitEvent;
                    break;
                }
                if (index == kCallbackCame) {
                    serveAll = true;
                    continue;
                }
                first = index;
                due[index] = true;
            } else if (woken == os::WAIT_FAILED) {
                // An event whose file was cut short under us: its channel is
                // gone and is closed, with the event, so that the next turn
                // waits without it. Never turn a failing wait into a busy loop.
                {
                    std::lock_guard<std::mutex> hold(s->lock);
                    for (const Served& served : all) {
                        CEvent& event = served.channel->GetReadEvent();
                        if (!event.IsValid() || !os::ObjectBroken(event.GetHandle())) continue;
                        served.channel->Close();
                        event.Close();
                    }
                }
                os::Sleep(pipes::kPollMs);
                for (int i = 0; i < kServed; ++i) due[i] = open[i] && delivering;
            } else if (woken == os::WAIT_TIMEOUT) {
                // A quiet spell: every channel is looked at all the same, so
                // that a wake-up lost to a peer that scribbled on a ring's
                // wake word costs at most one time-out.
                for (int i = 0; i < kServed; ++i) due[i] = open[i] && delivering;
            }
            if (!delivering) continue;
        }
        for (os::DWORD k = 0; k < channelCount; ++k) {
            const int i = listed[k];
            if (!due[i] && os::WaitForSingleObject(list[k], 0) == os::WAIT_OBJECT_0) due[i] = true;
        }
        for (int k = 0; k < kServed && pipes::Running(*s); ++k) {
            const int i = (first + k) % kServed;
            if (!due[i] && !polled[i]) continue;
            switch (all[i].wake) {
                case kLogWake: OnLog(); break;
                case kEventWake: OnEvent(); break;
                case kRateWake: OnRate(); break;
                case kDataWake: OnData(); break;
                default: OnCmd(); break;
            }
        }
        pacer.AfterTurn();
    }
    pipes::LeaveThread(s);
    return result;
}

std::int32_t CPipeClient::OnLog() { return m_state != nullptr ? pipes::DeliverLogs(*m_state) : 1; }
std::int32_t CPipeClient::OnRate() { return m_state != nullptr ? pipes::DeliverRate(*m_state) : 1; }
std::int32_t CPipeClient::OnEvent() { return m_state != nullptr ? pipes::DeliverEvents(*m_state) : 1; }
std::int32_t CPipeClient::OnData() { return m_state != nullptr ? pipes::DeliverData(*m_state) : 1; }
std::int32_t CPipeClient::OnCmd() { return 1; }

std::int32_t CPipeClient::PolledChannels() {
    if (m_state == nullptr) return 0;
    pipes::ClientState& s = *m_state;
    struct Polled {
        CShmChannel* channel;
        std::int32_t bit;
    };
    const Polled all[] = {{&s.logChannel, PIPE_LOG},
                          {&s.rateChannel, PIPE_RATE},
                          {&s.eventChannel, PIPE_EVENT},
                          {&s.dataChannel, PIPE_DATA}};
    std::lock_guard<std::mutex> hold(s.lock);
    std::int32_t bits = 0;
    for (const Polled& p : all) {
        if (p.channel->IsOpen() && !p.channel->GetReadEvent().IsValid()) bits |= p.bit;
    }
    return bits;
}
