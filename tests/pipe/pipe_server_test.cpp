/*
 * Runs CPipeServer against shared-memory rings and compares what a subscriber would read with the
 * exact bytes expected. A typical test gives Create a set name of its own, opens reading ends by
 * spelled-out object names, appends records and drains the rings. Draining consumes what it reads,
 * so the start-up notices are taken out of the data channel before data records are checked. Tests
 * that check the log file call Close before they read it.
 */
#include "pipe/pipe_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/test_seam.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/pipe/pipe_test_util.h"
#include "tests/support/child.h"

namespace {

using pipetest::ChannelName;
using pipetest::Drain;
using pipetest::Gbk;

constexpr std::int32_t kAllBits = PIPE_DATA | PIPE_LOG | PIPE_EVENT | PIPE_RATE | PIPE_CMD;
// The order matters: it is the one in which Create is expected to open the channels and leave its
// notices. Tests compare these pointers by address, so entries must point at the pipetest
// constants, not at copies.
const ChannelName* const kAll[] = {&pipetest::kData, &pipetest::kLog, &pipetest::kEvent, &pipetest::kRate,
                                   &pipetest::kCommand};

// A notice is a data record of type 2, framed just like the output of AppendData.
std::string Notice(const char* utf8) { return "tp:2|dt:" + Gbk(utf8) + "\r\n"; }

// The data channel has no failure string: when it cannot be opened, no ring is left to carry a
// notice.
const std::string kDataOk = Notice("启动数据监听通道 [成功]");
const std::string kLogOk = Notice("启动日志监听通道 [成功]");
const std::string kLogFailed = Notice("启动日志监听通道 [失败]");
const std::string kEventOk = Notice("启动事件监听通道 [成功]");
const std::string kEventFailed = Notice("启动事件监听通道 [失败]");
const std::string kRateOk = Notice("启动速率监测通道 [成功]");
const std::string kCommandOk = Notice("启动命令监听通道 [成功]");
const std::string kCommandFailed = Notice("启动命令监听通道 [失败]");

class PipeServerTest : public ostest::ShmFolderTest {
protected:
    void SetUp() override {
        ostest::ShmFolderTest::SetUp();
        m_set = support::UniqueName("srv");
    }
    void TearDown() override {
        // An ASSERT can leave a test before its injected failure is used up, and the next test
        // must not inherit it.
        os::test::ClearFailures();
        // The readers go before the base class takes down the folder their mappings belong to.
        m_readers.clear();
        ostest::ShmFolderTest::TearDown();
    }

    // A reading end of the channel, or null when it cannot be opened
    // (mode 3: only an existing mapping).
    CShmChannel* Reader(const ChannelName& channel, bool global = false) {
        // The fixture owns the reader. The returned pointer stays valid until TearDown even when
        // the vector grows, because only the unique_ptr moves.
        auto reader = std::make_unique<CShmChannel>();
        const std::string name = pipetest::ObjectName(channel, m_set, global);
        if (reader->Open(name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) return nullptr;
        m_readers.push_back(std::move(reader));
        return m_readers.back().get();
    }
    // A reading end that creates the channel first, before a publisher comes.
    CShmChannel* MakeReader(const ChannelName& channel) {
        auto reader = std::make_unique<CShmChannel>();
        const std::string name = pipetest::ObjectName(channel, m_set, false);
        EXPECT_EQ(reader->Open(name.c_str(), channel.capacity, os::GENERIC_READ, shm::kOpenCreate), 1) << name;
        m_readers.push_back(std::move(reader));
        return m_readers.back().get();
    }
    bool Exists(const ChannelName& channel, bool global) {
        CShmChannel probe;
        const std::string name = pipetest::ObjectName(channel, m_set, global);
        return probe.Open(name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) == 1;
    }
    // Each call opens another reader and empties the ring, so a second call returns only what was
    // stored in between. "(missing)" tells an absent channel from an empty one.
    std::string All(const ChannelName& channel) {
        CShmChannel* reader = Reader(channel);
        return reader != nullptr ? Drain(*reader) : std::string("(missing)");
    }

    std::string m_set;
    std::vector<std::unique_ptr<CShmChannel>> m_readers;
};

class PipeServerNamespaceTest : public PipeServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PipeServerNamespaceTest, OpensEveryChannelUnderItsNameWithItsRingAndNotices) {
    const bool global = GetParam();
    CPipeServer server;
    EXPECT_EQ(server.Create(m_set.c_str(), kAllBits, global ? 1 : 0), 1);
    std::string notices;
    for (const ChannelName* channel : kAll) {
        CShmChannel* reader = Reader(*channel, global);
        ASSERT_NE(reader, nullptr) << channel->what;
        if (channel == &pipetest::kData) notices = Drain(*reader);
        // Free and stored bytes add up to the ring size whether or not it was drained, so the sum
        // shows the capacity the server chose.
        EXPECT_EQ(reader->GetFreeSize() + reader->GetDataSize(), channel->capacity) << channel->what;
        EXPECT_FALSE(Exists(*channel, !global)) << channel->what << " under the other namespace";
    }
    EXPECT_EQ(notices, kDataOk + kLogOk + kEventOk + kRateOk + kCommandOk);
}

INSTANTIATE_TEST_SUITE_P(LocalAndGlobal, PipeServerNamespaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Global" : "Local";
                         });

TEST_F(PipeServerTest, OpensOnlyTheChannelsAskedFor) {
    struct Case {
        std::int32_t bits;
        std::vector<const ChannelName*> open;
    };
    // Bits that name no channel are ignored: 0x20 | 0x40 | 0x100 opens nothing, and 0x80 adds
    // nothing to the two channels beside it. Create returns 1 even when it opens none.
    const std::vector<Case> cases = {
        {0, {}},
        {0x20 | 0x40 | 0x100, {}},
        {PIPE_LOG | PIPE_RATE, {&pipetest::kLog, &pipetest::kRate}},
        {PIPE_EVENT | PIPE_CMD | 0x80, {&pipetest::kEvent, &pipetest::kCommand}},
    };
    for (const Case& c : cases) {
        // All() leaves its readers open until TearDown, so with one shared set name a channel of
        // an earlier case could still be found in a later one.
        m_set = support::UniqueName("bits");
        CPipeServer server;
        EXPECT_EQ(server.Create(m_set.c_str(), c.bits, 0), 1);
        for (const ChannelName* channel : kAll) {
            bool wanted = false;
            for (const ChannelName* o : c.open) wanted = wanted || o == channel;
            EXPECT_EQ(Exists(*channel, false), wanted) << "bits " << c.bits << " " << channel->what;
        }
        // Without a data channel the notices go nowhere, not into another channel.
        for (const ChannelName* channel : c.open) EXPECT_EQ(All(*channel), "") << channel->what;
    }
}

TEST_F(PipeServerTest, RecordsReachTheirChannelsByteForByte) {
    pipetest::FrozenLogDate date;
    CPipeServer server;
    ASSERT_EQ(server.Create(m_set.c_str(), kAllBits, 0), 1);
    CShmChannel* log = Reader(pipetest::kLog);
    CShmChannel* rate = Reader(pipetest::kRate);
    CShmChannel* event = Reader(pipetest::kEvent);
    CShmChannel* data = Reader(pipetest::kData);
    ASSERT_TRUE(log && rate && event && data);
    // The five notices from Create would otherwise stand in front of the data records checked
    // below.
    Drain(*data);

    EXPECT_EQ(server.AppendLog("abc", LOG_TO_PIPE), 1);
    EXPECT_EQ(server.AppendLog("", LOG_TO_PIPE), 1);
    EXPECT_EQ(server.AppendLog(nullptr, LOG_TO_PIPE), 1);
    // Without a destination flag the result is still 1, so only the drained text shows that
    // nothing was published.
    EXPECT_EQ(server.AppendLog("not published", 0), 1);
    EXPECT_EQ(Drain(*log), date.Stamp() + "abc\r\n" + date.Stamp() + "\r\n" + date.Stamp() + "(null)\r\n");

    // The result is the number of bytes stored, line end included: "r=12&s=-3" has 9 characters
    // and CR LF makes 11. The smallest 32-bit value gives 17 + 2 = 19.
    EXPECT_EQ(server.AppendRate(12, -3), 11);
    EXPECT_EQ(server.AppendRate(-2147483647 - 1, 0), 19);
    EXPECT_EQ(Drain(*rate), "r=12&s=-3\r\nr=-2147483648&s=0\r\n");

    PIPE_EVENT_RECORD e;
    std::memset(&e, 0, sizeof e);
    e.et = 1;
    e.eh = 2;
    e.pm = 7;
    std::strcpy(e.dt, "line busy");
    EXPECT_EQ(server.AppendEvent(&e), 1);
    EXPECT_EQ(Drain(*event), "et:1|eh:2|rt:0|pm:7|dt:line busy\r\n");

    // A null text inside a record becomes an empty field, unlike a null log text, which prints as
    // "(null)".
    const PIPE_DATA_RECORD records[] = {{9, "payload"}, {-1, nullptr}};
    for (const PIPE_DATA_RECORD& r : records) EXPECT_EQ(server.AppendData(&r), 1);
    EXPECT_EQ(Drain(*data), "tp:9|dt:payload\r\ntp:-1|dt:\r\n");

    // A null record is refused rather than read.
    EXPECT_EQ(server.AppendEvent(nullptr), -1);
    EXPECT_EQ(server.AppendData(nullptr), -1);
    EXPECT_EQ(Drain(*event) + Drain(*data), "");
}

// A null text is taken as the formatter prints a null string: the line
// "(null)", in the channel and in the log file alike.
TEST_F(PipeServerTest, NullLogTextIsTheLineNullInChannelAndFile) {
    // Declared before the server and so destroyed after it: the server is gone before the log
    // files are removed and the clock is released.
    pipetest::DefaultLogFolder logFolder;
    CPipeServer server;
    ASSERT_EQ(server.Create(m_set.c_str(), PIPE_LOG, 0), 1);
    CShmChannel* log = Reader(pipetest::kLog);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(server.AppendLog(nullptr, LOG_TO_FILE | LOG_TO_PIPE), 1);
    EXPECT_EQ(Drain(*log), logFolder.date().Stamp() + "(null)\r\n");
    server.Close();
    EXPECT_EQ(pipetest::ReadFile(logFolder.HourlyFile()),
              logFolder.date().DateLine() + logFolder.date().Stamp() + "(null)\r\n");
}

TEST_F(PipeServerTest, AppendsToChannelsThatAreNotOpenStoreNothing) {
    CPipeServer server;
    ASSERT_EQ(server.Create(m_set.c_str(), PIPE_DATA, 0), 1);
    PIPE_EVENT_RECORD e;
    std::memset(&e, 0, sizeof e);
    // Only AppendRate shows the missing channel in its result, as 0 bytes stored; the other two
    // return 1 all the same.
    EXPECT_EQ(server.AppendRate(1, 2), 0);
    EXPECT_EQ(server.AppendEvent(&e), 1);
    EXPECT_EQ(server.AppendLog("x", LOG_TO_PIPE), 1);
    EXPECT_EQ(All(pipetest::kData), kDataOk);

    // After Close, nothing reaches the channels that were open.
    CShmChannel* data = Reader(pipetest::kData);
    // Opened before Close so that the ring can still be read afterwards. All() has already
    // consumed the notice through another reader, so anything found below would come from the late
    // append.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(server.Close(), 1);
    const PIPE_DATA_RECORD r = {1, "late"};
    EXPECT_EQ(server.AppendData(&r), 1);
    EXPECT_EQ(Drain(*data), "");
}

TEST_F(PipeServerTest, AFullRingKeepsTheHeadOfARecordAndTheNextFollowsIt) {
    CPipeServer server;
    ASSERT_EQ(server.Create(m_set.c_str(), PIPE_DATA | PIPE_RATE, 0), 1);
    CShmChannel* data = Reader(pipetest::kData);
    CShmChannel* rate = Reader(pipetest::kRate);
    ASSERT_TRUE(data && rate);
    Drain(*data);

    // A record that leaves 5 bytes free, then one that only fits in part.
    const std::string big(pipetest::kData.capacity - 5 - 10, 'b');
    // The framing "tp:1|dt:" and CR LF takes 10 bytes, so this record is 1048566 - 5 + 10 =
    // 1048571 bytes long and leaves 5 of 1048576. Those 5 take "tp:2|" from the next record.
    const PIPE_DATA_RECORD fill = {1, big.c_str()};
    const PIPE_DATA_RECORD cut = {2, "abcdefgh"};
    const PIPE_DATA_RECORD next = {3, "x"};
    server.AppendData(&fill);
    server.AppendData(&cut);
    server.AppendData(&next);  // finds the ring full: dropped whole
    EXPECT_EQ(Drain(*data), "tp:1|dt:" + big + "\r\n" + "tp:2|");
    server.AppendData(&next);
    EXPECT_EQ(Drain(*data), "tp:3|dt:x\r\n");

    // The rate result counts what was stored: 1048576 = 95325 * 11 + 1.
    int appended = 0;
    std::int32_t result = 0;
    while ((result = server.AppendRate(12, -3)) == 11) ++appended;
    EXPECT_EQ(appended, 95325);
    // The last free byte takes the "r" of one more record, hence 1, and after that nothing fits.
    // The ring therefore ends in a whole 11-byte record and a single "r".
    EXPECT_EQ(result, 1);
    EXPECT_EQ(server.AppendRate(12, -3), 0);
    const std::string all = Drain(*rate);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(pipetest::kRate.capacity));
    EXPECT_EQ(all.substr(all.size() - 12), "r=12&s=-3\r\nr");
}

TEST_F(PipeServerTest, ALogTextLongerThanTheRingStoresTheRingsWorth) {
    pipetest::FrozenLogDate date;
    CPipeServer server;
    ASSERT_EQ(server.Create(m_set.c_str(), PIPE_LOG, 0), 1);
    CShmChannel* log = Reader(pipetest::kLog);
    ASSERT_NE(log, nullptr);
    // Behind the 15-byte stamp only 524288 - 15 = 524273 of the 525288 text bytes fit. The rest
    // and the CR LF are dropped, yet AppendLog returns 1.
    const std::string text(pipetest::kLog.capacity + 1000, 't');
    EXPECT_EQ(server.AppendLog(text.c_str(), LOG_TO_PIPE), 1);
    const std::string stored = Drain(*log);
    EXPECT_EQ(stored, (date.Stamp() + text).substr(0, pipetest::kLog.capacity));
    server.AppendLog("after", LOG_TO_PIPE);
    EXPECT_EQ(Drain(*log), date.Stamp() + "after\r\n");
}

// Case counts, and a prefix does not match in either direction. An empty or null name matches
// nothing, not even a server created with the same one.
TEST_F(PipeServerTest, IsNamedMatchesTheWholeNameExactly) {
    struct Case {
        const char* created;
        const char* asked;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"abc", "abc", 1}, {"abc", "ABC", 0}, {"abc", "ab", 0},  {"abc", "abcd", 0}, {"abc", nullptr, 0},
        {"abc", "", 0},    {"", "", 0},       {"", nullptr, 0},  {nullptr, "", 0},   {nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        CPipeServer server;
        server.Create(c.created, 0, 0);
        EXPECT_EQ(server.IsNamed(c.asked), c.expected)
            << (c.created ? c.created : "(null)") << " / " << (c.asked ? c.asked : "(null)");
    }
}

// Each case makes the first mapping the publisher has to create fail; the
// channels listed as made beforehand already exist and are only attached.
struct FailureCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* title;
    std::int32_t bits;
    // Must list each requested channel that is opened ahead of the failing one, or the injected
    // failure hits that earlier channel.
    std::vector<const ChannelName*> madeBefore;
    // The 5 at the end of these texts is ERROR_ACCESS_DENIED, the error the test injects.
    const char* failedLogText;  // readable form of the one failure line
    bool lineInLogChannel;      // the log channel was open when the failure came
    std::string notices;        // the data channel afterwards; empty: no data channel
    const ChannelName* failed;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.title; }

class PipeServerFailureTest : public PipeServerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PipeServerFailureTest, LeavesItsNoticeAndLogLineInTableOrder) {
    const FailureCase& c = GetParam();
    pipetest::DefaultLogFolder logFolder;
    // Must come before FailNext: making a channel creates a mapping too and would use up the
    // single failure.
    for (const ChannelName* channel : c.madeBefore) MakeReader(*channel);
    os::test::FailNext("CreateFileMappingA", 1, os::ERROR_ACCESS_DENIED);
    CPipeServer server;
    // A channel that fails does not fail Create, which goes on to the channels after it.
    EXPECT_EQ(server.Create(m_set.c_str(), c.bits, 0), 1);
    os::test::ClearFailures();

    const std::string line = logFolder.date().Stamp() + Gbk(c.failedLogText) + "\r\n";
    EXPECT_FALSE(Exists(*c.failed, false));
    if (c.notices.empty()) {
        EXPECT_FALSE(Exists(pipetest::kData, false));
    } else {
        EXPECT_EQ(All(pipetest::kData), c.notices);
    }
    // A line written before the log channel opened is not delivered to it later: in the Data case
    // the ring stays empty and the line is in the file only.
    if ((c.bits & PIPE_LOG) != 0 && c.failed != &pipetest::kLog) {
        EXPECT_EQ(All(pipetest::kLog), c.lineInLogChannel ? line : "");
    }
    server.Close();  // the log file is complete
    // The file holds nothing but the date line and the failure, so channels that open normally log
    // nothing.
    EXPECT_EQ(pipetest::ReadFile(logFolder.HourlyFile()), logFolder.date().DateLine() + line);
}

// In the Event case data and log exist already and are attached, so event is the first mapping
// created and fails. The failure is then used up and rate and command open normally, giving the
// notices ok, ok, failed, ok, ok. The log ring was open by then and holds the failure line too.
INSTANTIATE_TEST_SUITE_P(
    Channels, PipeServerFailureTest,
    ::testing::Values(
        FailureCase{"Data", PIPE_DATA | PIPE_LOG | PIPE_RATE, {}, "**启动数据通道失败** 5", false, "",
                    &pipetest::kData},
        FailureCase{"Log", PIPE_DATA | PIPE_LOG, {&pipetest::kData}, "**启动日志通道失败** 5", false,
                    kDataOk + kLogFailed, &pipetest::kLog},
        FailureCase{"Event", kAllBits, {&pipetest::kData, &pipetest::kLog}, "**启动事件通道失败** 5", true,
                    kDataOk + kLogOk + kEventFailed + kRateOk + kCommandOk, &pipetest::kEvent},
        FailureCase{"Command", kAllBits,
                    {&pipetest::kData, &pipetest::kLog, &pipetest::kEvent, &pipetest::kRate},
                    "**启动命令监听通道失败** 5", true, kDataOk + kLogOk + kEventOk + kRateOk + kCommandFailed,
                    &pipetest::kCommand}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.title; });

}  // namespace
