// vlsyslog against a real private rsyslogd and real publisher processes:
// the messages of every record kind as the collector parsed them, the
// collector going away and coming back, a collector that never reads, TLS
// with certificates made for the test, and bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pipe/pipe_api.h"
#include "tests/support/child.h"
#include "tests/tools/syslog_collector.h"
#include "tests/tools/tool_process.h"
#include "tests/tools/tool_test.h"

namespace {

using tooltest::Escape;
using tooltest::MatchesDigits;
using tooltest::Publisher;
using tooltest::RsyslogdPath;
using tooltest::RunTool;
using tooltest::SleepMs;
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

// --- the collector goes away and comes back ---

TEST_F(ForwarderTest, CollectorRestartLosesOnlyWhatItDropped) {
    SyslogCollector collector;
    ASSERT_TRUE(collector.Start()) << collector.Error();
    const int port = collector.Port();
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    ASSERT_TRUE(StartForwarder(&fwd, {Target(port), "--types", "log", "--queue", "300"})) << fwd.ErrSeen();

    // About 1.5 s of lines; the collector stops in the middle of them and
    // comes back on the same port, while the queue fills.
    pub.Begin("seq 0 3500 2");
    ASSERT_TRUE(collector.WaitForMessages(800)) << fwd.ErrSeen();
    collector.Stop();
    ASSERT_TRUE(fwd.WaitForErr("disconnected from"));
    SleepMs(300);
    ASSERT_TRUE(collector.Start(port)) << collector.Error();
    ASSERT_TRUE(fwd.WaitForErr("connected to")) << fwd.ErrSeen();
    pub.Finish();
    const Totals totals = StopForwarder(&fwd);
    collector.Stop();

    std::set<int> seen;
    for (const SyslogFields& m : collector.Messages()) {
        ASSERT_EQ(m.count("bad"), 0u) << m.at("bad");
        const std::string& msg = m.at("msg");
        ASSERT_TRUE(MatchesDigits(msg, kBom + kStamp + "seq ######")) << "corrupt: " << m.at("raw");
        seen.insert(std::stoi(msg.substr(msg.size() - 6)));
    }
    EXPECT_EQ(totals.received, 3500);
    EXPECT_GT(totals.dropped, 0);
    EXPECT_EQ(totals.unsent, 0);
    EXPECT_EQ(static_cast<long>(seen.size()), totals.sent);                  // every line sent is there
    EXPECT_EQ(3500 - static_cast<long>(seen.size()), totals.dropped);        // what is missing was dropped
    EXPECT_TRUE(*seen.rbegin() == 3499 && *seen.begin() == 0);
    EXPECT_NE(fwd.ErrSeen().find("queue full (300 messages)"), std::string::npos) << fwd.ErrSeen();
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

TEST_F(ForwarderTest, StuckCollectorNeverHoldsTheReader) {
    // A listener whose connections nobody accepts: the kernel completes
    // them, takes a little and then stops reading.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int small = 16 * 1024;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess fwd;
    ASSERT_TRUE(StartForwarder(&fwd, {Target(ntohs(address.sin_port)), "--types", "log", "--queue", "500"}))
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
