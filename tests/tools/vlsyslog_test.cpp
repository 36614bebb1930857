// vlsyslog against a real private rsyslogd and real publisher processes:
// the messages of every record kind as the collector parsed them, the
// README's rsyslog configuration run as it stands, the collector going away
// and coming back, a collector that never reads, one that accepts and
// closes at once, TLS with certificates made for the test, and bad
// arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/syslog_collector.h"
#include "harness/tool_process.h"
#include "pipe/pipe_api.h"
#include "tests/support/child.h"
#include "tests/tools/tool_test.h"

namespace {

using tooltest::Escape;
using tooltest::MatchesDigits;
using tooltest::ParseSyslogLine;
using tooltest::Publisher;
using tooltest::RsyslogdPath;
using tooltest::RunTool;
using tooltest::SyslogCollector;
using tooltest::SyslogFields;
using tooltest::ToolProcess;
using tooltest::UsageCase;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kStamp = "[##:##:## ###] ";  // a log line's own time stamp

struct Totals {
    long received = -1, sent = -1, dropped = -1, resent = -1, unsent = -1;
};

// The totals line vlsyslog ends with.
Totals ParseTotals(const std::string& err) {
    Totals t;
    const size_t at = err.find("totals: ");
    if (at == std::string::npos) return t;
    Totals read;
    if (sscanf(err.c_str() + at,
               "totals: %ld records received, %ld sent, %ld dropped (queue full), %ld sent again after a "
               "disconnect, %ld not sent",
               &read.received, &read.sent, &read.dropped, &read.resent, &read.unsent) == 5) {
        t = read;
    }
    return t;
}

std::string Target(int port) { return "127.0.0.1:" + std::to_string(port); }

// Stops a forwarder the way an operator does and returns its totals.
Totals StopForwarder(ToolProcess* fwd) {
    fwd->Signal(SIGTERM);
    EXPECT_EQ(fwd->Wait(10000), 0) << fwd->ErrSeen() << fwd->Err();
    return ParseTotals(fwd->ErrSeen() + fwd->Err());
}

// A size in kB from /proc/PID/status ("VmRSS", "VmHWM").
long ProcessKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

class ForwarderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (RsyslogdPath().empty()) GTEST_SKIP() << "rsyslogd is not installed (scripts/setup.sh installs it)";
        name = support::UniqueName("sl");
    }

    // Starts vlsyslog for `name` and waits until it forwards and is
    // connected.
    bool StartForwarder(ToolProcess* fwd, std::vector<std::string> args, bool waitConnected = true) {
        args.insert(args.begin(), name);
        // In a sanitizer build, freed messages would otherwise stay in the
        // quarantine (256 MB by default) and look like a growing queue,
        // whatever options the test runner passes; other builds ignore it.
        const char* inherited = getenv("ASAN_OPTIONS");
        std::string asan = "ASAN_OPTIONS=";
        if (inherited != nullptr && *inherited != '\0') asan += std::string(inherited) + ":";
        asan += "quarantine_size_mb=4";
        std::vector<std::string> env{"LC_ALL=C.UTF-8", asan};
        return fwd->Start(VLSYSLOG, args, env) && fwd->WaitForErr("forwarding") &&
               (!waitConnected || fwd->ErrSeen().find("connected to") != std::string::npos ||
                fwd->WaitForErr("connected to"));
    }

    std::string name;
};

// --- every record kind, as the collector parsed it ---

struct PriCase {
    const char* name;
    std::vector<std::string> args;
    std::string sdId;
    int log, rate, event, data;  // the PRI each type must arrive with
};

void PrintTo(const PriCase& c, std::ostream* os) { *os << c.name; }

class RecordsTest : public ForwarderTest, public ::testing::WithParamInterface<PriCase> {};

TEST_P(RecordsTest, EveryKindArrivesWhole) {
    const PriCase& c = GetParam();
    SyslogCollector collector;
    ASSERT_TRUE(collector.Start()) << collector.Error();
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    std::vector<std::string> args{Target(collector.Port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(StartForwarder(&fwd, args)) << fwd.ErrSeen();

    const std::string longLine(1024 - 15, 'L');  // with its stamp, the longest line a subscriber gets
    std::string longEvent(599, 'E');             // the longest event text
    longEvent[0] = 'e';
    const std::string controls = "tab\there bell\x07 esc\x1b[0m del\x7f";
    struct Expected {
        std::string msgid, sd, msg;  // msg: '#' a digit, as MatchesDigits
        int pri;
    };
    const std::string& sd = c.sdId;
    const std::vector<Expected> expected{
        {"log", "-", kBom + kStamp + "plain text", c.log},
        {"log", "-", kBom + kStamp + "\xE4\xBD\xA0\xE5\xA5\xBD", c.log},  // from GBK
        {"log", "-", kBom + kStamp + "utf-8 \xC3\xA9", c.log},
        {"log", "-", kBom + kStamp + controls, c.log},
        {"log", "-", kBom + kStamp + longLine, c.log},
        {"rate", "[" + sd + " r=\"12\" s=\"-3\"]", "", c.rate},
        {"event", "[" + sd + " et=\"1\" eh=\"2\" rt=\"0\" pm=\"7\"]", kBom + "event text", c.event},
        {"event", "[" + sd + " et=\"-5\" eh=\"0\" rt=\"99\" pm=\"2147483647\"]", kBom + longEvent, c.event},
        {"data", "[" + sd + " tp=\"5\"]", kBom + "data \xE6\x95\xB0", c.data},
    };
    pub.Send("log " + Escape("plain text"));
    pub.Send("log " + Escape("\xC4\xE3\xBA\xC3"));
    pub.Send("log " + Escape("utf-8 \xC3\xA9"));
    pub.Send("log " + Escape(controls));
    pub.Send("log " + Escape(longLine));
    pub.Send("rate 12 -3");
    pub.Send("event 1 2 0 7 " + Escape("event text"));
    pub.Send("event -5 0 99 2147483647 " + Escape(longEvent));
    pub.Send("data 5 " + Escape("data \xCA\xFD"));  // GBK

    // The publisher's start-up notices (data, type 2) may arrive too.
    const std::string notice = "[" + c.sdId + " tp=\"2\"]";
    ASSERT_TRUE(collector.WaitUntil([&](const std::vector<SyslogFields>& got) {
        size_t ours = 0;
        for (const SyslogFields& m : got) ours += m.count("sd") != 0 && m.at("sd") != notice;
        return ours >= expected.size();
    })) << fwd.ErrSeen();
    const Totals totals = StopForwarder(&fwd);
    collector.Stop();
    EXPECT_EQ(totals.dropped, 0);
    EXPECT_EQ(totals.unsent, 0);
    EXPECT_EQ(totals.sent, totals.received);

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::vector<SyslogFields> got = collector.Messages();
    std::vector<bool> found(expected.size(), false);
    for (const SyslogFields& m : got) {
        ASSERT_EQ(m.count("bad"), 0u) << m.at("bad");
        EXPECT_EQ(m.at("hostname"), host);
        EXPECT_EQ(m.at("app"), name);
        EXPECT_EQ(m.at("procid"), "-");
        // The time of receipt, in microseconds with the UTC offset.
        const std::string& raw = m.at("raw");
        const size_t space = raw.find(' ', raw.find(' ') + 1);
        std::string stamp = raw.substr(raw.find(' ') + 1, space - raw.find(' ') - 1);
        ASSERT_EQ(stamp.size(), 32u) << raw;
        EXPECT_TRUE(stamp[26] == '+' || stamp[26] == '-') << stamp;
        stamp[26] = '+';
        EXPECT_TRUE(MatchesDigits(stamp, "####-##-##T##:##:##.######+##:##")) << stamp;
        EXPECT_EQ(m.at("ts"), raw.substr(raw.find(' ') + 1, 32));
        if (m.at("msgid") == "data" && m.at("sd") == notice) continue;
        bool matched = false;
        for (size_t i = 0; i < expected.size() && !matched; ++i) {
            const Expected& e = expected[i];
            if (found[i] || m.at("msgid") != e.msgid || m.at("sd") != e.sd || !MatchesDigits(m.at("msg"), e.msg)) {
                continue;
            }
            EXPECT_EQ(m.at("pri"), std::to_string(e.pri)) << e.msgid;
            found[i] = matched = true;
        }
        EXPECT_TRUE(matched) << "unexpected message: " << raw;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(found[i]) << "missing: " << expected[i].msgid << " " << expected[i].sd << " "
                              << expected[i].msg.substr(0, 60);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vlsyslog, RecordsTest,
    ::testing::Values(PriCase{"Defaults", {}, "vesperlink@32473", 16 * 8 + 6, 16 * 8 + 7, 16 * 8 + 5, 16 * 8 + 6},
                      PriCase{"Chosen",
                              {"--facility", "user", "--severity", "log=err,rate=0", "--severity=event=warning",
                               "--severity", "data=7", "--sd-id", "test@99999"},
                              "test@99999",
                              8 + 3,
                              8 + 0,
                              8 + 4,
                              8 + 7}),
    [](const ::testing::TestParamInfo<PriCase>& info) { return std::string(info.param.name); });

// --- the README's rsyslog configuration ---

// The block indented by four spaces that follows the line `heading` of the
// README, without the indent.
std::string ReadmeBlock(const std::string& heading) {
    std::ifstream in(VL_README);
    std::string line, block;
    bool found = false;
    while (std::getline(in, line)) {
        if (!found) {
            found = line == heading;
        } else if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!line.empty() && !block.empty()) {
            break;
        } else if (!block.empty()) {
            block += "\n";
        }
    }
    return block;
}

// Replaces the one `from` in `text` by `to`; false unless it is there once.
bool ReplaceOnce(std::string* text, const std::string& from, const std::string& to) {
    const size_t at = text->find(from);
    if (at == std::string::npos || text->find(from, at + 1) != std::string::npos) return false;
    text->replace(at, from.size(), to);
    return true;
}

// The configuration the README gives, run as it stands (only its port and
// folder moved to the test's), writes each record as JSON with the text
// as published, no BOM before it, and the numbers as JSON numbers.
TEST_F(ForwarderTest, TheReadmesRsyslogConfigurationGivesCleanTextAndNumbers) {
    SyslogCollector collector;
    std::string conf = ReadmeBlock("The configuration:");
    ASSERT_NE(conf.find("ruleset(name=\"vesperlink\")"), std::string::npos) << "no configuration in " << VL_README;
    ASSERT_TRUE(ReplaceOnce(&conf, "port=\"514\"",
                            "address=\"127.0.0.1\" port=\"0\" listenPortFileName=\"" + collector.PortFile() + "\""))
        << conf;
    ASSERT_TRUE(ReplaceOnce(&conf, "\"/var/log/vesperlink/", "\"" + collector.Folder() + "/")) << conf;
    conf = "global(workDirectory=\"" + collector.Folder() + "\")\n" + conf;
    ASSERT_TRUE(collector.StartWith(conf)) << collector.Error() << conf;
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    ASSERT_TRUE(StartForwarder(&fwd, {Target(collector.Port())})) << fwd.ErrSeen();

    struct Expected {
        std::string type, severity;
        std::map<std::string, std::string> numbers;
        std::string text;  // '#' a digit, as MatchesDigits
    };
    const std::vector<Expected> expected{
        {"log", "info", {}, kStamp + "plain text"},
        {"log", "info", {}, kStamp + "\xE4\xBD\xA0\xE5\xA5\xBD"},  // from GBK
        {"log", "info", {}, kStamp + "a BOM " + kBom + " inside stays"},
        {"rate", "debug", {{"r", "12"}, {"s", "-3"}}, ""},
        {"event", "notice", {{"et", "-5"}, {"eh", "0"}, {"rt", "99"}, {"pm", "2147483647"}}, "event text"},
        {"data", "info", {{"tp", "5"}}, "data \xE6\x95\xB0"},
    };
    pub.Send("log " + Escape("plain text"));
    pub.Send("log " + Escape("\xC4\xE3\xBA\xC3"));
    pub.Send("log " + Escape("a BOM " + kBom + " inside stays"));
    pub.Send("rate 12 -3");
    pub.Send("event -5 0 99 2147483647 " + Escape("event text"));
    pub.Send("data 5 " + Escape("data \xCA\xFD"));

    // One file for the set; the publisher's start-up notices (data, type
    // 2) come too.
    const std::string file = name + ".json";
    const auto isNotice = [](const std::string& line) { return line.find("\"tp\":2,") != std::string::npos; };
    ASSERT_TRUE(collector.WaitForLines(file, [&](const std::vector<std::string>& lines) {
        size_t ours = 0;
        for (const std::string& line : lines) ours += !isNotice(line);
        return ours >= expected.size();
    })) << fwd.ErrSeen() << collector.Log();
    StopForwarder(&fwd);
    collector.Stop();

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::vector<bool> found(expected.size(), false);
    for (const std::string& line : collector.Lines(file)) {
        SCOPED_TRACE(line);
        std::set<std::string> numbers;
        const SyslogFields m = ParseSyslogLine(line, &numbers);
        ASSERT_EQ(m.count("bad"), 0u);
        for (const char* key : {"time", "host", "set", "type", "severity", "text"}) {
            ASSERT_EQ(m.count(key), 1u) << key;
        }
        EXPECT_EQ(m.at("host"), host);
        EXPECT_EQ(m.at("set"), name);
        EXPECT_TRUE(MatchesDigits(m.at("time").substr(0, 26), "####-##-##T##:##:##.######")) << m.at("time");
        EXPECT_NE(m.at("text").rfind(kBom, 0), 0u) << "the text begins with a BOM";
        EXPECT_EQ(m.count("sd"), 0u) << "the structured data as one string";
        if (isNotice(line)) continue;
        bool matched = false;
        for (size_t i = 0; i < expected.size() && !matched; ++i) {
            const Expected& e = expected[i];
            if (found[i] || m.at("type") != e.type || !MatchesDigits(m.at("text"), e.text)) continue;
            EXPECT_EQ(m.at("severity"), e.severity);
            std::set<std::string> keys;
            for (const auto& [key, value] : e.numbers) {
                keys.insert(key);
                EXPECT_EQ(m.count(key) != 0 ? m.at(key) : "(none)", value) << key;
            }
            EXPECT_EQ(numbers, keys) << "the numbers, and only they, as JSON numbers";
            found[i] = matched = true;
        }
        EXPECT_TRUE(matched) << "unexpected message";
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(found[i]) << "missing: " << expected[i].type << " " << expected[i].text;
    }
}

// --- the collector goes away and comes back ---

// The numbers of the lines "seq NNNNNN" the collector holds.
std::set<int> SeqLines(const SyslogCollector& collector) {
    std::set<int> seen;
    for (const SyslogFields& m : collector.Messages()) {
        EXPECT_EQ(m.count("bad"), 0u) << m.at("bad");
        if (m.count("msg") == 0) continue;
        const std::string& msg = m.at("msg");
        EXPECT_TRUE(MatchesDigits(msg, kBom + kStamp + "seq ######")) << "corrupt: " << m.at("raw");
        seen.insert(std::stoi(msg.substr(msg.size() - 6)));
    }
    return seen;
}

// The records the forwarder last said it dropped in all ("queue full ...:
// dropped N records, M in total"), 0 before it said any.
long DroppedSaid(const std::string& err) {
    const size_t end = err.rfind(" in total");
    if (end == std::string::npos) return 0;
    const size_t start = err.rfind(' ', end - 1);
    return std::stol(err.substr(start + 1, end - start - 1));
}

// The collector stops after it took the first lines; more lines than the
// forwarder can hold come while it is away; it comes back, and takes what
// the forwarder kept, then new lines. Each step waits for what the one
// before it did (the lines arriving, the forwarder's lines on standard
// error), so that every machine goes through all of them.
TEST_F(ForwarderTest, CollectorRestartLosesOnlyWhatItDropped) {
    constexpr int kQueue = 300;
    // Where the lines of each step end. While the collector is away the
    // forwarder holds its queue and at most 512 frames taken from it.
    constexpr int kBefore = 800, kAway = 2000, kAll = 2200;
    SyslogCollector collector;
    ASSERT_TRUE(collector.Start()) << collector.Error();
    const int port = collector.Port();
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    ASSERT_TRUE(StartForwarder(&fwd, {Target(port), "--types", "log", "--queue", std::to_string(kQueue)}))
        << fwd.ErrSeen();
    // Lines in steps smaller than the queue, each taken before the next
    // comes: none can be dropped.
    const auto deliver = [&](int from, int to) {
        for (int step = from; step < to; step += kQueue / 2) {
            const int end = std::min(to, step + kQueue / 2);
            pub.Send("seq " + std::to_string(step) + " " + std::to_string(end) + " 10");
            ASSERT_TRUE(collector.WaitUntil([&](const std::vector<SyslogFields>&) {
                const std::set<int> seen = SeqLines(collector);
                return seen.lower_bound(step) != seen.end() &&
                       std::distance(seen.lower_bound(step), seen.lower_bound(end)) == end - step;
            })) << fwd.ErrSeen();
        }
    };

    deliver(0, kBefore);
    if (HasFatalFailure()) return;
    collector.Stop();
    ASSERT_TRUE(fwd.WaitForErr("disconnected from", 20000)) << fwd.ErrSeen();
    // The ring holds them all, so the forwarder takes every one and must
    // drop what it cannot hold.
    pub.Send("seq " + std::to_string(kBefore) + " " + std::to_string(kAway) + " 10");
    ASSERT_TRUE(fwd.WaitForErr("queue full (300 messages)", 20000)) << fwd.ErrSeen();
    ASSERT_TRUE(collector.Start(port)) << collector.Error();
    ASSERT_TRUE(fwd.WaitForErr("connected to", 20000)) << fwd.ErrSeen();
    // Every line so far either arrives or is counted dropped: the
    // forwarder's count comes at most a second after it changed.
    long dropped = 0;
    size_t arrived = 0;
    for (int turn = 0; turn < 1500; ++turn) {  // 30 s: only a hang
        std::string line;
        while (fwd.ReadErrLine(&line, 20)) {
        }
        dropped = DroppedSaid(fwd.ErrSeen());
        arrived = SeqLines(collector).size();
        if (static_cast<long>(arrived) + dropped >= kAway) break;
    }
    ASSERT_EQ(static_cast<long>(arrived) + dropped, kAway) << fwd.ErrSeen();
    deliver(kAway, kAll);
    if (HasFatalFailure()) return;
    const Totals totals = StopForwarder(&fwd);
    collector.Stop();

    const std::set<int> seen = SeqLines(collector);
    EXPECT_EQ(totals.received, kAll);
    EXPECT_EQ(totals.dropped, dropped);  // none after the collector came back
    EXPECT_GT(totals.dropped, 0);
    EXPECT_EQ(totals.unsent, 0);
    EXPECT_EQ(static_cast<long>(seen.size()), totals.sent);           // every line sent is there
    EXPECT_EQ(kAll - static_cast<long>(seen.size()), totals.dropped);  // what is missing was dropped
    for (int i = 0; i < kBefore; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
    for (int i = kAway; i < kAll; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

// --- records published before it attaches ---

// Records that wait in the channels when vlsyslog attaches all reach the
// collector: whether it waited for the publisher (--wait) or found the
// records already there. Rounds, because which records went missing used
// to depend on when the subscriber's reader thread came to them.
TEST_F(ForwarderTest, RecordsWaitingWhenItAttachesAllReachTheCollector) {
    constexpr int kRounds = 20;
    constexpr int kLines = 200;
    constexpr size_t kPerRound = kLines + 4 + 2;  // the lines, the four start-up notices, an event and a data record
    SyslogCollector collector;
    ASSERT_TRUE(collector.Start()) << collector.Error();
    const auto ofSet = [&](const std::string& set) {
        std::vector<SyslogFields> ours;
        for (const SyslogFields& m : collector.Messages()) {
            if (m.count("app") != 0 && m.at("app") == set) ours.push_back(m);
        }
        return ours;
    };
    for (int round = 0; round < kRounds; ++round) {
        const bool waits = round % 2 == 0;
        SCOPED_TRACE(std::to_string(round) + (waits ? " --wait before the publisher" : " records waiting"));
        const std::string set = name + "_" + std::to_string(round);
        ToolProcess fwd;
        const std::vector<std::string> args{set, Target(collector.Port()), "--wait"};
        if (waits) {
            ASSERT_TRUE(fwd.Start(VLSYSLOG, args)) << fwd.ErrSeen();
            ASSERT_TRUE(fwd.WaitForErr("waiting for a publisher")) << fwd.ErrSeen();
        }
        Publisher pub(set);
        ASSERT_TRUE(pub.started);
        pub.Send("seq 0 " + std::to_string(kLines) + " 1000");
        pub.Send("event 1 2 3 4 " + Escape("waited"));
        pub.Send("data 9 " + Escape("waited"));
        if (!waits) {
            ASSERT_TRUE(fwd.Start(VLSYSLOG, {set, Target(collector.Port())})) << fwd.ErrSeen();
        }
        ASSERT_TRUE(fwd.WaitForErr("forwarding")) << fwd.ErrSeen();
        const bool all = collector.WaitUntil(
            [&](const std::vector<SyslogFields>&) { return ofSet(set).size() >= kPerRound; });
        const Totals totals = StopForwarder(&fwd);
        EXPECT_TRUE(all) << fwd.ErrSeen();
        EXPECT_EQ(totals.received, static_cast<long>(kPerRound));
        EXPECT_EQ(totals.sent, totals.received);

        std::set<int> lines;
        int notices = 0, events = 0, data = 0;
        for (const SyslogFields& m : ofSet(set)) {
            ASSERT_EQ(m.count("bad"), 0u) << m.at("bad");
            const std::string& msgid = m.at("msgid");
            if (msgid == "log") {
                const std::string& msg = m.at("msg");
                ASSERT_TRUE(MatchesDigits(msg, kBom + kStamp + "seq ######")) << m.at("raw");
                lines.insert(std::stoi(msg.substr(msg.size() - 6)));
            } else if (msgid == "event") {
                ++events;
            } else if (msgid == "data") {
                ++(m.at("sd").find("tp=\"2\"") != std::string::npos ? notices : data);
            }
        }
        EXPECT_EQ(lines.size(), static_cast<size_t>(kLines));
        EXPECT_EQ(notices, 4);
        EXPECT_EQ(events, 1);
        EXPECT_EQ(data, 1);
    }
}

// --- a collector that accepts and never reads ---

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, stored
// in *port, with room for `backlog` connections and, when `receiveBuffer`
// is above 0, that receive buffer for them; -1 when it cannot be made.
int ListenOnLoopback(int backlog, int receiveBuffer, int* port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    if (receiveBuffer > 0) {
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

TEST_F(ForwarderTest, StuckCollectorNeverHoldsTheReader) {
    // A listener whose connections nobody accepts: the kernel completes
    // them, takes a little and then stops reading.
    int port = 0;
    const int listener = ListenOnLoopback(4, 16 * 1024, &port);
    ASSERT_GE(listener, 0);

    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    ASSERT_TRUE(StartForwarder(&fwd, {Target(port), "--types", "log", "--queue", "500"}))
        << fwd.ErrSeen();
    const long before = ProcessKb(fwd.Pid(), "VmRSS");

    // 30 MB of log lines in 2 s, which an unbounded queue would have to hold.
    constexpr int kLines = 30000;
    pub.Send("flood " + std::to_string(kLines) + " 1000 15");
    ASSERT_TRUE(fwd.WaitForErr("queue full (500 messages)")) << fwd.ErrSeen();
    const long peak = ProcessKb(fwd.Pid(), "VmHWM");
    const Totals totals = StopForwarder(&fwd);
    close(listener);

    // A reader held by the network would have taken the ring's 1 MiB and
    // the queue, some 1500 lines; one that goes on takes nearly all (a slow
    // machine may lose a few in the ring, which the publisher never waits
    // for).
    EXPECT_GT(totals.received, kLines / 2);
    EXPECT_GT(totals.dropped, totals.received / 4);
    EXPECT_LT(totals.sent, kLines / 10);
    EXPECT_EQ(totals.sent + totals.unsent + totals.dropped, totals.received);
    // The queue (500 lines), the lines written and not yet acknowledged (a
    // socket send buffer's worth) and, in a sanitizer build, its quarantine.
    // ThreadSanitizer's shadow memory grows with every page touched, so there
    // the bound is left to the other builds (the drop counts above hold).
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak - before, 16 * 1024) << "kB grown: the queue is not bounded";
#else
    (void)peak;
    (void)before;
#endif
}

// --- a collector that accepts and closes at once ---

// The CPU time a process used so far, in milliseconds (from
// /proc/PID/stat: user and system time, fields 14 and 15).
long CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t comm = stat.rfind(')');
    if (comm == std::string::npos) return -1;
    std::istringstream fields(stat.substr(comm + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

// Connections that end before they delivered anything are failed
// attempts: each next one waits twice as long (0.1 s, 0.2 s, ...), the
// forwarder idles meanwhile, and its lines about them come at most once a
// second, with a count of those held back.
TEST_F(ForwarderTest, ACollectorThatAcceptsAndClosesIsTriedWithBackOff) {
    int port = 0;
    const int listener = ListenOnLoopback(16, 0, &port);
    ASSERT_GE(listener, 0);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> accepted;
    std::thread collector([&] {
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;  // the test shut the listener down
            close(fd);
            std::lock_guard<std::mutex> hold(lock);
            accepted.push_back(std::chrono::steady_clock::now());
            changed.notify_all();
        }
    });

    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    ASSERT_TRUE(StartForwarder(&fwd, {Target(port), "--types", "log"})) << fwd.ErrSeen();
    pub.Send("log " + Escape("never delivered"));
    // The first connection was made at once; the six after it wait 0.1 s
    // to 3.2 s, 6.3 s in all.
    constexpr size_t kConnections = 7;
    const long cpuBefore = CpuMs(fwd.Pid());
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(60), [&] { return accepted.size() >= kConnections; });
    }
    const long cpu = CpuMs(fwd.Pid()) - cpuBefore;
    shutdown(listener, SHUT_RDWR);
    collector.join();
    close(listener);
    const Totals totals = StopForwarder(&fwd);
    ASSERT_GE(accepted.size(), kConnections) << fwd.ErrSeen();

    const auto span = [&](size_t from, size_t to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(accepted[to] - accepted[from]).count();
    };
    const long long waited = span(0, kConnections - 1);
    EXPECT_GE(waited, 6300 - 500) << "no back-off";
    // The waits grow: a slow machine may add to each, never take away.
    EXPECT_GE(span(kConnections - 2, kConnections - 1), 3200 - 500);
    // Waiting, not trying: the forwarder used little CPU time meanwhile.
    EXPECT_LT(cpu, waited / 4) << "ms of CPU time in " << waited << " ms";
    size_t about = 0;
    std::istringstream err(fwd.ErrSeen() + fwd.Err());
    for (std::string line; std::getline(err, line);) {
        about += line.rfind("connected to", 0) == 0 || line.rfind("disconnected from", 0) == 0;
    }
    EXPECT_LE(about, static_cast<size_t>(waited / 1000 + 3)) << fwd.ErrSeen() << fwd.Err();
    EXPECT_NE((fwd.ErrSeen() + fwd.Err()).find("were held back"), std::string::npos) << fwd.ErrSeen() << fwd.Err();
    EXPECT_EQ(totals.sent, 0);
}

// --- TLS ---

struct TlsCase {
    const char* name;
    const char* server;   // the collector's certificate
    const char* trusted;  // the authority the forwarder trusts
    bool delivered;
    const char* detail;   // what the refusal says, or the extra option
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsTest : public ForwarderTest, public ::testing::WithParamInterface<TlsCase> {
protected:
    static void SetUpTestSuite() {
        if (RsyslogdPath().empty()) return;
        char pattern[] = "/tmp/vlsyslog_certs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        MakeCa("ca", "Test CA");
        MakeCa("other", "Other CA");
        MakeServer("good", "ca", "cn = \"127.0.0.1\"\nip_address = \"127.0.0.1\"\n");
        MakeServer("wrong", "ca", "cn = \"collector.invalid\"\ndns_name = \"collector.invalid\"\n");
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!s_dir.empty()) std::filesystem::remove_all(s_dir, ignored);
    }

    static std::string File(const std::string& base) { return s_dir + "/" + base; }

    static void Certtool(const std::vector<std::string>& args) {
        const auto r = RunTool("/usr/bin/certtool", args);
        ASSERT_EQ(r.exit, 0) << r.err;
    }
    static void Template(const std::string& base, const std::string& text) {
        std::ofstream(File(base + ".tmpl")) << text << "expiration_days = 2\n";
    }
    static void MakeCa(const std::string& base, const std::string& cn) {
        Template(base, "cn = \"" + cn + "\"\nca\ncert_signing_key\n");
        Certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", File(base + ".key")});
        Certtool({"--generate-self-signed", "--load-privkey", File(base + ".key"), "--template",
                  File(base + ".tmpl"), "--outfile", File(base + ".pem")});
    }
    static void MakeServer(const std::string& base, const std::string& ca, const std::string& names) {
        Template(base, names + "tls_www_server\nsigning_key\nencryption_key\n");
        Certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", File(base + ".key")});
        Certtool({"--generate-certificate", "--load-privkey", File(base + ".key"), "--load-ca-certificate",
                  File(ca + ".pem"), "--load-ca-privkey", File(ca + ".key"), "--template", File(base + ".tmpl"),
                  "--outfile", File(base + ".pem")});
    }

    static inline std::string s_dir;
};

TEST_P(TlsTest, ChecksTheCollector) {
    const auto& [label, server, trusted, delivered, detail] = GetParam();
    SyslogCollector collector;
    const SyslogCollector::Tls tls{File(std::string(server) + ".pem"), File(std::string(server) + ".key"),
                                   File("ca.pem")};
    ASSERT_TRUE(collector.Start(0, &tls)) << collector.Error();
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    std::vector<std::string> args{Target(collector.Port()), "--tls", "--ca-file", File(std::string(trusted) + ".pem")};
    if (delivered && *detail != 0) args.push_back(detail);
    ASSERT_TRUE(StartForwarder(&fwd, args, delivered)) << fwd.ErrSeen();
    if (!delivered) {
        const std::string refused = "refused the collector's certificate";
        ASSERT_TRUE(fwd.ErrSeen().find(refused) != std::string::npos || fwd.WaitForErr(refused))
            << label << ": " << fwd.ErrSeen();
        EXPECT_NE(fwd.ErrSeen().find(detail), std::string::npos) << fwd.ErrSeen();
    }
    pub.Send("log " + Escape("over tls"));
    const auto arrived = [](const std::vector<SyslogFields>& got) {
        for (const SyslogFields& m : got) {
            if (m.count("msg") != 0 && MatchesDigits(m.at("msg"), kBom + kStamp + "over tls")) return true;
        }
        return false;
    };
    if (delivered) {
        ASSERT_TRUE(collector.WaitUntil(arrived)) << fwd.ErrSeen() << collector.Log();
    }
    const Totals totals = StopForwarder(&fwd);
    collector.Stop();
    const std::vector<SyslogFields> got = collector.Messages();
    if (!delivered) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(totals.sent, 0);
        EXPECT_EQ(fwd.ErrSeen().find("connected to"), std::string::npos);
        return;
    }
    EXPECT_NE(fwd.ErrSeen().find("(TLS)"), std::string::npos);
    EXPECT_EQ(totals.sent, totals.received);
}

INSTANTIATE_TEST_SUITE_P(
    Vlsyslog, TlsTest,
    ::testing::Values(TlsCase{"Trusted", "good", "ca", true, ""},
                      TlsCase{"WrongName", "wrong", "ca", false, "does not match"},
                      TlsCase{"UnknownCa", "good", "other", false, "issuer is unknown"},
                      TlsCase{"NoVerify", "wrong", "other", true, "--insecure-no-verify"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

// --- bad arguments ---

class BadArgsTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BadArgsTest, ExitTwoWithAReason) { tooltest::CheckUsage(VLSYSLOG, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Vlsyslog, BadArgsTest,
    ::testing::Values(UsageCase{"NoTarget", {"set"}, 2, "missing the collector's HOST[:PORT]"},
                      UsageCase{"EmptyHost", {"set", ":514"}, 2, "bad collector address ':514'"},
                      UsageCase{"PortZero", {"set", "host:0"}, 2, "bad collector address"},
                      UsageCase{"PortTooBig", {"set", "host:65536"}, 2, "bad collector address"},
                      UsageCase{"PortNotNumber", {"set", "host:syslog"}, 2, "bad collector address"},
                      UsageCase{"HostWithSpace", {"set", "ho st:514"}, 2, "bad collector address"},
                      UsageCase{"OpenBracket", {"set", "[::1:514"}, 2, "bad collector address"},
                      UsageCase{"Facility", {"set", "h", "--facility", "local8"}, 2, "unknown facility 'local8'"},
                      UsageCase{"Severity", {"set", "h", "--severity", "log=loud"}, 2, "bad severity 'log=loud'"},
                      UsageCase{"SeverityType", {"set", "h", "--severity", "cmd=info"}, 2, "bad severity 'cmd=info'"},
                      UsageCase{"Type", {"set", "h", "--types", "log,cmd"}, 2, "unknown record type 'cmd'"},
                      UsageCase{"SdId", {"set", "h", "--sd-id", "vesperlink"}, 2, "bad SD-ID 'vesperlink'"},
                      UsageCase{"Queue", {"set", "h", "--queue", "0"}, 2, "bad queue size '0'"},
                      UsageCase{"CaFileMissing",
                              {"set", "h", "--tls", "--ca-file", "/nonexistent/ca.pem"}, 2,
                              "cannot read the CA file '/nonexistent/ca.pem': No such file or directory"},
                      UsageCase{"CaFileWithoutTls", {"set", "h", "--ca-file", "/etc/hostname"}, 2, "--ca-file goes with --tls"},
                      UsageCase{"NoVerifyWithoutTls", {"set", "h", "--insecure-no-verify"}, 2,
                              "--insecure-no-verify goes with --tls"},
                      UsageCase{"UnknownOption", {"set", "h", "--udp"}, 2, "unknown option '--udp'"},
                      UsageCase{"BackslashName", {"a\\b", "h"}, 2, "must not hold a backslash"},
                      UsageCase{"ThirdArgument", {"set", "h", "more"}, 2, "unexpected argument 'more'"}),
    tooltest::UsageCaseName);

}  // namespace
