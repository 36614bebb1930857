// vlsyslog's sender in-process: the out queue's cursors, the plain
// transport over a socket pair, and the sender itself against collectors
// made of socket pairs, with a clock the test holds.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/vlsyslog/syslog_out_queue.h"
#include "tools/vlsyslog/syslog_sender.h"
#include "tools/vlsyslog/syslog_transport.h"

namespace {

using vlsyslog::COutQueue;
using vlsyslog::CPlainTransport;
using vlsyslog::CSyslogSender;
using vlsyslog::CTransport;

// An octet-counted frame as the sender is handed them.
std::string Frame(const std::string& message) { return std::to_string(message.size()) + " " + message; }

// --- the out queue ---

// Every step keeps the rule; the cursors after each are checked by what the
// next chunk holds and what the counts say.
TEST(OutQueueTest, CursorsFollowWritesAcknowledgementsAndForgetting) {
    COutQueue q;
    for (const char* m : {"aaaa", "bbbb", "cccc"}) q.Add(m);
    std::string chunk;
    q.NextChunk(6, &chunk);
    EXPECT_EQ(chunk, "aaaabb");
    q.Wrote(6, 0, 6, false);  // one whole, the next half
    ASSERT_TRUE(q.RuleHolds());
    EXPECT_EQ(q.Unwritten(), 2u);
    q.NextChunk(100, &chunk);
    EXPECT_EQ(chunk, "bbcccc");  // the written half is not written again

    EXPECT_EQ(q.Acknowledge(3, 10), 0u);  // within the first frame: nothing yet
    EXPECT_EQ(q.Acknowledge(4, 10), 1u);
    EXPECT_FALSE(q.AwaitsAcknowledgement());
    q.Wrote(6, 6, 12, false);
    ASSERT_TRUE(q.RuleHolds());
    EXPECT_TRUE(q.AllWritten());
    EXPECT_EQ(q.Acknowledge(12, 20), 2u);
    EXPECT_EQ(q.KeptBytes(), 12u);

    q.Forget(1009, 1000, 1 << 20);  // the first is kept a whole second
    EXPECT_EQ(q.Size(), 3u);
    q.Forget(1010, 1000, 1 << 20);
    EXPECT_EQ(q.Size(), 2u);
    q.Forget(1010, 1000, 4);  // and no more bytes than asked
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_TRUE(q.RuleHolds());
    EXPECT_EQ(q.Unacknowledged(), 0u);
}

// Through TLS a frame ends where the record that carried it ended.
TEST(OutQueueTest, FramesEndWhereTheirWriteEndedWhenAsked) {
    COutQueue q;
    q.Add("aaaa");
    q.Add("bbbb");
    q.Wrote(8, 0, 40, true);
    EXPECT_EQ(q.Acknowledge(39, 0), 0u);
    EXPECT_EQ(q.Acknowledge(40, 0), 2u);
}

struct RewindCase {
    const char* name;
    bool reset;
    size_t again, withdrawn, left;  // left: frames held afterwards
};

void PrintTo(const RewindCase& c, std::ostream* os) { *os << c.name; }

class RewindTest : public ::testing::TestWithParam<RewindCase> {};

// Two frames acknowledged, one written, one half written, one not: what
// goes again on the next connection.
TEST_P(RewindTest, WhatIsSentAgain) {
    const RewindCase& c = GetParam();
    COutQueue q;
    for (const char* m : {"a1", "a2", "w3", "h4", "u5"}) q.Add(m);
    q.Wrote(7, 0, 7, false);
    ASSERT_EQ(q.Acknowledge(4, 0), 2u);
    const COutQueue::Rewound r = q.Rewind(c.reset);
    EXPECT_EQ(r.again, c.again);
    EXPECT_EQ(r.withdrawn, c.withdrawn);
    EXPECT_EQ(q.Size(), c.left);
    ASSERT_TRUE(q.RuleHolds());
    EXPECT_EQ(q.Unwritten(), c.left);  // everything starts from its first byte
    std::string chunk;
    q.NextChunk(100, &chunk);
    EXPECT_EQ(chunk, c.reset ? "a1a2w3h4u5" : "w3h4u5");
}

INSTANTIATE_TEST_SUITE_P(Sender, RewindTest,
                         ::testing::Values(RewindCase{"Closed", false, 2, 0, 3}, RewindCase{"Reset", true, 4, 2, 5}),
                         [](const ::testing::TestParamInfo<RewindCase>& info) { return std::string(info.param.name); });

// --- the plain transport over a socket pair ---

struct Pair {
    Pair() {
        int fds[2];
        ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
        ours = fds[0];
        theirs = fds[1];
    }
    ~Pair() {
        if (theirs >= 0) close(theirs);
    }
    bool ok = false;
    int ours = -1;  // handed to a transport, which closes it
    int theirs = -1;
};

TEST(TransportTest, PlainSendsReceivesAndTellsACloseFromAReset) {
    {
        Pair p;
        ASSERT_TRUE(p.ok);
        CPlainTransport t(p.ours);
        // A peer that does not read: the socket takes what fits, then asks
        // to wait.
        const std::string block(64 * 1024, 'x');
        CTransport::Io io;
        uint64_t taken = 0;
        while ((io = t.Send(block.data(), block.size())).status == CTransport::Status::kDone) taken += io.bytes;
        EXPECT_EQ(io.status, CTransport::Status::kAgain);
        EXPECT_GT(taken, 0u);
        EXPECT_EQ(t.Pushed(), taken);
        EXPECT_FALSE(t.WantsWrite());
        EXPECT_EQ(t.Receive().status, CTransport::Status::kDone);  // nothing to read is no failure
        // Closed with all that unread: a reset.
        close(p.theirs);
        p.theirs = -1;
        io = t.Receive();
        EXPECT_EQ(io.status, CTransport::Status::kFailed);
        EXPECT_TRUE(io.reset);
    }
    {
        Pair p;
        ASSERT_TRUE(p.ok);
        CPlainTransport t(p.ours);
        ASSERT_EQ(write(p.theirs, "hello", 5), 5);  // what a collector says is dropped
        EXPECT_EQ(t.Receive().status, CTransport::Status::kDone);
        close(p.theirs);
        p.theirs = -1;
        const CTransport::Io io = t.Receive();
        EXPECT_EQ(io.status, CTransport::Status::kClosed);
        EXPECT_FALSE(io.reset);
        EXPECT_EQ(io.reason, "the collector closed the connection");
    }
}

// --- the sender against socket-pair collectors ---

// A clock that moves only when the test moves it. A WaitFor on it blocks
// until its condition holds or the test has moved the clock past its end;
// the test can wait for the sender to be blocked in one.
class ManualClock : public tools::CClock {
public:
    int64_t NowMs() override { return m_now.load(); }

    void WaitFor(std::unique_lock<std::mutex>& hold, std::condition_variable& wake, int64_t ms,
                 const std::function<bool()>& done) override {
        if (done()) return;
        const int64_t until = m_now.load() + ms;
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_waits;
            m_waiting = true;
            m_until = until;
        }
        m_changed.notify_all();
        // The sender's own notifications wake it at once; a move of this
        // clock is seen within a real millisecond.
        while (!done() && m_now.load() < until) wake.wait_for(hold, std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> g(m_lock);
        m_waiting = false;
    }

    void Advance(int64_t ms) { m_now += ms; }
    void AdvanceTo(int64_t t) {
        int64_t now = m_now.load();
        while (now < t && !m_now.compare_exchange_weak(now, t)) {
        }
    }

    // Waits up to timeoutMs (real) until the sender is blocked in a wait
    // that ends later than now; *until is when.
    bool AwaitBlocked(int timeoutMs, int64_t* until) {
        std::unique_lock<std::mutex> g(m_lock);
        const bool found = m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                              [&] { return m_waiting && m_until > m_now.load(); });
        if (found) *until = m_until;
        return found;
    }

    // Waits (up to 10 real seconds) until the sender is blocked in a wait
    // that began after `waitsBefore` waits; *until is when it ends.
    bool AwaitWait(uint64_t waitsBefore, int64_t* until) {
        std::unique_lock<std::mutex> g(m_lock);
        const bool found = m_changed.wait_for(g, std::chrono::seconds(10),
                                              [&] { return m_waiting && m_waits > waitsBefore; });
        if (found) *until = m_until;
        return found;
    }
    uint64_t Waits() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_waits;
    }

private:
    std::atomic<int64_t> m_now{1000000};
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_waits = 0;
    bool m_waiting = false;
    int64_t m_until = 0;
};

// A socket pair's sender end: what its socket took is in the peer's
// buffer, which is what a TCP acknowledgement says too (while *acknowledge
// holds; otherwise nothing is acknowledged, as by a peer whose window
// stays shut).
class PairTransport : public CPlainTransport {
public:
    PairTransport(int fd, const std::atomic<bool>* acknowledge) : CPlainTransport(fd), m_acknowledge(acknowledge) {}
    bool Acknowledged(uint64_t* bytes) const override {
        *bytes = m_acknowledge->load() ? Pushed() : 0;
        return true;
    }

private:
    const std::atomic<bool>* m_acknowledge;
};

// Collectors made of socket pairs: each connection the sender opens gets a
// reader thread that takes octet-counted frames, up to `takeBytes` of the
// connection (then it closes, a reset when bytes were left unread), or
// until the sender closes.
class PairCollector {
public:
    // Connection i takes takes[i] bytes, the last entry standing for the
    // rest; SIZE_MAX: everything until the sender closes.
    explicit PairCollector(std::vector<size_t> takes = {SIZE_MAX}) : m_takes(std::move(takes)) {}
    // False: the connections acknowledge nothing from now on.
    std::atomic<bool> acknowledge{true};
    ~PairCollector() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_quit = true;
        }
        for (std::thread& t : m_readers) t.join();
    }

    std::function<std::unique_ptr<CTransport>(std::string*)> Connector() {
        return [this](std::string* reason) -> std::unique_ptr<CTransport> {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
                *reason = "no socket pair";
                return nullptr;
            }
            std::lock_guard<std::mutex> g(m_lock);
            if (m_connections >= kMaxConnections) {
                close(fds[0]);
                close(fds[1]);
                *reason = "the test's collector takes no more connections";
                return nullptr;
            }
            const size_t take = m_takes[std::min<size_t>(m_connections, m_takes.size() - 1)];
            ++m_connections;
            m_open.insert(fds[1]);
            m_readers.emplace_back(&PairCollector::Read, this, fds[1], take);
            m_changed.notify_all();
            return std::make_unique<PairTransport>(fds[0], &acknowledge);
        };
    }

    // Waits (up to `seconds` real ones) until `done` holds for the frames
    // so far.
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done, int seconds = 30) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::seconds(seconds), [&] { return done(m_frames); });
    }
    // Waits (up to `seconds` real ones) until `count` different frames
    // came; false at once when the connections ran out before.
    bool WaitForDistinct(size_t count, int seconds = 30) {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait_for(g, std::chrono::seconds(seconds),
                           [&] { return m_distinct.size() >= count || m_connections >= kMaxConnections; });
        return m_distinct.size() >= count;
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    // Waits (up to 30 real seconds) until `count` connections were opened.
    bool WaitForConnections(int count) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::seconds(30), [&] { return m_connections >= count; });
    }
    int Connections() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_connections;
    }
    // True when every connection still open has had all it was sent read.
    bool AllRead() {
        std::lock_guard<std::mutex> g(m_lock);
        for (int fd : m_open) {
            int unread = 0;
            if (ioctl(fd, FIONREAD, &unread) != 0 || unread > 0) return false;
        }
        return true;
    }

private:
    void Read(int fd, size_t takeBytes) {
        std::string stream;
        size_t taken = 0;
        char buffer[4096];
        while (taken < takeBytes) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (m_quit) break;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            const size_t want = std::min(sizeof buffer, takeBytes - taken);
            const ssize_t n = read(fd, buffer, want);
            if (n <= 0) break;
            taken += static_cast<size_t>(n);
            stream.append(buffer, static_cast<size_t>(n));
            TakeFrames(&stream);
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_open.erase(fd);
        close(fd);
    }

    void TakeFrames(std::string* stream) {
        std::lock_guard<std::mutex> g(m_lock);
        for (;;) {
            const size_t space = stream->find(' ');
            if (space == std::string::npos) break;
            const size_t length = std::stoul(stream->substr(0, space));
            if (stream->size() < space + 1 + length) break;
            m_frames.push_back(stream->substr(space + 1, length));
            m_distinct.insert(m_frames.back());
            stream->erase(0, space + 1 + length);
        }
        m_changed.notify_all();
    }

    // Enough for any sender that makes progress; a bound for one that does not.
    static constexpr int kMaxConnections = 3000;

    const std::vector<size_t> m_takes;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::thread> m_readers;
    std::vector<std::string> m_frames;
    int m_connections = 0;
    std::set<std::string> m_distinct;
    std::set<int> m_open;
    bool m_quit = false;
};

// Moves a ManualClock on whenever the sender waits on it and `mayMove`
// holds (the collector has read everything it was sent, so that no time
// passes on the sender's clock that the collector did not have too): time
// runs only as fast as the sender and the collector get on.
class ClockDriver {
public:
    ClockDriver(ManualClock* clock, std::function<bool()> mayMove)
        : m_thread([this, clock, mayMove = std::move(mayMove)] {
              while (!m_stop.load()) {
                  int64_t until = 0;
                  if (clock->AwaitBlocked(5, &until) && mayMove()) clock->AdvanceTo(until);
              }
          }) {}
    ~ClockDriver() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Messages of 90 bytes, about a log line's.
std::string Numbered(int i) {
    char text[32];
    snprintf(text, sizeof text, "message %06d ", i);
    return text + std::string(90 - 15, 'x');
}

class SenderTest : public ::testing::Test {
protected:
    // Starts the sender against a collector whose connections take
    // `takes` bytes (see PairCollector).
    void StartSender(std::vector<size_t> takes = {SIZE_MAX}, size_t queueLimit = 10000, int backoffMinMs = 100,
                     int backoffMaxMs = 5000) {
        collector = std::make_unique<PairCollector>(std::move(takes));
        CSyslogSender::Settings settings;
        settings.host = "pair";
        settings.port = "1";
        settings.queueLimit = queueLimit;
        settings.backoffMinMs = backoffMinMs;
        settings.backoffMaxMs = backoffMaxMs;
        CSyslogSender::Seams seams;
        seams.clock = &clock;
        seams.connect = collector->Connector();
        sender = std::make_unique<CSyslogSender>(settings, [this](const std::string& line) { Said(line); }, seams);
        std::string error;
        ASSERT_TRUE(sender->Start(&error)) << error;
    }
    void Said(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    void PushNumbered(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(sender->Push(Frame(Numbered(i))));
    }
    // The distinct numbers among `frames`; fails on one that is not ours.
    static std::set<int> Distinct(const std::vector<std::string>& frames) {
        std::set<int> seen;
        for (const std::string& f : frames) {
            int n = -1;
            EXPECT_TRUE(f.size() == 90 && sscanf(f.c_str(), "message %d", &n) == 1 && f == Numbered(n))
                << "not a whole message: " << f;
            seen.insert(n);
        }
        return seen;
    }

    // Moves the clock on whenever the sender waits and the collector has
    // read all it was sent.
    void DriveClock() {
        driver = std::make_unique<ClockDriver>(&clock, [this] { return collector->AllRead(); });
    }

    ManualClock clock;
    std::unique_ptr<PairCollector> collector;  // outlives the sender
    std::unique_ptr<CSyslogSender> sender;
    std::unique_ptr<ClockDriver> driver;
    std::mutex lock;
    std::vector<std::string> lines;
};

TEST_F(SenderTest, FramesArriveWholeInOrderAndCountAsSent) {
    StartSender();
    constexpr int kCount = 3000;
    PushNumbered(kCount);
    ASSERT_TRUE(collector->WaitUntil([&](const std::vector<std::string>& got) { return got.size() >= kCount; }));
    sender->Stop(2000);
    const CSyslogSender::Totals totals = sender->GetTotals();
    const std::vector<std::string> got = collector->Frames();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], Numbered(i));
    EXPECT_EQ(totals.queued, static_cast<uint64_t>(kCount));
    EXPECT_EQ(totals.sent, static_cast<uint64_t>(kCount));
    EXPECT_EQ(totals.unsent, 0u);
    EXPECT_EQ(totals.resent, 0u);
    EXPECT_EQ(collector->Connections(), 1);
    EXPECT_EQ(Lines().at(0), "connected to pair:1");
}

// The first connection is reset after 3000 bytes, in the middle of a
// frame: the next one carries again, whole, what the first may have lost.
TEST_F(SenderTest, AResetConnectionsFramesGoAgainWhole) {
    StartSender({3000, SIZE_MAX});
    DriveClock();
    constexpr int kCount = 2000;
    PushNumbered(kCount);
    ASSERT_TRUE(collector->WaitForDistinct(kCount)) << collector->Frames().size();
    sender->Stop(2000);
    EXPECT_EQ(collector->Connections(), 2);
    EXPECT_EQ(Distinct(collector->Frames()).size(), static_cast<size_t>(kCount));
    const CSyslogSender::Totals totals = sender->GetTotals();
    EXPECT_GT(totals.resent, 0u);
    EXPECT_EQ(totals.sent, static_cast<uint64_t>(kCount));
    EXPECT_EQ(totals.unsent, 0u);
}

// A collector that reads 30,000 bytes of every connection and closes it
// with the rest unread. Each new connection must start with what it has
// not had yet, not with what it read already, and nothing may be given up.
TEST_F(SenderTest, ACollectorThatReadsPartOfEachConnectionGetsEveryMessage) {
    constexpr int kCount = 20000;
    StartSender({30000}, kCount);
    DriveClock();
    PushNumbered(kCount);
    // Some two hundred connections and as many seconds on the sender's
    // clock; the real bound only catches a sender that makes no progress.
    const bool all = collector->WaitForDistinct(kCount, 180);
    const std::vector<std::string> got = collector->Frames();
    EXPECT_TRUE(all) << Distinct(got).size() << " distinct messages of " << kCount << " in " << got.size()
                     << " over " << collector->Connections() << " connections";
    sender->Stop(0);
    if (all) {
        EXPECT_EQ(sender->GetTotals().sent, static_cast<uint64_t>(kCount));
    }
}

// Connections that the collector closes at once deliver nothing: each is a
// failed attempt, after which the sender waits, twice as long each time.
TEST_F(SenderTest, ConnectionsThatDeliverNothingBackOff) {
    StartSender({0});
    // Read before the clock may move: the first connection (and its first
    // wait) may come before the records do.
    const int64_t start = clock.NowMs();
    DriveClock();
    PushNumbered(10);
    ASSERT_TRUE(collector->WaitForConnections(8));
    // 100 + 200 + ... + 3200 + 5000 ms between the eight.
    EXPECT_GE(clock.NowMs() - start, 11300);
    sender->Stop(0);
}

// However fast such connections come, the lines about them are one a
// second, and a count tells how many were held back.
TEST_F(SenderTest, LinesAboutFailedConnectionsAreLimited) {
    StartSender({0}, 10000, 10, 10);
    const int64_t start = clock.NowMs();  // before the clock may move
    DriveClock();
    PushNumbered(10);
    ASSERT_TRUE(collector->WaitForConnections(300));
    const int64_t seconds = (clock.NowMs() - start) / 1000;
    sender->Stop(0);
    size_t about = 0;
    bool counted = false;
    for (const std::string& line : Lines()) {
        if (line.rfind("connected to", 0) == 0 || line.rfind("disconnected from", 0) == 0) ++about;
        counted = counted || line.find("held back") != std::string::npos;
    }
    EXPECT_LE(about, static_cast<size_t>(seconds) + 2) << "over " << seconds << " s";
    EXPECT_TRUE(counted);
}

// Stopped while every message is written and none acknowledged, the
// sender waits on its clock for an acknowledgement or the end of the
// drain, instead of spinning through it.
TEST_F(SenderTest, TheDrainWaitsForAcknowledgements) {
    for (const bool ackLate : {false, true}) {
        SCOPED_TRACE(ackLate ? "acknowledged during the drain" : "never acknowledged");
        StartSender();
        collector->acknowledge = false;
        PushNumbered(10);
        ASSERT_TRUE(collector->WaitUntil([](const std::vector<std::string>& got) { return got.size() >= 10; }));
        std::atomic<bool> stopped{false};
        const int64_t end = clock.NowMs() + 2000;
        std::thread stopper([&] {
            sender->Stop(2000);
            stopped = true;
        });
        // The clock moves only to the end of each wait the sender is in; a
        // sender that spins is never found waiting.
        bool waited = true;
        for (int missed = 0; !stopped.load();) {
            int64_t until = 0;
            if (!clock.AwaitBlocked(10, &until)) {
                if (++missed == 500 && !stopped.load()) {  // 5 s not found waiting
                    waited = false;
                    break;
                }
                continue;
            }
            missed = 0;
            if (ackLate) collector->acknowledge = true;
            clock.AdvanceTo(until);
        }
        EXPECT_TRUE(waited) << "the drain did not wait on the clock";
        if (!waited) clock.Advance(3000);
        stopper.join();
        EXPECT_EQ(sender->GetTotals().unsent, ackLate ? 0u : 10u);
        if (!ackLate) {
            EXPECT_GE(clock.NowMs(), end);
        }
        sender.reset();
        collector.reset();
    }
}

}  // namespace
