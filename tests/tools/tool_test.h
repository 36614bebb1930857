// What the tests of several tools share: a publisher process that a test
// drives one command a line, the escaping of the texts in those commands,
// and the table form of the command-line cases with their one check.
#ifndef VL_TESTS_TOOLS_TOOL_TEST_H_
#define VL_TESTS_TOOLS_TOOL_TEST_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pipe/pipe_api.h"
#include "tests/support/child.h"

namespace tooltest {

constexpr int kAllBits = PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA;

// `bytes` for a command line of the publisher: every byte outside
// printable ASCII, space and backslash as "\xHH", so that any text travels
// as one field. Unescape is its inverse.
std::string Escape(const std::string& bytes);
std::string Unescape(const std::string& text);

// A publisher process of the channel set `name` with the channels `bits`,
// in the Global namespace when `global` is 1, and run as the user and
// group `user` when that is not empty (the tests run as root). It takes
// one command a line and answers "ok" once done (TEXT escaped as above):
//   log TEXT | rate R S | event ET EH RT PM TEXT | data TP TEXT
//   seq FROM TO PERMS         log lines "seq NNNNNN", PERMS a millisecond
//   flood COUNT SIZE PERMS    COUNT log lines of SIZE bytes, PERMS a ms
class Publisher {
public:
    explicit Publisher(const std::string& name, int bits = kAllBits, int global = 0,
                       const std::string& user = "");
    ~Publisher() { Quit(); }

    // Sends a command and waits for its answer.
    void Send(const std::string& command) {
        ASSERT_TRUE(m_child.WriteLine(command));
        ASSERT_TRUE(m_child.Expect("ok", 60000)) << command;
    }
    // Destroys the publisher and checks that its process ended well.
    void Quit();

    bool started = false;

private:
    support::Child m_child;
    bool m_quit = false;
};

// A command line of a tool and what it gives: the exit code, and a part
// of standard error (of standard output for an exit code of 0).
struct UsageCase {
    const char* name;  // the test's name
    std::vector<std::string> args;
    int exit;
    const char* message;
    // Whether the message ends by pointing to --help, as every mistake in
    // the command line does (an address that cannot be used gives 2 too).
    bool pointsToHelp = true;
};

// The command line after the tool's name, each argument quoted.
void PrintTo(const UsageCase& c, std::ostream* out);

// The test's name for gtest.
std::string UsageCaseName(const testing::TestParamInfo<UsageCase>& info);

// The name of a test that takes a signal number ("INT" for SIGINT).
std::string SignalName(const testing::TestParamInfo<int>& info);

// Runs the tool at `path` with the case's arguments and checks the exit
// code and the message; a tool that fails writes nothing to standard
// output, and one that exits with 2 tells how to get help ("Try 'TOOL
// --help'", TOOL the last part of `path`) unless the case says otherwise.
void CheckUsage(const std::string& path, const UsageCase& c, const std::vector<std::string>& env = {});

}  // namespace tooltest

#endif  // VL_TESTS_TOOLS_TOOL_TEST_H_
