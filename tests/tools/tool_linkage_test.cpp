// The tools are hosts of libvesperlink.so like any other: each carries no
// copy of the library's insides, so that a tool process has one platform
// layer (one handle table, one bus-guard registry, one chain of signal
// handlers), the library's.
#include <gtest/gtest.h>

#include <string>

#include "tests/lib/command_lines.h"

namespace {

TEST(ToolLinkage, NoToolCarriesTheLibrarysInsides) {
    for (const char* tool : {VLMON, VLPUB, VL_DEMO, VLSYSLOG, VLMETRICS}) {
        int defined = 0;
        for (const std::string& line : libtest::Lines(std::string("nm -C --defined-only '") + tool + "'")) {
            ++defined;
            for (const char* inside : {" os::", " shm::", " pipes::", " pipes::", "CShmChannel::",
                                       "CPipeClient::", "CPipeServer::", "CStringBuf::"}) {
                EXPECT_EQ(line.find(inside), std::string::npos) << tool << ": " << line;
            }
        }
        EXPECT_GT(defined, 0) << tool << ": no symbol table to look at";
    }
}

}  // namespace
