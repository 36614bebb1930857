// Both ends of a live ring channel while a third process cuts its files
// short: the mapping to its header page, the read event to nothing. Neither
// end may die of SIGBUS; each reports the channel closed, and once both have,
// the name can be created afresh.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/handle.h"
#include "os/test_seam.h"
#include "shm/shm_channel.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/support/child.h"

namespace {

constexpr std::int32_t kCapacity = 4096;

// A line on standard input within `ms`.
bool InputWithin(int ms) {
    pollfd input = {0, POLLIN, 0};
    return poll(&input, 1, ms) > 0;
}

// Says "closed" once `closed()` holds, then waits for "quit".
int ReportClosedThenQuit() {
    support::Say("closed");
    std::string line;
    while (support::Hear(&line) && line != "quit") {
    }
    return 0;
}

}  // namespace

// args: shm folder, channel name. Creates the channel and writes a record
// every millisecond; says "open", then "closed" once a write finds the
// channel gone.
VL_CHILD(cut_writer) {
    os::test::SetShmFolder(args[0].c_str());
    CShmChannel channel;
    if (channel.Open(args[1].c_str(), kCapacity, os::GENERIC_WRITE, shm::kOpenCreate) != 1) return 10;
    support::Say("open");
    while (!InputWithin(1)) {
        const std::int32_t n = channel.Write("rec\n", 4, 0);
        if (!channel.IsOpen()) return n == 0 ? ReportClosedThenQuit() : 11;
    }
    return 12;
}

// args: shm folder, channel name. Attaches and reads whenever woken (or every
// 20 ms); says "open", then "closed" once a read finds the channel gone.
VL_CHILD(cut_reader) {
    os::test::SetShmFolder(args[0].c_str());
    CShmChannel channel;
    if (channel.Open(args[1].c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) return 10;
    support::Say("open");
    char buffer[kCapacity + 1];
    while (!InputWithin(0)) {
        channel.GetReadEvent().Wait(20);
        const std::int32_t n = channel.Read(buffer, sizeof buffer);
        if (!channel.IsOpen()) return n == -1 ? ReportClosedThenQuit() : 11;
    }
    return 12;
}

namespace {

struct CutCase {
    const char* title;
    bool event;   // the read event's file, else the mapping's
    off_t bytes;  // what is left of it
};

class ShmChannelCut : public ostest::ShmFolderTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ShmChannelCut, BothEndsCloseAndTheNameCanBeCreatedAgain) {
    const std::string name = support::UniqueName("cut");
    support::Child writer, reader;
    ASSERT_TRUE(writer.Spawn("cut_writer", {folder(), name}));
    ASSERT_TRUE(writer.Expect("open"));
    ASSERT_TRUE(reader.Spawn("cut_reader", {folder(), name}));
    ASSERT_TRUE(reader.Expect("open"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // records flowing

    const std::string file = folder() + (GetParam().event ? "/vl.g.readevent_" + name
                                                          : "/vl.u" + std::to_string(geteuid()) + "." + name);
    ASSERT_EQ(truncate(file.c_str(), GetParam().bytes), 0) << file;

    EXPECT_TRUE(writer.Expect("closed"));
    EXPECT_TRUE(reader.Expect("closed"));
    writer.WriteLine("quit");
    reader.WriteLine("quit");
    EXPECT_EQ(writer.Wait(), 0) << "the writing end died";
    EXPECT_EQ(reader.Wait(), 0) << "the reading end died";

    CShmChannel again;
    EXPECT_EQ(again.Open(name.c_str(), kCapacity, os::GENERIC_WRITE, shm::kOpenCreate), 1)
        << "the name is still taken";
    EXPECT_TRUE(again.GetReadEvent().IsValid());
    ASSERT_EQ(again.Write("x\n", 2, 0), 2);
}

const CutCase kCutCases[] = {
    {"MappingToItsHeaderPage", false, 4096},
    {"MappingToNothing", false, 0},
    {"ReadEventToNothing", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Files, ShmChannelCut, ::testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.title); });

}  // namespace
