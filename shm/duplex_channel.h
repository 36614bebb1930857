// CDuplexChannel: one end of a one-way channel built for request and reply
// traffic between two processes.
//
// A named file mapping holds a 36-byte header (shm::DuplexChannelHeader)
// and a linear buffer: the waiting bytes always start right after the
// header. Beside it, with n = the mapping name after its last backslash
// (all of it when it has none):
//   "Global\mutex_" + n           serialises every access to header and
//                                 buffer, across processes and threads;
//   "Global\readevent_" + n       writer -> reader: data is waiting;
//   "Global\readreplyevent_" + n  reader -> writer: a reply is stored;
//   "Global\writeevent_" + n      reader -> writer: data was taken;
//   "Global\exitevent_" + n       creating end -> attached ends: closing.
// The creating end makes them all (the mutex not owned, the events
// auto-reset and not signalled); an attaching end opens them.
//
// A wait for a reply, and a reader thread that has just handled a request
// (data waiting), first look for the next event for up to 50 us, spinning in
// place with a pause instruction between looks, and only then sleep: a
// request/reply exchange then mostly runs without a wake-up on either side.
// Only one thread of an end spins at a time; another that would spin
// meanwhile sleeps at once. After a spin that ran its whole length in vain
// (an answer that takes longer, or a peer sharing our processor, which
// cannot answer while we spin) the end's next waits sleep at once: 1, then
// 2, 4, ... up to 1024 after each further vain spin, none after a spin that
// caught its event. A reader thread woken for anything else sleeps
// again at once. Write and Read signal the other end once they have let go
// of the mutex, which the woken thread takes first; SetReply signals while
// it holds it (see SetReply).
//
// Each open end runs a reader thread that turns the events into callbacks:
// kDuplexDataWaiting for an end that may read, kDuplexDataTaken for an end
// that may write, and, on an end that attached, kDuplexClosing when the
// creating end closes, after which the attached end closes itself on that
// thread. While Writes on other threads wait for replies, data taken again
// within 1 ms of the last kDuplexDataTaken is reported 1 ms (at most 2)
// after that one, once for all the Reads in between, and so on while the
// exchanges go on: the other end's Reads then wake nobody, and a thread
// waiting here for its reply is not put off its processor by this end's
// reader thread. A Write that finds no room ends that delay at once. Every
// other report, and the other callbacks, come without delay.
//
// A writer killed while it holds the mutex leaves it abandoned; the next
// waiter takes it as its own, so the other end goes on with whatever data
// length the dead writer had published. Header words come from memory that
// other processes write: the capacity is checked against the mapping once,
// when the end opens, and a data length beyond the capacity is taken as an
// empty buffer (its bytes are dropped), so no word makes this end read or
// write outside the mapping.
//
// Thread safety: every operation may be called from any thread, also while
// another thread closes the end: an operation that loses the race to Close
// fails cleanly (Write 0, Read and Peek -1, the getters their "no header"
// values), and what it is using stays valid until it returns. Callbacks run
// on the end's reader thread; they may call every operation, Close
// included, but must not destroy the end (nor Open it again).
#ifndef VL_SHM_DUPLEX_CHANNEL_H_
#define VL_SHM_DUPLEX_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread.h"
#include "os/types.h"

// Callback codes.
inline constexpr std::uint32_t kDuplexDataWaiting = 0x80000000u;
inline constexpr std::uint32_t kDuplexDataTaken = 0x40000000u;
inline constexpr std::uint32_t kDuplexClosing = 256;

// Called on the end's reader thread with one of the codes above and the
// user value given to SetCallback. Its result is not used.
typedef std::int32_t (*DuplexCallback)(std::uint32_t code, std::intptr_t user);

namespace shm {

// "Global\" + prefix + the part of `mappingName` after its last backslash
// (all of it when it has none), e.g. DuplexObjectName("mutex_", "Global\x")
// is "Global\mutex_x".
std::string DuplexObjectName(const char* prefix, const char* mappingName);

}  // namespace shm

namespace shm::test {

// Test-only pause points inside Write, for stopping (and killing) a writer
// while it holds the channel mutex. A Write that reaches the armed point
// waits there, mutex held, until the point is disarmed (kNone).
enum class WritePause : int {
    kNone = 0,
    kAfterCopy = 1,     // bytes copied into the buffer, data length not yet stored
    kAfterPublish = 2,  // data length and status stored, events not yet touched
};
void PauseWritesAt(WritePause point);
// True while a Write waits at the armed point.
bool WriteIsPaused();

}  // namespace shm::test

class CDuplexChannel : public CThread {
public:
    // Closed; reply wait 1000 ms; no callback.
    CDuplexChannel();
    // Close, then waits for a reader thread still inside a callback.
    ~CDuplexChannel() override;

    // Opens this end. access: GENERIC_READ and/or GENERIC_WRITE. mode:
    //   1 create a new mapping with a buffer of `capacity` bytes
    //     (12..536870911), the mutex and the four events;
    //   3 attach to an existing one (capacity unused; the header sizes it);
    //   4 mode 3, and mode 1 when no mapping of that name exists; safe when
    //     both ends do it at once (a create that finds the name made
    //     meanwhile attaches, an attach that finds the mapping still being
    //     initialised tries again, for up to shm::kInitWaitMs in total).
    // Then starts the reader thread (on an attached end at priority 15).
    // Results:
    //    1 open;
    //    0 already open, a mode other than 1, 3, 4, called on the end's own
    //      reader thread, the mapping could not be mapped, the mutex could
    //      not be made or opened, or the reader thread could not start (a
    //      created end then stays open until Close; an attached one closes);
    //   -1 (create) capacity out of range, null name, or the name exists;
    //   -2 (attach) no mapping of that name or no access; (create) the
    //      mapping could not be created;
    //   -3 (attach) the header is not usable (capacity 0 while its creator
    //      initialises it, or one that does not fit the mapping).
    std::int32_t Open(const char* name, std::int32_t capacity, std::uint32_t access, std::int32_t mode);

    // Closes the end; always 1. The creating end first signals the exit
    // event and gives attached ends up to 10 x 16 ms to let go. The reader
    // thread is stopped (up to 500 ms; one still inside a callback keeps
    // what it uses alive and is waited for before the next Open and in the
    // destructor). On the reader thread itself (from a callback) it does
    // not wait for that thread.
    std::int32_t Close();

    // Appends `length` bytes to the buffer, sets the status word to -99 and
    // signals the reader; with wait non-zero then waits up to 1000 ms for the
    // reader's SetReply, or until this end is closed (the outcome is not
    // reported). Results: 1 stored;
    // 0 refused (null data, length <= 0, not open, no GENERIC_WRITE); -1 the
    // bytes do not fit: nothing is stored and the reader is signalled so that
    // it drains the buffer.
    std::int32_t Write(const void* data, std::int32_t length, std::int32_t wait);
    std::int32_t Write(const void* data, std::int32_t length) { return Write(data, length, 1); }

    // Takes up to `length` of the waiting bytes from the front of the buffer
    // (the rest moves to the front), stores a 0 byte right after the bytes
    // delivered, and signals the write event. `buffer` must therefore hold
    // length + 1 bytes. Results: the bytes delivered; -1 refused (not open,
    // no GENERIC_READ, null buffer, length <= 0); -2 nothing waiting.
    std::int32_t Read(void* buffer, std::int32_t length);

    // Copies all waiting bytes into `buffer` without taking them (no 0 byte
    // is added). Results: the bytes copied; -1 (not open, null buffer,
    // length <= 0); -2 nothing waiting; -3 more than `length` bytes waiting.
    std::int32_t Peek(void* buffer, std::int32_t length);

    // capacity - data length; 0 when closed.
    std::int32_t GetFreeSize();
    // The data length; 0 when closed.
    std::int32_t GetDataSize();
    // The status / reply word; -99 when closed.
    std::int32_t GetStatus();
    // Stores `value` in the status / reply word and signals the read-reply
    // event, both under the mutex, so that a reply stored before a Write
    // (one its own Write gave up waiting for) cannot end that Write's wait:
    // 1; -1 when closed.
    std::int32_t SetReply(std::int32_t value);
    // Drops the waiting bytes and returns how many there were; -2 when closed.
    std::int32_t ResetBuffer();

    // Stores both; the reader thread uses them from its next event on.
    void SetCallback(DuplexCallback callback, std::intptr_t user);

    bool IsOpen() const;
    // 1 when this end created the mapping (0 when it attached or is closed).
    std::int32_t IsCreated() const;

protected:
    // The reader loop: waits for the end's events and calls OnRead, OnWrite
    // or OnExit. Exit code 152 when stopped, 153 after OnExit.
    os::DWORD Run() override;
    // Call the callback with kDuplexDataWaiting / kDuplexDataTaken and
    // return its result (0 without a callback).
    virtual std::int32_t OnRead();
    virtual std::int32_t OnWrite();
    // Calls the callback with kDuplexClosing, then closes this end.
    virtual std::int32_t OnExit();

private:
    struct Session;

    // Null when memory runs out.
    static std::shared_ptr<Session> NewSession();
    std::int32_t Create(const char* name, std::int32_t capacity, std::uint32_t access);
    std::int32_t Attach(const char* name, std::uint32_t access);
    std::int32_t CloseEnd(bool onReaderThread);
    void EndReaderThread();
    bool OnReaderThread() const;
    std::shared_ptr<Session> Acquire() const;
    std::int32_t Notify(std::uint32_t code);

    const std::int32_t m_replyWait;
    // Serialises Open, Close and the destructor of controlling threads (the
    // reader thread's own Close does not take it).
    std::mutex m_control;
    // Guards m_session and the callback pair.
    mutable std::mutex m_lock;
    // Everything one Open made; operations hold a reference while they run,
    // so a Close never pulls a view or a handle from under them.
    std::shared_ptr<Session> m_session;
    DuplexCallback m_callback;
    std::intptr_t m_user;
    // The reader thread's id while its Run executes, else 0.
    std::atomic<os::DWORD> m_readerThread;
};

#endif  // VL_SHM_DUPLEX_CHANNEL_H_
