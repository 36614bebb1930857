// One reader per channel set among the monitors: vlmon, vlsyslog and
// vlmetrics each hold a reader's lock of every set they read, and refuse a
// set that another of them reads, before they take any record of it. The
// first tool of each case waits for a publisher that never comes: the lock
// is taken before that, so no publisher is needed.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/tool_process.h"
#include "tests/support/child.h"

namespace {

using tooltest::RunTool;
using tooltest::ToolProcess;

struct Tool {
    const char* name;
    const char* path;
    // The arguments around the channel-set name; "@" stands for it.
    std::vector<std::string> args;
    // What it says on standard error once it holds the set.
    const char* holding;
};

const Tool kVlmon{"vlmon", VLMON, {"--wait", "@"}, "waiting for a publisher"};
// Port 1 of this machine: nobody listens there, and vlsyslog keeps trying.
const Tool kVlsyslog{"vlsyslog", VLSYSLOG, {"@", "127.0.0.1:1", "--wait"}, "waiting for a publisher"};
const Tool kVlmetrics{"vlmetrics", VLMETRICS, {"--listen", "127.0.0.1:0", "@"}, "serving http://"};

std::vector<std::string> ArgsFor(const Tool& tool, const std::string& name) {
    std::vector<std::string> args = tool.args;
    for (std::string& arg : args) {
        if (arg == "@") arg = name;
    }
    return args;
}

struct Pair {
    Tool first;
    Tool second;
};

void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.first.name << " then " << pair.second.name; }

class ReaderLock : public testing::TestWithParam<Pair> {};

// The second tool ends with 1 and names the first one's pid; once the
// first has gone (killed: the lock dies with it), the second takes the set.
TEST_P(ReaderLock, ASecondMonitorOfASetIsRefused) {
    const Pair& pair = GetParam();
    const std::string name = support::UniqueName("lock");
    ToolProcess first;
    ASSERT_TRUE(first.Start(pair.first.path, ArgsFor(pair.first, name)));
    ASSERT_TRUE(first.WaitForErr(pair.first.holding)) << first.ErrSeen();

    const tooltest::ToolResult refused = RunTool(pair.second.path, ArgsFor(pair.second, name));
    EXPECT_EQ(refused.exit, 1) << refused.err;
    EXPECT_NE(refused.err.find("channel set \"" + name + "\" is read by another monitor (pid " +
                               std::to_string(first.Pid()) + ")"),
              std::string::npos)
        << refused.err;

    first.Signal(SIGKILL);
    first.Wait();
    ToolProcess second;
    ASSERT_TRUE(second.Start(pair.second.path, ArgsFor(pair.second, name)));
    EXPECT_TRUE(second.WaitForErr(pair.second.holding)) << second.ErrSeen();
    second.Signal(SIGINT);
    EXPECT_EQ(second.Wait(), 0) << second.ErrSeen();
}

INSTANTIATE_TEST_SUITE_P(Pairs, ReaderLock,
                         testing::Values(Pair{kVlmon, kVlmon}, Pair{kVlmon, kVlsyslog}, Pair{kVlmon, kVlmetrics},
                                         Pair{kVlsyslog, kVlmon}, Pair{kVlsyslog, kVlsyslog},
                                         Pair{kVlsyslog, kVlmetrics}, Pair{kVlmetrics, kVlmon},
                                         Pair{kVlmetrics, kVlsyslog}, Pair{kVlmetrics, kVlmetrics}),
                         [](const testing::TestParamInfo<Pair>& info) {
                             return std::string(info.param.first.name) + "Then" + info.param.second.name;
                         });

// A monitor that stops lets go of its lock and leaves nothing behind.
TEST(ReaderLockFile, GoesWithTheMonitorThatStops) {
    const std::string name = support::UniqueName("lock_gone");
    ToolProcess mon;
    ASSERT_TRUE(mon.Start(VLMON, {"--wait", name}));
    ASSERT_TRUE(mon.WaitForErr("waiting for a publisher")) << mon.ErrSeen();
    EXPECT_EQ(tooltest::SharedObjectsNamed("vl-reader." + name).size(), 1u);
    mon.Signal(SIGTERM);
    EXPECT_EQ(mon.Wait(), 0) << mon.ErrSeen();
    EXPECT_TRUE(tooltest::SharedObjectsNamed("vl-reader." + name).empty());
}

}  // namespace
