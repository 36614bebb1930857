#include "shm/duplex_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "base/event.h"
#include "base/mutex.h"
#include "os/sync.h"
#include "os/thread.h"
#include "shm/channel_mapping.h"
#include "shm/shm_channel.h"
#include "shm/shm_layout.h"

namespace {

constexpr std::int32_t kReplyWaitMs = 1000;
constexpr os::DWORD kStopWaitMs = 500;
// How long the reader thread pauses after a wait that failed for a reason
// it cannot remove.
constexpr os::DWORD kFailedWaitPauseMs = 20;
constexpr int kLetGoLooks = 10;
constexpr os::DWORD kLetGoPauseMs = 16;
constexpr os::DWORD kExitStopped = 152;
constexpr os::DWORD kExitClosing = 153;
constexpr int kTimeCritical = 15;
// How long a waiting Write looks for the reply, and a reader thread that
// has just handled a request looks for the next one, before they go to sleep
// on their events: in a request/reply exchange the answer usually comes
// within a few microseconds, and catching it here saves the other end's
// SetEvent the wake-up of a sleeper. They spin in place (never yield, so no
// two threads hand one processor back and forth); a reader thread woken for
// anything else (data taken, on the requesting side) sleeps at once, so it
// never competes with the thread that waits for the reply.
constexpr std::int64_t kReplySpinUs = 50;
// A reader thread that has just reported data taken, soon after the report
// before, while another thread of its end waits for replies, leaves the
// write event out of its waits for this long (up to twice as long: the
// waits count whole milliseconds) and then takes whatever came meanwhile as
// one report. In a stream of exchanges the other end's Read then finds
// nobody asleep on that event and sets it without a wake-up, so the thread
// waiting for the reply keeps its processor instead of handing it to this
// thread once per exchange. The event is auto-reset: sets that come before
// a wait consumes one are one report in any case, so nothing is lost, it
// only comes up to this much later. A Write that finds no room ends the
// pause at once: its caller waits for room.
constexpr os::DWORD kTakenPauseMs = 1;

std::uint32_t LoadWord(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed);
}
void StoreWord(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_relaxed);
}
std::int32_t LoadStatus(std::int32_t& word) {
    return std::atomic_ref<std::int32_t>(word).load(std::memory_order_relaxed);
}
void StoreStatus(std::int32_t& word, std::int32_t value) {
    std::atomic_ref<std::int32_t>(word).store(value, std::memory_order_relaxed);
}

// The right to spin on one end, and what the end's last spins came to.
// Spins that keep running out are given up for a while: a peer that shares
// our processor (or is held up) cannot answer while we spin, so each such
// spin only delays the answer by its whole length.
struct SpinState {
    std::atomic<bool> token{false};
    // Guarded by the token: how many waits in a row sleep at once, and how
    // many the next spin that runs out sets (doubling, up to kMaxSkips).
    std::uint32_t skip = 0;
    std::uint32_t penalty = 0;
};
constexpr std::uint32_t kMaxSkips = 1024;

// Looks at `poll` (a wait with time-out 0) until it reports something or
// `micros` have passed, pausing between looks; returns its last result.
// The clock is read only every 32 looks. Only the holder of the token
// spins: a second thread of the same end that would wait meanwhile looks
// once and goes to sleep, so two threads of one end never spin side by side
// (on one processor each would only hold the other up).
template <class Poll>
os::DWORD SpinFor(SpinState& state, std::int64_t micros, Poll poll) {
    os::DWORD result = poll();
    if (result != os::WAIT_TIMEOUT) return result;
    if (state.token.exchange(true, std::memory_order_acquire)) return result;
    struct Release {
        std::atomic<bool>& token;
        ~Release() { token.store(false, std::memory_order_release); }
    } release{state.token};
    if (state.skip > 0) {
        --state.skip;
        return result;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (int look = 1;; ++look) {
        for (int i = 0; i < 8; ++i) os::SpinPause();
        result = poll();
        if (result != os::WAIT_TIMEOUT) {
            state.penalty = 0;
            return result;
        }
        if ((look & 31) == 0 && std::chrono::steady_clock::now() >= until) {
            state.penalty = state.penalty == 0 ? 1 : std::min(state.penalty * 2, kMaxSkips);
            state.skip = state.penalty;
            return result;
        }
    }
}

std::atomic<int> g_pauseAt{0};
std::atomic<bool> g_paused{false};

[[gnu::noinline]] void PauseHere(int point) {
    if (g_pauseAt.load() != point) return;
    g_paused.store(true);
    while (g_pauseAt.load() == point) os::Sleep(1);
    g_paused.store(false);
}

// One relaxed load on the way through when no test armed a point.
inline void PausePoint(shm::test::WritePause point) {
    if (g_pauseAt.load(std::memory_order_relaxed) != 0) [[unlikely]]
        PauseHere(static_cast<int>(point));
}

}  // namespace

namespace shm {

std::string DuplexObjectName(const char* prefix, const char* mappingName) {
    std::string name = "Global\\";
    name += prefix;
    if (mappingName != nullptr) {
        const char* tail = std::strrchr(mappingName, '\\');
        name += tail != nullptr ? tail + 1 : mappingName;
    }
    return name;
}

}  // namespace shm

namespace shm::test {

void PauseWritesAt(WritePause point) { g_pauseAt.store(static_cast<int>(point)); }

bool WriteIsPaused() { return g_paused.load(); }

}  // namespace shm::test

// What one Open made. Handles and view live exactly as long as the last
// reference: the end's, the reader thread's, or that of an operation still
// running when the end closed.
struct CDuplexChannel::Session {
    shm::ChannelMapping mapping;
    shm::DuplexChannelHeader* header = nullptr;
    std::uint8_t* buffer = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t access = 0;
    bool created = false;
    CMutex mutex;
    CEvent readEvent;
    CEvent readReplyEvent;
    CEvent writeEvent;
    CEvent exitEvent;
    // Unnamed and manual-reset: wakes this end's own reader thread without
    // touching the events the other end waits on.
    CEvent stopEvent;
    // Unnamed and auto-reset: a Write that found no room ends the reader
    // thread's pause of the write event (kTakenPauseMs).
    CEvent roomWanted;
    // Held by the one thread of this end that spins (SpinFor).
    SpinState spinning;
    // Writes that waited for a reply on a thread other than the reader
    // thread, counted so that the reader thread sees whether this end is
    // in an exchange (kTakenPauseMs).
    std::atomic<std::uint32_t> replyWaits{0};

    ~Session() {
        // Closed without the signal CEvent's destructor gives: the other
        // end must not see data, a reply or an exit that nobody sent.
        readEvent.Close();
        readReplyEvent.Close();
        writeEvent.Close();
        exitEvent.Close();
        stopEvent.Close();
        roomWanted.Close();
        mutex.Close();
        shm::CloseChannelMapping(&mapping);
    }

    void Map(const shm::ChannelMapping& made) {
        mapping = made;
        header = reinterpret_cast<shm::DuplexChannelHeader*>(made.view);
        buffer = made.view + shm::kShmHeaderSize;
        capacity = made.capacity;
    }

    // The data length, which another process may have damaged. One beyond
    // the buffer cannot be trusted, and neither can the bytes it claims:
    // the buffer is taken as empty. Callers hold the mutex.
    std::uint32_t DataLength() {
        const std::uint32_t length = LoadWord(header->dataLength);
        if (length <= capacity) return length;
        StoreWord(header->dataLength, 0);
        return 0;
    }

    // The creating end tells attached ends to let go and gives them a
    // moment to do so. The mutex is not held meanwhile: an attached end
    // needs it to lower the count.
    void LetAttachedEndsGo() {
        exitEvent.Set();
        for (int look = 0; look < kLetGoLooks; ++look) {
            if (std::atomic_ref<std::uint32_t>(header->attachCount).load(std::memory_order_acquire) <= 1)
                break;
            os::Sleep(kLetGoPauseMs);
        }
    }

    void Detach() {
        CMutexLock lock(&mutex);
        std::atomic_ref<std::uint32_t>(header->attachCount).fetch_sub(1, std::memory_order_acq_rel);
    }
};

std::shared_ptr<CDuplexChannel::Session> CDuplexChannel::NewSession() {
    try {
        return std::make_shared<Session>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CDuplexChannel::CDuplexChannel()
    : m_replyWait(kReplyWaitMs), m_callback(nullptr), m_user(0), m_readerThread(0) {}

CDuplexChannel::~CDuplexChannel() {
    Close();
    // The members below go with this object: a reader thread still inside
    // a callback must be gone first.
    if (!OnReaderThread()) {
        std::lock_guard<std::mutex> control(m_control);
        EndReaderThread();
    }
}

bool CDuplexChannel::OnReaderThread() const {
    const os::DWORD reader = m_readerThread.load(std::memory_order_acquire);
    return reader != 0 && reader == os::GetCurrentThreadId();
}

std::shared_ptr<CDuplexChannel::Session> CDuplexChannel::Acquire() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_session;
}

bool CDuplexChannel::IsOpen() const { return Acquire() != nullptr; }

std::int32_t CDuplexChannel::IsCreated() const {
    std::shared_ptr<Session> s = Acquire();
    return s != nullptr && s->created ? 1 : 0;
}

void CDuplexChannel::SetCallback(DuplexCallback callback, std::intptr_t user) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_callback = callback;
    m_user = user;
}

// A reader thread of an earlier Open (one that closed itself, or outlived
// Close's wait inside a callback) ends before another starts: CThread keeps
// one thread per object.
void CDuplexChannel::EndReaderThread() {
    if (m_thread == nullptr) return;
    CThread::Wait(os::INFINITE);
    CThread::Stop(0);
}

std::int32_t CDuplexChannel::Open(const char* name, std::int32_t capacity, std::uint32_t access,
                                  std::int32_t mode) {
    if (OnReaderThread()) return 0;
    std::lock_guard<std::mutex> control(m_control);
    if (IsOpen()) return 0;
    if (mode != shm::kOpenCreate && mode != shm::kOpenExisting && mode != shm::kOpenAlways) return 0;
    EndReaderThread();
    if (mode == shm::kOpenCreate) return Create(name, capacity, access);
    if (mode == shm::kOpenExisting) return Attach(name, access);
    return shm::OpenOrCreate(
        name, capacity, [&] { return Attach(name, access); }, [&] { return Create(name, capacity, access); });
}

std::int32_t CDuplexChannel::Create(const char* name, std::int32_t capacity, std::uint32_t access) {
    shm::ChannelMapping made;
    const std::int32_t result = shm::CreateChannelMapping(name, capacity, &made);
    if (result != 1) return result;
    std::shared_ptr<Session> s = NewSession();
    if (s == nullptr) {
        shm::CloseChannelMapping(&made);
        return 0;
    }
    s->Map(made);
    s->access = access;
    s->created = true;
    // Everything an attaching end opens exists before the capacity word
    // tells it the channel is ready; without the mutex the two ends would
    // corrupt each other's data length.
    if (s->mutex.Create(false, shm::DuplexObjectName("mutex_", name).c_str()) != 1) return 0;
    s->readEvent.Create(false, false, shm::ReadEventName(name).c_str());
    s->readReplyEvent.Create(false, false, shm::DuplexObjectName("readreplyevent_", name).c_str());
    s->writeEvent.Create(false, false, shm::DuplexObjectName("writeevent_", name).c_str());
    s->exitEvent.Create(false, false, shm::DuplexObjectName("exitevent_", name).c_str());
    s->stopEvent.Create(true, false, nullptr);
    s->roomWanted.Create(false, false, nullptr);
    if (!s->stopEvent.IsValid() || !s->roomWanted.IsValid()) return 0;

    shm::DuplexChannelHeader* h = s->header;
    StoreWord(h->totalSize, static_cast<std::uint32_t>(capacity) + shm::kShmHeaderSize);
    StoreWord(h->attachCount, 1);
    StoreStatus(h->status, 0);
    StoreWord(h->dataLength, 0);
    for (std::uint32_t& word : h->unused) StoreWord(word, 0);
    std::atomic_ref<std::uint32_t>(h->capacity).store(static_cast<std::uint32_t>(capacity),
                                                      std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_session = s;
    }
    // Without its reader thread the end stays open until Close.
    return Start() == 1 ? 1 : 0;
}

std::int32_t CDuplexChannel::Attach(const char* name, std::uint32_t access) {
    shm::ChannelMapping joined;
    const std::int32_t result = shm::AttachChannelMapping(name, &joined);
    if (result != 1) return result;
    std::shared_ptr<Session> s = NewSession();
    if (s == nullptr) {
        shm::CloseChannelMapping(&joined);
        return 0;
    }
    s->Map(joined);
    s->access = access;
    if (s->mutex.Open(false, shm::DuplexObjectName("mutex_", name).c_str()) != 1) return 0;
    s->readEvent.Open(false, shm::ReadEventName(name).c_str());
    s->readReplyEvent.Open(false, shm::DuplexObjectName("readreplyevent_", name).c_str());
    s->writeEvent.Open(false, shm::DuplexObjectName("writeevent_", name).c_str());
    s->exitEvent.Open(false, shm::DuplexObjectName("exitevent_", name).c_str());
    s->stopEvent.Create(true, false, nullptr);
    s->roomWanted.Create(false, false, nullptr);
    if (!s->stopEvent.IsValid() || !s->roomWanted.IsValid()) return 0;
    {
        CMutexLock lock(&s->mutex);
        std::atomic_ref<std::uint32_t>(s->header->attachCount).fetch_add(1, std::memory_order_acq_rel);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_session = s;
    }
    if (Start() != 1) {
        CloseEnd(false);
        return 0;
    }
    SetPriority(kTimeCritical);
    return 1;
}

std::int32_t CDuplexChannel::Close() {
    if (OnReaderThread()) return CloseEnd(true);
    std::lock_guard<std::mutex> control(m_control);
    return CloseEnd(false);
}

std::int32_t CDuplexChannel::CloseEnd(bool onReaderThread) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        s.swap(m_session);
    }
    m_running.store(0, std::memory_order_release);
    if (s != nullptr) {
        if (s->created) s->LetAttachedEndsGo();
        s->stopEvent.Set();
    }
    if (!onReaderThread && m_thread != nullptr) {
        // A thread that does not end in time is inside a callback: it holds
        // its own reference to the session and is waited for later.
        if (CThread::Wait(kStopWaitMs) == 1) CThread::Stop(0);
    }
    if (s != nullptr) s->Detach();
    return 1;
}

std::int32_t CDuplexChannel::Write(const void* data, std::int32_t length, std::int32_t wait) {
    if (data == nullptr || length <= 0) return 0;
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr || (s->access & os::GENERIC_WRITE) == 0) return 0;
    const bool awaitReply = wait != 0 && m_replyWait != 0 && s->readReplyEvent.IsValid();
    // Before the reader is signalled: the data-taken report of this write
    // already sees it.
    if (awaitReply && !OnReaderThread()) s->replyWaits.fetch_add(1, std::memory_order_relaxed);
    bool stored;
    {
        CMutexLock lock(&s->mutex);
        const std::uint32_t used = s->DataLength();
        stored = static_cast<std::uint64_t>(used) + static_cast<std::uint32_t>(length) <= s->capacity;
        if (stored) {
            std::memcpy(s->buffer + used, data, static_cast<std::size_t>(length));
            PausePoint(shm::test::WritePause::kAfterCopy);
            StoreWord(s->header->dataLength, used + static_cast<std::uint32_t>(length));
            StoreStatus(s->header->status, shm::kDuplexStatusWritten);
            PausePoint(shm::test::WritePause::kAfterPublish);
            // A reply stored for an earlier write must not end this one's
            // wait; the reader can store one only after we let go.
            s->readReplyEvent.Reset();
        }
    }
    // Signalled once the mutex is free: the reader's first step is to take
    // it, and signalled before, it would only wait for it (asleep). Also
    // when the bytes did not fit, so that the reader drains the buffer.
    s->readEvent.Set();
    if (!stored) {
        s->roomWanted.Set();
        return -1;
    }
    if (awaitReply) {
        if (SpinFor(s->spinning, kReplySpinUs, [&] { return s->readReplyEvent.Wait(0); }) == os::WAIT_TIMEOUT) {
            // Closing the end ends the wait too: no reply is coming to an
            // end that has gone.
            const os::HANDLE waits[] = {s->readReplyEvent.GetHandle(), s->stopEvent.GetHandle()};
            os::WaitForMultipleObjects(2, waits, os::FALSE_, static_cast<os::DWORD>(m_replyWait));
        }
    }
    return 1;
}

std::int32_t CDuplexChannel::Read(void* buffer, std::int32_t length) {
    if (buffer == nullptr || length <= 0) return -1;
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr || (s->access & os::GENERIC_READ) == 0) return -1;
    std::uint32_t n;
    {
        CMutexLock lock(&s->mutex);
        const std::uint32_t used = s->DataLength();
        if (used == 0) return -2;
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint32_t wanted = static_cast<std::uint32_t>(length);
        if (wanted >= used) {
            n = used;
            std::memcpy(out, s->buffer, n);
            StoreWord(s->header->dataLength, 0);
        } else {
            n = wanted;
            std::memcpy(out, s->buffer, n);
            std::memmove(s->buffer, s->buffer + n, used - n);
            StoreWord(s->header->dataLength, used - n);
        }
        out[n] = 0;
    }
    // Once the mutex is free, as in Write.
    s->writeEvent.Set();
    return static_cast<std::int32_t>(n);
}

std::int32_t CDuplexChannel::Peek(void* buffer, std::int32_t length) {
    if (buffer == nullptr || length <= 0) return -1;
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr) return -1;
    CMutexLock lock(&s->mutex);
    const std::uint32_t used = s->DataLength();
    if (used == 0) return -2;
    if (used > static_cast<std::uint32_t>(length)) return -3;
    std::memcpy(buffer, s->buffer, used);
    return static_cast<std::int32_t>(used);
}

std::int32_t CDuplexChannel::GetFreeSize() {
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr) return 0;
    CMutexLock lock(&s->mutex);
    return static_cast<std::int32_t>(s->capacity - s->DataLength());
}

std::int32_t CDuplexChannel::GetDataSize() {
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr) return 0;
    CMutexLock lock(&s->mutex);
    return static_cast<std::int32_t>(s->DataLength());
}

std::int32_t CDuplexChannel::GetStatus() {
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr) return shm::kDuplexStatusWritten;
    CMutexLock lock(&s->mutex);
    return LoadStatus(s->header->status);
}

std::int32_t CDuplexChannel::SetReply(std::int32_t value) {
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr) return -1;
    CMutexLock lock(&s->mutex);
    StoreStatus(s->header->status, value);
    // Under the mutex, unlike the signals of Write and Read: a reply stored
    // before a Write (one that its own Write gave up waiting for) must not
    // end that Write's wait, and the Write's reset of this event, under the
    // mutex, comes after the whole of it only so.
    s->readReplyEvent.Set();
    return 1;
}

std::int32_t CDuplexChannel::ResetBuffer() {
    std::shared_ptr<Session> s = Acquire();
    if (s == nullptr) return -2;
    CMutexLock lock(&s->mutex);
    const std::uint32_t used = s->DataLength();
    StoreWord(s->header->dataLength, 0);
    return static_cast<std::int32_t>(used);
}

std::int32_t CDuplexChannel::Notify(std::uint32_t code) {
    DuplexCallback callback;
    std::intptr_t user;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        callback = m_callback;
        user = m_user;
    }
    return callback != nullptr ? callback(code, user) : 0;
}

std::int32_t CDuplexChannel::OnRead() { return Notify(kDuplexDataWaiting); }

std::int32_t CDuplexChannel::OnWrite() { return Notify(kDuplexDataTaken); }

std::int32_t CDuplexChannel::OnExit() {
    const std::int32_t result = Notify(kDuplexClosing);
    // The creating end is leaving and waits for us to let go.
    Close();
    return result;
}

os::DWORD CDuplexChannel::Run() {
    m_readerThread.store(os::GetCurrentThreadId(), std::memory_order_release);
    // Our own reference: whatever Close does meanwhile, the handles waited
    // on below stay open until this thread is done with them.
    std::shared_ptr<Session> s = Acquire();
    os::DWORD code = kExitStopped;
    if (s != nullptr) {
        enum Source { kRead, kWrite, kExit, kStop, kRoom };
        struct Entry {
            os::HANDLE handle;
            Source source;
        };
        // Everything this thread waits for, in the order of the wait list.
        Entry entries[5];
        os::DWORD count = 0;
        auto add = [&](CEvent& event, Source source) { entries[count++] = Entry{event.GetHandle(), source}; };
        if (s->readEvent.IsValid() && (s->access & os::GENERIC_READ) != 0) add(s->readEvent, kRead);
        if (s->writeEvent.IsValid() && (s->access & os::GENERIC_WRITE) != 0) add(s->writeEvent, kWrite);
        if (s->exitEvent.IsValid() && !s->created) add(s->exitEvent, kExit);
        add(s->stopEvent, kStop);
        add(s->roomWanted, kRoom);

        // The wait list of this turn: while the write event pauses, without
        // it; otherwise without the room event, which only ends a pause.
        os::HANDLE handles[5];
        Source sources[5];
        os::DWORD listed = 0;
        bool paused = false;
        auto list = [&] {
            listed = 0;
            for (os::DWORD i = 0; i < count; ++i) {
                if (entries[i].source == (paused ? kWrite : kRoom)) continue;
                handles[listed] = entries[i].handle;
                sources[listed++] = entries[i].source;
            }
        };
        auto look = [&] { return os::WaitForMultipleObjects(listed, handles, os::FALSE_, 0); };
        using ReaderClock = std::chrono::steady_clock;
        const auto pause = std::chrono::milliseconds(kTakenPauseMs);
        ReaderClock::time_point pauseEnds{};
        ReaderClock::time_point lastTaken{};
        bool tookBefore = false;
        std::uint32_t replyWaitsSeen = s->replyWaits.load(std::memory_order_relaxed);
        bool hadRequest = false;
        while (IsRunning()) {
            const ReaderClock::time_point now = ReaderClock::now();
            // This turn looks at the write event again; data taken meanwhile
            // shows that the exchanges go on, and the pause with them.
            const bool pauseOver = paused && now >= pauseEnds;
            if (pauseOver) paused = false;
            list();
            os::DWORD result = hadRequest ? SpinFor(s->spinning, kReplySpinUs, look) : look();
            if (result == os::WAIT_TIMEOUT) {
                os::DWORD waitMs = os::INFINITE;
                if (paused) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pauseEnds - now).count();
                    waitMs = static_cast<os::DWORD>(left < 1 ? 1 : left);
                }
                result = os::WaitForMultipleObjects(listed, handles, os::FALSE_, waitMs);
            }
            hadRequest = false;
            if (result == os::WAIT_TIMEOUT) continue;  // the pause is over
            if (result == os::WAIT_FAILED) {
                // An event whose file a peer cut short fails every wait: it
                // is left out from now on. A failing wait never turns into a
                // busy loop.
                os::DWORD kept = 0;
                for (os::DWORD i = 0; i < count; ++i) {
                    if (os::ObjectBroken(entries[i].handle)) continue;
                    entries[kept++] = entries[i];
                }
                if (kept == count) os::Sleep(kFailedWaitPauseMs);
                count = kept;
                continue;
            }
            const os::DWORD index = result - os::WAIT_OBJECT_0;
            if (!IsRunning()) break;
            if (index >= listed) continue;
            const Source source = sources[index];
            if (source == kExit) {
                OnExit();
                code = kExitClosing;
                break;
            }
            if (source == kRead) {
                OnRead();
                hadRequest = true;  // the next request may follow
            }
            if (source == kWrite) {
                OnWrite();
                const ReaderClock::time_point taken = ReaderClock::now();
                // Only while another thread of this end waits for replies:
                // a writer that writes on from these reports gets each one
                // at once.
                const std::uint32_t replyWaits = s->replyWaits.load(std::memory_order_relaxed);
                const bool exchanging = replyWaits != replyWaitsSeen;
                replyWaitsSeen = replyWaits;
                if (exchanging && (pauseOver || (tookBefore && taken - lastTaken < pause))) {
                    paused = true;
                    pauseEnds = taken + pause;
                }
                lastTaken = taken;
                tookBefore = true;
            }
            if (source == kRoom) paused = false;
        }
    }
    s.reset();
    m_readerThread.store(0, std::memory_order_release);
    return code;
}
