// A monitor against peers that write its shared objects: a read event whose
// kind word was flipped, a publisher that floods one channel, a channel set
// whose read-event names somebody else took first. The peers that write the
// layer's object files or run as other users are about the Linux layer
// alone; the flood and the names taken by objects of another kind are
// tested on every platform.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#if !defined(_WIN32)
#include "os/linux/object_layout.h"
#endif
#include "os/sync.h"
#include "os/test_seam.h"
#include "pipe/channel_table.h"
#include "pipe/pipe_api.h"
#include "shm/shm_channel.h"
#include "tests/pipe/pipe_client_test_util.h"
#include "tests/support/child.h"
#include "tests/support/process_probe.h"

namespace subtest {

int MixedFlood(int handle) {
    std::string text(200, 'f');
    int round = 0;
    for (;; ++round) {
        for (int k = 0; k < 40; ++k) PIPES_AppendLog(handle, LOG_TO_PIPE, text.c_str());
        PIPE_EVENT_RECORD event = {};
        event.et = round;
        PIPES_AppendEvent(handle, &event);
        const PIPE_DATA_RECORD data = {2000 + round, "d"};
        PIPES_AppendData(handle, &data);
        PIPES_AppendRate(handle, round, -round);
        // 1 ms a round: far more log bytes than a slow monitor takes, far
        // fewer of the other kinds than their rings hold.
        if (support::InputWaiting(1)) break;
    }
    std::string line;
    support::Hear(&line);
    support::Say("mixed " + std::to_string(round + 1));
    return 0;
}

}  // namespace subtest

// args: shm folder, channel-set name, "event" or "mutex", and on Linux
// optionally a uid and gid to run as. Takes the read-event names of the
// set's local channels first with objects of that kind, says "held" and
// keeps them until its standard input has a line.
VL_CHILD(read_event_squatter) {
    os::test::SetShmFolder(args[0].c_str());
#if !defined(_WIN32)
    if (args.size() >= 5 &&
        !support::DropTo(static_cast<uid_t>(std::stoul(args[3])), static_cast<gid_t>(std::stoul(args[4]))))
        return 126;
#endif
    const bool events = args[2] == "event";
    std::vector<os::HANDLE> held;
    for (const pipes::Channel& channel : pipes::kChannels) {
        const std::string mapping = channel.localPrefix + args[1];
        const std::string name = shm::ReadEventName(mapping.c_str());
        os::HANDLE object = events ? os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str())
                                   : os::CreateMutexA(nullptr, os::FALSE_, name.c_str());
        if (object == nullptr) return 10;
        held.push_back(object);
    }
    support::Say("held");
    std::string line;
    support::Hear(&line);
    for (os::HANDLE object : held) os::CloseHandle(object);
    return 0;
}

namespace {

using subtest::Collector;
using subtest::kAllBits;
using subtest::SubscriberTest;

class HostilePeerTest : public SubscriberTest {
protected:
    void OpenMonitor(int bits = kAllBits) {
        ASSERT_EQ(PIPEC_Open(m_set.c_str(), bits), 1);
        ASSERT_EQ(PIPEC_SetCallback(1, &Collector::Callback, m_got.User()), 1);
    }

    // The file of the log channel's read event, as a peer with write access
    // to it sees it.
    std::string LogReadEventFile() const {
        return folder() + "/vl.g.readevent_qel_softswitch_logpipe_" + m_set;
    }

    Collector m_got;
};

TEST_F(HostilePeerTest, ALogFloodLetsEventsRatesAndDataThroughInOrder) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    OpenMonitor();
    // A slow consumer of log lines: the log ring stays full while the
    // flood runs, so there are always log bytes waiting.
    m_got.logDelayUs = 50;
    ASSERT_TRUE(publisher.WriteLine("mixflood"));
    constexpr std::size_t kWanted = 200;
    const bool through = m_got.WaitFor(
        [&] { return m_got.events.size() >= kWanted && m_got.rates.size() >= 2; }, 8000);
    ASSERT_TRUE(publisher.WriteLine("stop"));
    std::string line;
    ASSERT_TRUE(publisher.ReadLine(&line, 20000));
    m_got.logDelayUs = 0;
    EXPECT_TRUE(through) << "events and rates held back by the log flood";
    // Data records are published beside the events; on a small machine the
    // turn that delivers them may come a little after the events' one.
    const auto dataRecords = [&] {
        std::size_t n = 0;
        for (const subtest::DataCopy& d : m_got.data) n += d.tp >= 2000 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(m_got.WaitFor([&] { return dataRecords() >= std::min<std::size_t>(kWanted, m_got.events.size()) / 2; },
                              5000))
        << "data records held back by the log flood";

    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_GT(m_got.logs.size(), 0u);
    // The other rings never filled: nothing of theirs is lost, in order.
    for (std::size_t i = 0; i < m_got.events.size(); ++i) ASSERT_EQ(m_got.events[i].et, static_cast<int>(i));
    int next = 2000;
    for (const subtest::DataCopy& d : m_got.data) {
        if (d.tp < 2000) continue;  // start-up notices
        ASSERT_EQ(d.tp, next);
        ++next;
    }
    EXPECT_GE(static_cast<std::size_t>(next - 2000), std::min<std::size_t>(kWanted, m_got.events.size()) / 2);
    for (std::size_t i = 1; i < m_got.rates.size(); ++i) EXPECT_GT(m_got.rates[i].first, m_got.rates[i - 1].first);
    EXPECT_TRUE(Quit(publisher));
}

// Somebody took the read-event names of a set first with objects of another
// kind: neither end can make or open its events, and the monitor looks at
// its channels every few milliseconds instead of waiting on them.
TEST_F(HostilePeerTest, ReadEventNamesTakenByAnotherKindOfObjectLeaveASetThatIsPolled) {
    support::Child squatter;
    ASSERT_TRUE(squatter.Spawn("read_event_squatter", {folder(), m_set, "mutex"}));
    ASSERT_TRUE(squatter.Expect("held"));
    const std::string logEvent = shm::ReadEventName(pipetest::ObjectName(pipetest::kLog, m_set, false).c_str());
    EXPECT_EQ(os::OpenEventA(os::SYNCHRONIZE, os::FALSE_, logEvent.c_str()), nullptr) << "no event to be had";
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    OpenMonitor();
    ASSERT_TRUE(Tell(publisher, "log 6869"));
    ASSERT_TRUE(Tell(publisher, "event 3 4 5 6 -"));
    ASSERT_TRUE(Tell(publisher, "rate 7 8"));
    ASSERT_TRUE(Tell(publisher, "data 1002 -"));
    // Within the 3 s after which a thread that only waited would look.
    EXPECT_TRUE(m_got.WaitFor(
        [&] {
            return !m_got.logs.empty() && !m_got.events.empty() && !m_got.rates.empty() &&
                   std::any_of(m_got.data.begin(), m_got.data.end(),
                               [](const subtest::DataCopy& d) { return d.tp == 1002; });
        },
        2500));
    std::lock_guard<std::mutex> hold(m_got.m_lock);
    EXPECT_EQ(subtest::Unstamped(m_got.logs.back()), "hi");
    EXPECT_EQ(m_got.events.back(), (subtest::EventCopy{3, 4, 5, 6, ""}));
    EXPECT_EQ(m_got.rates.back(), std::make_pair(7, 8));
    EXPECT_TRUE(Quit(publisher));
    squatter.WriteLine("done");
    EXPECT_EQ(squatter.Wait(), 0);
}

#if !defined(_WIN32)
// The peers below write the files of the Linux layer's objects or run as
// other users.

// The words of an event behind its object header, at the offsets every
// process of the layer agrees on.
constexpr off_t kEventSignalled =
    offsetof(os::detail::ObjectHeader, u) + offsetof(os::detail::EventWords, signalled);
constexpr off_t kEventKind = offsetof(os::detail::ObjectHeader, u) + offsetof(os::detail::EventWords, manualReset);

// Waits (loosely bounded) until none of `files` is there any more: the
// last holder of a named object removes its file.
bool AllGone(const std::vector<std::string>& files, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool any = false;
        for (const std::string& file : files) any = any || access(file.c_str(), F_OK) == 0;
        if (!any) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(HostilePeerTest, AFlippedEventKindNeitherSpinsTheReaderNorSilencesTheOtherChannels) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    OpenMonitor();

    // The attack: "manual reset" and "signalled" written into the log
    // channel's read event, once.
    const int fd = open(LogReadEventFile().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << LogReadEventFile();
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(page, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(page);
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bytes + kEventKind)).store(1);
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bytes + kEventSignalled)).store(1);

    const double before = support::CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double used = support::CpuSeconds() - before;
    EXPECT_LT(used, 0.15) << "the reader thread spins";

    ASSERT_TRUE(Tell(publisher, "event 5 6 7 8 -"));
    ASSERT_TRUE(Tell(publisher, "data 1001 -"));
    ASSERT_TRUE(Tell(publisher, "log 6869"));
    EXPECT_TRUE(m_got.WaitEvents(1));
    EXPECT_TRUE(m_got.WaitFor([&] { return !m_got.data.empty() && m_got.data.back().tp == 1001; }, 5000));
    EXPECT_TRUE(m_got.WaitFor(
        [&] { return !m_got.logs.empty() && subtest::Unstamped(m_got.logs.back()) == "hi"; }, 5000));
    munmap(page, 4096);
    EXPECT_TRUE(Quit(publisher));
}

// Another user took the global read-event names first: a user's local
// channel set then opens without events on both ends, and the monitor looks
// at its channels every few milliseconds instead of waiting on them.
TEST_F(HostilePeerTest, AChannelSetWithoutReadEventsIsPolledAndDelivers) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to run children as two other users";
    constexpr uid_t kSquatter = 65534;
    constexpr uid_t kUser = 65533;
    support::Child squatter;
    ASSERT_TRUE(squatter.Spawn("read_event_squatter",
                               {folder(), m_set, "event", std::to_string(kSquatter), std::to_string(kSquatter)}));
    ASSERT_TRUE(squatter.Expect("held"));
    support::Child publisher;
    ASSERT_TRUE(publisher.Spawn("sub_publisher", {folder(), m_set, std::to_string(kAllBits), "0",
                                                  std::to_string(kUser), std::to_string(kUser)}));
    ASSERT_TRUE(publisher.Expect("created 1"));

    const int rc = support::RunAs(kUser, kUser, [&] {
        Collector got;
        if (PIPEC_Open(m_set.c_str(), kAllBits) != 1) return 10;
        PIPEC_SetCallback(1, &Collector::Callback, got.User());
        if (!Tell(publisher, "log 6869") || !Tell(publisher, "event 3 4 5 6 -") || !Tell(publisher, "rate 7 8") ||
            !Tell(publisher, "data 1002 -"))
            return 11;
        const bool all = got.WaitFor(
            [&] {
                return !got.logs.empty() && !got.events.empty() && !got.rates.empty() &&
                       std::any_of(got.data.begin(), got.data.end(), [](const subtest::DataCopy& d) {
                           return d.tp == 1002;
                       });
            },
            5000);
        PIPEC_Close(1);
        return all ? 0 : 12;
    });
    EXPECT_EQ(rc, 0) << "10: no open, 11: publisher, 12: records missing";
    EXPECT_TRUE(Quit(publisher));
    squatter.WriteLine("done");
    EXPECT_EQ(squatter.Wait(), 0);
}

// The gate byte of a named object's file: opens and closes hold it for a
// few system calls, and wait 2 s for it.
constexpr int kGateByte = 1;

TEST_F(HostilePeerTest, AChannelHeldLockedByAnotherProcessMakesTheOpenFailAsBusy) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    support::Child holder;
    const std::string logMapping = folder() + "/vl.u" + std::to_string(geteuid()) + ".qel_softswitch_logpipe_" + m_set;
    ASSERT_TRUE(holder.Spawn("lock_byte", {logMapping, std::to_string(kGateByte)}));
    ASSERT_TRUE(holder.Expect("held"));

    errno = 0;
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), PIPE_LOG), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(PIPEC_Open((m_set + "x").c_str(), PIPE_LOG), 0);
    EXPECT_EQ(errno, ENOENT) << "a set that is not there is not busy";

    holder.WriteLine("done");
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(PIPEC_Open(m_set.c_str(), PIPE_LOG), 1);
    EXPECT_TRUE(Quit(publisher));
}

// args: path, bytes. Cuts the file to that size: a third process with
// write access to a live channel's files.
VL_CHILD(cut_file) { return truncate(args[0].c_str(), std::stol(args[1])) == 0 ? 0 : 10; }

struct CutSetCase {
    const char* title;
    const char* file;  // behind the shm folder and "/", with the set name appended
    long bytes;
};

class CutSetTest : public HostilePeerTest, public ::testing::WithParamInterface<CutSetCase> {};

// A file of the log channel cut short: publisher and monitor live on, the
// log channel is gone on both ends while the others deliver, and once the
// publisher has destroyed its set it can create it again for a new monitor.
TEST_P(CutSetTest, BothEndsLiveOnAndTheSetCanBeCreatedAgain) {
    support::Child publisher;
    ASSERT_TRUE(StartPublisher(publisher, kAllBits));
    OpenMonitor();
    ASSERT_TRUE(Tell(publisher, "log 6869"));
    ASSERT_TRUE(m_got.WaitLogs(1));

    std::string file = folder() + "/" + GetParam().file + m_set;
    if (file.find("%u") != std::string::npos) file.replace(file.find("%u"), 2, std::to_string(geteuid()));
    support::Child cutter;
    ASSERT_TRUE(cutter.Spawn("cut_file", {file, std::to_string(GetParam().bytes)}));
    ASSERT_EQ(cutter.Wait(), 0) << file;

    // The publisher runs into the cut file with its next log record; the
    // monitor with its next look at the channel (a read, or the end of a
    // wait on a cut event, within 3 s). Both ends then close the log
    // channel, and its files go with the last of them.
    ASSERT_TRUE(Tell(publisher, "log 6869"));
    ASSERT_TRUE(Tell(publisher, "event 1 2 3 4 -"));
    EXPECT_TRUE(m_got.WaitEvents(1)) << "the other channels go on";
    const std::string logMapping = folder() + "/vl.u" + std::to_string(geteuid()) + ".qel_softswitch_logpipe_" + m_set;
    EXPECT_TRUE(AllGone({logMapping, LogReadEventFile()})) << "the log channel is still held";
    ASSERT_TRUE(Tell(publisher, "event 5 6 7 8 -"));
    EXPECT_TRUE(m_got.WaitEvents(2));
    EXPECT_EQ(PIPEC_Close(1), 1);

    ASSERT_TRUE(Tell(publisher, "destroy"));
    ASSERT_TRUE(publisher.WriteLine("create"));
    ASSERT_TRUE(publisher.Expect("created 1"));
    Collector again;
    ASSERT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 1);
    ASSERT_EQ(PIPEC_SetCallback(1, &Collector::Callback, again.User()), 1);
    ASSERT_TRUE(Tell(publisher, "log 6869"));
    EXPECT_TRUE(again.WaitFor(
        [&] { return !again.logs.empty() && subtest::Unstamped(again.logs.back()) == "hi"; }, 5000));
    EXPECT_EQ(PIPEC_Close(1), 1);
    EXPECT_TRUE(Quit(publisher));
}

const CutSetCase kCutSetCases[] = {
    {"LogRingToItsHeaderPage", "vl.u%u.qel_softswitch_logpipe_", 4096},
    {"LogReadEventToNothing", "vl.g.readevent_qel_softswitch_logpipe_", 0},
};

INSTANTIATE_TEST_SUITE_P(Files, CutSetTest, ::testing::ValuesIn(kCutSetCases),
                         [](const testing::TestParamInfo<CutSetCase>& info) { return std::string(info.param.title); });
#endif

}  // namespace
