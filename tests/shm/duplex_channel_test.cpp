#include "shm/duplex_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "os/handle.h"
#include "os/mapping.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "os/thread.h"
#include "shm/shm_channel.h"
#include "shm/shm_layout.h"
#include "tests/shm/mapping_view.h"
#include "tests/shm/open_race.h"
#include "tests/support/child.h"

namespace {

using os::GENERIC_READ;
using os::GENERIC_WRITE;
using Clock = std::chrono::steady_clock;

// Our own view of a channel's mapping, read as the duplex header and the
// bytes behind it.
class Probe : public shmtest::MappingView {
public:
    // A direct reference into shared memory. Plain reads of it suit moments when no other thread
    // or process changes the word; otherwise the tests go through Load.
    shm::DuplexChannelHeader& header() const { return *static_cast<shm::DuplexChannelHeader*>(view()); }
    // The offset counts from the start of the buffer, not of the mapping.
    std::string Bytes(std::size_t from, std::size_t count) const {
        return std::string(static_cast<const char*>(view()) + shm::kShmHeaderSize + from, count);
    }
};

// A handle of our own on one of a channel's events.
class EventWatch {
public:
    EventWatch(const char* prefix, const std::string& mappingName) {
        m_event.Open(false, shm::DuplexObjectName(prefix, mappingName.c_str()).c_str());
    }
    bool valid() const { return m_event.IsValid(); }
    // True when the event was signalled; consumes the signal.
    bool Signalled() { return m_event.Wait(0) == os::WAIT_OBJECT_0; }
    // Signals the event as an end of the channel would, to find out how it resets.
    void Set() { os::SetEvent(m_event.GetHandle()); }

private:
    CEvent m_event;
};

// Collects the callbacks of one end; optionally reads what is waiting and
// replies with its length.
struct Recorder {
    // These two are set before the channel opens and only read by the callback afterwards, so they
    // need no lock.
    CDuplexChannel* end = nullptr;
    bool readAndReply = false;
    // Guards codes and received, which the channel's thread fills while the test's thread looks at
    // them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint32_t> codes;
    std::string received;

    static std::int32_t Callback(std::uint32_t code, std::intptr_t user) {
        auto* self = reinterpret_cast<Recorder*>(user);
        std::string got;
        // The channel is read before the lock is taken, since Read may have to wait for the
        // channel's mutex and would hold up WaitFor meanwhile.
        if (code == kDuplexDataWaiting && self->readAndReply) {
            char buffer[4097];
            const std::int32_t n = self->end->Read(buffer, 4096);
            if (n > 0) {
                got.assign(buffer, static_cast<std::size_t>(n));
                self->end->SetReply(n);
            }
        }
        std::lock_guard<std::mutex> hold(self->lock);
        self->codes.push_back(code);
        self->received += got;
        self->changed.notify_all();
        return 0;
    }
    // To be called before Open, so that the first callback is recorded as well.
    void Attach(CDuplexChannel& channel) {
        end = &channel;
        channel.SetCallback(&Recorder::Callback, reinterpret_cast<std::intptr_t>(this));
    }
    // Takes no lock itself; the caller must hold it, as WaitFor does.
    std::size_t Count(std::uint32_t code) {
        std::size_t n = 0;
        for (std::uint32_t c : codes) n += c == code;
        return n;
    }
    // Waits (loosely bounded) until `code` has come `n` times.
    bool WaitFor(std::uint32_t code, std::size_t n = 1) {
        std::unique_lock<std::mutex> hold(lock);
        // Callbacks that came before the wait count too, so one that was faster than the test is
        // not missed.
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return Count(code) >= n; });
    }
};

// With wait at 0 the write returns without waiting for a reply.
std::int32_t WriteText(CDuplexChannel& end, const std::string& text, std::int32_t wait = 0) {
    return end.Write(text.data(), static_cast<std::int32_t>(text.size()), wait);
}

template <class Predicate>
bool Eventually(Predicate done) {
    // For conditions that no callback announces: polls every 2 ms and gives up after ten seconds.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A creating end and an end attached to it in this process.
struct Pair {
    std::string name = support::UniqueName("duplex");
    // Members are destroyed in reverse order, so the writer closes before the reader.
    CDuplexChannel reader;
    CDuplexChannel writer;
    // The creating end must open first, because the other one only attaches to what exists. The
    // attaching end passes capacity 0 and takes the size from the header.
    bool Open(std::int32_t capacity, bool readerCreates = true) {
        if (readerCreates)
            return reader.Open(name.c_str(), capacity, GENERIC_READ, shm::kOpenCreate) == 1 &&
                   writer.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting) == 1;
        return writer.Open(name.c_str(), capacity, GENERIC_WRITE, shm::kOpenCreate) == 1 &&
               reader.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting) == 1;
    }
};

// ---------------------------------------------------------------------------
// Opening

TEST(DuplexOpen, CreateLaysOutTheHeaderAndMakesTheNamedObjects) {
    const std::string tail = support::UniqueName("layout");
    const std::string name = "Local\\" + tail;
    CDuplexChannel end;
    ASSERT_EQ(end.Open(name.c_str(), 16, GENERIC_WRITE, shm::kOpenCreate), 1);
    EXPECT_TRUE(end.IsOpen());
    EXPECT_EQ(end.IsCreated(), 1);

    Probe probe;
    ASSERT_TRUE(probe.Open(name));
    // The mapping is 37 bytes larger than the buffer, 53 for a capacity of 16, and totalSize in
    // the header holds one less than that, 52.
    EXPECT_EQ(probe.size(), 16u + 37u);
    const shm::DuplexChannelHeader& h = probe.header();
    EXPECT_EQ(h.totalSize, 52u);
    EXPECT_EQ(h.capacity, 16u);
    EXPECT_EQ(h.attachCount, 1u);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.dataLength, 0u);
    for (std::uint32_t word : h.unused) EXPECT_EQ(word, 0u);

    // The objects are named after the part behind the last backslash, in
    // the global namespace. This end only writes, so nothing of it waits on
    // the read, read-reply and exit events: they show their own state.
    for (const char* prefix : {"readevent_", "readreplyevent_", "exitevent_"}) {
        // The steps depend on their order: the event starts unsignalled, one Set satisfies one
        // wait, and a second wait finds nothing, which shows auto-reset.
        EventWatch watch(prefix, name);
        ASSERT_TRUE(watch.valid()) << prefix;
        EXPECT_FALSE(watch.Signalled()) << prefix << " starts signalled";
        watch.Set();
        EXPECT_TRUE(watch.Signalled()) << prefix;
        EXPECT_FALSE(watch.Signalled()) << prefix << " is not auto-reset";
    }
    EXPECT_EQ(shm::DuplexObjectName("writeevent_", name.c_str()), "Global\\writeevent_" + tail);
    // Only its existence is checked. The writer's own thread waits on this event and could take
    // the signal before the test does.
    EventWatch write("writeevent_", name);
    EXPECT_TRUE(write.valid());

    // Created not owned: another thread takes it at once.
    os::HANDLE mutex = os::OpenMutexA(os::SYNCHRONIZE | os::MUTEX_MODIFY_STATE, os::FALSE_,
                                      ("Global\\mutex_" + tail).c_str());
    ASSERT_NE(mutex, nullptr);
    os::DWORD taken = 0;
    // A mutex can be taken again by the thread that owns it, so trying it on the creating thread
    // would prove nothing. The same thread must release it, and the join comes before the result
    // is read.
    std::thread([&] {
        taken = os::WaitForSingleObject(mutex, 0);
        os::ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(taken, os::WAIT_OBJECT_0);
    os::CloseHandle(mutex);
}

TEST(DuplexOpen, ResultsOfCreate) {
    struct Case {
        std::int32_t capacity;
        std::int32_t mode;
        std::int32_t result;
    };
    // 12 is the smallest capacity accepted. A size that is refused gives -1, attaching to a name
    // that does not exist gives -2, and a mode other than the three defined ones gives 0.
    const Case cases[] = {
        {11, shm::kOpenCreate, -1}, {12, shm::kOpenCreate, 1},       {0, shm::kOpenCreate, -1},
        {-5, shm::kOpenCreate, -1}, {536870912, shm::kOpenCreate, -1}, {11, shm::kOpenAlways, -1},
        {64, shm::kOpenExisting, -2}, {64, 0, 0},                    {64, 2, 0},
        {64, 5, 0},
    };
    for (const Case& c : cases) {
        const std::string name = support::UniqueName("create");
        CDuplexChannel end;
        EXPECT_EQ(end.Open(name.c_str(), c.capacity, GENERIC_READ, c.mode), c.result)
            << c.capacity << " mode " << c.mode;
        EXPECT_EQ(end.IsOpen(), c.result == 1);
    }
    CDuplexChannel end;
    // A missing name fails with the code of the mode: -1 when creating, -2 when attaching.
    EXPECT_EQ(end.Open(nullptr, 64, GENERIC_READ, shm::kOpenCreate), -1);
    EXPECT_EQ(end.Open(nullptr, 64, GENERIC_READ, shm::kOpenExisting), -2);
    EXPECT_FALSE(end.IsOpen());
}

TEST(DuplexOpen, CreateNeverJoinsAndModeFourAttaches) {
    Pair pair;
    ASSERT_EQ(pair.reader.Open(pair.name.c_str(), 100, GENERIC_READ, shm::kOpenCreate), 1);
    CDuplexChannel second;
    EXPECT_EQ(second.Open(pair.name.c_str(), 100, GENERIC_WRITE, shm::kOpenCreate), -1);
    EXPECT_FALSE(second.IsOpen());
    // The same object can be opened after its failed try. The capacity asked for, 500, has no
    // effect on an existing channel, whose 100 bytes stay.
    EXPECT_EQ(second.Open(pair.name.c_str(), 500, GENERIC_WRITE, shm::kOpenAlways), 1);
    EXPECT_EQ(second.IsCreated(), 0);
    Probe probe;
    ASSERT_TRUE(probe.Open(pair.name));
    EXPECT_EQ(probe.header().attachCount, 2u);
    EXPECT_EQ(probe.header().capacity, 100u);
    EXPECT_EQ(second.GetFreeSize(), 100);
    // Already open: nothing changes, not even the access flags.
    EXPECT_EQ(second.Open(pair.name.c_str(), 100, GENERIC_READ, shm::kOpenExisting), 0);
    EXPECT_EQ(WriteText(second, "abc"), 1);
    char buffer[8];
    EXPECT_EQ(second.Read(buffer, 7), -1);
    second.Close();
    EXPECT_EQ(probe.header().attachCount, 1u);

    // Under a name that nobody uses yet, the mode that attached above creates the channel instead.
    const std::string fresh = support::UniqueName("mode4");
    CDuplexChannel creator;
    EXPECT_EQ(creator.Open(fresh.c_str(), 64, GENERIC_WRITE, shm::kOpenAlways), 1);
    EXPECT_EQ(creator.IsCreated(), 1);
}

// The header comes from another process: an end attaches only to one whose
// capacity fits the mapping, and never without the channel's mutex.
TEST(DuplexOpen, AttachChecksTheHeaderAndNeedsTheMutex) {
    struct Case {
        std::uint32_t capacity;
        std::int32_t result;
    };
    // With 1000 bytes the largest capacity that fits is 963; 964 is one too many. The values from
    // 0x80000000 up turn negative as signed numbers and would wrap if the header size were added,
    // so they check that neither lets them through.
    const std::uint32_t size = 1000;
    const Case cases[] = {{0, -3}, {size - 36, -3}, {size, -3}, {0xFFFFFFFFu, -3}, {0x80000000u, -3},
                          {size - 37, 1}, {20, 1}};
    for (const Case& c : cases) {
        const std::string name = support::UniqueName("rawhdr");
        Probe raw;
        ASSERT_TRUE(raw.Create(name, size));
        raw.Store(raw.header().capacity, c.capacity);
        CDuplexChannel end;
        // The header is judged before the mutex is looked for: a bad capacity gives -3 even
        // without a mutex, and a good one gets as far as the missing mutex and gives 0.
        const std::int32_t withoutMutex = end.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting);
        EXPECT_EQ(withoutMutex, c.result == 1 ? 0 : c.result) << c.capacity;
        EXPECT_FALSE(end.IsOpen());
        // Created without being owned, so that the attaching end can take it.
        os::HANDLE mutex = os::CreateMutexA(nullptr, os::FALSE_, shm::DuplexObjectName("mutex_", name.c_str()).c_str());
        ASSERT_NE(mutex, nullptr);
        EXPECT_EQ(end.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenAlways), c.result) << c.capacity;
        if (c.result == 1) {
            EXPECT_EQ(end.GetFreeSize(), static_cast<std::int32_t>(c.capacity));
            // The count in the raw header started at zero, so the attaching end alone brings it to
            // 1.
            EXPECT_EQ(raw.header().attachCount, 1u);
        }
        end.Close();
        os::CloseHandle(mutex);
    }
}

// FailNext makes the next call of the named system function fail, so it is armed directly before
// the Open it is meant for. The creator keeps using one name: if a failed try left the mapping
// behind, the next create would return -1.
TEST(DuplexOpen, FailuresOfTheSystemCalls) {
    const std::string name = support::UniqueName("sysfail");
    CDuplexChannel creator;
    os::test::FailNext("MapViewOfFile", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(creator.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), 0);
    EXPECT_FALSE(creator.IsOpen());
    os::test::FailNext("CreateFileMappingA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    // A mapping that the system cannot make gives -2, which differs from the -1 for a name already
    // in use.
    EXPECT_EQ(creator.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), -2);

    // A creator whose reader thread cannot start stays open until Close.
    os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(creator.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), 0);
    EXPECT_TRUE(creator.IsOpen());
    // The end still counts as open, so this call returns 0 without trying anything. Close is
    // needed before it can be opened properly.
    EXPECT_EQ(creator.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), 0);
    EXPECT_EQ(creator.Close(), 1);
    ASSERT_EQ(creator.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), 1);

    // An attaching end that cannot start its thread lets go again.
    Probe probe;
    ASSERT_TRUE(probe.Open(name));
    CDuplexChannel attacher;
    os::test::FailNext("MapViewOfFile", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(attacher.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting), 0);
    EXPECT_FALSE(attacher.IsOpen());
    os::test::FailNext("CreateThread", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(attacher.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting), 0);
    EXPECT_FALSE(attacher.IsOpen());
    // The failed attach has taken its own count back; only the creator is left.
    EXPECT_EQ(probe.header().attachCount, 1u);
    // Failures still armed would otherwise hit this Open or a later test.
    os::test::ClearFailures();
    EXPECT_EQ(attacher.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting), 1);
    EXPECT_EQ(probe.header().attachCount, 2u);
}

// ---------------------------------------------------------------------------
// The buffer

TEST(DuplexBuffer, PartialReadMovesTheRestToTheFront) {
    Pair pair;
    ASSERT_TRUE(pair.Open(16));
    Probe probe;
    ASSERT_TRUE(probe.Open(pair.name));
    ASSERT_EQ(WriteText(pair.writer, "0123456789"), 1);
    EXPECT_EQ(pair.reader.GetDataSize(), 10);
    EXPECT_EQ(pair.writer.GetFreeSize(), 6);

    char buffer[32];
    // The filler makes the zero visible that Read writes behind the data. A read of 4 therefore
    // touches 5 bytes, and the caller's buffer must have room for one more than it asks for.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(pair.reader.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 5), std::string("0123\0", 5));
    EXPECT_EQ(probe.header().dataLength, 6u);
    // The six bytes left over now start at offset 0, so the next write can append at dataLength.
    EXPECT_EQ(probe.Bytes(0, 6), "456789");

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(pair.reader.Read(buffer, 31), 6);
    EXPECT_EQ(std::string(buffer, 7), std::string("456789\0", 7));
    EXPECT_EQ(probe.header().dataLength, 0u);
    EXPECT_EQ(pair.reader.Read(buffer, 31), -2);
}

TEST(DuplexBuffer, AWriteThatDoesNotFitStoresNothingAndSignalsTheReader) {
    // The writer creates and nobody attaches to read, so our own handle is
    // the only one that sees the read event.
    const std::string name = support::UniqueName("nofit");
    CDuplexChannel writer;
    ASSERT_EQ(writer.Open(name.c_str(), 16, GENERIC_WRITE, shm::kOpenCreate), 1);
    EventWatch readEvent("readevent_", name);
    ASSERT_TRUE(readEvent.valid());
    Probe probe;
    ASSERT_TRUE(probe.Open(name));

    ASSERT_EQ(WriteText(writer, "abcdefgh"), 1);
    // Takes the signal of the first write away, so that the next one can only come from the
    // refused write.
    EXPECT_TRUE(readEvent.Signalled());
    // 8 bytes stored and 10 more would make 18 of 16. The write is refused as a whole and not cut
    // to the 8 that fit.
    EXPECT_EQ(WriteText(writer, "0123456789"), -1);
    EXPECT_TRUE(readEvent.Signalled()) << "a refused write must wake the reader to drain the buffer";
    EXPECT_EQ(probe.header().dataLength, 8u);
    EXPECT_EQ(probe.Bytes(0, 16), std::string("abcdefgh") + std::string(8, '\0'));
    EXPECT_EQ(WriteText(writer, "ABCDEFGH"), 1);  // exactly full
    EXPECT_EQ(writer.GetFreeSize(), 0);
    EXPECT_EQ(WriteText(writer, "z"), -1);
    // The byte behind the buffer belongs to the mapping but not to the capacity, and a full buffer
    // must leave it zero.
    EXPECT_EQ(probe.Bytes(0, 17), std::string("abcdefghABCDEFGH") + std::string(1, '\0'));
}

TEST(DuplexBuffer, PeekCopiesWithoutTaking) {
    Pair pair;
    ASSERT_TRUE(pair.Open(64));
    char buffer[64];
    EXPECT_EQ(pair.reader.Peek(buffer, 10), -2);
    ASSERT_EQ(WriteText(pair.writer, "0123456789"), 1);
    // Unlike Read, Peek hands out everything or nothing: room for 9 bytes with 10 waiting gives -3
    // and changes nothing.
    EXPECT_EQ(pair.reader.Peek(buffer, 9), -3);
    EXPECT_EQ(pair.reader.GetDataSize(), 10);
    EXPECT_EQ(pair.reader.Peek(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(pair.writer.Peek(buffer, 64), 10) << "peeking needs no read access";
    EXPECT_EQ(pair.reader.GetDataSize(), 10);
    EXPECT_EQ(pair.reader.Peek(nullptr, 10), -1);
    EXPECT_EQ(pair.reader.Peek(buffer, 0), -1);
}

TEST(DuplexBuffer, ResetBufferAndSizes) {
    Pair pair;
    ASSERT_TRUE(pair.Open(32));
    EXPECT_EQ(pair.writer.GetFreeSize(), 32);
    EXPECT_EQ(pair.writer.GetDataSize(), 0);
    ASSERT_EQ(WriteText(pair.writer, "hello"), 1);
    ASSERT_EQ(WriteText(pair.writer, " world"), 1);
    EXPECT_EQ(pair.writer.GetDataSize(), 11);
    EXPECT_EQ(pair.reader.GetFreeSize(), 21);
    // The result is the number of bytes dropped, here 5 + 6 from two writes that were appended to
    // each other. A second reset finds none.
    EXPECT_EQ(pair.reader.ResetBuffer(), 11);
    EXPECT_EQ(pair.reader.ResetBuffer(), 0);
    EXPECT_EQ(pair.writer.GetFreeSize(), 32);
    char buffer[40];
    EXPECT_EQ(pair.reader.Read(buffer, 39), -2);
}

TEST(DuplexBuffer, StatusWordCarriesTheReply) {
    Pair pair;
    ASSERT_TRUE(pair.Open(32));
    EXPECT_EQ(pair.writer.GetStatus(), 0);
    ASSERT_EQ(WriteText(pair.writer, "q"), 1);
    // A write sets the status to -99, meaning no reply yet, and SetReply overwrites it. The next
    // write sets it to -99 again, so an old reply cannot be mistaken for a new one.
    EXPECT_EQ(pair.writer.GetStatus(), -99);
    EXPECT_EQ(pair.reader.SetReply(7), 1);
    EXPECT_EQ(pair.writer.GetStatus(), 7);
    ASSERT_EQ(WriteText(pair.writer, "q"), 1);
    // Both ends read the same word in the mapping.
    EXPECT_EQ(pair.reader.GetStatus(), -99);
}

TEST(DuplexBuffer, RefusalsAndAClosedEnd) {
    Pair pair;
    ASSERT_TRUE(pair.Open(32));
    char buffer[8];
    // A refused write returns 0, while -1 is kept for data that does not fit. Read uses -1 for a
    // refusal and -2 for an empty buffer.
    EXPECT_EQ(WriteText(pair.reader, "x"), 0) << "no write access";
    EXPECT_EQ(pair.writer.Read(buffer, 7), -1) << "no read access";
    EXPECT_EQ(pair.writer.Write(nullptr, 3, 0), 0);
    EXPECT_EQ(pair.writer.Write("abc", 0, 0), 0);
    EXPECT_EQ(pair.writer.Write("abc", -1, 0), 0);
    EXPECT_EQ(pair.reader.Read(nullptr, 7), -1);
    EXPECT_EQ(pair.reader.Read(buffer, 0), -1);

    EXPECT_EQ(pair.writer.Close(), 1);
    // Closing a closed end succeeds too, so callers need not keep track of it.
    EXPECT_EQ(pair.writer.Close(), 1);
    EXPECT_FALSE(pair.writer.IsOpen());
    EXPECT_EQ(pair.writer.IsCreated(), 0);
    // From here on each call returns its own failure value without needing the mapping, which is
    // gone for this end.
    EXPECT_EQ(WriteText(pair.writer, "x"), 0);
    EXPECT_EQ(pair.writer.Read(buffer, 7), -1);
    EXPECT_EQ(pair.writer.Peek(buffer, 7), -1);
    EXPECT_EQ(pair.writer.GetFreeSize(), 0);
    EXPECT_EQ(pair.writer.GetDataSize(), 0);
    EXPECT_EQ(pair.writer.GetStatus(), -99);
    EXPECT_EQ(pair.writer.SetReply(1), -1);
    EXPECT_EQ(pair.writer.ResetBuffer(), -2);
}

// Another process can write any value into the header. A data length
// beyond the buffer is taken as an empty buffer, and the capacity that
// counts is the one checked when the end opened.
TEST(DuplexBuffer, DamagedHeaderWordsNeverMoveACopyOutsideTheBuffer) {
    // 17 is one more than the capacity and 53 is the size of the whole mapping. The last two are
    // negative when read as signed numbers, which would pass a check for "not larger than the
    // capacity".
    const std::uint32_t lengths[] = {17, 53, 1000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (std::uint32_t length : lengths) {
        Pair pair;
        ASSERT_TRUE(pair.Open(16));
        Probe probe;
        ASSERT_TRUE(probe.Open(pair.name));
        ASSERT_EQ(WriteText(pair.writer, "abc"), 1);
        probe.Store(probe.header().dataLength, length);
        EXPECT_EQ(pair.reader.GetDataSize(), 0) << length;
        // The bad length is stored anew before each call, because the call before may have put it
        // right. Without this the later calls would only meet an ordinary empty buffer.
        probe.Store(probe.header().dataLength, length);
        EXPECT_EQ(pair.writer.GetFreeSize(), 16) << length;
        probe.Store(probe.header().dataLength, length);
        char buffer[64];
        EXPECT_EQ(pair.reader.Peek(buffer, 63), -2) << length;
        probe.Store(probe.header().dataLength, length);
        EXPECT_EQ(pair.reader.Read(buffer, 63), -2) << length;
        probe.Store(probe.header().dataLength, length);
        EXPECT_EQ(pair.reader.ResetBuffer(), 0) << length;

        probe.Store(probe.header().dataLength, length);
        // The header now claims far more room than there is. 17 bytes are refused all the same and
        // 16 fit, so the end must be using the capacity it noted when it opened.
        probe.Store(probe.header().capacity, 0xFFFFFFFFu);
        EXPECT_EQ(WriteText(pair.writer, std::string(17, 'y')), -1) << length;
        ASSERT_EQ(WriteText(pair.writer, std::string(16, 'z')), 1) << length;
        EXPECT_EQ(probe.Bytes(0, 17), std::string(16, 'z') + std::string(1, '\0'));
        EXPECT_EQ(pair.reader.Read(buffer, 63), 16);
    }
}

// ---------------------------------------------------------------------------
// Reader threads, replies and closing

TEST(DuplexThreads, CallbacksCarryTheirCodesAndTheUserValue) {
    Pair pair;
    Recorder atReader, atWriter;
    atReader.Attach(pair.reader);
    atWriter.Attach(pair.writer);
    ASSERT_TRUE(pair.Open(64));
    ASSERT_EQ(WriteText(pair.writer, "abc"), 1);
    ASSERT_TRUE(atReader.WaitFor(kDuplexDataWaiting));
    char buffer[8];
    // The recorder does not read by itself here, so this Read is what makes the writer's callback
    // report the data as taken.
    ASSERT_EQ(pair.reader.Read(buffer, 7), 3);
    ASSERT_TRUE(atWriter.WaitFor(kDuplexDataTaken));
    // The channel threads are still running and Count takes no lock, so both locks are held for
    // the checks.
    std::lock_guard<std::mutex> a(atReader.lock), b(atWriter.lock);
    EXPECT_EQ(atReader.Count(kDuplexDataTaken), 0u);
    EXPECT_EQ(atWriter.Count(kDuplexDataWaiting), 0u);
}

// Each record after the first is written from the writer's data-taken
// callback, once the reader's callback has taken the record before: a Read
// whose data-taken report never comes (or comes late) stops (or slows) the
// stream.
TEST(DuplexThreads, AStreamDrivenByDataTakenReportsNeverStalls) {
    Pair pair;
    Recorder atReader;
    atReader.readAndReply = true;
    atReader.Attach(pair.reader);
    struct Feeder {
        CDuplexChannel* end;
        int next;
        int total;
        static std::string Record(int i) { return "<" + std::to_string(i) + ">"; }
        static std::int32_t Callback(std::uint32_t code, std::intptr_t user) {
            auto* self = reinterpret_cast<Feeder*>(user);
            if (code == kDuplexDataTaken && self->next < self->total) WriteText(*self->end, Record(self->next++));
            return 0;
        }
    } feeder{&pair.writer, 1, 300};
    pair.writer.SetCallback(&Feeder::Callback, reinterpret_cast<std::intptr_t>(&feeder));
    ASSERT_TRUE(pair.Open(64));
    ASSERT_EQ(WriteText(pair.writer, Feeder::Record(0)), 1);
    std::string expected;
    for (int i = 0; i < feeder.total; ++i) expected += Feeder::Record(i);
    const bool complete = atReader.WaitFor(kDuplexDataWaiting, static_cast<std::size_t>(feeder.total));
    std::lock_guard<std::mutex> hold(atReader.lock);
    EXPECT_TRUE(complete) << "the stream stopped after " << atReader.Count(kDuplexDataWaiting) << " records";
    EXPECT_EQ(atReader.received, expected);
}

// Exchanges in quick succession from a thread of the writer's own: its
// reader thread holds the write event back between data-taken reports and
// must still report the last Read, made while it held the event back. The
// reader counts a Read before making it, so the report that takes the last
// Read's signal sees the full count.
TEST(DuplexThreads, ExchangesInQuickSuccessionStillReportTheLastReadTaken) {
    Pair pair;
    std::atomic<int> readsBegun{0};
    struct Answerer {
        CDuplexChannel* end;
        std::atomic<int>* begun;
        static std::int32_t Callback(std::uint32_t code, std::intptr_t user) {
            auto* self = reinterpret_cast<Answerer*>(user);
            if (code != kDuplexDataWaiting) return 0;
            char buffer[65];
            self->begun->fetch_add(1);
            const std::int32_t n = self->end->Read(buffer, 64);
            if (n > 0) self->end->SetReply(n);
            return 0;
        }
    } answerer{&pair.reader, &readsBegun};
    pair.reader.SetCallback(&Answerer::Callback, reinterpret_cast<std::intptr_t>(&answerer));
    std::mutex seenLock;
    std::vector<int> readsAtReport;
    struct Watch {
        std::atomic<int>* begun;
        std::mutex* lock;
        std::vector<int>* seen;
        static std::int32_t Callback(std::uint32_t code, std::intptr_t user) {
            auto* self = reinterpret_cast<Watch*>(user);
            if (code != kDuplexDataTaken) return 0;
            std::lock_guard<std::mutex> hold(*self->lock);
            self->seen->push_back(self->begun->load());
            return 0;
        }
    } watch{&readsBegun, &seenLock, &readsAtReport};
    pair.writer.SetCallback(&Watch::Callback, reinterpret_cast<std::intptr_t>(&watch));
    ASSERT_TRUE(pair.Open(64));
    constexpr int kExchanges = 3000;
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_EQ(WriteText(pair.writer, "request", 1), 1);
        ASSERT_EQ(pair.writer.GetStatus(), 7) << "exchange " << i << " had no reply";
    }
    const bool reported = Eventually([&] {
        std::lock_guard<std::mutex> hold(seenLock);
        return !readsAtReport.empty() && readsAtReport.back() == kExchanges;
    });
    std::lock_guard<std::mutex> hold(seenLock);
    EXPECT_TRUE(reported) << readsAtReport.size() << " reports, the last after "
                          << (readsAtReport.empty() ? 0 : readsAtReport.back()) << " reads";
}

TEST(DuplexThreads, WriteWaitsForTheReplyToItsOwnRecord) {
    Pair pair;
    ASSERT_TRUE(pair.Open(64));
    // A reply left over from before must not end the next write's wait.
    ASSERT_EQ(pair.reader.SetReply(5), 1);
    std::atomic<bool> returned{false};
    // The write blocks until its reply comes, so it needs a thread of its own while the test plays
    // the reader.
    std::thread writer([&] {
        WriteText(pair.writer, "request", 1);
        returned = true;
    });
    // Once the seven bytes are visible the write has stored its record. The pause that follows
    // gives a stale reply time to end the wait wrongly.
    ASSERT_TRUE(Eventually([&] { return pair.reader.GetDataSize() == 7; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "the write took a stale reply for its own";
    char buffer[16];
    EXPECT_EQ(pair.reader.Read(buffer, 15), 7);
    EXPECT_EQ(pair.reader.SetReply(9), 1);
    writer.join();
    EXPECT_EQ(pair.writer.GetStatus(), 9);
}

TEST(DuplexThreads, AWriteWithoutAReplyGivesUp) {
    Pair pair;
    ASSERT_TRUE(pair.Open(64));
    const auto start = Clock::now();
    // The result tells that the data was stored, not that it was answered, so it is 1 here as
    // well. The missing reply can only be seen in the status.
    EXPECT_EQ(WriteText(pair.writer, "nobody answers", 1), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(pair.writer.GetStatus(), -99);
}

TEST(DuplexThreads, AnEndMayCloseItselfFromItsCallback) {
    Pair pair;
    // The writer creates the channel, so that the reader is only attached and its closing leaves
    // the channel in place for the second opening.
    ASSERT_TRUE(pair.Open(64, /*readerCreates=*/false));
    struct Context {
        CDuplexChannel* end;
        std::atomic<int> result{0};
    } context{&pair.reader};
    pair.reader.SetCallback(
        [](std::uint32_t, std::intptr_t user) -> std::int32_t {
            auto* c = reinterpret_cast<Context*>(user);
            // This runs on the reader's own thread, so Close must not wait for that thread to end:
            // it would be waiting for itself.
            c->result = c->end->Close();
            return 0;
        },
        reinterpret_cast<std::intptr_t>(&context));
    ASSERT_EQ(WriteText(pair.writer, "bye"), 1);
    ASSERT_TRUE(Eventually([&] { return context.result.load() == 1; }));
    EXPECT_FALSE(pair.reader.IsOpen());
    // The object is reusable afterwards.
    pair.reader.SetCallback(nullptr, 0);
    EXPECT_EQ(pair.reader.Open(pair.name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), 1);
    char buffer[8];
    // The callback closed the end without reading, and the writer kept the channel alive, so the
    // three bytes of "bye" are still there.
    EXPECT_EQ(pair.reader.Read(buffer, 7), 3);
}

TEST(DuplexThreads, ClosingTheCreatorClosesTheAttachedEnd) {
    Pair pair;
    Recorder atWriter;
    atWriter.Attach(pair.writer);
    ASSERT_TRUE(pair.Open(64));
    Probe probe;
    ASSERT_TRUE(probe.Open(pair.name));
    EXPECT_EQ(probe.header().attachCount, 2u);
    EXPECT_EQ(pair.reader.Close(), 1);
    ASSERT_TRUE(atWriter.WaitFor(kDuplexClosing));
    // The callback announces the closing before it has happened, so the closed state has to be
    // waited for separately.
    ASSERT_TRUE(Eventually([&] { return !pair.writer.IsOpen(); }));
    EXPECT_TRUE(Eventually([&] { return probe.Load(probe.header().attachCount) == 0; }));
    EXPECT_EQ(WriteText(pair.writer, "late"), 0);
    // The reader thread ended through the exit event.
    ASSERT_NE(pair.writer.GetHandle(), nullptr);
    // The end has closed itself, yet its thread handle must still be usable, since the exit code
    // can be fetched only through it and means something only once the thread has ended.
    ASSERT_EQ(os::WaitForSingleObject(pair.writer.GetHandle(), 10000), os::WAIT_OBJECT_0);
    os::DWORD code = 0;
    EXPECT_TRUE(os::GetExitCodeThread(pair.writer.GetHandle(), &code));
    EXPECT_EQ(code, 153u);
}

// A callback still running when Close gives up waiting for it keeps what it
// uses; the destructor waits for it.
TEST(DuplexThreads, ACallbackOutlivingCloseStillWorks) {
    Pair pair;
    ASSERT_TRUE(pair.Open(64));
    struct Context {
        // The test and the callback work in turns through these flags: entered lets the test call
        // Close, release lets the callback go on, and a non-zero afterClose shows that it has used
        // the closed end.
        CDuplexChannel* end;
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<std::int32_t> afterClose{0};
    } context{&pair.reader};
    pair.reader.SetCallback(
        [](std::uint32_t code, std::intptr_t user) -> std::int32_t {
            auto* c = reinterpret_cast<Context*>(user);
            if (code != kDuplexDataWaiting) return 0;
            // Set before the loop, so the test knows that the callback is running when it calls
            // Close.
            c->entered = true;
            while (!c->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            char buffer[16];
            // The end is closed by now, so Read must return -1 instead of touching the unmapped
            // view. It runs into the member and not a local, because the test is waiting for that
            // value to change from 0.
            c->afterClose = c->end->Read(buffer, 15);
            return 0;
        },
        reinterpret_cast<std::intptr_t>(&context));
    ASSERT_EQ(WriteText(pair.writer, "x"), 1);
    ASSERT_TRUE(Eventually([&] { return context.entered.load(); }));
    EXPECT_EQ(pair.reader.Close(), 1);  // gives up on the thread after its wait
    EXPECT_FALSE(pair.reader.IsOpen());
    context.release = true;
    ASSERT_TRUE(Eventually([&] { return context.afterClose.load() != 0; }));
    EXPECT_EQ(context.afterClose.load(), -1);
    // Open again waits for the old thread before it starts a new one.
    EXPECT_EQ(pair.reader.Open(pair.name.c_str(), 64, GENERIC_READ, shm::kOpenAlways), 1);
}

// ---------------------------------------------------------------------------
// Between processes

// Child: attaches as a writer, writes the first text, then writes the
// second with the pause point armed: it stops inside Write holding the
// channel mutex and waits there for its end.
// Child: one end of a racing pair. Each round both ends open a fresh name
// in mode 4 at the same moment; both must open, exactly one as creator.
// The attached end closes first, so that the creator's close need not wait
// for it to let go.
VL_CHILD(duplex_open_race) {
    shmtest::OpenRaceEnd race(args);
    return race.Run([&](const std::string& name) {
        CDuplexChannel end;
        const std::int32_t result =
            end.Open(name.c_str(), 64, GENERIC_READ | GENERIC_WRITE, shm::kOpenAlways);
        const std::int32_t created = end.IsCreated();
        // A negative result ends the child early; otherwise the value is handed back as the
        // outcome of the round.
        const int good = race.PairedUp(result, created);
        if (good < 0) return -1;
        // Meet lies between the two closings, so the creator starts its own only after the
        // attached end is done. The attached end then passes the second Close too, which does
        // nothing more.
        if (created == 0) end.Close();
        if (!race.Meet()) return -1;
        end.Close();
        return good;
    });
}

TEST(DuplexProcesses, SimultaneousOpenOrCreateAlwaysPairsUp) {
    shmtest::RunOpenRace("duplex_open_race", 4, 40);
}

VL_CHILD(duplex_paused_writer) {
    CDuplexChannel writer;
    // The arguments are the channel name, the two texts and the pause point as a number. The early
    // returns use different exit codes, so the failing step can be told from the child's result.
    if (writer.Open(args.at(0).c_str(), 0, GENERIC_WRITE, shm::kOpenExisting) != 1) return 2;
    if (WriteText(writer, args.at(1)) != 1) return 3;
    // Armed only after the first write has gone through, so it is the second one that stops.
    shm::test::PauseWritesAt(static_cast<shm::test::WritePause>(std::stoi(args.at(3))));
    // The write stops inside the call, so it runs on a thread of its own and this one stays free
    // to report it. The thread is detached because it is not expected to return.
    std::thread([&] { WriteText(writer, args.at(2)); }).detach();
    while (!shm::test::WriteIsPaused()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    support::Say("paused");
    // Stays alive until it is killed. Returning would end the process in an orderly way, and the
    // test needs it to die while it holds the mutex.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(DuplexProcesses, AWriterKilledInsideWriteLeavesWhatItHadPublished) {
    struct Case {
        shm::test::WritePause point;
        const char* left;
    };
    // The bytes are copied first and the length is raised after that. Killed between the two, the
    // second text is in the buffer but not counted and 5 bytes are left; killed after both, 11
    // are.
    const Case cases[] = {{shm::test::WritePause::kAfterCopy, "first"},
                          {shm::test::WritePause::kAfterPublish, "firstsecond"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.point));
        const std::string name = support::UniqueName("killed");
        CDuplexChannel reader;
        ASSERT_EQ(reader.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), 1);
        support::Child child;
        ASSERT_TRUE(child.Spawn("duplex_paused_writer",
                                {name, "first", "second", std::to_string(static_cast<int>(c.point))}));
        ASSERT_TRUE(child.Expect("paused"));

        // The writer holds the mutex: our next operation waits for it.
        std::atomic<std::int32_t> size{-100};
        // Needs a thread of its own because it blocks. GetDataSize cannot return -100, so that
        // value means the call has not come back yet.
        std::thread query([&] { size = reader.GetDataSize(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(size.load(), -100) << "an operation ran while the writer held the mutex";
        // SIGKILL cannot be caught, so the child runs no cleanup that could release the mutex. Its
        // death has to be what ends the query's wait.
        child.Kill(SIGKILL);
        EXPECT_EQ(child.Wait(), 128 + SIGKILL);
        query.join();

        // The abandoned mutex is taken like any other, and the channel goes on.
        const std::string left = c.left;
        EXPECT_EQ(size.load(), static_cast<std::int32_t>(left.size()));
        char buffer[65];
        ASSERT_EQ(reader.Read(buffer, 64), static_cast<std::int32_t>(left.size()));
        EXPECT_EQ(std::string(buffer), left);
        // A new writer must be able to join although the killed one left without closing.
        CDuplexChannel next;
        ASSERT_EQ(next.Open(name.c_str(), 0, GENERIC_WRITE, shm::kOpenExisting), 1);
        ASSERT_EQ(WriteText(next, "third"), 1);
        ASSERT_EQ(reader.Read(buffer, 64), 5);
        EXPECT_STREQ(buffer, "third");
    }
}

// Child: attaches as a writer and reports its callbacks; says "closed" once
// the end has closed itself.
VL_CHILD(duplex_attached_writer) {
    CDuplexChannel writer;
    Recorder recorder;
    recorder.Attach(writer);
    if (writer.Open(args.at(0).c_str(), 0, GENERIC_WRITE, shm::kOpenExisting) != 1) return 2;
    support::Say("open");
    if (!recorder.WaitFor(kDuplexClosing)) return 3;
    support::Say("exit event");
    // The recorder hears of the closing before the end has let go, so "closed" is reported only
    // when IsOpen says so.
    if (!Eventually([&] { return !writer.IsOpen(); })) return 4;
    support::Say("closed");
    return 0;
}

TEST(DuplexProcesses, TheCreatorsCloseReachesAnAttachedEnd) {
    const std::string name = support::UniqueName("exitev");
    CDuplexChannel creator;
    ASSERT_EQ(creator.Open(name.c_str(), 64, GENERIC_READ, shm::kOpenCreate), 1);
    // The probe's own view keeps the mapping alive after both ends are gone, so the count can
    // still be read as 0 at the end of the test.
    Probe probe;
    ASSERT_TRUE(probe.Open(name));
    support::Child child;
    ASSERT_TRUE(child.Spawn("duplex_attached_writer", {name}));
    ASSERT_TRUE(child.Expect("open"));
    EXPECT_EQ(probe.Load(probe.header().attachCount), 2u);
    EXPECT_EQ(creator.Close(), 1);
    EXPECT_TRUE(child.Expect("exit event"));
    EXPECT_TRUE(child.Expect("closed"));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(Eventually([&] { return probe.Load(probe.header().attachCount) == 0; }));
}

// Child: the other end of a raced channel. Opens its reading end (in mode
// 4: it may create the channel or attach to it), lets its callback read and
// reply for a while, closes, and again, `rounds` times.
VL_CHILD(duplex_race_reader) {
    CDuplexChannel reader;
    Recorder recorder;
    recorder.readAndReply = true;
    recorder.Attach(reader);
    // The one argument serves both as the seed and as the number of rounds.
    std::mt19937 rng(static_cast<unsigned>(std::stoi(args.at(1))));
    for (int round = 0; round < std::stoi(args.at(1)); ++round) {
        // The result is not checked, because an opening that meets the other process halfway
        // through its closing may fail. Close must return 1 either way, since it also succeeds on
        // an end that is not open.
        reader.Open(args.at(0).c_str(), 64, GENERIC_READ, shm::kOpenAlways);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        if (reader.Close() != 1) return 3;
        // Empties the record between rounds so that it does not grow; the lock is needed in case a
        // late callback is still adding to it.
        std::lock_guard<std::mutex> hold(recorder.lock);
        recorder.codes.clear();
        recorder.received.clear();
    }
    support::Say("done");
    return 0;
}

// Writers and readers on several threads of one end while this end closes
// and opens again, and while the other end, in another process, does the
// same (when it created the channel, its Close makes our end close itself
// on its reader thread). Every result is one of the documented ones, and
// under the sanitizers nothing touches a closed view or handle.
TEST(DuplexProcesses, OperationsRacingCloseFailCleanly) {
    const std::string name = support::UniqueName("race");
    CDuplexChannel end;
    std::atomic<bool> stop{false};
    // The workers only count unexpected results, and the main thread checks the sum once they have
    // stopped.
    std::atomic<long> bad{0}, stored{0};
    constexpr int kWorkers = 4;
    std::atomic<long> turns[kWorkers] = {};
    auto work = [&](int id) {
        // Each worker has its own generator, seeded with its number, because the generator is not
        // made for use by several threads at once.
        std::mt19937 rng(static_cast<unsigned>(id));
        char data[65] = {};
        while (!stop) {
            const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 30);
            std::int32_t r;
            switch (rng() % 4) {
                case 0:
                    // About one write in eight also waits for the reply, so that a closing can hit
                    // a write in the middle of its wait.
                    r = end.Write(data, n, rng() % 8 == 0);
                    if (r == 1) ++stored;
                    if (r != 1 && r != 0 && r != -1) ++bad;
                    break;
                case 1:
                    r = end.Peek(data, 64);
                    // Closed, empty and too small are all valid answers here; otherwise the result
                    // is a byte count between 1 and the capacity of 64.
                    if (r != -1 && r != -2 && r != -3 && (r < 1 || r > 64)) ++bad;
                    break;
                case 2:
                    r = end.GetStatus();
                    // The status is 0 in a new channel, -99 after a write, or the length the other
                    // process read, which is 64 at most.
                    if (r < -99 || r > 64) ++bad;
                    r = end.GetFreeSize();
                    if (r < 0 || r > 64) ++bad;
                    break;
                default:
                    r = end.ResetBuffer();
                    if (r != -2 && (r < 0 || r > 64)) ++bad;
                    break;
            }
            // Counted after the operation has returned, which is what quiesce relies on.
            ++turns[id];
        }
    };
    // Every operation that began before this call has returned: the next
    // Open makes the process's only session of the channel.
    auto quiesce = [&] {
        // The first turn beyond the number seen may belong to an operation that was already under
        // way. The second one means that a whole further operation has run since, so nothing from
        // before is left.
        long seen[kWorkers];
        for (int i = 0; i < kWorkers; ++i) seen[i] = turns[i].load();
        for (int i = 0; i < kWorkers; ++i)
            ASSERT_TRUE(Eventually([&] { return turns[i].load() >= seen[i] + 2; }));
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) threads.emplace_back(work, i);
    support::Child other;
    ASSERT_TRUE(other.Spawn("duplex_race_reader", {name, "60"}));
    std::mt19937 rng(11);
    // The rounds of the two processes are not matched, and both pause for random times, so either
    // one may be the creator and a closing can meet the other side in different states.
    for (int round = 0; round < 80; ++round) {
        end.Open(name.c_str(), 64, GENERIC_WRITE, shm::kOpenAlways);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        EXPECT_EQ(end.Close(), 1);
        quiesce();
    }
    EXPECT_TRUE(other.Expect("done", 60000));
    // The workers are stopped only after the child has finished, so it meets live traffic through
    // all its rounds. The counters are final once the threads are joined.
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(bad.load(), 0);
    // If no write had gone through, the loop would have exercised nothing but closed ends.
    EXPECT_GT(stored.load(), 0);
    // Only an existing channel can be attached to, so -2 means that no handle or view in either
    // process still holds the mapping.
    CDuplexChannel check;
    EXPECT_EQ(check.Open(name.c_str(), 0, GENERIC_READ, shm::kOpenExisting), -2) << "something was left open";
}

}  // namespace
