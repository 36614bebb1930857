// A duplex channel whose read event a third process cuts short while both
// ends run: the creating end's reader thread must neither die nor spin on
// the event that now fails every wait.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/handle.h"
#include "os/linux/named_object.h"
#include "os/test_seam.h"
#include "shm/duplex_channel.h"
#include "shm/shm_channel.h"
#include "tests/support/child.h"

// args: channel name. Attaches a reading end, says "open"; on "read" takes
// what is waiting (which tells the writer through its "taken" event) and
// says "read N"; ends on "quit".
VL_CHILD(duplex_cut_reader) {
    CDuplexChannel reader;
    if (reader.Open(args.at(0).c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) return 2;
    support::Say("open");
    std::string line;
    while (support::Hear(&line) && line != "quit") {
        char buffer[256];
        support::Say("read " + std::to_string(reader.Read(buffer, sizeof buffer - 1)));
    }
    return 0;
}

namespace {

double CpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(DuplexCut, AReadEventCutShortNeitherKillsNorSpinsTheReaderThread) {
    const std::string name = support::UniqueName("dcut");
    CDuplexChannel creator;
    ASSERT_EQ(creator.Open(name.c_str(), 64, os::GENERIC_READ | os::GENERIC_WRITE, shm::kOpenCreate), 1);
    support::Child reader;
    ASSERT_TRUE(reader.Spawn("duplex_cut_reader", {name}));
    ASSERT_TRUE(reader.Expect("open"));
    ASSERT_EQ(creator.Write("req", 3, 0), 1);

    // The event's file, where the layer keeps it.
    std::string file;
    bool global = false;
    os::DWORD error = 0;
    ASSERT_TRUE(os::detail::ObjectFileName(shm::ReadEventName(name.c_str()).c_str(), &file, &global, &error));
    file = std::string(os::test::ShmFolder()) + "/" + file;
    ASSERT_EQ(truncate(file.c_str(), 0), 0) << file;
    // The reader's take wakes our reader thread through the intact event;
    // its next wait meets the cut one.
    ASSERT_TRUE(reader.WriteLine("read"));
    ASSERT_TRUE(reader.Expect("read 3"));

    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(CpuSeconds() - before, 0.15) << "the reader thread spins";
    EXPECT_EQ(creator.Close(), 1);
    ASSERT_TRUE(reader.WriteLine("quit"));
    EXPECT_EQ(reader.Wait(), 0);
}

}  // namespace
