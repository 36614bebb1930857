#include "pipe/pipe_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "os/mapping.h"
#include "os/test_seam.h"
#include "os/types.h"
#include "pipe/pipe_api.h"
#include "shm/shm_layout.h"
#include "tests/pipe/pipe_client_test_util.h"
#include "tests/support/child.h"
#include "tests/support/process_probe.h"

namespace {

using subtest::Collector;
using subtest::DataCopy;
using subtest::EventCopy;
using subtest::FromHex;
using subtest::kAllBits;
using subtest::SubscriberTest;
using subtest::ToHex;
using subtest::Unstamped;

// The text of line i of a "logs" command: "n<i>" padded with dots.
std::string NumberedText(int i, int length) {
    std::string text = "n" + std::to_string(i);
    text.resize(static_cast<std::size_t>(length), '.');
    return text;
}

}  // namespace

// args: shm folder, channel-set name, bits, global flag, and on Linux
// optionally a uid and gid to run as (the child starts as root). A publisher driven
// by one command per line; each is answered "ok" once done:
//   log HEX | logs COUNT LENGTH | rate R S | rates COUNT R S
//   event ET EH RT PM HEX | eventfull ET (a dt field of 600 bytes, no zero)
//   events COUNT (et = 0..COUNT-1) | data TP HEX | datanull TP
//   destroy | create (answered "created H") | quit
//   mixflood (see subtest::MixedFlood; answered when its input has a line)
//   paced COUNT PERSEC: for n = 0..COUNT-1 the log line "p<n>", the event
//     et = n, dt "p<n>" and the rate (n, -n), PERSEC of each kind a second
//   fillrates: the rate (7, 7) until an append stores nothing (at most
//     16 MiB), answered "stored BYTES" (the bytes stored before)
VL_CHILD(sub_publisher) {
    os::test::SetShmFolder(args[0].c_str());
    const std::string set = args[1];
    const int bits = std::stoi(args[2]);
    const int global = std::stoi(args[3]);
#if !defined(_WIN32)
    if (args.size() >= 6 && !support::DropTo(static_cast<uid_t>(std::stoul(args[4])),
                                             static_cast<gid_t>(std::stoul(args[5]))))
        return 126;
#endif
    int handle = PIPES_Create(set.c_str(), bits, global);
    support::Say("created " + std::to_string(handle));
    std::string line;
    while (support::Hear(&line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") return 0;
        if (command == "log") {
            std::string hex;
            in >> hex;
            PIPES_AppendLog(handle, LOG_TO_PIPE, FromHex(hex).c_str());
        } else if (command == "logs") {
            int count = 0, length = 0;
            in >> count >> length;
            for (int i = 0; i < count; ++i) PIPES_AppendLog(handle, LOG_TO_PIPE, NumberedText(i, length).c_str());
        } else if (command == "rate" || command == "rates") {
            int count = 1, r = 0, s = 0;
            if (command == "rates") in >> count;
            in >> r >> s;
            for (int i = 0; i < count; ++i) PIPES_AppendRate(handle, r, s);
        } else if (command == "event") {
            PIPE_EVENT_RECORD record = {};
            std::string hex;
            in >> record.et >> record.eh >> record.rt >> record.pm >> hex;
            const std::string text = FromHex(hex);
            std::memcpy(record.dt, text.data(), std::min(text.size(), sizeof record.dt - 1));
            PIPES_AppendEvent(handle, &record);
        } else if (command == "eventfull") {
            PIPE_EVENT_RECORD record = {};
            in >> record.et;
            std::memset(record.dt, 'z', sizeof record.dt);
            PIPES_AppendEvent(handle, &record);
        } else if (command == "events") {
            int count = 0;
            in >> count;
            for (int i = 0; i < count; ++i) {
                PIPE_EVENT_RECORD record = {};
                record.et = i;
                std::snprintf(record.dt, sizeof record.dt, "n%d", i);
                PIPES_AppendEvent(handle, &record);
            }
        } else if (command == "data") {
            int tp = 0;
            std::string hex;
            in >> tp >> hex;
            const std::string text = FromHex(hex);
            const PIPE_DATA_RECORD record = {tp, text.c_str()};
            PIPES_AppendData(handle, &record);
        } else if (command == "datanull") {
            int tp = 0;
            in >> tp;
            const PIPE_DATA_RECORD record = {tp, nullptr};
            PIPES_AppendData(handle, &record);
        } else if (command == "destroy") {
            PIPES_Destroy(handle);
        } else if (command == "create") {
            handle = PIPES_Create(set.c_str(), bits, global);
            support::Say("created " + std::to_string(handle));
            continue;
        } else if (command == "flood") {
            int milliseconds = 0;
            in >> milliseconds;
            subtest::SoakFlood(handle, milliseconds);
            continue;
        } else if (command == "mixflood") {
            subtest::MixedFlood(handle);
            continue;
        } else if (command == "paced") {
            int count = 0, perSecond = 1;
            in >> count >> perSecond;
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < count;) {
                // Catches up with the clock a millisecond at a time, so the
                // rate holds on average whatever the sleeps' granularity.
                const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start);
                const long long due = std::min<long long>(count, elapsed.count() * perSecond / 1000000 + 1);
                for (; n < due; ++n) {
                    const std::string text = "p" + std::to_string(n);
                    PIPES_AppendLog(handle, LOG_TO_PIPE, text.c_str());
                    PIPE_EVENT_RECORD record = {};
                    record.et = n;
                    std::snprintf(record.dt, sizeof record.dt, "%s", text.c_str());
                    PIPES_AppendEvent(handle, &record);
                    PIPES_AppendRate(handle, n, -n);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else if (command == "fillrates") {
            long long stored = 0;
            for (int got; stored < (16LL << 20) && (got = PIPES_AppendRate(handle, 7, 7)) > 0;) stored += got;
            support::Say("stored " + std::to_string(stored));
            continue;
        } else {
            support::Say("unknown " + command);
            continue;
        }
        support::Say("ok");
    }
    return 0;
}

namespace {

class PipeClientTest : public SubscriberTest {
protected:
    // Opens the monitor's subscriber with the collector as its callback.
    void OpenMonitor(int bits = kAllBits) {
        ASSERT_EQ(PIPEC_Open(m_set.c_str(), bits), 1);
        ASSERT_EQ(PIPEC_SetCallback(1, &Collector::Callback, m_got.User()), 1);
    }

    // The start-up notices of the publisher wait for the callback and reach
    // it first; a marker record shows that everything before it has come,
    // and what was collected is forgotten.
    void SkipEarlierData(support::Child& publisher) {
        ASSERT_TRUE(Tell(publisher, "datanull 1000"));
        ASSERT_TRUE(m_got.WaitFor([&] { return !m_got.data.empty() && m_got.data.back().tp == 1000; }));
        std::lock_guard<std::mutex> hold(m_got.m_lock);
        m_got.data.clear();
    }

    Collector m_got;
};

TEST_F(PipeClientTest, RecordsOfEveryKindReachTheCallbackOnAReaderThreadOfHighPriority) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    OpenMonitor();
    SkipEarlierData(publisher);
    const std::string gbk = subtest::Gbk("呼叫 建立");
    ASSERT_TRUE(Tell(publisher, "log " + ToHex(gbk)));
    ASSERT_TRUE(Tell(publisher, "rate 12 -3"));
    ASSERT_TRUE(Tell(publisher, "event 1 2 0 7 " + ToHex("line busy")));
    ASSERT_TRUE(Tell(publisher, "data 7 " + ToHex("a:b")));
    ASSERT_TRUE(Tell(publisher, "datanull 9"));

    ASSERT_TRUE(m_got.WaitLogs(1));
    ASSERT_TRUE(m_got.WaitRates(1));
    ASSERT_TRUE(m_got.WaitEvents(1));
    ASSERT_TRUE(m_got.WaitData(2));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    ASSERT_EQ(m_got.logs.size(), 1u);
    const std::string& log = m_got.logs[0];
    ASSERT_EQ(log.size(), 15 + gbk.size()) << log;
    EXPECT_EQ(log[0], '[');
    EXPECT_EQ(log.substr(13, 2), "] ");
    EXPECT_EQ(Unstamped(log), gbk);
    EXPECT_EQ(m_got.rates, (std::vector<std::pair<int, int>>{{12, -3}}));
    EXPECT_EQ(m_got.rateTails, std::vector<int>{0});
    EXPECT_EQ(m_got.events, (std::vector<EventCopy>{{1, 2, 0, 7, "line busy"}}));
    // A null text is written as an empty dt, which is there, empty.
    EXPECT_EQ(m_got.data, (std::vector<DataCopy>{{7, true, "a:b"}, {9, true, ""}}));
    EXPECT_TRUE(m_got.badReserved.empty());
    for (long tid : m_got.threads) EXPECT_NE(tid, subtest::CurrentTid());
    EXPECT_EQ(std::set<long>(m_got.threads.begin(), m_got.threads.end()).size(), 1u) << "one reader thread";
#if defined(_WIN32)
    EXPECT_EQ(m_got.priority, 2) << "THREAD_PRIORITY_HIGHEST";
#else
    // Only root may lower a nice value.
    if (support::IsRoot()) {
        const int base = support::CurrentThreadPriority();
        EXPECT_EQ(m_got.priority, std::max(base - 10, -20)) << "THREAD_PRIORITY_HIGHEST";
    }
#endif
    EXPECT_TRUE(Quit(publisher));
}

TEST_F(PipeClientTest, StartupNoticesReachAMonitorWaitingForThePublisherToStartAgain) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    OpenMonitor();
    SkipEarlierData(publisher);
    // The monitor holds the channels, so the set outlives the publisher's
    // instance and the next one attaches to it.
    ASSERT_TRUE(Tell(publisher, "destroy"));
    ASSERT_TRUE(publisher.WriteLine("create"));
    ASSERT_TRUE(publisher.Expect("created 1"));
    ASSERT_TRUE(m_got.WaitData(5));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    const std::vector<DataCopy> expected = {
        {2, true, subtest::Gbk("启动数据监听通道 [成功]")}, {2, true, subtest::Gbk("启动日志监听通道 [成功]")},
        {2, true, subtest::Gbk("启动事件监听通道 [成功]")}, {2, true, subtest::Gbk("启动速率监测通道 [成功]")},
        {2, true, subtest::Gbk("启动命令监听通道 [成功]")},
    };
    EXPECT_EQ(m_got.data, expected);
    EXPECT_TRUE(m_got.logs.empty());
    EXPECT_TRUE(Quit(publisher));
}

// Log texts as a publisher appends them, and the lines a callback gets.
TEST_F(PipeClientTest, LogLinesAreCutTo1024BytesAndEmptyLinesHoldNothingBack) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG));
    OpenMonitor(PIPE_LOG);
    const std::string x1009(1009, 'x');  // with the 15-byte stamp: 1024
    struct Case {
        std::string text;
        std::vector<std::string> lines;  // unstamped first line, the rest whole
    };
    const Case cases[] = {
        {"plain", {"plain"}},
        {"", {""}},
        {x1009, {x1009}},
        {x1009 + "y", {x1009}},
        {std::string(3000, 'w'), {std::string(1009, 'w')}},
        {"a|b:c\tGBK " + subtest::Gbk("呼叫"), {"a|b:c\tGBK " + subtest::Gbk("呼叫")}},
        {"first\r\nsecond", {"first", "second"}},
        // The empty line behind "ended" is skipped, not delivered, and the
        // next record is not held back by it.
        {"ended\r\n", {"ended"}},
        {"after the empty one", {"after the empty one"}},
        {"two\r\n\r\nempties\r\n", {"two", "empties"}},
    };
    std::size_t total = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(Tell(publisher, "log " + ToHex(c.text)));
        total += c.lines.size();
        ASSERT_TRUE(m_got.WaitLogs(total)) << c.text.substr(0, 40);
    }
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    ASSERT_EQ(m_got.logs.size(), total);
    std::size_t at = 0;
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < c.lines.size(); ++i, ++at) {
            const std::string& got = m_got.logs[at];
            EXPECT_LE(got.size(), 1024u);
            EXPECT_EQ(i == 0 ? Unstamped(got) : got, c.lines[i]) << "case " << c.text.substr(0, 40);
        }
    }
    EXPECT_TRUE(Quit(publisher));
}

// dt texts of events, and the events a callback gets for each.
TEST_F(PipeClientTest, EventTextsWithSeparatorsBlanksAndTerminatorsArriveAsTheFormatSays) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_EVENT));
    OpenMonitor(PIPE_EVENT);
    // 0x81 0x7C is one GBK character whose second byte is "|".
    const std::string gbkPipe = "\x81|\xB0\xA1";
    struct Case {
        std::string dt;
        std::vector<std::string> texts;  // one event per text; "" for a record without keys
        bool extraEmpty;                 // the second event carries no keys at all
    };
    const Case cases[] = {
        {"line busy", {"line busy"}, false},
        {"a:b:c", {"a:b:c"}, false},
        {"cut|here", {"cut"}, false},
        {"cut|et:99", {"cut"}, false},  // an extra pair, after the first et
        {"  \"quoted\"\t ", {"quoted"}, false},
        {gbkPipe, {"\x81"}, false},
        {"one\r\ntwo", {"one", ""}, true},
        {"ends\r\n", {"ends", ""}, true},
        {"", {""}, false},
    };
    std::vector<EventCopy> expected;
    int et = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(Tell(publisher, "event " + std::to_string(et) + " 2 3 4 " + ToHex(c.dt)));
        expected.push_back({et, 2, 3, 4, c.texts[0]});
        if (c.extraEmpty) expected.push_back({0, 0, 0, 0, ""});
        ++et;
    }
    ASSERT_TRUE(Tell(publisher, "eventfull 77"));
    expected.push_back({77, 0, 0, 0, std::string(599, 'z')});
    ASSERT_TRUE(m_got.WaitEvents(expected.size()));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_EQ(m_got.events, expected);
    EXPECT_TRUE(Quit(publisher));
}

TEST_F(PipeClientTest, DataRecordsCarryTheirTypeAndTextOrNoText) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_DATA));
    OpenMonitor(PIPE_DATA);
    SkipEarlierData(publisher);
    struct Case {
        int tp;
        std::string dt;
        std::vector<DataCopy> got;
    };
    const Case cases[] = {
        {5, "plain", {{5, true, "plain"}}},
        {-8, "k:v", {{-8, true, "k:v"}}},
        {6, "cut|tp:1", {{6, true, "cut"}}},
        {7, "one\r\ntwo", {{7, true, "one"}, {0, false, ""}}},
        {8, " \"x\" ", {{8, true, "x"}}},
    };
    std::vector<DataCopy> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(Tell(publisher, "data " + std::to_string(c.tp) + " " + ToHex(c.dt)));
        expected.insert(expected.end(), c.got.begin(), c.got.end());
    }
    ASSERT_TRUE(m_got.WaitData(expected.size()));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_EQ(m_got.data, expected);
    EXPECT_TRUE(Quit(publisher));
}

TEST_F(PipeClientTest, OneRateCallbackPerWakeCarriesTheNewestCounters) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_RATE));
    OpenMonitor(PIPE_RATE);
    m_got.Hold(PIPE_RATE);
    ASSERT_TRUE(Tell(publisher, "rate 0 0"));
    ASSERT_TRUE(m_got.WaitHeld());
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(Tell(publisher, "rate " + std::to_string(i) + " " + std::to_string(-i)));
    m_got.Let();
    ASSERT_TRUE(m_got.WaitRates(2));
    // Nothing new since that read, although values came before.
    int r = 5, s = 5;
    EXPECT_EQ(PIPEC_ReadRate(1, &r, &s), -1);
    EXPECT_EQ(r, 5);
    ASSERT_TRUE(Tell(publisher, "rate 7 8"));
    ASSERT_TRUE(m_got.WaitRates(3));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_EQ(m_got.rates, (std::vector<std::pair<int, int>>{{0, 0}, {50, -50}, {7, 8}}));
    EXPECT_TRUE(Quit(publisher));
}

// The reader is held inside a callback while the publisher fills the log
// ring: the record that found the ring full arrives as the head that fitted,
// a line of its own, and what came after the ring was full is lost.
TEST_F(PipeClientTest, ALogRecordCutByAFullRingArrivesAsItsHead) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG));
    OpenMonitor(PIPE_LOG);
    m_got.Hold(PIPE_LOG);
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("held")));
    ASSERT_TRUE(m_got.WaitHeld());
    // 500 + 511 * 1024 bytes leave 524 of the 0x80000-byte ring for the
    // 512th 1024-byte line; the 513th finds no room at all.
    ASSERT_TRUE(Tell(publisher, "logs 1 483"));
    ASSERT_TRUE(Tell(publisher, "logs 513 1007"));
    m_got.Let();
    ASSERT_TRUE(m_got.WaitLogs(1 + 1 + 512));
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("after")));
    ASSERT_TRUE(m_got.WaitLogs(1 + 1 + 512 + 1));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    ASSERT_EQ(m_got.logs.size(), 515u);
    EXPECT_EQ(Unstamped(m_got.logs[1]), NumberedText(0, 483));
    for (int i = 0; i < 511; ++i) ASSERT_EQ(Unstamped(m_got.logs[2 + i]), NumberedText(i, 1007)) << i;
    EXPECT_EQ(m_got.logs[513].size(), 524u);
    EXPECT_EQ(Unstamped(m_got.logs[513]), NumberedText(511, 1007).substr(0, 509));
    EXPECT_EQ(Unstamped(m_got.logs[514]), "after");
    EXPECT_TRUE(Quit(publisher));
}

TEST_F(PipeClientTest, ARateRecordCutAfterItsSecondEqualsSignGivesTheCountersItHolds) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_RATE));
    OpenMonitor(PIPE_RATE);
    m_got.Hold(PIPE_RATE);
    ASSERT_TRUE(Tell(publisher, "rate 1 1"));
    ASSERT_TRUE(m_got.WaitHeld());
    // 23 + 65534 * 16 bytes leave 9 of the 0x100000-byte ring: "r=1000&s=".
    ASSERT_TRUE(Tell(publisher, "rate 12345678 12345678"));
    ASSERT_TRUE(Tell(publisher, "rates 65534 1000 20000"));
    ASSERT_TRUE(Tell(publisher, "rate 3000 40000"));
    m_got.Let();
    ASSERT_TRUE(m_got.WaitRates(2));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_EQ(m_got.rates, (std::vector<std::pair<int, int>>{{1, 1}, {3000, 0}}));
    EXPECT_TRUE(Quit(publisher));
}

// The reader thread is held inside the callback of a first record (a log
// line, else a rate), so that polling alone takes what comes after it. A
// subscriber without read events is no such test: its reader thread looks
// at the channels every 20 ms all the same, which a slow run (wine's) always
// reaches between two records.
class PipeClientPollingTest : public PipeClientTest {
protected:
    void TearDown() override {
        m_got.Let();  // else Close waits for the held thread
        PipeClientTest::TearDown();
    }
    void OpenPolled(support::Child& publisher, int bits) {
        const bool byLog = (bits & PIPE_LOG) != 0;
        m_got.Hold(byLog ? PIPE_LOG : PIPE_RATE);
        OpenMonitor(bits);
        ASSERT_TRUE(Tell(publisher, byLog ? "log " + ToHex("hold") : "rate 0 0"));
        ASSERT_TRUE(m_got.WaitHeld());
    }
};

TEST_F(PipeClientPollingTest, ReadLogTakesLinesInOrderCutToTheBufferAndSkipsEmptyOnes) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG));
    OpenPolled(publisher, PIPE_LOG);
    char buffer[4096];
    EXPECT_EQ(PIPEC_ReadLog(1, buffer, sizeof buffer), 0);
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("one\r\n")));
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("two")));
    ASSERT_TRUE(Tell(publisher, "log " + ToHex(std::string(1500, 'L'))));
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("dropped")));
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("0123456789")));
    struct Step {
        int size;
        int result;
        std::string text;  // unstamped
    };
    const Step steps[] = {
        {4096, 15 + 3, "one"},
        {4096, 15 + 3, "two"},  // the empty line between is skipped
        {4096, 15 + 1500, std::string(1500, 'L')},
        {0, 0, ""},  // no room: the line is taken and dropped
        {21, 20, "01234"},
        {4096, 0, ""},
    };
    for (const Step& step : steps) {
        std::memset(buffer, '#', sizeof buffer);
        const int result = PIPEC_ReadLog(1, step.size > 0 ? buffer : nullptr, step.size);
        ASSERT_EQ(result, step.result) << step.text;
        if (result > 0) {
            EXPECT_EQ(Unstamped(std::string(buffer)), step.text);
            EXPECT_EQ(buffer[result], '\0');
            EXPECT_EQ(buffer[result + 1], '#');
        }
    }
    EXPECT_TRUE(Quit(publisher));
}

// A buffer with room for the terminator only takes one line (the first of
// freshly read text or the next queued one) and delivers none of its text.
TEST_F(PipeClientPollingTest, ReadLogIntoOneByteTakesExactlyOneLine) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG));
    OpenPolled(publisher, PIPE_LOG);
    for (const char* text : {"one", "two", "three", "four"})
        ASSERT_TRUE(Tell(publisher, "log " + ToHex(text)));
    struct Step {
        int size;
        std::string text;  // unstamped; empty: result 0
    };
    const Step steps[] = {{1, ""}, {4096, "two"}, {1, ""}, {4096, "four"}, {4096, ""}};
    for (const Step& step : steps) {
        char buffer[4096];
        std::memset(buffer, '#', sizeof buffer);
        const int result = PIPEC_ReadLog(1, buffer, step.size);
        if (step.text.empty()) {
            ASSERT_EQ(result, 0) << step.size;
            if (step.size == 1) {
                EXPECT_EQ(buffer[0], '\0');
            }
        } else {
            ASSERT_GT(result, 0) << step.text;
            EXPECT_EQ(Unstamped(std::string(buffer)), step.text);
        }
    }
    EXPECT_TRUE(Quit(publisher));
}

TEST_F(PipeClientPollingTest, ReadRateReportsTheNewestCountersOnceAndReadEventTakesEachEvent) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_RATE | PIPE_EVENT));
    OpenPolled(publisher, PIPE_RATE | PIPE_EVENT);
    int r = 0, s = 0;
    EXPECT_EQ(PIPEC_ReadRate(1, &r, &s), -1);
    ASSERT_TRUE(Tell(publisher, "rate 1 2"));
    ASSERT_TRUE(Tell(publisher, "rate -3 4"));
    EXPECT_EQ(PIPEC_ReadRate(1, &r, &s), 1);
    EXPECT_EQ(r, -3);
    EXPECT_EQ(s, 4);
    EXPECT_EQ(PIPEC_ReadRate(1, &r, &s), -1);

    PIPE_EVENT_RECORD record;
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(PIPEC_ReadEvent(1, &record), 0);
    ASSERT_TRUE(Tell(publisher, "event 1 2 3 4 " + ToHex("first")));
    ASSERT_TRUE(Tell(publisher, "event 5 6 7 8 " + ToHex("second")));
    const EventCopy expected[] = {{1, 2, 3, 4, "first"}, {5, 6, 7, 8, "second"}};
    for (const EventCopy& e : expected) {
        ASSERT_EQ(PIPEC_ReadEvent(1, &record), 1);
        EXPECT_EQ((EventCopy{record.et, record.eh, record.rt, record.pm, record.dt}), e);
        EXPECT_EQ(record.reserved1, 0x5A5A5A5A) << "not the library's";
        EXPECT_EQ(record.reserved2, 0x5A5A5A5A);
    }
    EXPECT_EQ(PIPEC_ReadEvent(1, &record), 0);
    EXPECT_TRUE(Quit(publisher));
}

// Rounds of records that each fit the ring, together several rings' worth:
// the ring's end falls inside records (and inside their separators) at
// changing places, and every record still reaches the callback whole, once,
// in order.
TEST_F(PipeClientTest, RecordsAcrossTheRingsEndArriveWhole) {
    constexpr int kRounds = 5;
    constexpr int kLogs = 3000;     // 154-byte lines: 462,000 bytes of a 524,288-byte ring
    constexpr int kEvents = 20000;  // 27 to 31 bytes each: about 590 KB of 1 MiB
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG | PIPE_EVENT));
    OpenMonitor(PIPE_LOG | PIPE_EVENT);
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_TRUE(Tell(publisher, "logs " + std::to_string(kLogs) + " 137"));
        ASSERT_TRUE(Tell(publisher, "events " + std::to_string(kEvents)));
        ASSERT_TRUE(m_got.WaitLogs(static_cast<std::size_t>(round) * kLogs)) << round;
        ASSERT_TRUE(m_got.WaitEvents(static_cast<std::size_t>(round) * kEvents)) << round;
    }
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    ASSERT_EQ(m_got.logs.size(), static_cast<std::size_t>(kRounds * kLogs));
    ASSERT_EQ(m_got.events.size(), static_cast<std::size_t>(kRounds * kEvents));
    for (std::size_t i = 0; i < m_got.logs.size(); ++i)
        ASSERT_EQ(Unstamped(m_got.logs[i]), NumberedText(static_cast<int>(i % kLogs), 137)) << i;
    for (std::size_t i = 0; i < m_got.events.size(); ++i) {
        const int n = static_cast<int>(i % kEvents);
        ASSERT_EQ(m_got.events[i], (EventCopy{n, 0, 0, 0, "n" + std::to_string(n)})) << i;
    }
    EXPECT_TRUE(Quit(publisher));
}

// The reader thread and a polling thread take events at the same time;
// between them every event arrives exactly once.
TEST_F(PipeClientTest, EveryEventIsTakenOnceWhenPollingCompetesWithTheReaderThread) {
    constexpr int kEvents = 20000;  // about 600 KiB: the ring holds them all
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_EVENT));
    OpenMonitor(PIPE_EVENT);
    std::vector<int> polled;  // the poller's until it is joined
    std::atomic<std::size_t> polledCount{0};
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        PIPE_EVENT_RECORD record;
        while (!stop.load()) {
            if (PIPEC_ReadEvent(1, &record) == 1) {
                polled.push_back(record.et);
                {
                    std::lock_guard<std::mutex> hold(m_got.m_lock);
                    polledCount = polled.size();
                }
                m_got.m_changed.notify_all();
                EXPECT_EQ(std::string(record.dt), "n" + std::to_string(record.et));
            }
        }
    });
    ASSERT_TRUE(publisher.WriteLine("events " + std::to_string(kEvents)));
    EXPECT_TRUE(publisher.Expect("ok"));
    m_got.WaitFor([&] { return m_got.events.size() + polledCount.load() >= kEvents; });
    stop = true;
    poller.join();
    std::vector<int> seen(kEvents, 0);
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    for (const EventCopy& e : m_got.events) {
        ASSERT_TRUE(e.et >= 0 && e.et < kEvents) << e.et;
        ++seen[static_cast<std::size_t>(e.et)];
    }
    for (int et : polled) ++seen[static_cast<std::size_t>(et)];
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << "event " << i;
    EXPECT_TRUE(Quit(publisher));
}

// A subscriber that only polls, as a host without a callback does, at the
// pace of a busy publisher: nothing is taken from under it.
TEST_F(PipeClientTest, PollingAloneReceivesEveryLogLineAndEventInOrderAndTheRatesUpToTheNewest) {
    constexpr int kCount = 20000;  // 10,000 of each kind a second for 2 s
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG | PIPE_RATE | PIPE_EVENT));
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT), 1);
    std::vector<std::string> logs;
    std::vector<EventCopy> events;
    std::vector<std::pair<int, int>> rates;
    std::atomic<bool> published{false};
    std::thread poller([&] {
        char line[1025];
        PIPE_EVENT_RECORD event;
        // Once everything is published, one round that finds nothing has
        // taken the rest.
        for (bool last = false;;) {
            bool found = false;
            for (int n; (n = PIPEC_ReadLog(1, line, sizeof line)) > 0; found = true) logs.push_back(line);
            for (; PIPEC_ReadEvent(1, &event) == 1; found = true)
                events.push_back({event.et, event.eh, event.rt, event.pm, event.dt});
            int r = 0, s = 0;
            if (PIPEC_ReadRate(1, &r, &s) == 1) {
                rates.emplace_back(r, s);
                found = true;
            }
            if (found) continue;
            if (last) break;
            last = published.load();
            if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a host's polling pace
        }
    });
    ASSERT_TRUE(publisher.WriteLine("paced " + std::to_string(kCount) + " 10000"));
    const bool ok = publisher.Expect("ok", 60000);
    published = true;
    poller.join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(kCount));
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kCount));
    for (int n = 0; n < kCount; ++n) {
        const std::string text = "p" + std::to_string(n);
        ASSERT_EQ(Unstamped(logs[static_cast<std::size_t>(n)]), text);
        ASSERT_EQ(events[static_cast<std::size_t>(n)], (EventCopy{n, 0, 0, 0, text}));
    }
    // A rate is a level: a read reports the newest of what waits, so the
    // rates come in order and end with the last one published.
    ASSERT_FALSE(rates.empty());
    for (std::size_t i = 0; i < rates.size(); ++i) {
        EXPECT_EQ(rates[i].second, -rates[i].first);
        if (i > 0) {
            ASSERT_GT(rates[i].first, rates[i - 1].first);
        }
    }
    EXPECT_EQ(rates.back().first, kCount - 1);
    EXPECT_TRUE(Quit(publisher));
}

// Records that waited for a callback reach it first, in order, behind what
// was polled; without a callback again, the reader thread takes nothing.
TEST_F(PipeClientTest, ACallbackSetLaterGetsWhatWaitedThenTheRestAndANullOneLeavesRecordsForPolling) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 1);
    ASSERT_TRUE(Tell(publisher, "logs 100 20"));
    ASSERT_TRUE(Tell(publisher, "events 50"));
    ASSERT_TRUE(Tell(publisher, "rate 1 2"));
    ASSERT_TRUE(Tell(publisher, "rate 3 4"));
    ASSERT_TRUE(Tell(publisher, "data 3001 " + ToHex("first")));
    char line[1025];
    for (int i = 0; i < 10; ++i) {
        ASSERT_GT(PIPEC_ReadLog(1, line, sizeof line), 0);
        ASSERT_EQ(Unstamped(line), NumberedText(i, 20));
    }
    ASSERT_EQ(PIPEC_SetCallback(1, &Collector::Callback, m_got.User()), 1);
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("after")));
    ASSERT_TRUE(Tell(publisher, "event 99 0 0 0 " + ToHex("after")));
    ASSERT_TRUE(Tell(publisher, "data 3002 " + ToHex("after")));
    ASSERT_TRUE(m_got.WaitLogs(91));
    ASSERT_TRUE(m_got.WaitEvents(51));
    ASSERT_TRUE(m_got.WaitData(7));
    ASSERT_TRUE(m_got.WaitRates(1));
    ASSERT_TRUE(Tell(publisher, "rate 5 6"));
    ASSERT_TRUE(m_got.WaitFor([&] { return m_got.rates.back() == std::make_pair(5, 6); }));
    {
        std::lock_guard<std::mutex> hold(m_got.m_lock);
        ASSERT_EQ(m_got.logs.size(), 91u);
        for (int i = 0; i < 90; ++i) ASSERT_EQ(Unstamped(m_got.logs[static_cast<std::size_t>(i)]), NumberedText(10 + i, 20));
        EXPECT_EQ(Unstamped(m_got.logs[90]), "after");
        ASSERT_EQ(m_got.events.size(), 51u);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(m_got.events[static_cast<std::size_t>(i)].et, i);
        EXPECT_EQ(m_got.events[50], (EventCopy{99, 0, 0, 0, "after"}));
        // The publisher's start-up notices, one per channel, waited too.
        ASSERT_EQ(m_got.data.size(), 7u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(m_got.data[static_cast<std::size_t>(i)].tp, 2) << i;
        EXPECT_EQ(m_got.data[5], (DataCopy{3001, true, "first"}));
        EXPECT_EQ(m_got.data[6], (DataCopy{3002, true, "after"}));
        // The newest rate of what waited, then the next.
        EXPECT_EQ(m_got.rates, (std::vector<std::pair<int, int>>{{3, 4}, {5, 6}}));
    }

    ASSERT_EQ(PIPEC_SetCallback(1, nullptr, 0), 1);
    ASSERT_TRUE(Tell(publisher, "events 30"));
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("polled")));
    PIPE_EVENT_RECORD event;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(PIPEC_ReadEvent(1, &event), 1) << i;
        EXPECT_EQ(event.et, i);
    }
    ASSERT_GT(PIPEC_ReadLog(1, line, sizeof line), 0);
    EXPECT_EQ(Unstamped(line), "polled");
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_EQ(m_got.events.size(), 51u);
    EXPECT_EQ(m_got.logs.size(), 91u);
    EXPECT_TRUE(Quit(publisher));
}

// What a callback that polls and changes the callback itself saw: for each
// event, who got it ('a' and 'b' the two callbacks, 'p' a poll inside one).
struct SwitchingLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<char, int>> got;
    bool nulled = false;
};

struct SwitchingCallback {
    SwitchingLog* log;
    char name;
    SwitchingCallback* next;  // set as the callback at event 20

    static int Take(intptr_t user, int type, int, void* record) {
        auto* self = reinterpret_cast<SwitchingCallback*>(user);
        if (type != PIPE_EVENT) return 0;
        const int et = static_cast<const PIPE_EVENT_RECORD*>(record)->et;
        std::lock_guard<std::mutex> hold(self->log->lock);
        self->log->got.emplace_back(self->name, et);
        if (et == 10) {
            PIPE_EVENT_RECORD polled = {};
            if (PIPEC_ReadEvent(1, &polled) == 1) self->log->got.emplace_back('p', polled.et);
        } else if (et == 20 && self->next != nullptr) {
            PIPEC_SetCallback(1, &Take, reinterpret_cast<intptr_t>(self->next));
        } else if (et == 30) {
            PIPEC_SetCallback(1, nullptr, 0);
            self->log->nulled = true;
            self->log->changed.notify_all();
        }
        return 0;
    }
};

// The events wait in the ring before the callback comes, so the reader
// thread finds many at once. Inside a callback, a poll takes the very next
// event, a new callback gets the event right after the one that set it, and
// a null callback leaves the rest, in order, for polling.
TEST_F(PipeClientTest, ACallbackThatPollsOrChangesTheCallbackSeesEveryEventOnceInOrder) {
    constexpr int kEvents = 200;
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_EVENT));
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), PIPE_EVENT), 1);
    ASSERT_TRUE(Tell(publisher, "events " + std::to_string(kEvents)));
    SwitchingLog log;
    SwitchingCallback b{&log, 'b', nullptr};
    SwitchingCallback a{&log, 'a', &b};
    ASSERT_EQ(PIPEC_SetCallback(1, &SwitchingCallback::Take, reinterpret_cast<intptr_t>(&a)), 1);
    {
        std::unique_lock<std::mutex> hold(log.lock);
        ASSERT_TRUE(log.changed.wait_for(hold, std::chrono::seconds(20), [&] { return log.nulled; }));
    }
    PIPE_EVENT_RECORD event;
    std::vector<int> polled;
    while (PIPEC_ReadEvent(1, &event) == 1) polled.push_back(event.et);

    std::vector<std::pair<char, int>> expected;
    for (int et = 0; et <= 30; ++et) expected.emplace_back(et == 11 ? 'p' : et <= 20 ? 'a' : 'b', et);
    std::vector<int> rest;
    for (int et = 31; et < kEvents; ++et) rest.push_back(et);
    std::lock_guard<std::mutex> hold(log.lock);
    EXPECT_EQ(log.got, expected);
    EXPECT_EQ(polled, rest);
    EXPECT_TRUE(Quit(publisher));
}

// Nobody takes from the ring: it fills to its last byte, and the publisher
// then stores nothing more instead of waiting for a reader.
TEST_F(PipeClientTest, ARingNobodyTakesFromFillsAndThenDropsWithoutHoldingThePublisher) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_RATE));
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), PIPE_RATE), 1);
    ASSERT_TRUE(publisher.WriteLine("fillrates"));
    std::string stored;
    ASSERT_TRUE(publisher.ReadLine(&stored, 60000));
    EXPECT_EQ(stored, "stored " + std::to_string(pipetest::kRate.capacity));
    // All of it waits for the poll (its last record cut where the ring
    // ended: its s is lost).
    int r = 0, s = 0;
    EXPECT_EQ(PIPEC_ReadRate(1, &r, &s), 1);
    EXPECT_EQ(r, 7);
    EXPECT_TRUE(Quit(publisher));
}

TEST_F(PipeClientTest, AMonitorFindsASetCreatedUnderGlobalNames) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits, 1));
    for (const pipetest::ChannelName* channel : {&pipetest::kLog, &pipetest::kData}) {
        const std::string local = pipetest::ObjectName(*channel, m_set, false);
        os::HANDLE mapping = os::OpenFileMappingA(os::FILE_MAP_READ, os::FALSE_, local.c_str());
        EXPECT_EQ(mapping, nullptr) << local << " is there: the set is not only global";
        if (mapping != nullptr) os::CloseHandle(mapping);
    }
    OpenMonitor();
    SkipEarlierData(publisher);
    ASSERT_TRUE(Tell(publisher, "log " + ToHex("global")));
    ASSERT_TRUE(Tell(publisher, "event 3 0 0 0 " + ToHex("g")));
    ASSERT_TRUE(Tell(publisher, "rate 4 5"));
    ASSERT_TRUE(Tell(publisher, "data 6 " + ToHex("d")));
    ASSERT_TRUE(m_got.WaitLogs(1));
    ASSERT_TRUE(m_got.WaitEvents(1));
    ASSERT_TRUE(m_got.WaitRates(1));
    ASSERT_TRUE(m_got.WaitData(1));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_EQ(Unstamped(m_got.logs[0]), "global");
    EXPECT_EQ(m_got.events, (std::vector<EventCopy>{{3, 0, 0, 0, "g"}}));
    EXPECT_EQ(m_got.rates, (std::vector<std::pair<int, int>>{{4, 5}}));
    EXPECT_EQ(m_got.data, (std::vector<DataCopy>{{6, true, "d"}}));
    EXPECT_TRUE(Quit(publisher));
}

TEST_F(PipeClientTest, OpenFindsNothingWithoutAPublisherAlsoAfterOneWasKilled) {
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), PIPE_LOG), 0);
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 1);
    EXPECT_EQ(PIPEC_Close(1), 1);
    publisher.Kill(SIGKILL);
    EXPECT_EQ(publisher.Wait(), 128 + SIGKILL);
    // Bits that name no channel find nothing either: no handle, no slot taken.
    for (int bits : {PIPE_LOG, PIPE_RATE, PIPE_EVENT, PIPE_DATA, PIPE_CMD, kAllBits, 0x20, 0x7FFFFFE0})
        EXPECT_EQ(PIPEC_Open(m_set.c_str(), bits), 0) << bits;
}

// Open's result for the channels a publisher made and the channels asked for.
struct OpenCase {
    const char* title;
    int published;
    int requested;
    int result;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.title; }

class PipeClientOpenTest : public SubscriberTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(PipeClientOpenTest, ReportsTheFirstMissingChannelInTheOrderOfOpening) {
    const OpenCase& c = GetParam();
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, c.published));
    CPipeClient client;
    EXPECT_EQ(client.Open(m_set.c_str(), c.requested), c.result);
    client.Close();
    EXPECT_TRUE(Quit(publisher));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, PipeClientOpenTest,
    ::testing::Values(OpenCase{"All", kAllBits, kAllBits, 1}, OpenCase{"NoBits", kAllBits, 0, -1},
                      OpenCase{"Log", PIPE_DATA, PIPE_LOG | PIPE_DATA, -4},
                      OpenCase{"Rate", PIPE_LOG, PIPE_LOG | PIPE_RATE | PIPE_EVENT, -2},
                      OpenCase{"Event", PIPE_LOG | PIPE_RATE, PIPE_LOG | PIPE_RATE | PIPE_EVENT, -3},
                      OpenCase{"Data", PIPE_LOG | PIPE_EVENT, PIPE_DATA | PIPE_EVENT, -5},
                      OpenCase{"Command", PIPE_DATA, PIPE_DATA | PIPE_CMD, -6},
                      OpenCase{"CommandAlone", PIPE_CMD, PIPE_CMD, 1},
                      OpenCase{"OnlyUnknownBits", PIPE_LOG, 0x20, -1},
                      OpenCase{"UnknownBitsBesideLog", PIPE_LOG, 0x20 | PIPE_LOG, 1}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.title); });

TEST_F(SubscriberTest, ChannelsOpenedBeforeAFailingOneStayOpenUntilTheInstanceGoes) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, PIPE_LOG | PIPE_RATE));
    auto failed = std::make_unique<CPipeClient>();
    ASSERT_EQ(failed->Open(m_set.c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT), -3);
    ASSERT_TRUE(Quit(publisher));
    // Only the failed instance still holds the log and rate channels.
    {
        CPipeClient other;
        EXPECT_EQ(other.Open(m_set.c_str(), PIPE_LOG | PIPE_RATE), 1);
    }
    failed.reset();
    CPipeClient late;
    EXPECT_EQ(late.Open(m_set.c_str(), PIPE_LOG), -4);
}

TEST_F(SubscriberTest, HandlesFollowTheTableAndInvalidOnesGetTheirResults) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), 0), 0);
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), PIPE_LOG), 1) << "bits 0 left the slots free";
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), PIPE_RATE), 2);
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), PIPE_EVENT), -1);
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), 0), -1) << "slots are looked at first";
    EXPECT_EQ(PIPEC_Close(1), 1);
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), PIPE_DATA), 1) << "handle 1 is reused";

    int r = 0, s = 0;
    PIPE_EVENT_RECORD event = {};
    char buffer[16];
    for (int handle : {0, 3, -1, 1000}) {
        EXPECT_EQ(PIPEC_Close(handle), 0) << handle;
        EXPECT_EQ(PIPEC_ReadLog(handle, buffer, sizeof buffer), -1) << handle;
        EXPECT_EQ(PIPEC_ReadRate(handle, &r, &s), 0) << handle;
        EXPECT_EQ(PIPEC_ReadEvent(handle, &event), 0) << handle;
        EXPECT_EQ(PIPEC_SetCallback(handle, nullptr, 0), -1) << handle;
    }
    EXPECT_EQ(PIPEC_Close(2), 1);
    EXPECT_EQ(PIPEC_Close(2), 0) << "closed already";
    EXPECT_EQ(PIPEC_ReadLog(2, buffer, sizeof buffer), -1);
    EXPECT_EQ(PIPEC_ReadRate(2, &r, &s), 0);
    EXPECT_EQ(PIPEC_ReadEvent(2, &event), 0);
    for (const auto& [a, b] : std::vector<std::pair<int, int>>{{0, 0}, {1, 2}, {-1, 7}, {2147483647, -5}})
        EXPECT_EQ(PIPEC_ExceCmd(a, b), 0);
    EXPECT_EQ(PIPEC_Close(1), 1);
    EXPECT_TRUE(Quit(publisher));
}

// A subscriber without its reader thread or its events would never deliver
// a record: PIPEC_Open says so, and the slot is free again.
TEST_F(SubscriberTest, OpenFailsWhenTheReaderThreadOrItsEventsCannotBeMade) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    const std::pair<const char*, int> failures[] = {{"CreateThread", 1}, {"CreateEventA", 2}};
    for (const auto& [function, count] : failures) {
        os::test::FailNext(function, count, os::ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 0) << function;
        os::test::ClearFailures();
        EXPECT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 1) << function;
        EXPECT_EQ(PIPEC_Close(1), 1);
    }
    EXPECT_TRUE(Quit(publisher));
}

// args: shm folder, channel-set name. A monitor whose callback is still
// running when PIPEC_Close gives up waiting for it: says "held", then
// "closed <ms>", lets the callback return and says "gone" once the reader
// thread has left. Run under the sanitizer build, a touch of freed memory
// by the late thread ends the process.
VL_CHILD(sub_slow_monitor) {
    os::test::SetShmFolder(args[0].c_str());
    // A runtime that starts a helper thread with the first thread of the
    // process (ThreadSanitizer's does) has it before the count is taken.
    std::thread([] {}).join();
    const int before = support::ThreadCount();
    Collector got;
    got.Hold(PIPE_LOG);
    if (PIPEC_Open(args[1].c_str(), PIPE_LOG) != 1) return 2;
    PIPEC_SetCallback(1, &Collector::Callback, got.User());
    support::Say("open");
    if (!got.WaitHeld()) return 3;
    support::Say("held");
    const auto start = std::chrono::steady_clock::now();
    const int closed = PIPEC_Close(1);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    support::Say("closed " + std::to_string(closed) + " " + std::to_string(waited >= 2900 ? 1 : 0));
    got.Let();
    for (int i = 0; i < 1000 && support::ThreadCount() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    support::Say(support::ThreadCount() == before ? "gone" : "still there");
    // The slot is free again and a new subscriber works.
    support::Say("reopened " + std::to_string(PIPEC_Open(args[1].c_str(), PIPE_LOG)));
    return 0;
}

TEST_F(SubscriberTest, CloseGoesOnAfterItsWaitAndTheLateReaderThreadTouchesNothingFreed) {
    ASSERT_EQ(PIPES_Create(m_set.c_str(), PIPE_LOG, 0), 1);
    support::Child monitor;
    ASSERT_TRUE(monitor.Spawn("sub_slow_monitor", {folder(), m_set}));
    ASSERT_TRUE(monitor.Expect("open"));
    ASSERT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, "hold me"), 1);
    ASSERT_TRUE(monitor.Expect("held"));
    ASSERT_TRUE(monitor.Expect("closed 1 1", 15000));
    // More lines while the late thread is still inside its callback: they
    // must not be delivered or read.
    ASSERT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, "not for the closed one"), 1);
    ASSERT_TRUE(monitor.Expect("gone"));
    ASSERT_TRUE(monitor.Expect("reopened 1"));
    EXPECT_EQ(monitor.Wait(), 0);
    EXPECT_EQ(PIPES_Destroy(1), 1);
}

// args: shm folder, channel-set name. Opens subscriber 1 on the log
// channel and subscriber 2 on the event channel, says "open", and returns
// from main with both still open when told "exit".
VL_CHILD(sub_exiting_monitor) {
    os::test::SetShmFolder(args[0].c_str());
    // Outlives main (and stays reachable for the leak check): the reader
    // threads may still deliver while the process ends.
    static Collector* const got = new Collector;
    if (PIPEC_Open(args[1].c_str(), PIPE_LOG) != 1 || PIPEC_Open(args[1].c_str(), PIPE_EVENT) != 2) return 2;
    PIPEC_SetCallback(1, &Collector::Callback, got->User());
    PIPEC_SetCallback(2, &Collector::Callback, got->User());
    support::Say("open");
    std::string line;
    support::Hear(&line);
    return 0;
}

// The attach count of a mapping read through a raw view, which does not
// count itself: it goes down only when an end closes its channel.
std::uint32_t AttachCountOf(const std::string& name) {
    os::HANDLE mapping = os::OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE_, name.c_str());
    if (mapping == nullptr) return 0xFFFFFFFFu;
    void* view = os::MapViewOfFile(mapping, os::FILE_MAP_READ, 0, 0, 0);
    std::uint32_t count = 0xFFFFFFFFu;
    if (view != nullptr) {
        count = std::atomic_ref<std::uint32_t>(static_cast<shm::ShmChannelHeader*>(view)->attachCount).load();
        os::UnmapViewOfFile(view);
    }
    os::CloseHandle(mapping);
    return count;
}

TEST_F(SubscriberTest, SubscribersStillOpenAreClosedWhenTheProcessEnds) {
    ASSERT_EQ(PIPES_Create(m_set.c_str(), PIPE_LOG | PIPE_EVENT, 0), 1);
    const std::string log = "qel_softswitch_logpipe_" + m_set;
    const std::string event = "qel_softswitch_eventpipe_" + m_set;
    EXPECT_EQ(AttachCountOf(log), 1u);
    support::Child monitor;
    ASSERT_TRUE(monitor.Spawn("sub_exiting_monitor", {folder(), m_set}));
    ASSERT_TRUE(monitor.Expect("open"));
    EXPECT_EQ(AttachCountOf(log), 2u);
    EXPECT_EQ(AttachCountOf(event), 2u);
    ASSERT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, "while it exits"), 1);
    PIPE_EVENT_RECORD record = {};
    ASSERT_EQ(PIPES_AppendEvent(1, &record), 1);
    ASSERT_TRUE(monitor.WriteLine("exit"));
    EXPECT_EQ(monitor.Wait(), 0);
    // Both subscribers closed their channels on the way out: a process that
    // merely died would have left the counts as they were.
    EXPECT_EQ(AttachCountOf(log), 1u);
    EXPECT_EQ(AttachCountOf(event), 1u);
    EXPECT_EQ(PIPES_Destroy(1), 1);
}

}  // namespace
