#include "pipe/pipe_api.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc_seam.h"
#include "os/handle.h"
#include "os/mapping.h"
#include "os/test_seam.h"
#include "shm/shm_channel.h"
#include "shm/shm_layout.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/pipe/nothrow_alloc.h"
#include "tests/pipe/pipe_test_util.h"
#include "tests/shm/attach_count.h"
#include "tests/support/child.h"

namespace {

using pipetest::ChannelName;
using pipetest::Drain;
using pipetest::Gbk;

constexpr int kAllBits = PIPE_DATA | PIPE_LOG | PIPE_EVENT | PIPE_RATE | PIPE_CMD;
// The reader child prints its lines in this order, and the expected table of the byte-for-byte
// test has to follow it.
const ChannelName* const kAll[] = {&pipetest::kData, &pipetest::kLog, &pipetest::kEvent, &pipetest::kRate,
                                   &pipetest::kCommand};

// The text is UTF-8 in this source and GBK on the channel, so it is converted before comparing.
std::string Notice(const char* utf8) { return "tp:2|dt:" + Gbk(utf8) + "\r\n"; }

// A publisher created with all five bits writes these to its data channel, in this order, ahead of
// any record.
std::string AllNotices() {
    return Notice("启动数据监听通道 [成功]") + Notice("启动日志监听通道 [成功]") + Notice("启动事件监听通道 [成功]") +
           Notice("启动速率监测通道 [成功]") + Notice("启动命令监听通道 [成功]");
}

// Appears on the event channel as "et:1|eh:2|rt:0|pm:7|dt:line busy". Zeroing the record first
// leaves no undefined bytes after the text in dt.
PIPE_EVENT_RECORD SampleEvent() {
    PIPE_EVENT_RECORD e;
    std::memset(&e, 0, sizeof e);
    e.et = 1;
    e.eh = 2;
    e.rt = 0;
    e.pm = 7;
    std::strcpy(e.dt, "line busy");
    return e;
}

// Gives each test its own channel-set name and leaves both publisher slots free for the next one.
class PipeApiTest : public ostest::ShmFolderTest {
protected:
    void SetUp() override {
        ostest::ShmFolderTest::SetUp();
        m_set = support::UniqueName("api");
    }
    // The nothrow failure is disarmed first, so that it cannot hit the clean-up or a later test.
    // Both handles can be destroyed blindly, since an empty slot also answers 1. This comes before
    // the base class takes down its folder.
    void TearDown() override {
        pipetest::FailNthNothrowAllocation(0);
        PIPES_Destroy(1);
        PIPES_Destroy(2);
        ostest::ShmFolderTest::TearDown();
    }
    // Reading consumes: a second call returns only what was written since. "(missing)" means that
    // the object could not be opened, which differs from "", a channel that exists but holds
    // nothing. Only local names are tried.
    std::string Read(const ChannelName& channel, const std::string& set) {
        CShmChannel reader;
        const std::string name = pipetest::ObjectName(channel, set, false);
        if (reader.Open(name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) return "(missing)";
        return Drain(reader);
    }
    std::string Read(const ChannelName& channel) { return Read(channel, m_set); }

    std::string m_set;
};

TEST_F(PipeApiTest, InitAndUnInitOnlyAnswerOne) {
    EXPECT_EQ(PIPE_Init(), 1);
    const int handle = PIPES_Create(m_set.c_str(), PIPE_RATE, 0);
    ASSERT_EQ(handle, 1);
    EXPECT_EQ(PIPE_UnInit(), 1);
    // The answer is the number of bytes written: "r=1&s=2" and CR LF make 9.
    EXPECT_EQ(PIPES_AppendRate(handle, 1, 2), 9);  // still alive
    EXPECT_EQ(PIPE_UnInit(), 1);
    EXPECT_EQ(PIPE_Init(), 1);
}

TEST_F(PipeApiTest, InvalidHandlesAreRefusedByEveryCall) {
    ASSERT_EQ(PIPES_Create(m_set.c_str(), kAllBits, 0), 1);  // handle 2 stays empty
    const PIPE_EVENT_RECORD event = SampleEvent();
    const PIPE_DATA_RECORD data = {1, "x"};
    // Handle 2 is in range but empty; the others lie outside 1 to 2, with the int limits included
    // to catch an index computed before the range check.
    for (int handle : {0, 2, 3, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(PIPES_AppendLog(handle, LOG_TO_PIPE, "x"), -1);
        EXPECT_EQ(PIPES_AppendRate(handle, 1, 2), -1);
        EXPECT_EQ(PIPES_AppendEvent(handle, &event), -1);
        EXPECT_EQ(PIPES_AppendData(handle, &data), -1);
        EXPECT_EQ(PIPES_SetCallback(handle, nullptr, 0), -1);
        EXPECT_EQ(PIPES_SetLogFilePath(handle, "/tmp", 1), -1);
        EXPECT_EQ(PIPES_AppendLogFormat(handle, LOG_TO_PIPE, "%d", 5), -1);
        // Destroy is the exception: it answers 1 for handles that every other call refuses.
        EXPECT_EQ(PIPES_Destroy(handle), 1);
    }
    // Handle 1 was never touched by any of them.
    Read(pipetest::kData);
    // Creation notices go to the data channel alone, so these three stay empty unless a refused
    // call wrote to handle 1.
    EXPECT_EQ(Read(pipetest::kLog) + Read(pipetest::kRate) + Read(pipetest::kEvent), "");
    EXPECT_EQ(PIPES_AppendRate(1, 1, 2), 9);
}

TEST_F(PipeApiTest, ValidHandleResults) {
    ASSERT_EQ(PIPES_Create(m_set.c_str(), kAllBits, 0), 1);
    const PIPE_EVENT_RECORD event = SampleEvent();
    const PIPE_DATA_RECORD data = {1, "x"};
    EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, "x"), 1);
    // Neither a missing target flag nor a null text turns the answer into a failure.
    EXPECT_EQ(PIPES_AppendLog(1, 0, "x"), 1);
    EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, nullptr), 1);
    // "r=12&s=-3" has 9 characters, and CR LF brings it to 11.
    EXPECT_EQ(PIPES_AppendRate(1, 12, -3), 11);
    EXPECT_EQ(PIPES_AppendEvent(1, &event), 1);
    EXPECT_EQ(PIPES_AppendData(1, &data), 1);
    EXPECT_EQ(PIPES_SetCallback(1, [](intptr_t, int, int, void*) { return 0; }, 77), 1);
    EXPECT_EQ(PIPES_SetCallback(1, nullptr, 0), 1);
    EXPECT_EQ(PIPES_AppendLogFormat(1, LOG_TO_PIPE, "%s-%d", "a", 1), 1);
    // Null records are refused instead of read.
    EXPECT_EQ(PIPES_AppendEvent(1, nullptr), -1);
    EXPECT_EQ(PIPES_AppendData(1, nullptr), -1);
}

TEST_F(PipeApiTest, TwoSlotsHandedOutLowestFirstAndReused) {
    EXPECT_EQ(PIPES_Create("a", 0, 0), 1);
    EXPECT_EQ(PIPES_Create("b", 0, 0), 2);
    // The third is refused before anything is allocated: an armed
    // allocation failure would otherwise turn -1 into 0.
    pipetest::FailNthNothrowAllocation(1);
    EXPECT_EQ(PIPES_Create("c", 0, 0), -1);
    pipetest::FailNthNothrowAllocation(0);

    EXPECT_EQ(PIPES_Destroy(1), 1);
    EXPECT_EQ(PIPES_Destroy(1), 1);  // does nothing
    EXPECT_EQ(PIPES_GetHandle("b"), 2);
    // The lowest free slot is taken, so the new publisher gets 1 while "b" keeps 2.
    EXPECT_EQ(PIPES_Create("c", 0, 0), 1);
    EXPECT_EQ(PIPES_GetHandle("c"), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PIPES_Destroy(1), 1);
        EXPECT_EQ(PIPES_Create("d", 0, 0), 1);
    }
    EXPECT_EQ(PIPES_GetHandle("b"), 2);
}

TEST_F(PipeApiTest, AnInstanceThatCannotBeAllocatedLeavesItsSlotFree) {
    pipetest::FailNthNothrowAllocation(1);
    // 0 means that the instance could not be allocated, while -1 means that no slot was free.
    EXPECT_EQ(PIPES_Create(m_set.c_str(), PIPE_DATA, 0), 0);
    EXPECT_EQ(PIPES_AppendRate(1, 1, 1), -1);
    EXPECT_EQ(PIPES_GetHandle(m_set.c_str()), -1);
    EXPECT_EQ(Read(pipetest::kData), "(missing)");
    EXPECT_EQ(PIPES_Create(m_set.c_str(), PIPE_DATA, 0), 1);
    EXPECT_EQ(PIPES_Create("other", 0, 0), 2);
}

// Memory running out anywhere inside a call, in each of the ways it shows:
// std::bad_alloc, a string buffer left without storage, or the platform
// layer's allocation failing.
struct AllocFailure {
    const char* name;
    // For the first two seams only the nth allocation fails; for HeapAlloc the first n all do.
    void (*arm)(int nth);
    bool (*pending)();  // null: the seam cannot tell; n runs up to kUntold
    void (*disarm)();
};

void PrintTo(const AllocFailure& f, std::ostream* out) { *out << f.name; }

// A seam that cannot report whether its failure was used gets a fixed number of rounds: n from 1
// to 16 counts as reached, and 17 ends the loop.
constexpr int kUntold = 16;

const AllocFailure kAllocFailures[] = {
    {"BadAlloc", pipetest::FailNthAllocation, pipetest::AllocationFailurePending,
     [] { pipetest::FailNthAllocation(0); }},
    {"StringBuffer", [](int nth) { base::test::FailNthAllocation(nth); },
     base::test::AllocationFailurePending, [] { base::test::FailNthAllocation(0); }},
    // The first n allocations of the layer fail.
    {"HeapAlloc", [](int n) { os::test::FailNext("HeapAlloc", n, os::ERROR_NOT_ENOUGH_MEMORY); }, nullptr,
     os::test::ClearFailures},
};

// A failed creation leaves its slot free and nothing of what it made; a
// destruction that fails part-way frees its slot all the same. Each call is
// run with its n-th allocation failing, for every n it makes.
class PipeApiAllocTest : public PipeApiTest, public ::testing::WithParamInterface<AllocFailure> {
protected:
    // Repeats setup, call and check with a later allocation failing each time, until the armed
    // failure is still pending after the call. That means the call made fewer than n allocations:
    // one that makes three runs with n from 1 to 4, and the fourth round runs undisturbed. The
    // check has to leave things as the next setup expects them.
    template <class Setup, class Call, class Check>
    void ForEveryAllocation(Setup setup, Call call, Check check) {
        const AllocFailure& f = GetParam();
        for (int n = 1; n < 1000; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            setup();
            // Capturing starts before the failure is armed and ends after it is disarmed, because
            // gtest allocates here too and would use up the count.
            testing::internal::CaptureStderr();  // the string buffer's warnings
            f.arm(n);
            const int result = call();
            // Has to be read before disarming, which clears the pending state.
            const bool reached = f.pending != nullptr ? !f.pending() : n <= kUntold;
            f.disarm();
            testing::internal::GetCapturedStderr();
            check(result);
            // An ASSERT inside a lambda leaves only that lambda, so a fatal failure is looked for
            // here to stop the rounds.
            if (!reached || HasFatalFailure()) return;
        }
        ADD_FAILURE() << "the call never ran out of allocations";
    }
    void ExpectNoChannelLeft() {
        for (const ChannelName* channel : kAll) EXPECT_EQ(Read(*channel), "(missing)") << channel->local;
    }
    // The log channel stands for the set here. A count of 1 is the publisher's own attachment; a
    // client that was not fully detached would raise it.
    void ExpectOnlyThePublisherAttached() {
        shmtest::AttachCount count(pipetest::ObjectName(pipetest::kLog, m_set, false));
        ASSERT_TRUE(count.ok());
        EXPECT_EQ(count.value(), 1u);
    }
};

TEST_P(PipeApiAllocTest, CreateThatFailsLeavesNothing) {
    ForEveryAllocation([] {}, [&] { return PIPES_Create(m_set.c_str(), kAllBits, 0); },
                       [&](int result) {
                           // Both answers are allowed: a creation may get through a failed
                           // allocation, and the closing round may have none. A publisher that was
                           // made is destroyed first, so that the checks below hold either way.
                           ASSERT_TRUE(result == 0 || result == 1) << result;
                           if (result == 1) {
                               EXPECT_EQ(PIPES_Destroy(1), 1);
                           }
                           ExpectNoChannelLeft();
                           // Creating again with nothing armed must give handle 1; a slot lost to
                           // the failed call would give 2.
                           ASSERT_EQ(PIPES_Create(m_set.c_str(), kAllBits, 0), 1) << "slot 1 stayed taken";
                           EXPECT_EQ(PIPES_Destroy(1), 1);
                       });
}

TEST_P(PipeApiAllocTest, DestroyThatFailsFreesItsSlot) {
    ForEveryAllocation([&] { ASSERT_EQ(PIPES_Create(m_set.c_str(), kAllBits, 0), 1); },
                       [&] { return PIPES_Destroy(1); },
                       [&](int) {
                           ExpectNoChannelLeft();
                           ASSERT_EQ(PIPES_Create(m_set.c_str(), kAllBits, 0), 1) << "slot 1 stayed taken";
                           EXPECT_EQ(PIPES_Destroy(1), 1);
                       });
}

TEST_P(PipeApiAllocTest, OpenThatFailsLeavesNothing) {
    // One publisher stays alive through all rounds so that there is something to open. The check
    // therefore counts attachments instead of expecting the channels to be gone.
    ASSERT_EQ(PIPES_Create(m_set.c_str(), kAllBits, 0), 1);
    ForEveryAllocation([] {}, [&] { return PIPEC_Open(m_set.c_str(), kAllBits); },
                       [&](int result) {
                           ASSERT_TRUE(result == 0 || result == 1) << result;
                           if (result == 1) {
                               EXPECT_EQ(PIPEC_Close(1), 1);
                           }
                           ExpectOnlyThePublisherAttached();
                           ASSERT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 1) << "slot 1 stayed taken";
                           EXPECT_EQ(PIPEC_Close(1), 1);
                       });
}

TEST_P(PipeApiAllocTest, CloseThatFailsFreesItsSlot) {
    ASSERT_EQ(PIPES_Create(m_set.c_str(), kAllBits, 0), 1);
    // The check ends with the client closed, so each round opens it afresh before the failure is
    // armed.
    ForEveryAllocation([&] { ASSERT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 1); },
                       [&] { return PIPEC_Close(1); },
                       [&](int) {
                           ExpectOnlyThePublisherAttached();
                           ASSERT_EQ(PIPEC_Open(m_set.c_str(), kAllBits), 1) << "slot 1 stayed taken";
                           EXPECT_EQ(PIPEC_Close(1), 1);
                       });
}

INSTANTIATE_TEST_SUITE_P(Seams, PipeApiAllocTest, ::testing::ValuesIn(kAllocFailures),
                         [](const ::testing::TestParamInfo<AllocFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PipeApiTest, GetHandleFindsTheFirstPublisherWithExactlyThatName) {
    ASSERT_EQ(PIPES_Create("same", 0, 0), 1);
    // Names need not be unique: the second creation gets a slot of its own, and the lookup answers
    // the lower handle until that one is destroyed.
    ASSERT_EQ(PIPES_Create("same", 0, 0), 2);
    EXPECT_EQ(PIPES_GetHandle("same"), 1);
    EXPECT_EQ(PIPES_GetHandle("SAME"), -1);
    EXPECT_EQ(PIPES_GetHandle("sam"), -1);
    EXPECT_EQ(PIPES_GetHandle(nullptr), -1);
    EXPECT_EQ(PIPES_GetHandle(""), -1);
    PIPES_Destroy(1);
    EXPECT_EQ(PIPES_GetHandle("same"), 2);

    // Publishers without a name are never found, whatever is asked.
    ASSERT_EQ(PIPES_Create(nullptr, 0, 0), 1);
    PIPES_Destroy(2);
    // Slot 1 now has a null name and slot 2 an empty one, so neither query may match its
    // counterpart.
    ASSERT_EQ(PIPES_Create("", 0, 0), 2);
    EXPECT_EQ(PIPES_GetHandle(""), -1);
    EXPECT_EQ(PIPES_GetHandle(nullptr), -1);
    EXPECT_EQ(PIPES_GetHandle("same"), -1);
}

TEST_F(PipeApiTest, AppendLogFormatFormatsBeforeLookingAtTheHandle) {
    int counted = -1;
    // %n stores the number of characters formatted so far. A value of 3 for "abc" shows that
    // formatting ran although the handle was refused.
    EXPECT_EQ(PIPES_AppendLogFormat(0, LOG_TO_PIPE, "abc%n", &counted), -1);
    EXPECT_EQ(counted, 3);
    counted = -1;
    EXPECT_EQ(PIPES_AppendLogFormat(3, LOG_TO_FILE | LOG_TO_PIPE, "%d%s%n", 1234, "xy", &counted), -1);
    // "1234" and "xy" make six characters.
    EXPECT_EQ(counted, 6);
}

TEST_F(PipeApiTest, AppendLogFormatPublishesTheFormattedText) {
    // Holds the log time still, so that the stamp expected below equals the one written.
    pipetest::FrozenLogDate date;
    ASSERT_EQ(PIPES_Create(m_set.c_str(), PIPE_LOG, 0), 1);
    // 2.25 is exactly halfway and rounds to the even digit, 2.2; the width of 5 pads it to
    // "002.2", and %% prints one percent sign.
    EXPECT_EQ(PIPES_AppendLogFormat(1, LOG_TO_PIPE, "n=%d s=%s %05.1f%%", 42, "abc", 2.25), 1);
    EXPECT_EQ(PIPES_AppendLogFormat(1, LOG_TO_PIPE, ""), 1);
    // A null format publishes the same as an empty one: a stamp and a line end.
    EXPECT_EQ(PIPES_AppendLogFormat(1, LOG_TO_PIPE, nullptr), 1);
    EXPECT_EQ(Read(pipetest::kLog),
              date.Stamp() + "n=42 s=abc 002.2%\r\n" + date.Stamp() + "\r\n" + date.Stamp() + "\r\n");
}

struct LogFileCase {
    const char* title;
    // Only 1 selects an hourly file here; 0 and 7 both give the daily one.
    int mode;
    bool hourly;
};

void PrintTo(const LogFileCase& c, std::ostream* out) { *out << c.title; }

class PipeApiLogFileTest : public PipeApiTest, public ::testing::WithParamInterface<LogFileCase> {};

TEST_P(PipeApiLogFileTest, LinesGoToTheFolderSetForTheLogFile) {
    const LogFileCase& c = GetParam();
    pipetest::FrozenLogDate date;
    const std::string folder = pipetest::MakeTempFolder("pipelog");
    ASSERT_FALSE(folder.empty());

    ASSERT_EQ(PIPES_Create(m_set.c_str(), PIPE_LOG, 0), 1);
    EXPECT_EQ(PIPES_SetLogFilePath(1, folder.c_str(), c.mode), 1);
    EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_FILE, "file only"), 1);
    EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_FILE | LOG_TO_PIPE, "both"), 1);
    EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_FILE, ""), 1);  // nothing reaches the file
    EXPECT_EQ(PIPES_AppendLog(1, LOG_TO_FILE, nullptr), 1);  // as the formatter prints it
    EXPECT_EQ(PIPES_AppendLogFormat(1, LOG_TO_FILE, "%s %d", "formatted", 7), 1);
    EXPECT_EQ(PIPES_Destroy(1), 1);

    // Five lines are logged to the file but four are expected, as the empty text adds none, not
    // even a stamp. The date line comes once, at the top.
    const std::string file = c.hourly ? date.HourlyFile(folder) : date.DailyFile(folder);
    EXPECT_EQ(pipetest::ReadFile(file), date.DateLine() + date.Stamp() + "file only\r\n" + date.Stamp() +
                                            "both\r\n" + date.Stamp() + "(null)\r\n" + date.Stamp() +
                                            "formatted 7\r\n");
    EXPECT_EQ(Read(pipetest::kLog), "(missing)");  // destroyed with its publisher
    date.RemoveUnder(folder);
    // rmdir succeeds only on an empty folder, so this also shows that no file was written under an
    // unexpected name.
    EXPECT_EQ(rmdir(folder.c_str()), 0) << "left behind in " << folder;
}

INSTANTIATE_TEST_SUITE_P(Modes, PipeApiLogFileTest,
                         ::testing::Values(LogFileCase{"Hourly", 1, true}, LogFileCase{"Daily", 0, false},
                                           LogFileCase{"OtherDaily", 7, false}),
                         [](const ::testing::TestParamInfo<LogFileCase>& info) { return info.param.title; });

// Where VESPERLINK_LOG_DIR puts the log files of a publisher: relative
// folders, the default one included, lie under it instead of beside the
// executable; a folder of the publisher's own stays where it is.
enum class LogDir { kUnset, kEmpty, kSet };
enum class Folder { kDefault, kRelative, kAbsolute };

struct LogDirCase {
    const char* title;
    LogDir variable;
    Folder folder;
    const char* under;  // where the file lands: "variable", "exe" (log/vaun beside it) or "absolute"
};

void PrintTo(const LogDirCase& c, std::ostream* out) { *out << c.title; }

class PipeApiLogDirTest : public PipeApiTest, public ::testing::WithParamInterface<LogDirCase> {
protected:
    void TearDown() override {
        SetVariable(nullptr);
        PipeApiTest::TearDown();
    }
    static void SetVariable(const char* value) {
#if defined(_WIN32)
        _putenv((std::string("VESPERLINK_LOG_DIR=") + (value != nullptr ? value : "")).c_str());
#else
        if (value != nullptr) {
            setenv("VESPERLINK_LOG_DIR", value, 1);
        } else {
            unsetenv("VESPERLINK_LOG_DIR");
        }
#endif
    }
};

TEST_P(PipeApiLogDirTest, TheVariableTakesTheExecutablesPlaceForRelativeFolders) {
    const LogDirCase& c = GetParam();
    pipetest::DefaultLogFolder exe;  // also freezes the date
    const pipetest::FrozenLogDate& date = exe.date();
    const std::string variable = pipetest::MakeTempFolder("logdir");
    const std::string absolute = pipetest::MakeTempFolder("logabs");
    ASSERT_FALSE(variable.empty());
    ASSERT_FALSE(absolute.empty());
    if (c.variable != LogDir::kUnset) SetVariable(c.variable == LogDir::kSet ? variable.c_str() : "");

    ASSERT_EQ(PIPES_Create(m_set.c_str(), PIPE_LOG, 0), 1);
    const std::string relative = std::string("sub") + pipetest::kSep + "dir";
    if (c.folder == Folder::kRelative) {
        ASSERT_EQ(PIPES_SetLogFilePath(1, relative.c_str(), 1), 1);
    } else if (c.folder == Folder::kAbsolute) {
        ASSERT_EQ(PIPES_SetLogFilePath(1, absolute.c_str(), 1), 1);
    }
    ASSERT_EQ(PIPES_AppendLog(1, LOG_TO_FILE, m_set.c_str()), 1);
    ASSERT_EQ(PIPES_Destroy(1), 1);

    const std::string ownFolder = c.folder == Folder::kRelative ? relative : std::string("log") + pipetest::kSep + "vaun";
    const std::string inVariable = date.HourlyFile(variable + pipetest::kSep + ownFolder);
    const std::string besideExe = c.folder == Folder::kRelative ? date.HourlyFile(pipetest::ExeFolder() + pipetest::kSep + relative)
                                                                : exe.HourlyFile();
    const std::string inAbsolute = date.HourlyFile(absolute);
    const std::string expected = date.DateLine() + date.Stamp() + m_set + "\r\n";
    const std::string under = c.under;
    EXPECT_EQ(pipetest::ReadFile(inVariable), under == "variable" ? expected : "") << inVariable;
    EXPECT_EQ(pipetest::ReadFile(besideExe), under == "exe" ? expected : "") << besideExe;
    EXPECT_EQ(pipetest::ReadFile(inAbsolute), under == "absolute" ? expected : "") << inAbsolute;

    std::error_code ignored;
    std::filesystem::remove_all(variable, ignored);
    std::filesystem::remove_all(absolute, ignored);
    if (c.folder == Folder::kRelative) {
        const std::string sub = pipetest::ExeFolder() + pipetest::kSep + "sub";
        date.RemoveUnder(sub + pipetest::kSep + "dir");
        rmdir((sub + pipetest::kSep + "dir").c_str());
        rmdir(sub.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, PipeApiLogDirTest,
    ::testing::Values(LogDirCase{"DefaultFolderUnderTheVariable", LogDir::kSet, Folder::kDefault, "variable"},
                      LogDirCase{"RelativeFolderUnderTheVariable", LogDir::kSet, Folder::kRelative, "variable"},
                      LogDirCase{"AbsoluteFolderStaysWhereItIs", LogDir::kSet, Folder::kAbsolute, "absolute"},
                      LogDirCase{"EmptyVariableLeavesTheExecutablesFolder", LogDir::kEmpty, Folder::kDefault, "exe"},
                      LogDirCase{"NoVariableLeavesTheExecutablesFolder", LogDir::kUnset, Folder::kDefault, "exe"}),
    [](const ::testing::TestParamInfo<LogDirCase>& info) { return std::string(info.param.title); });

// ---------------------------------------------------------------------------
// Across processes.

// args: shm folder, channel-set name, global flag. Prints one line per
// channel: its name, then the hex of everything it holds ("missing" when it
// cannot be opened read-only).
VL_CHILD(read_channel_set) {
    // The folder is a setting of the process, so a child has to be told where the objects are
    // before it opens one.
    os::test::SetShmFolder(args[0].c_str());
    for (const ChannelName* channel : kAll) {
        CShmChannel reader;
        const std::string name = pipetest::ObjectName(*channel, args[1], args[2] == "1");
        if (reader.Open(name.c_str(), 0, os::GENERIC_READ, shm::kOpenExisting) != 1) {
            support::Say(std::string(channel->what) + " missing");
            continue;
        }
        // Hex keeps CR LF and GBK bytes from breaking up the one-line-per-channel output.
        support::Say(std::string(channel->what) + " " + pipetest::Hex(Drain(reader)));
    }
    return 0;
}

TEST_F(PipeApiTest, AReaderProcessSeesNoticesAndRecordsByteForByte) {
    pipetest::FrozenLogDate date;
    for (const int global : {0, 1}) {
        SCOPED_TRACE(global ? "global names" : "local names");
        const std::string set = support::UniqueName("reader");
        ASSERT_EQ(PIPES_Create(set.c_str(), kAllBits, global), 1);
        const std::string gbkText = Gbk("呼叫 建立");
        ASSERT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, gbkText.c_str()), 1);
        ASSERT_EQ(PIPES_AppendLog(1, LOG_TO_PIPE, ""), 1);
        ASSERT_EQ(PIPES_AppendRate(1, 12, -3), 11);
        // "r=0&s=2147483647" has 16 characters, and CR LF makes 18.
        ASSERT_EQ(PIPES_AppendRate(1, 0, 2147483647), 18);
        const PIPE_EVENT_RECORD event = SampleEvent();
        ASSERT_EQ(PIPES_AppendEvent(1, &event), 1);
        // Separators inside the text are written as they are, without escaping, and a null text
        // gives an empty dt field.
        const PIPE_DATA_RECORD data[] = {{7, "a|b:c"}, {0, nullptr}};
        for (const PIPE_DATA_RECORD& d : data) ASSERT_EQ(PIPES_AppendData(1, &d), 1);

        support::Child reader;
        ASSERT_TRUE(reader.Spawn("read_channel_set", {folder(), set, std::to_string(global)}));
        const std::pair<const char*, std::string> expected[] = {
            {"data", AllNotices() + "tp:7|dt:a|b:c\r\ntp:0|dt:\r\n"},
            {"log", date.Stamp() + gbkText + "\r\n" + date.Stamp() + "\r\n"},
            {"event", "et:1|eh:2|rt:0|pm:7|dt:line busy\r\n"},
            {"rate", "r=12&s=-3\r\nr=0&s=2147483647\r\n"},
            {"command", ""},
        };
        for (const auto& [what, bytes] : expected) {
            std::string line;
            ASSERT_TRUE(reader.ReadLine(&line)) << what;
            EXPECT_EQ(line, std::string(what) + " " + pipetest::Hex(bytes)) << what;
        }
        EXPECT_EQ(reader.Wait(), 0);
        // What the reader took is gone for the next one; a global set has
        // no local names.
        EXPECT_EQ(Read(pipetest::kData, set), global ? "(missing)" : "");
        EXPECT_EQ(PIPES_Destroy(1), 1);
    }
}

// args: shm folder, channel-set name, bits. Creates a publisher, says
// "created", appends a data record when told "append", and on "quit"
// returns from main with the publisher still alive.
VL_CHILD(second_publisher) {
    os::test::SetShmFolder(args[0].c_str());
    const int handle = PIPES_Create(args[1].c_str(), std::stoi(args[2]), 0);
    support::Say("created " + std::to_string(handle));
    std::string line;
    // Any line but "quit" appends one record, and the end of the input ends the loop as well.
    while (support::Hear(&line) && line != "quit") {
        const PIPE_DATA_RECORD record = {5, "from the second"};
        support::Say("appended " + std::to_string(PIPES_AppendData(handle, &record)));
    }
    return 0;
}

TEST_F(PipeApiTest, ASecondPublisherOnTheSameNameAttachesAndContinuesTheStream) {
    ASSERT_EQ(PIPES_Create(m_set.c_str(), PIPE_DATA | PIPE_LOG, 0), 1);
    const std::string notices = Notice("启动数据监听通道 [成功]") + Notice("启动日志监听通道 [成功]");

    support::Child second;
    ASSERT_TRUE(second.Spawn("second_publisher", {folder(), m_set, std::to_string(PIPE_DATA | PIPE_LOG)}));
    ASSERT_TRUE(second.Expect("created 1"));
    ASSERT_TRUE(second.WriteLine("append"));
    ASSERT_TRUE(second.Expect("appended 1"));
    // The second publisher writes its own two notices into the same data channel, so the pair
    // appears twice before its record. Its handle is 1 too, because slots belong to a process.
    EXPECT_EQ(Read(pipetest::kData), notices + notices + "tp:5|dt:from the second\r\n");
    ASSERT_TRUE(second.WriteLine("quit"));
    EXPECT_EQ(second.Wait(), 0);
}

using shmtest::AttachCount;

TEST_F(PipeApiTest, PublishersLeftAliveAreClosedWhenTheProcessExitsNormally) {
    struct Case {
        const char* how;
        bool normalExit;
        std::uint32_t countAfter;
    };
    const Case cases[] = {
        {"returns from main", true, 0},
        {"is killed", false, 1},  // nothing ran: the count stays as the publisher left it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string set = support::UniqueName("exit");
        support::Child child;
        ASSERT_TRUE(child.Spawn("second_publisher", {folder(), set, std::to_string(PIPE_DATA | PIPE_RATE)}));
        ASSERT_TRUE(child.Expect("created 1"));
        // The counters are opened while the child is alive, since the objects may no longer be
        // found by name once it has closed them.
        AttachCount data(pipetest::ObjectName(pipetest::kData, set, false));
        AttachCount rate(pipetest::ObjectName(pipetest::kRate, set, false));
        ASSERT_TRUE(data.ok() && rate.ok());
        EXPECT_EQ(data.value(), 1u);
        if (c.normalExit) {
            ASSERT_TRUE(child.WriteLine("quit"));
            EXPECT_EQ(child.Wait(), 0);
        } else {
            // SIGKILL cannot be handled, so no exit code runs in the child and its attachments
            // stay counted.
            child.Kill(SIGKILL);
            EXPECT_EQ(child.Wait(), 128 + SIGKILL);
        }
        EXPECT_EQ(data.value(), c.countAfter);
        EXPECT_EQ(rate.value(), c.countAfter);
    }
}

TEST_F(PipeApiTest, CreateAndDestroyFromSeveralThreadsNeverShareASlot) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<int> owner[3] = {{0}, {0}, {0}};  // by handle: which thread holds it
    std::atomic<int> clashes{0}, refused{0}, created{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "thread" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                const int handle = PIPES_Create(name.c_str(), 0, 0);
                if (handle == -1) {
                    refused.fetch_add(1);
                    continue;
                }
                if (handle != 1 && handle != 2) {
                    clashes.fetch_add(1);
                    continue;
                }
                created.fetch_add(1);
                int expected = 0;
                if (!owner[handle].compare_exchange_strong(expected, t)) clashes.fetch_add(1);
                if (PIPES_GetHandle(name.c_str()) != handle) clashes.fetch_add(1);
                owner[handle].store(0);
                PIPES_Destroy(handle);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_GT(created.load(), 0);
    EXPECT_EQ(created.load() + refused.load(), kThreads * kRounds);
    EXPECT_EQ(PIPES_Create("after", 0, 0), 1);
    EXPECT_EQ(PIPES_Create("after", 0, 0), 2);
}

// ---------------------------------------------------------------------------
// Why a channel could not be opened, where a C host looks: errno, and the
// thread's last error (on Linux the layer's own, which reaches no host).

enum class Setup { kPlain, kNameTooLong, kHeldByAnotherUser };

struct CauseCase {
    const char* title;
    Setup setup;
    bool publish;     // PIPES_Create first, and its errno checked
    int createErrno;  // after PIPES_Create
    int openBits;
    int openErrno;    // after PIPEC_Open; 0: it opens
    os::DWORD error;  // the last error after the call that failed (PIPES_Create's when it opened)
};

void PrintTo(const CauseCase& c, std::ostream* out) { *out << c.title; }

class PipeApiCauseTest : public PipeApiTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(PipeApiCauseTest, CreateAndOpenLeaveTheFirstCauseInErrnoAndTheLastError) {
    const CauseCase& c = GetParam();
    std::string set = m_set;
    if (c.setup == Setup::kNameTooLong) set = m_set + std::string(300 - m_set.size(), 'n');
    if (c.setup == Setup::kHeldByAnotherUser) {
#if defined(_WIN32)
        GTEST_SKIP() << "a name another user took first is the Linux layer's case";
#else
        if (!support::IsRoot()) GTEST_SKIP() << "needs root to make an object as another user";
        // The log channel's object, in this user's namespace, made first
        // by somebody else.
        const std::string file =
            folder() + "/vl.u" + std::to_string(geteuid()) + "." + pipetest::kLog.local + set;
        ASSERT_EQ(support::RunAs(65534, 65534, [&] {
                      const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                      if (fd < 0) return 1;
                      const std::string page(8192, 'x');
                      const bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
                      close(fd);
                      return written ? 0 : 2;
                  }),
                  0);
#endif
    }
    if (c.publish) {
        errno = EINVAL;
        os::SetLastError(os::ERROR_INVALID_PARAMETER);
        // The results stay what they were: a handle, and appends that store
        // nothing where a channel is missing.
        ASSERT_EQ(PIPES_Create(set.c_str(), kAllBits, 0), 1);
        EXPECT_EQ(errno, c.createErrno);
        EXPECT_EQ(os::GetLastError(), c.createErrno == 0 ? os::ERROR_SUCCESS : c.error);
        EXPECT_EQ(PIPES_AppendRate(1, 1, 2) > 0, c.setup != Setup::kNameTooLong);
    }
    errno = EDOM;  // the host's own, which a handle leaves alone
    const int handle = PIPEC_Open(set.c_str(), c.openBits);
    if (c.openErrno == 0) {
        EXPECT_EQ(handle, 1);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(PIPEC_Close(1), 1);
        return;
    }
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(errno, c.openErrno);
    EXPECT_EQ(os::GetLastError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PipeApiCauseTest,
    ::testing::Values(
        CauseCase{"EveryChannelOpens", Setup::kPlain, true, 0, kAllBits, 0, os::ERROR_SUCCESS},
        CauseCase{"NameTooLongForItsObjects", Setup::kNameTooLong, true, ENAMETOOLONG, PIPE_LOG, ENAMETOOLONG,
                  os::ERROR_FILENAME_EXCED_RANGE},
        CauseCase{"ObjectHeldByAnotherUser", Setup::kHeldByAnotherUser, true, EACCES, PIPE_LOG | PIPE_RATE, EACCES,
                  os::ERROR_ACCESS_DENIED},
        CauseCase{"NoPublisher", Setup::kPlain, false, 0, PIPE_LOG, ENOENT, os::ERROR_FILE_NOT_FOUND},
        CauseCase{"NoChannelAskedFor", Setup::kPlain, true, 0, 0x20, EINVAL, os::ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.title); });

#if !defined(_WIN32)
// Runs the publisher as another user, in an object folder closed to it.
TEST_F(PipeApiTest, AProcessThatMayNotCreateObjectsLogsOneFailurePerChannel) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to run a child as another user";
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    pipetest::DefaultLogFolder logFolder;
    const pipetest::FrozenLogDate& date = logFolder.date();
    // The child may write its log file but not create objects: the
    // object folder is root's and closed to others for writing.
    const std::string objects = folder() + "/closed";
    ASSERT_EQ(mkdir(objects.c_str(), 0755), 0);
    for (const std::string& f : {logFolder.root(), logFolder.path(), date.MonthFolder(logFolder.path()),
                                 date.DayFolder(logFolder.path())}) {
        mkdir(f.c_str(), 0755);
    }
    ASSERT_EQ(chown(date.DayFolder(logFolder.path()).c_str(), kUser, kGroup), 0);

    const std::string set = m_set;
    const int rc = support::RunAs(kUser, kGroup, [&] {
        os::test::SetShmFolder(objects.c_str());
        const int handle = PIPES_Create(set.c_str(), kAllBits, 1);
        if (handle != 1) return 10;
        PIPES_Destroy(handle);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ostest::FilesIn(objects).empty()) << "no object, so no notice anywhere";
    rmdir(objects.c_str());

    std::string expected = date.DateLine();
    for (const char* text : {"**启动数据通道失败** 5", "**启动日志通道失败** 5", "**启动事件通道失败** 5",
                             "**启动速率监测通道失败** 5", "**启动命令监听通道失败** 5"}) {
        expected += date.Stamp() + Gbk(text) + "\r\n";
    }
    EXPECT_EQ(pipetest::ReadFile(logFolder.HourlyFile()), expected);
}
#endif

}  // namespace
