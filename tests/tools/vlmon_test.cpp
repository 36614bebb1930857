// vlmon against real publisher processes: the records it prints, its
// filters, its JSON, its text conversion, its errors and how it stops.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness/tool_process.h"
#include "pipe/pipe_api.h"
#include "tests/support/child.h"
#include "tests/support/print.h"
#include "tests/tools/tool_test.h"

namespace {

using tooltest::Escape;
using tooltest::kAllBits;
using tooltest::Publisher;
using tooltest::RunTool;
using tooltest::SharedObjectsNamed;
using tooltest::ToolProcess;
using tooltest::UsageCase;

const std::vector<std::string> kUtf8Env{"LC_ALL=C.UTF-8"};

// A vlmon that has reported it receives.
bool StartMonitor(ToolProcess* mon, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = kUtf8Env) {
    return mon->Start(VLMON, args, env) && mon->WaitForErr("receiving");
}

// Reads `count` lines of vlmon's output. The publisher's start-up notices
// are never among them: they wait in the data channel before vlmon
// attaches.
std::vector<std::string> Lines(ToolProcess* mon, size_t count) {
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < count && mon->ReadLine(&line)) lines.push_back(line);
    return lines;
}

// The log line without its "log   [HH:MM:SS mmm] " head, or a marker that
// shows the line when it is no stamped log line.
std::string LogText(const std::string& line) {
    constexpr size_t kHead = 21;
    if (line.size() < kHead || !tooltest::MatchesDigits(line.substr(0, kHead), "log   [##:##:## ###] ")) {
        return "<not a log line: " + line + ">";
    }
    return line.substr(kHead);
}

// Checks that the one log line among `lines` carries `logText` and returns
// the other lines, whose order across kinds is free.
std::set<std::string> CheckLogAndTakeRest(const std::vector<std::string>& lines, const std::string& logText) {
    std::set<std::string> rest;
    for (const std::string& line : lines) {
        if (line.rfind("log", 0) == 0) {
            EXPECT_EQ(LogText(line), logText);
        } else {
            rest.insert(line);
        }
    }
    return rest;
}

void StopMonitor(ToolProcess* mon) {
    mon->Signal(SIGINT);
    EXPECT_EQ(mon->Wait(), 0) << mon->ErrSeen();
}

// "启动日志监听通道 [成功]", the library's GBK notice text.
const std::string kGbkNotice =
    "\xc6\xf4\xb6\xaf\xc8\xd5\xd6\xbe\xbc\xe0\xcc\xfd\xcd\xa8\xb5\xc0 [\xb3\xc9\xb9\xa6]";

// The start-up notices of a publisher of the four record channels, as
// vlmon prints them in a UTF-8 terminal.
std::set<std::string> StartupNotices() {
    return {"data  tp=2 dt=启动数据监听通道 [成功]", "data  tp=2 dt=启动日志监听通道 [成功]",
            "data  tp=2 dt=启动事件监听通道 [成功]", "data  tp=2 dt=启动速率监测通道 [成功]"};
}

TEST(Vlmon, PrintsEveryRecordKindOneLineEach) {
    const std::string name = support::UniqueName("mon_kinds");
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name})) << mon.ErrSeen();
    pub.Send("log hello\\x20world");
    pub.Send("rate 12 -3");
    pub.Send("event 1 2 0 7 line\\x20busy");
    pub.Send("data 5 trunk\\x20A");
    // Channels are read independently, so kinds may come in any order.
    std::vector<std::string> lines = Lines(&mon, 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(CheckLogAndTakeRest(lines, "hello world"),
              (std::set<std::string>{"rate  r=12 s=-3", "event et=1 eh=2 rt=0 pm=7 dt=line busy",
                                     "data  tp=5 dt=trunk A"}));
    StopMonitor(&mon);
}

// Records waiting in the channels when vlmon attaches (the start-up notices
// among them) are never shown, and what arrives after it says "receiving"
// always is. Several rounds: which of the waiting records showed used to
// depend on when the reader thread came to them.
TEST(Vlmon, ShowsOnlyTheRecordsThatArriveAfterItAttached) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string name = support::UniqueName("mon_attach");
        Publisher pub(name);
        ASSERT_TRUE(pub.started);
        pub.Send("log waiting");
        pub.Send("rate 1 1");
        pub.Send("event 1 1 1 1 waiting");
        pub.Send("data 5 waiting");
        ToolProcess mon;
        ASSERT_TRUE(StartMonitor(&mon, {name})) << mon.ErrSeen();
        pub.Send("data 6 after");
        pub.Send("event 2 2 2 2 after");
        pub.Send("rate 2 2");
        pub.Send("log after");
        const std::vector<std::string> lines = Lines(&mon, 4);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(CheckLogAndTakeRest(lines, "after"),
                  (std::set<std::string>{"data  tp=6 dt=after", "event et=2 eh=2 rt=2 pm=2 dt=after",
                                         "rate  r=2 s=2"}));
        StopMonitor(&mon);
    }
}

// --time: every line begins with the local time it was received, to the
// millisecond, as journalctl's short-precise form writes it; a log line's
// own stamp, the publisher's local time of appending, is a little older.
TEST(Vlmon, TimeBeginsEveryLineWithTheReceiveTime) {
    const std::string name = support::UniqueName("mon_time");
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name, "--time"})) << mon.ErrSeen();
    pub.Send("log stamped");
    pub.Send("rate 4 5");
    pub.Send("event 1 2 3 4 ev");
    pub.Send("data 6 da");
    const std::vector<std::string> lines = Lines(&mon, 4);
    ASSERT_EQ(lines.size(), 4u);
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    constexpr size_t kStamp = 20;  // "Dec 30 09:05:03.007 "
    std::set<std::string> rest;
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), kStamp) << line;
        const std::string month = line.substr(0, 3);
        EXPECT_NE(months.find(month), std::string::npos) << line;
        EXPECT_EQ(months.find(month) % 3, 0u) << line;
        ASSERT_TRUE(tooltest::MatchesDigits(line.substr(3, kStamp - 3), " ## ##:##:##.### ")) << line;
        const std::string shown = line.substr(kStamp);
        if (shown.rfind("log", 0) != 0) {
            rest.insert(shown);
            continue;
        }
        EXPECT_EQ(LogText(shown), "stamped");
        // Milliseconds of the day: received (the prefix) against appended
        // (the line's own "[HH:MM:SS mmm]").
        auto ms = [](const std::string& t, size_t at, char dot) {
            return ((std::stol(t.substr(at, 2)) * 60 + std::stol(t.substr(at + 3, 2))) * 60 +
                    std::stol(t.substr(at + 6, 2))) * 1000 +
                   (t[at + 8] == dot ? std::stol(t.substr(at + 9, 3)) : -1000000000L);
        };
        const long received = ms(line, 7, '.');
        const long appended = ms(shown, 7, ' ');
        const long late = (received - appended + 86400000L) % 86400000L;
        EXPECT_LT(late, 60000) << line;
    }
    EXPECT_EQ(rest, (std::set<std::string>{"rate  r=4 s=5", "event et=1 eh=2 rt=3 pm=4 dt=ev", "data  tp=6 dt=da"}));
    StopMonitor(&mon);
}

// The lines --list gives for `name`, in their order.
std::vector<std::string> ListedLines(const std::string& name, bool json = false) {
    std::vector<std::string> args{"--list"};
    if (json) args.push_back("--json");
    const tooltest::ToolResult r = RunTool(VLMON, args, "", kUtf8Env);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> mine;
    const std::string head = json ? "{\"name\":\"" + name + "\"," : name + " ";
    for (size_t start = 0; start < r.out.size();) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        if (line.rfind(head, 0) == 0) mine.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return mine;
}

// The lines of --list for `name`, taken a few times until they are
// `expected`: the kernel's lock table, which tells who holds a set, now
// and then shows a lock twice or misses one while other processes take and
// drop theirs. The last lines seen are returned.
std::vector<std::string> ListedAs(const std::string& name, const std::vector<std::string>& expected,
                                  bool json = false) {
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 10 && (seen = ListedLines(name, json)) != expected; ++attempt) {
    }
    return seen;
}

// --list: one line per set of this machine (a name in both namespaces is
// two sets), with its channels, and who holds it: a publisher, a reader,
// and the pid of a monitor that reads it.
TEST(Vlmon, ListShowsEachSetWithItsChannelsAndHolders) {
    const std::string name = support::UniqueName("mon_list");
    Publisher local(name, PIPE_LOG | PIPE_RATE, 0);
    ASSERT_TRUE(local.started);
    Publisher global(name, kAllBits | PIPE_CMD, 1);
    ASSERT_TRUE(global.started);
    std::vector<std::string> expected{name + " local channels=log,rate publisher=yes reader=no",
                                      name + " Global channels=log,rate,event,data,cmd publisher=yes reader=no"};
    EXPECT_EQ(ListedAs(name, expected), expected);

    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name, "--types", "log"})) << mon.ErrSeen();
    const std::string pid = std::to_string(mon.Pid());
    expected = {name + " local channels=log,rate publisher=yes reader=yes pid=" + pid,
                name + " Global channels=log,rate,event,data,cmd publisher=yes reader=no"};
    EXPECT_EQ(ListedAs(name, expected), expected);
    expected = {"{\"name\":\"" + name + "\",\"namespace\":\"local\",\"channels\":[\"log\",\"rate\"],"
                "\"publisher\":true,\"reader\":true,\"reader_pid\":" + pid + "}",
                "{\"name\":\"" + name + "\",\"namespace\":\"Global\",\"channels\":[\"log\",\"rate\",\"event\","
                "\"data\",\"cmd\"],\"publisher\":true,\"reader\":false,\"reader_pid\":null}"};
    EXPECT_EQ(ListedAs(name, expected, true), expected);

    // The publisher gone, the monitor keeps what it reads, the log channel.
    local.Quit();
    global.Quit();
    expected = {name + " local channels=log publisher=no reader=yes pid=" + pid};
    EXPECT_EQ(ListedAs(name, expected), expected);
    StopMonitor(&mon);
    EXPECT_EQ(ListedAs(name, {}), std::vector<std::string>{});
}

struct TextCase {
    const char* what;
    std::string bytes;
    std::string shown;  // by default, in a UTF-8 terminal
};

TEST(Vlmon, ShowsUtf8AsItIsConvertsGbkAndEscapesTheRest) {
    const std::vector<TextCase> cases = {
        {"UTF-8", "\xe5\x90\xaf\xe5\x8a\xa8 ok", "启动 ok"},
        {"GBK", kGbkNotice, "启动日志监听通道 [成功]"},
        {"neither", "\xff\xfe" "abc", "\\xff\\xfeabc"},
        {"control characters", "\x1b[2Jx\x07", "\\x1b[2Jx\\x07"},
    };
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "--raw" : "default");
        const std::string name = support::UniqueName("mon_text");
        Publisher pub(name, PIPE_LOG | PIPE_EVENT);
        ASSERT_TRUE(pub.started);
        ToolProcess mon;
        std::vector<std::string> args{name, "--types", "log"};
        if (raw) args.push_back("--raw");
        ASSERT_TRUE(StartMonitor(&mon, args)) << mon.ErrSeen();
        for (const TextCase& c : cases) pub.Send("log " + Escape(c.bytes));
        const std::vector<std::string> lines = Lines(&mon, cases.size());
        ASSERT_EQ(lines.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(LogText(lines[i]), raw ? cases[i].bytes : cases[i].shown) << cases[i].what;
        }
        StopMonitor(&mon);
    }
}

TEST(Vlmon, EventAndDataTextsFollowTheSameRule) {
    const std::string name = support::UniqueName("mon_dt");
    Publisher pub(name, PIPE_EVENT | PIPE_DATA);
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name, "--types=event,data"})) << mon.ErrSeen();
    pub.Send("event 4 0 0 0 " + Escape(kGbkNotice));
    pub.Send("data 2 " + Escape("\x1b]0;title\x07"));
    std::vector<std::string> lines = Lines(&mon, 2);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"event et=4 eh=0 rt=0 pm=0 dt=启动日志监听通道 [成功]",
                                     "data  tp=2 dt=\\x1b]0;title\\x07"}));
    StopMonitor(&mon);
}

// Turns vlmon's JSON lines into one canonical line each (keys sorted,
// "received" checked and left out), failing on anything that is not one
// JSON object per line.
const char kJsonCheck[] = R"(
import json, re, sys
for line in sys.stdin.buffer.read().decode('utf-8').splitlines():
    o = json.loads(line)
    assert isinstance(o, dict), line
    r = o.pop('received')
    assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d', r), r
    if o['type'] == 'log':
        t = o['text']
        stamp = t[:15] if isinstance(t, str) else bytes(t[:15]).decode('ascii')
        assert re.fullmatch(r'\[\d\d:\d\d:\d\d \d{3}\] ', stamp), t
        o['text'] = t[15:]
    print(json.dumps(o, sort_keys=True, ensure_ascii=True))
)";

TEST(Vlmon, JsonLinesAreValidAndCarryTheFields) {
    const std::string name = support::UniqueName("mon_json");
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name, "--json"})) << mon.ErrSeen();
    pub.Send("log " + Escape("say \"hi\" \\ \x01\tend"));
    pub.Send("log " + Escape(kGbkNotice));
    pub.Send("log " + Escape("bad \xff"));
    pub.Send("rate -5 2147483647");
    pub.Send("event 1 -2 3 4 " + Escape("quote\" here"));
    pub.Send("data 9 " + Escape("x"));
    const std::vector<std::string> lines = Lines(&mon, 6);
    ASSERT_EQ(lines.size(), 6u);
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    const tooltest::ToolResult checked = RunTool("/usr/bin/env", {"python3", "-c", kJsonCheck}, input);
    ASSERT_EQ(checked.exit, 0) << checked.err << input;
    std::multiset<std::string> got;
    for (size_t start = 0, nl; (nl = checked.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        got.insert(checked.out.substr(start, nl - start));
    }
    const std::multiset<std::string> expected{
        R"({"text": "say \"hi\" \\ \u0001\tend", "type": "log"})",
        R"({"text": "\u542f\u52a8\u65e5\u5fd7\u76d1\u542c\u901a\u9053 [\u6210\u529f]", "type": "log"})",
        // Neither UTF-8 nor GBK: the bytes as numbers, not a string that could
        // be a text holding a backslash.
        R"({"text": [98, 97, 100, 32, 255], "type": "log"})",
        R"({"r": -5, "s": 2147483647, "type": "rate"})",
        R"({"dt": "quote\" here", "eh": -2, "et": 1, "pm": 4, "rt": 3, "type": "event"})",
        R"({"dt": "x", "tp": 9, "type": "data"})",
    };
    EXPECT_EQ(got, expected) << input;
    StopMonitor(&mon);
}

TEST(Vlmon, TypesOpenOnlyTheChannelsAsked) {
    const std::string name = support::UniqueName("mon_filter");
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name, "--types", "event,log"})) << mon.ErrSeen();
    pub.Send("rate 1 1");
    pub.Send("data 3 skipped");
    pub.Send("event 1 1 1 1 kept");
    pub.Send("log kept");
    std::vector<std::string> lines = Lines(&mon, 2);
    ASSERT_EQ(lines.size(), 2u);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0], "event et=1 eh=1 rt=1 pm=1 dt=kept");
    EXPECT_EQ(LogText(lines[1]), "kept");
    pub.Send("rate 2 2");
    pub.Send("data 3 skipped");
    pub.Send("log last");
    lines = Lines(&mon, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogText(lines[0]), "last");
    StopMonitor(&mon);
    EXPECT_EQ(mon.Out(), "");
}

TEST(Vlmon, SaysWhichRecordTypesAPublisherLacks) {
    const std::string name = support::UniqueName("mon_lacks");
    Publisher pub(name, PIPE_LOG | PIPE_DATA);
    ASSERT_TRUE(pub.started);
    const tooltest::ToolResult all = RunTool(VLMON, {name}, "", kUtf8Env);
    EXPECT_EQ(all.exit, 3);
    EXPECT_NE(all.err.find("does not publish rate, event records"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("--types log,data"), std::string::npos) << all.err;
    ToolProcess mon;
    EXPECT_TRUE(StartMonitor(&mon, {name, "--types", "data,log"})) << mon.ErrSeen();
    StopMonitor(&mon);
}

// Another user's global set of the same name holds the read-event names
// that a local set shares with it: the local set's channels have no read
// events, the library polls them, and vlmon says so.
TEST(Vlmon, SaysWhenItPollsChannelsWhoseReadEventsAnotherUserHolds) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to run processes as two other users";
    const std::string name = support::UniqueName("mon_polled");
    Publisher squatter(name, kAllBits, 1, "65534");
    ASSERT_TRUE(squatter.started);
    Publisher pub(name, kAllBits, 0, "65533");
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(mon.Start("/usr/bin/setpriv", {"--reuid=65533", "--regid=65533", "--clear-groups", VLMON, name},
                          kUtf8Env));
    ASSERT_TRUE(mon.WaitForErr("receiving")) << mon.ErrSeen();
    ASSERT_TRUE(mon.WaitForErr("polling the log, rate, event channels every 20 ms")) << mon.ErrSeen();
    pub.Send("log polled");
    const std::vector<std::string> lines = Lines(&mon, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogText(lines[0]), "polled");
    StopMonitor(&mon);
}

TEST(Vlmon, SaysASetHeldLockedByAnotherProcessIsBusy) {
    const std::string name = support::UniqueName("mon_busy");
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    // The gate byte (1) of the log channel's file, which every open passes.
    support::Child holder;
    ASSERT_TRUE(holder.Spawn("lock_byte", {"/dev/shm/vl.u" + std::to_string(geteuid()) +
                                               ".qel_softswitch_logpipe_" + name, "1"}));
    ASSERT_TRUE(holder.Expect("held"));
    const tooltest::ToolResult busy = RunTool(VLMON, {name}, "", kUtf8Env);
    EXPECT_EQ(busy.exit, 1) << busy.err;
    EXPECT_NE(busy.err.find("is busy: locked by another process"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.err.find("publish"), std::string::npos) << busy.err;
    holder.WriteLine("done");
    EXPECT_EQ(holder.Wait(), 0);
}

TEST(Vlmon, NoPublisherIsAnErrorUnlessWaiting) {
    const std::string name = support::UniqueName("mon_none");
    const tooltest::ToolResult none = RunTool(VLMON, {name}, "", kUtf8Env);
    EXPECT_EQ(none.exit, 3);
    EXPECT_NE(none.err.find("no publisher of channel set \"" + name + "\" is running"), std::string::npos)
        << none.err;
    EXPECT_EQ(none.out, "");

    // --wait: the publisher comes later, in the Global namespace, and vlmon
    // finds it there by itself.
    ToolProcess mon;
    ASSERT_TRUE(mon.Start(VLMON, {"--wait", name}, kUtf8Env));
    ASSERT_TRUE(mon.WaitForErr("waiting for a publisher")) << mon.ErrSeen();
    Publisher pub(name, kAllBits, 1);
    ASSERT_TRUE(pub.started);
    ASSERT_TRUE(mon.WaitForErr("receiving")) << mon.ErrSeen();
    pub.Send("log late");
    // The publisher's start-up notices came before: --wait shows them.
    std::vector<std::string> lines = Lines(&mon, 5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(CheckLogAndTakeRest(lines, "late"), StartupNotices());
    StopMonitor(&mon);
}

// --wait shows every record since the publisher appeared: those it
// published before vlmon attached, whether vlmon had to wait for it or not.
TEST(Vlmon, WaitShowsEveryRecordSinceThePublisherAppeared) {
    for (const bool publisherFirst : {false, true}) {
        SCOPED_TRACE(publisherFirst ? "publisher first" : "vlmon waits first");
        const std::string name = support::UniqueName("mon_waitall");
        ToolProcess mon;
        if (!publisherFirst) {
            ASSERT_TRUE(mon.Start(VLMON, {"--wait", name}, kUtf8Env));
            ASSERT_TRUE(mon.WaitForErr("waiting for a publisher")) << mon.ErrSeen();
        }
        Publisher pub(name);
        ASSERT_TRUE(pub.started);
        pub.Send("log first");
        pub.Send("rate 1 2");
        pub.Send("event 1 1 1 1 first");
        pub.Send("data 5 first");
        if (publisherFirst) {
            ASSERT_TRUE(mon.Start(VLMON, {"--wait", name}, kUtf8Env));
        }
        ASSERT_TRUE(mon.WaitForErr("receiving")) << mon.ErrSeen();
        const std::vector<std::string> lines = Lines(&mon, 8);
        ASSERT_EQ(lines.size(), 8u) << mon.ErrSeen();
        std::set<std::string> expected = StartupNotices();
        expected.insert({"rate  r=1 s=2", "event et=1 eh=1 rt=1 pm=1 dt=first", "data  tp=5 dt=first"});
        EXPECT_EQ(CheckLogAndTakeRest(lines, "first"), expected);
        // The notices are the data channel's first records.
        const auto data5 = std::find(lines.begin(), lines.end(), "data  tp=5 dt=first");
        EXPECT_EQ(std::count_if(lines.begin(), data5, [](const std::string& l) { return l.rfind("data  tp=2", 0) == 0; }),
                  4);
        StopMonitor(&mon);
    }
}

TEST(Vlmon, StopsWaitingOnSigint) {
    ToolProcess mon;
    ASSERT_TRUE(mon.Start(VLMON, {support::UniqueName("mon_waitstop"), "--wait"}, kUtf8Env));
    ASSERT_TRUE(mon.WaitForErr("waiting"));
    mon.Signal(SIGINT);
    EXPECT_EQ(mon.Wait(), 0);
}

class VlmonStop : public testing::TestWithParam<int> {};

// A stop signal closes the subscriber. The publisher has gone first, so
// vlmon is the last holder of the channel set: only when it closes is
// nothing of the set left (a process killed by the signal would leave its
// files behind for the next sweep).
TEST_P(VlmonStop, SignalClosesTheSubscriberAndExitsZero) {
    const std::string name = support::UniqueName("mon_stop");
    Publisher pub(name);
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name})) << mon.ErrSeen();
    pub.Send("log before");
    EXPECT_EQ(Lines(&mon, 1).size(), 1u);
    pub.Quit();
    EXPECT_NE(SharedObjectsNamed(name), std::vector<std::string>{});
    mon.Signal(GetParam());
    EXPECT_EQ(mon.Wait(), 0) << mon.ErrSeen();
    EXPECT_EQ(mon.Err(), "");
    EXPECT_EQ(SharedObjectsNamed(name), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, VlmonStop, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         tooltest::SignalName);

TEST(Vlmon, EndsQuietlyWhenItsOutputIsClosed) {
    const std::string name = support::UniqueName("mon_epipe");
    Publisher pub(name, PIPE_LOG);
    ASSERT_TRUE(pub.started);
    ToolProcess mon;
    ASSERT_TRUE(StartMonitor(&mon, {name, "--types", "log"})) << mon.ErrSeen();
    mon.CloseOutput();
    pub.Send("log nobody reads this");
    EXPECT_EQ(mon.Wait(), 0);
    EXPECT_EQ(mon.Err(), "");
}

class VlmonUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(VlmonUsage, BadArgumentsGiveAClearError) { tooltest::CheckUsage(VLMON, GetParam(), kUtf8Env); }

INSTANTIATE_TEST_SUITE_P(
    Cases, VlmonUsage,
    testing::Values(UsageCase{"Help", {"--help"}, 0, "Usage: vlmon NAME"}, UsageCase{"ShortHelp", {"x", "-h"}, 0, "--types LIST"},
                    UsageCase{"NoName", {}, 2, "missing the channel-set NAME"},
                    UsageCase{"EmptyName", {""}, 2, "must not be empty"},
                    UsageCase{"Version", {"--version"}, 0, "vlmon " VL_VERSION "\n"},
                    UsageCase{"NameTooLong", {std::string(216, 'n')}, 2, "too long: it takes 216 of at most 215"},
                    UsageCase{"NameWithBackslash", {"a\\b"}, 2, "must not hold a backslash"},
                    UsageCase{"SecondName", {"a", "b"}, 2, "unexpected argument 'b'"},
                    UsageCase{"TypesWithoutList", {"a", "--types"}, 2, "--types needs a list"},
                    UsageCase{"UnknownType", {"a", "--types", "log,cmd"}, 2, "unknown record type 'cmd'"},
                    UsageCase{"EmptyTypeItem", {"a", "--types", "log,,rate"}, 2, "unknown record type ''"},
                    UsageCase{"EmptyTypesValue", {"a", "--types="}, 2, "unknown record type ''"},
                    UsageCase{"RawWithJson", {"a", "--raw", "--json"}, 2, "--raw and --json cannot be used together"},
                    UsageCase{"TimeWithJson", {"a", "--time", "--json"}, 2, "--time and --json cannot be used together"},
                    UsageCase{"ListWithName", {"--list", "a"}, 2, "--list takes no NAME"},
                    UsageCase{"ListWithTypes", {"--list", "--types", "log"}, 2, "no other option than --json"},
                    UsageCase{"UnknownOption", {"a", "--verbose"}, 2, "unknown option '--verbose'"},
                    UsageCase{"OptionWithControlByte", {"a", "--bad\x1b"}, 2, "unknown option '--bad\\x1b'"}),
    tooltest::UsageCaseName);

TEST(Vlmon, ANameAfterDoubleDashMayStartWithADash) {
    const tooltest::ToolResult r = RunTool(VLMON, {"--", "-odd"}, "", kUtf8Env);
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("\"-odd\""), std::string::npos) << r.err;
}

TEST(VlDemo, ShowsAPublisherAndVlmonInOneCommand) {
    const tooltest::ToolResult r = RunTool(VL_DEMO, {"--seconds", "1"}, "", kUtf8Env);
    EXPECT_EQ(r.exit, 0) << r.err;
    for (const char* expected : {"log   [", "rate  r=", "event et=1", "data  tp=7", "呼叫已接通 (GBK)",
                                 "publisher done"}) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
    EXPECT_NE(r.err.find("vlmon ended (exit status 0)"), std::string::npos) << r.err;
}

}  // namespace
