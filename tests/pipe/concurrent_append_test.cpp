// Appends on one publisher from many threads at once: a subscriber in this
// process checks that every record arrives whole and that each thread's
// records keep their order; and a publisher destroyed and created again
// while other threads keep appending on its handle never takes the process
// down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/sync.h"
#include "pipe/pipe_api.h"
#include "shm/shm_channel.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/pipe/pipe_test_util.h"
#include "tests/support/child.h"

namespace {

constexpr int kThreads = 8;
// How long the writers append. Under wine every wake-up of the monitor is a
// round trip to wine's server, so the writers soon wait for it there; a
// shorter run still interleaves thousands of records of the eight threads.
#if defined(_WIN32)
constexpr std::chrono::milliseconds kWriting{700};
#else
constexpr std::chrono::milliseconds kWriting{2000};
#endif
// And at least this many rounds each, however slow the machine: the run
// ends when both hold, so every thread's records interleave with the others'.
constexpr int kMinRounds = 100;
constexpr int kBits = PIPE_LOG | PIPE_RATE | PIPE_EVENT;
enum Kind { kLog = 0, kRate, kEvent, kKinds };
const char* const kKindNames[kKinds] = {"log", "rate", "event"};
// Filler that makes a record long enough for two overlapping writes to mix.
const std::string kFiller = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string LogText(int thread, int seq) {
    return "t" + std::to_string(thread) + " " + std::to_string(seq) + " " + kFiller;
}
std::string EventText(int thread, int seq) {
    return "e" + std::to_string(thread) + " " + std::to_string(seq) + " " + kFiller.substr(0, 20);
}
PIPE_EVENT_RECORD EventOf(int thread, int seq) {
    PIPE_EVENT_RECORD e;
    std::memset(&e, 0, sizeof e);
    e.et = thread;
    e.eh = seq;
    e.rt = thread * 3;
    e.pm = seq ^ 0x5a5a;
    std::snprintf(e.dt, sizeof e.dt, "%s", EventText(thread, seq).c_str());
    return e;
}

// What the monitor saw: per kind and thread the next number it expects (no
// record may be lost: the writers never run further ahead than the rings
// hold), and the first faults. Log and event records come through a
// subscriber's callback; rates are read from their ring directly, since a
// subscriber hands on only the newest rate of each wake-up.
class Monitor {
public:
    // Every rate line of a read ("r=<thread>&s=<number>\r\n"), with a
    // line cut by the end of the read kept for the next one.
    void TakeRates(const char* bytes, std::size_t n) {
        m_rateText.append(bytes, n);
        std::size_t start = 0, end;
        while ((end = m_rateText.find("\r\n", start)) != std::string::npos) {
            const std::string line = m_rateText.substr(start, end - start);
            start = end + 2;
            int thread = -1, seq = -1;
            const bool parsed = std::sscanf(line.c_str(), "r=%d&s=%d", &thread, &seq) == 2;
            std::lock_guard<std::mutex> hold(m_lock);
            Check(kRate, thread, seq,
                  parsed && line == "r=" + std::to_string(thread) + "&s=" + std::to_string(seq), line);
            received[kRate].fetch_add(1);
        }
        m_rateText.erase(0, start);
    }

    static int Callback(intptr_t user, int type, int, void* record) {
        reinterpret_cast<Monitor*>(user)->Take(type, record);
        return 0;
    }

    std::atomic<long> received[kKinds] = {};

    std::string Faults() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_faults;
    }
    bool AllThreadsReached(int kind, const std::vector<int>& sent) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (int t = 0; t < kThreads; ++t)
            if (m_next[kind][t] != sent[t]) return false;
        return true;
    }

private:
    void Fault(const std::string& what) {
        if (m_faultCount++ < 5) m_faults += what + "\n";
    }
    void Check(int kind, int thread, int seq, bool whole, const std::string& shown) {
        if (!whole || thread < 0 || thread >= kThreads) {
            Fault(std::string(kKindNames[kind]) + " not whole: " + shown);
            return;
        }
        if (seq != m_next[kind][thread])
            Fault(std::string(kKindNames[kind]) + " of thread " + std::to_string(thread) + ": got " +
                  std::to_string(seq) + ", expected " + std::to_string(m_next[kind][thread]));
        m_next[kind][thread] = seq + 1;
    }

    void Take(int type, void* record) {
        std::lock_guard<std::mutex> hold(m_lock);
        int thread = -1, seq = -1;
        switch (type) {
            case PIPE_LOG: {
                const std::string line = static_cast<const char*>(record);
                // "[hh:mm:ss mmm] " then the text.
                const std::string text = line.size() > 15 ? line.substr(15) : std::string();
                const bool parsed = std::sscanf(text.c_str(), "t%d %d", &thread, &seq) == 2;
                Check(kLog, thread, seq, parsed && line[0] == '[' && text == LogText(thread, seq), line);
                received[kLog].fetch_add(1);
                break;
            }
            case PIPE_EVENT: {
                const PIPE_EVENT_RECORD* e = static_cast<const PIPE_EVENT_RECORD*>(record);
                const PIPE_EVENT_RECORD want = EventOf(e->et, e->eh);
                const bool whole = e->rt == want.rt && e->pm == want.pm && std::strcmp(e->dt, want.dt) == 0;
                Check(kEvent, e->et, e->eh, whole, std::string(e->dt));
                received[kEvent].fetch_add(1);
                break;
            }
            default: break;
        }
    }

    std::mutex m_lock;
    int m_next[kKinds][kThreads] = {};
    std::string m_faults;
    int m_faultCount = 0;
    std::string m_rateText;  // the rate reader's thread only
};

class ConcurrentAppendTest : public ostest::ShmFolderTest {
protected:
    void SetUp() override {
        ostest::ShmFolderTest::SetUp();
        m_set = support::UniqueName("many");
    }
    void TearDown() override {
        PIPEC_Close(1);
        PIPES_Destroy(1);
        ostest::ShmFolderTest::TearDown();
    }
    std::string m_set;
};

TEST_F(ConcurrentAppendTest, EveryRecordArrivesWholeAndInEachThreadsOrder) {
    ASSERT_EQ(PIPES_Create(m_set.c_str(), kBits, 0), 1);
    Monitor monitor;
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), PIPE_LOG | PIPE_EVENT), 1);
    ASSERT_EQ(PIPEC_SetCallback(1, &Monitor::Callback, reinterpret_cast<intptr_t>(&monitor)), 1);
    CShmChannel rates;
    const std::string rateName = pipetest::ObjectName(pipetest::kRate, m_set, false);
    ASSERT_EQ(rates.Open(rateName.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting), 1);
    std::atomic<bool> ratesDone{false};
    std::thread rateReader([&] {
        std::vector<char> buffer(65536);
        while (!ratesDone.load()) {
            os::WaitForSingleObject(rates.GetReadEvent().GetHandle(), 20);
            std::int32_t n;
            while ((n = rates.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()))) > 0)
                monitor.TakeRates(buffer.data(), static_cast<std::size_t>(n));
        }
    });

    // Far less than any ring holds: the writers wait for the monitor rather
    // than lose records, so every gap is a fault.
    constexpr long kWindow = 1000;
    std::atomic<long> sent[kKinds] = {};
    std::atomic<bool> stop{false};
    std::atomic<int> slowest[kThreads] = {};
    std::vector<std::vector<int>> counts(kKinds, std::vector<int>(kThreads, 0));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            const auto roomFor = [&](int kind) {
                while (sent[kind].load() - monitor.received[kind].load() > kWindow && !stop.load())
                    std::this_thread::yield();
            };
            int seq = 0;
            for (; !stop.load(); ++seq) {
                roomFor(kLog);
                EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, LogText(t, seq).c_str()), 1);
                sent[kLog].fetch_add(1);
                roomFor(kRate);
                EXPECT_GT(PIPES_AppendRate(1, t, seq), 0);
                sent[kRate].fetch_add(1);
                roomFor(kEvent);
                const PIPE_EVENT_RECORD e = EventOf(t, seq);
                EXPECT_EQ(PIPES_AppendEvent(1, &e), 1);
                sent[kEvent].fetch_add(1);
                slowest[t].store(seq + 1);
            }
            for (int k = 0; k < kKinds; ++k) counts[k][t] = seq;
        });
    }
    std::this_thread::sleep_for(kWriting);
    const auto writing = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto allRan = [&] {
        return std::all_of(std::begin(slowest), std::end(slowest), [](const std::atomic<int>& n) {
            return n.load() >= kMinRounds;
        });
    };
    while (!allRan() && std::chrono::steady_clock::now() < writing)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(allRan()) << "a writer did not get through " << kMinRounds << " rounds in a minute";
    stop.store(true);
    for (std::thread& w : writers) w.join();

    for (int k = 0; k < kKinds; ++k) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!monitor.AllThreadsReached(k, counts[k]) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(monitor.AllThreadsReached(k, counts[k])) << kKindNames[k] << ": records missing";
        EXPECT_EQ(monitor.received[k].load(), sent[k].load()) << kKindNames[k];
    }
    ratesDone.store(true);
    rateReader.join();
    EXPECT_EQ(monitor.Faults(), "");
    EXPECT_EQ(PIPEC_Close(1), 1);
}

// Destroying a publisher while other threads are inside its calls is the
// host's fault, but the calls that entered finish on a whole instance and
// those that come later find the handle invalid; nothing crashes (the
// sanitizer builds see any use of a freed instance). Each round waits until
// a call succeeded on the new instance before destroying it, and until a
// call found the handle invalid before creating the next one, so every
// round exercises both sides whatever the machine's speed.
TEST_F(ConcurrentAppendTest, DestroyWhileOtherThreadsAppendOnTheHandle) {
    const std::string logFolder = pipetest::MakeTempFolder("many");
    ASSERT_FALSE(logFolder.empty());
    ASSERT_EQ(PIPES_Create(m_set.c_str(), kBits | PIPE_DATA, 0), 1);
    ASSERT_EQ(PIPES_SetLogFilePath(1, logFolder.c_str(), 0), 1);

    constexpr int kCallers = 4;
    std::atomic<bool> stop{false};
    std::atomic<long> unexpected{0}, succeeded{0}, invalid{0};
    std::vector<std::thread> callers;
    // Whatever happens below, the callers stop and are joined before the
    // variables they use go out of scope.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop.store(true);
            for (std::thread& t : threads) t.join();
        }
    } joiner{stop, callers};
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            const PIPE_EVENT_RECORD e = EventOf(t, 1);
            const PIPE_DATA_RECORD d = {3, "data"};
            for (int i = 0; !stop.load(); ++i) {
                int result;
                switch ((i + t) % 5) {
                    case 0: result = PIPES_AppendLog(1, (i & 8) ? LOG_TO_FILE | LOG_TO_PIPE : LOG_TO_PIPE, "x"); break;
                    case 1: {
                        // The bytes written, 0 when the ring was full.
                        const int written = PIPES_AppendRate(1, t, i);
                        result = written >= 0 ? 1 : written;
                        break;
                    }
                    case 2: result = PIPES_AppendEvent(1, &e); break;
                    case 3: result = PIPES_AppendData(1, &d); break;
                    default: result = PIPES_SetCallback(1, nullptr, i); break;
                }
                if (result == 1) {
                    succeeded.fetch_add(1);
                } else if (result == -1) {
                    invalid.fetch_add(1);
                } else {
                    unexpected.fetch_add(1);
                }
            }
        });
    }
    // Loosely bounded: only a hang reaches the bound.
    auto grows = [](const std::atomic<long>& counter) {
        const long before = counter.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (counter.load() <= before) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };
    bool ok = true;
    for (int round = 0; round < 40 && ok; ++round) {
        ok = grows(succeeded);
        EXPECT_TRUE(ok) << "no call succeeded on the instance of round " << round;
        ok = ok && PIPES_Destroy(1) == 1;
        ok = ok && grows(invalid);
        EXPECT_TRUE(ok) << "no call found the handle of round " << round << " invalid";
        ok = ok && PIPES_Create(m_set.c_str(), kBits | PIPE_DATA, 0) == 1;
        EXPECT_TRUE(ok) << "round " << round;
        if (ok) PIPES_SetLogFilePath(1, logFolder.c_str(), 0);
    }
    stop.store(true);
    for (std::thread& c : callers) c.join();
    callers.clear();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(PIPES_Destroy(1), 1);
    // Gone for good: every kind of call now says so.
    const PIPE_EVENT_RECORD e = EventOf(0, 1);
    const PIPE_DATA_RECORD d = {3, "data"};
    EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_FILE | LOG_TO_PIPE, "x"), -1);
    EXPECT_EQ(PIPES_AppendRate(1, 0, 0), -1);
    EXPECT_EQ(PIPES_AppendEvent(1, &e), -1);
    EXPECT_EQ(PIPES_AppendData(1, &d), -1);
    EXPECT_EQ(PIPES_SetCallback(1, nullptr, 0), -1);
    std::filesystem::remove_all(logFolder);
}

}  // namespace
