// The output of a shell command, line by line, for the tests that look at
// the built libraries through the system's own tools.
#ifndef VL_TESTS_LIB_COMMAND_LINES_H_
#define VL_TESTS_LIB_COMMAND_LINES_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace libtest {

// The output lines of a command (standard error included); fails the test
// when it cannot run or does not exit with 0.
inline std::vector<std::string> Lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return lines;
    std::string line;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

}  // namespace libtest

#endif  // VL_TESTS_LIB_COMMAND_LINES_H_
