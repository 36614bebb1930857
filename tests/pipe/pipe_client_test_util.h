// Helpers of the subscriber tests: a publisher in a child process driven by
// commands on its standard input, a callback that records what a monitor
// receives (and can hold the reader thread inside a callback), hex for texts
// that travel through a child's standard input, and a fixture with a
// private shared-memory folder.
#ifndef VL_TESTS_PIPE_PIPE_CLIENT_TEST_UTIL_H_
#define VL_TESTS_PIPE_PIPE_CLIENT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "pipe/pipe_api.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/pipe/pipe_test_util.h"
#include "tests/support/child.h"
#include "tests/support/process_probe.h"

namespace subtest {

inline constexpr int kAllBits = PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA | PIPE_CMD;

inline std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex.empty() ? "-" : hex;  // "-": the empty text, so a field is never missing
}

inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    if (hex == "-") return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The GBK bytes of a UTF-8 text, converted as the other pipe tests do.
using pipetest::Gbk;

inline long CurrentTid() { return support::CurrentThreadId(); }

// The text of a log line behind its "[hh:mm:ss mmm] " stamp; the whole line
// when it has no stamp.
inline std::string Unstamped(const std::string& line) {
    if (line.size() >= 15 && line[0] == '[' && line[13] == ']' && line[14] == ' ') return line.substr(15);
    return line;
}

struct EventCopy {
    int et, eh, rt, pm;
    std::string dt;
    bool operator==(const EventCopy& o) const {
        return et == o.et && eh == o.eh && rt == o.rt && pm == o.pm && dt == o.dt;
    }
};

inline void PrintTo(const EventCopy& e, std::ostream* os) {
    *os << "{" << e.et << "," << e.eh << "," << e.rt << "," << e.pm << ",\"" << e.dt << "\"}";
}

struct DataCopy {
    int tp;
    bool hasText;
    std::string dt;
    bool operator==(const DataCopy& o) const { return tp == o.tp && hasText == o.hasText && dt == o.dt; }
};

inline void PrintTo(const DataCopy& d, std::ostream* os) {
    *os << "{" << d.tp << "," << (d.hasText ? "\"" + d.dt + "\"" : std::string("null")) << "}";
}

// What a monitor received through PIPE_CALLBACK, with the user value set
// to the collector. Hold(type) makes the next callback of that type wait
// inside the callback until Let() (or the collector's destruction).
class Collector {
public:
    Collector() = default;
    ~Collector() { Let(); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    static int Callback(intptr_t user, int type, int reserved, void* record) {
        return reinterpret_cast<Collector*>(user)->Take(type, reserved, record);
    }
    intptr_t User() { return reinterpret_cast<intptr_t>(this); }

    // Waits (loosely bounded) until pred() holds under the lock.
    template <class Pred>
    bool WaitFor(Pred pred, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return pred(); });
    }
    bool WaitLogs(std::size_t n) { return WaitFor([&] { return logs.size() >= n; }); }
    bool WaitRates(std::size_t n) { return WaitFor([&] { return rates.size() >= n; }); }
    bool WaitEvents(std::size_t n) { return WaitFor([&] { return events.size() >= n; }); }
    bool WaitData(std::size_t n) { return WaitFor([&] { return data.size() >= n; }); }
    bool WaitHeld() { return WaitFor([&] { return m_held; }); }

    void Hold(int type) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holdType = type;
        m_let = false;
    }
    void Let() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_let = true;
        m_holdType = 0;
        m_changed.notify_all();
    }

    // Read under the lock, or after WaitFor.
    std::vector<std::string> logs;
    std::vector<std::pair<int, int>> rates;
    std::vector<EventCopy> events;
    std::vector<DataCopy> data;
    std::vector<int> badReserved;  // types of callbacks whose reserved argument was not 0
    std::vector<int> rateTails;    // the 8 bytes behind r and s of each rate record, or-ed
    std::vector<long> threads;     // the thread of each callback
    int priority = 0;              // the priority of the last callback's thread (support::CurrentThreadPriority)
    std::atomic<int> logDelayUs{0};  // a slow log consumer: each log callback first sleeps this long

    std::mutex m_lock;
    std::condition_variable m_changed;

private:
    int Take(int type, int reserved, void* record) {
        const int delayUs = logDelayUs.load();
        if (type == PIPE_LOG && delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        std::unique_lock<std::mutex> hold(m_lock);
        if (reserved != 0) badReserved.push_back(type);
        threads.push_back(CurrentTid());
        priority = support::CurrentThreadPriority();
        switch (type) {
            case PIPE_LOG: logs.emplace_back(static_cast<const char*>(record)); break;
            case PIPE_RATE: {
                const PIPE_RATE_RECORD* rate = static_cast<const PIPE_RATE_RECORD*>(record);
                rates.emplace_back(rate->r, rate->s);
                rateTails.push_back(rate->reserved[0] | rate->reserved[1]);
                break;
            }
            case PIPE_EVENT: {
                const PIPE_EVENT_RECORD* e = static_cast<const PIPE_EVENT_RECORD*>(record);
                events.push_back({e->et, e->eh, e->rt, e->pm, std::string(e->dt)});
                break;
            }
            case PIPE_DATA: {
                const PIPE_DATA_RECORD* d = static_cast<const PIPE_DATA_RECORD*>(record);
                data.push_back({d->tp, d->dt != nullptr, d->dt != nullptr ? std::string(d->dt) : std::string()});
                break;
            }
            default: break;
        }
        m_changed.notify_all();
        if (type == m_holdType) {
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(hold, [&] { return m_let; });
            m_held = false;
        }
        return 0;
    }

    int m_holdType = 0;
    bool m_let = true;
    bool m_held = false;
};

// The soak publisher's flood (pipe_client_soak_test.cpp): appends numbered,
// checksummed log lines as fast as it can for `milliseconds`, says
// "sent N", then appends "END" every 10 ms until its standard input has a
// line. Runs inside the sub_publisher child.
int SoakFlood(int handle, int milliseconds);

// A log flood with the other kinds mixed in: rounds of 40 log lines of 200
// bytes, then event et = n, data tp = 2000 + n and rate (n, -n), n = 0, 1, ...,
// one round a millisecond, until its standard input has a line, then says "mixed N" (the rounds
// sent). Runs inside the sub_publisher child.
int MixedFlood(int handle);

// A private shared-memory folder that child processes are pointed at too;
// subscriber handles left open by a failed test are closed.
class SubscriberTest : public ostest::ShmFolderTest {
protected:
    void SetUp() override {
        ostest::ShmFolderTest::SetUp();
        m_set = support::UniqueName("sub");
    }
    void TearDown() override {
        PIPEC_Close(1);
        PIPEC_Close(2);
        ostest::ShmFolderTest::TearDown();
    }

    // Starts the publisher child (see sub_publisher in pipe_client_test.cpp)
    // and waits until it created its channel set.
    ::testing::AssertionResult StartPublisher(support::Child& child, int bits, int global = 0,
                                              const std::string& set = std::string()) {
        if (!child.Spawn("sub_publisher",
                         {folder(), set.empty() ? m_set : set, std::to_string(bits), std::to_string(global)}))
            return ::testing::AssertionFailure() << "spawn failed";
        std::string line;
        if (!child.ReadLine(&line)) return ::testing::AssertionFailure() << "no answer";
        if (line != "created 1") return ::testing::AssertionFailure() << line;
        return ::testing::AssertionSuccess();
    }

    // Sends one command and waits for its "ok".
    static ::testing::AssertionResult Tell(support::Child& child, const std::string& command) {
        if (!child.WriteLine(command)) return ::testing::AssertionFailure() << "write failed: " << command;
        std::string line;
        if (!child.ReadLine(&line, 30000)) return ::testing::AssertionFailure() << "no answer to " << command;
        if (line != "ok") return ::testing::AssertionFailure() << command << " -> " << line;
        return ::testing::AssertionSuccess();
    }

    static ::testing::AssertionResult Quit(support::Child& child) {
        if (!child.WriteLine("quit")) return ::testing::AssertionFailure() << "write failed";
        const int code = child.Wait();
        if (code != 0) return ::testing::AssertionFailure() << "publisher ended with " << code;
        return ::testing::AssertionSuccess();
    }

    std::string m_set;
};

}  // namespace subtest

#endif  // VL_TESTS_PIPE_PIPE_CLIENT_TEST_UTIL_H_
