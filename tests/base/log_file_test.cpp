#include "base/log_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/file.h"
#include "os/test_seam.h"
#include "tests/support/child.h"
#include "tests/support/paths.h"

namespace {

namespace fs = std::filesystem;

// The tests run in China Standard Time, no daylight saving: local time
// differs from UTC, so a mix-up of the two shows in every file name.
#if defined(_WIN32)
// Windows reads the zone once, when the process starts (wine takes it from
// TZ then): tests/windows.cmake runs the suite with TZ=CST-8, which the
// children inherit. The expectations hold in any zone; the zone only makes
// a mix-up of local time and UTC visible.
void UseZone() {}

class ZoneScope {
public:
    ZoneScope() {}
};
#else
constexpr const char* kZone = "CST-8";

void UseZone() {
    ::setenv("TZ", kZone, 1);
    ::tzset();
}

// Puts the test zone in force for its lifetime and then restores the zone
// the process had, for the tests that run after.
class ZoneScope {
public:
    ZoneScope() {
        const char* before = std::getenv("TZ");
        m_had = before != nullptr;
        if (m_had) m_before = before;
        UseZone();
    }
    ~ZoneScope() {
        if (m_had)
            ::setenv("TZ", m_before.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_before;
};
#endif

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start != text.size()) lines.push_back(text.substr(start));  // an unterminated tail
    return lines;
}

std::int64_t At(int year, int month, int day, int hour, int minute, int second, int ms) {
    return os::test::LocalToUnixMs(year, month, day, hour, minute, second, ms);
}

class LogFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_zone = new ZoneScope; }
    static void TearDownTestSuite() {
        os::test::ReleaseWallClock();
        delete s_zone;
        s_zone = nullptr;
    }
    static ZoneScope* s_zone;

    void SetUp() override {
        m_root = (support::TempFolder() / support::UniqueName("logfile")).string();
        ASSERT_TRUE(fs::create_directory(m_root));
        m_folder = m_root + "/logs";
        m_log.SetFolder(m_folder.c_str());
    }
    void TearDown() override {
        m_log.Close();
        os::test::ClearFailures();
        os::test::ReleaseWallClock();
        fs::remove_all(m_root);
    }

    // Freezes the clock at a local time and writes one line.
    int WriteAt(std::int64_t unixMs, const char* text) {
        os::test::FreezeWallClock(unixMs);
        return m_log.Write(text);
    }
    std::string File(const std::string& relative) const { return Slurp(m_folder + "/" + relative); }
    bool Exists(const std::string& relative) const { return fs::exists(m_folder + "/" + relative); }

    std::string m_root;
    std::string m_folder;
    CLogFile m_log;
};

// A local date and time, turned into the clock's value only once the test's
// time zone is in force.
struct LocalTime {
    int year, month, day, hour, minute, second, ms;
    std::int64_t UnixMs() const { return At(year, month, day, hour, minute, second, ms); }
};

ZoneScope* LogFileTest::s_zone = nullptr;

struct FirstWriteCase {
    const char* label;
    int mode;
    LocalTime at;
    const char* file;
    const char* content;
};

void PrintTo(const FirstWriteCase& c, std::ostream* out) { *out << c.label; }

class FirstWriteTest : public LogFileTest, public ::testing::WithParamInterface<FirstWriteCase> {};

TEST_P(FirstWriteTest, CreatesFoldersAndFileWithDateLine) {
    const FirstWriteCase& c = GetParam();
    m_log.SetMode(c.mode);
    EXPECT_EQ(WriteAt(c.at.UnixMs(), "abc"), 1);
    EXPECT_EQ(File(c.file), c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FirstWriteTest,
    ::testing::Values(FirstWriteCase{"hourly", 1, LocalTime{2024, 3, 5, 9, 5, 7, 45}, "202403/5/9.log",
                                     "2024-03-05\r\n[09:05:07 045] abc\r\n"},
                      FirstWriteCase{"daily", 0, LocalTime{2024, 3, 5, 9, 5, 7, 45}, "202403/5.log",
                                     "2024-03-05\r\n[09:05:07 045] abc\r\n"},
                      FirstWriteCase{"other_mode_is_daily", 7, LocalTime{2024, 3, 5, 9, 5, 7, 45},
                                     "202403/5.log", "2024-03-05\r\n[09:05:07 045] abc\r\n"},
                      FirstWriteCase{"midnight", 1, LocalTime{2026, 12, 31, 0, 0, 0, 7}, "202612/31/0.log",
                                     "2026-12-31\r\n[00:00:00 007] abc\r\n"},
                      FirstWriteCase{"last_ms_of_year", 1, LocalTime{2026, 12, 31, 23, 59, 59, 999},
                                     "202612/31/23.log", "2026-12-31\r\n[23:59:59 999] abc\r\n"}),
    [](const ::testing::TestParamInfo<FirstWriteCase>& info) { return std::string(info.param.label); });

TEST_F(LogFileTest, NullOrEmptyTextDoesNothing) {
    os::test::FreezeWallClock(At(2024, 3, 5, 9, 0, 0, 0));
    EXPECT_EQ(m_log.Write(nullptr), -2);
    EXPECT_EQ(m_log.Write(""), -2);
    EXPECT_EQ(m_log.WriteFlush("", 1), -2);
    EXPECT_FALSE(fs::exists(m_folder));
    EXPECT_EQ(m_log.Close(), 0);
}

TEST_F(LogFileTest, FileWithContentGetsNoDateLine) {
    fs::create_directories(m_folder + "/202403/5");
    std::ofstream(m_folder + "/202403/5/9.log", std::ios::binary) << "old\r\n";
    m_log.SetMode(1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 30, 0, 1), "new"), 1);
    EXPECT_EQ(File("202403/5/9.log"), "old\r\n[09:30:00 001] new\r\n");
}

TEST_F(LogFileTest, WritesOfOnePeriodShareOneOpenFile) {
    m_log.SetMode(1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "one"), 1);
    // A second open would fail now; the next line of the hour must not try.
    os::test::FailNext("CreateLogFileA", 1, os::ERROR_ACCESS_DENIED);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 59, 59, 999), "two\r\nthree"), 1);
    os::test::ClearFailures();
    EXPECT_EQ(File("202403/5/9.log"), "2024-03-05\r\n[09:00:00 000] one\r\n[09:59:59 999] two\r\nthree\r\n");
}

struct BoundaryCase {
    const char* label;
    int mode;
    std::map<std::string, std::string> files;
};

void PrintTo(const BoundaryCase& c, std::ostream* out) { *out << c.label; }

class BoundaryTest : public LogFileTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(BoundaryTest, HourBoundarySplitsOnlyHourlyFiles) {
    const BoundaryCase& c = GetParam();
    m_log.SetMode(c.mode);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 10, 59, 59, 999), "a"), 1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 11, 0, 0, 0), "b"), 1);
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_folder)) count += entry.is_regular_file();
    EXPECT_EQ(count, c.files.size());
    for (const auto& [file, content] : c.files) EXPECT_EQ(File(file), content) << file;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BoundaryTest,
    ::testing::Values(
        BoundaryCase{"hourly",
                     1,
                     {{"202403/5/10.log", "2024-03-05\r\n[10:59:59 999] a\r\n"},
                      {"202403/5/11.log", "2024-03-05\r\n[11:00:00 000] b\r\n"}}},
        BoundaryCase{
            "daily", 0, {{"202403/5.log", "2024-03-05\r\n[10:59:59 999] a\r\n[11:00:00 000] b\r\n"}}}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.label); });

TEST_F(LogFileTest, ClockSetBackADayAppendsToThatDaysFile) {
    m_log.SetMode(0);
    EXPECT_EQ(WriteAt(At(2024, 2, 29, 23, 0, 0, 0), "first"), 1);
    EXPECT_EQ(WriteAt(At(2024, 3, 1, 8, 0, 0, 0), "next day"), 1);
    EXPECT_EQ(WriteAt(At(2024, 2, 29, 23, 30, 0, 0), "back"), 1);
    EXPECT_EQ(File("202402/29.log"), "2024-02-29\r\n[23:00:00 000] first\r\n[23:30:00 000] back\r\n");
    EXPECT_EQ(File("202403/1.log"), "2024-03-01\r\n[08:00:00 000] next day\r\n");
}

TEST_F(LogFileTest, FolderThatCannotBeMadeFailsForItsPeriodOnly) {
    // Root may write anywhere: a regular file where the day folder belongs
    // makes the folder impossible.
    m_log.SetMode(1);
    fs::create_directories(m_folder + "/202403");
    std::ofstream(m_folder + "/202403/5") << "in the way";
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "lost"), 0);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 10, 0, 0), "lost too"), -1);
    EXPECT_EQ(m_log.Close(), 0);  // nothing is open
    // The obstacle goes, but the period already failed: no retry within it.
    fs::remove(m_folder + "/202403/5");
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 59, 59, 999), "still lost"), -1);
    EXPECT_FALSE(Exists("202403/5"));
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 10, 0, 0, 0), "kept"), 1);
    EXPECT_EQ(File("202403/5/10.log"), "2024-03-05\r\n[10:00:00 000] kept\r\n");
}

TEST_F(LogFileTest, FailedOpenClosesThePreviousFile) {
    m_log.SetMode(1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "a"), 1);
    os::test::FailNext("CreateLogFileA", 1, os::ERROR_ACCESS_DENIED);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 10, 0, 0, 0), "b"), 0);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 10, 0, 0, 1), "c"), -1);
    EXPECT_EQ(m_log.Close(), 0);
    EXPECT_EQ(File("202403/5/9.log"), "2024-03-05\r\n[09:00:00 000] a\r\n");
}

TEST_F(LogFileTest, UrlFolderCreatesNothingAndFailsEveryPeriod) {
    const std::string tag = support::UniqueName("url");
    const std::string url = "http:" + tag;
    m_log.SetFolder(url.c_str());
    m_log.SetMode(1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "a"), 0);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 1), "b"), -1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 10, 0, 0, 0), "c"), 0);
    EXPECT_FALSE(fs::exists(url));
}

TEST_F(LogFileTest, WriteAfterCloseReopensAndAppends) {
    m_log.SetMode(1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "before"), 1);
    EXPECT_EQ(m_log.Close(), 1);
    EXPECT_EQ(m_log.Close(), 0);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 5), "after"), 1);
    EXPECT_EQ(File("202403/5/9.log"), "2024-03-05\r\n[09:00:00 000] before\r\n[09:00:00 005] after\r\n");
}

TEST_F(LogFileTest, FolderAndModeTakeEffectAtTheNextPeriod) {
    m_log.SetMode(1);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "a"), 1);
    const std::string other = m_root + "/other";
    m_log.SetFolder(other.c_str());
    m_log.SetMode(0);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 10, 0, 0, 0), "b"), 1);  // same day: daily mode keeps the file
    EXPECT_EQ(WriteAt(At(2024, 3, 6, 0, 0, 0, 0), "c"), 1);
    EXPECT_EQ(File("202403/5/9.log"), "2024-03-05\r\n[09:00:00 000] a\r\n[10:00:00 000] b\r\n");
    EXPECT_EQ(Slurp(other + "/202403/6.log"), "2024-03-06\r\n[00:00:00 000] c\r\n");
}

TEST_F(LogFileTest, WriteFlushReturnsTheWriteResult) {
    m_log.SetMode(1);
    os::test::FreezeWallClock(At(2024, 3, 5, 9, 0, 0, 0));
    EXPECT_EQ(m_log.WriteFlush("a", 1), 1);
    EXPECT_EQ(m_log.WriteFlush("b", 0), 1);
    EXPECT_EQ(File("202403/5/9.log"), "2024-03-05\r\n[09:00:00 000] a\r\n[09:00:00 000] b\r\n");
    std::ofstream(m_root + "/blocked") << "x";
    m_log.SetFolder((m_root + "/blocked").c_str());
    os::test::FreezeWallClock(At(2024, 3, 5, 10, 0, 0, 0));
    EXPECT_EQ(m_log.WriteFlush("c", 1), 0);
    EXPECT_EQ(m_log.WriteFlush("d", 1), -1);
}

TEST_F(LogFileTest, LockThatFailedToInitialiseIsRetriedBeforeUse) {
    os::test::FailNext("InitializeCriticalSection", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    CLogFile log;  // its lock could not be set up (a warning line on stderr)
    os::test::ClearFailures();
    log.SetFolder(m_folder.c_str());
    log.SetMode(1);
    os::test::FreezeWallClock(At(2024, 3, 5, 9, 0, 0, 0));
    EXPECT_EQ(log.Write("a"), 1);
    // Writers from two threads now must be serialised again: unserialised,
    // they compose into one line buffer and mix their texts.
    const std::string b(4000, 'b');
    const std::string c(4000, 'c');
    std::thread other([&] {
        for (int n = 0; n < 2000; ++n) log.Write(b.c_str());
    });
    for (int n = 0; n < 2000; ++n) log.Write(c.c_str());
    other.join();
    EXPECT_EQ(log.Close(), 1);
    const std::vector<std::string> lines = SplitLines(File("202403/5/9.log"));
    ASSERT_EQ(lines.size(), 1u + 1u + 4000u);
    int mixed = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        mixed += lines[i] != "[09:00:00 000] " + b && lines[i] != "[09:00:00 000] " + c;
    }
    EXPECT_EQ(mixed, 0);
}

TEST_F(LogFileTest, LongTextIsWrittenWhole) {
    m_log.SetMode(1);
    const std::string text(200000, 'x');
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), text.c_str()), 1);
    EXPECT_EQ(File("202403/5/9.log"), "2024-03-05\r\n[09:00:00 000] " + text + "\r\n");
}

const std::string kPadding(40, 'x');

// Reads a line "[HH:MM:SS mmm] w<writer> <n> <padding>"; false when it is
// anything else (a cut or mixed line).
bool ParseLine(const std::string& line, int* writer, int* n) {
    static const char kShape[] = "[dd:dd:dd ddd] w";
    if (line.size() < sizeof kShape - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const bool ok =
            kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
        if (!ok) return false;
    }
    int used = 0;
    if (std::sscanf(line.c_str() + sizeof kShape - 1, "%d %d %n", writer, n, &used) != 2 || used == 0)
        return false;
    return line.compare(sizeof kShape - 1 + used, std::string::npos, kPadding) == 0;
}

// Checks that `lines` (behind the date line) hold exactly `count` lines of
// each writer, whole and in each writer's order.
void ExpectWholeLines(const std::vector<std::string>& lines, int writers, int count) {
    std::vector<int> next(writers, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        int writer = -1;
        int n = -1;
        ASSERT_TRUE(ParseLine(lines[i], &writer, &n)) << "line " << i << ": " << lines[i];
        ASSERT_GE(writer, 0);
        ASSERT_LT(writer, writers);
        EXPECT_EQ(n, next[writer]++) << "writer " << writer;
    }
    for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], count) << "writer " << w;
}

std::string LineText(int writer, int n) {
    return "w" + std::to_string(writer) + " " + std::to_string(n) + " " + kPadding;
}

TEST_F(LogFileTest, ConcurrentWritersProduceWholeLines) {
    constexpr int kWriters = 8;
    constexpr int kLines = 2000;
    m_log.SetMode(1);
    os::test::FreezeWallClock(At(2024, 3, 5, 9, 0, 0, 0));
    std::atomic<bool> stop{false};
    // Another thread closes the file and sets folder and mode meanwhile: each
    // Write must still see a whole object and reopen the same file.
    std::thread meddler([&] {
        while (!stop.load()) {
            m_log.Close();
            m_log.SetFolder(m_folder.c_str());
            m_log.SetMode(1);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < kLines; ++n) {
                if (m_log.Write(LineText(w, n).c_str()) != 1) failures.fetch_add(1);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    stop.store(true);
    meddler.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<std::string> lines = SplitLines(File("202403/5/9.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "2024-03-05");
    ExpectWholeLines(lines, kWriters, kLines);
}

// Writes `count` lines as writer `writer` into the hourly file of the frozen
// time, after the parent says "go".
VL_CHILD(log_writer) {
    UseZone();
    os::test::FreezeWallClock(std::stoll(args.at(1)));
    CLogFile log;
    log.SetFolder(args.at(0).c_str());
    log.SetMode(1);
    const int writer = std::stoi(args.at(2));
    const int count = std::stoi(args.at(3));
    support::Say("ready");
    std::string line;
    if (!support::Hear(&line) || line != "go") return 2;
    for (int n = 0; n < count; ++n) {
        if (log.Write(LineText(writer, n).c_str()) != 1) return 3;
    }
    support::Say("done");
    return 0;
}

TEST_F(LogFileTest, TwoProcessesAppendWholeLinesToOneFile) {
    constexpr int kLines = 3000;
    m_log.SetMode(1);
    const std::int64_t at = At(2024, 3, 5, 9, 0, 0, 0);
    // The parent opens the file first, so that the date line is written once.
    EXPECT_EQ(WriteAt(at, LineText(2, 0).c_str()), 1);
    support::Child children[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(children[i].Spawn(
            "log_writer", {m_folder, std::to_string(at), std::to_string(i), std::to_string(kLines)}));
    }
    for (support::Child& child : children) ASSERT_TRUE(child.Expect("ready"));
    for (support::Child& child : children) ASSERT_TRUE(child.WriteLine("go"));
    // The parent keeps writing too, through its handle opened before.
    for (int n = 1; n < kLines; ++n) EXPECT_EQ(m_log.Write(LineText(2, n).c_str()), 1);
    for (support::Child& child : children) {
        EXPECT_TRUE(child.Expect("done"));
        EXPECT_EQ(child.Wait(), 0);
    }
    const std::vector<std::string> lines = SplitLines(File("202403/5/9.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "2024-03-05");
    ExpectWholeLines(lines, 3, kLines);
}

// The one test that writes beside the test executable: names without a
// folder, with a relative folder and with a folder set back to empty all
// land under the executable's folder. Everything it makes is removed.
TEST(LogFileRelativeTest, RelativeNamesLandUnderTheExecutablesFolder) {
    ZoneScope zone;
    const fs::path exeFolder = support::ExeFolder();
    ASSERT_FALSE(exeFolder.empty());
    const std::string relative = support::UniqueName("rel");
    // A month no other run writes: its folders can be removed afterwards.
    const std::int64_t at = At(1999, 1, 2, 3, 4, 5, 6);
    const fs::path userlogMonth = exeFolder / "userlog" / "199901";
    const fs::path emptyMonth = exeFolder / "199901";
    const bool hadUserlog = fs::exists(exeFolder / "userlog");
    fs::remove_all(userlogMonth);  // a leftover of an interrupted run
    fs::remove_all(emptyMonth);
    os::test::FreezeWallClock(at);
    {
        CLogFile log;  // daily, no folder: "userlog"
        EXPECT_EQ(log.Write("u"), 1);
        log.SetFolder("");  // still never set to a non-empty text
        log.SetMode(1);
        log.SetFolder((relative + "\\sub").c_str());
        EXPECT_EQ(log.Write("same day, daily file kept"), 1);
        EXPECT_EQ(log.Close(), 1);
        EXPECT_EQ(log.Write("r"), 1);
        log.SetFolder("");  // set, then empty: the name begins with a backslash
        EXPECT_EQ(log.Close(), 1);
        EXPECT_EQ(log.Write("e"), 1);
    }
    os::test::ReleaseWallClock();
    const std::string userlogFile = Slurp((userlogMonth / "2.log").string());
    const std::string relativeFile =
        Slurp((exeFolder / relative / "sub" / "199901" / "2" / "3.log").string());
    const std::string emptyFile = Slurp((emptyMonth / "2" / "3.log").string());
    fs::remove_all(exeFolder / relative);
    fs::remove_all(emptyMonth);
    fs::remove_all(userlogMonth);
    if (!hadUserlog) fs::remove(exeFolder / "userlog");
    EXPECT_EQ(userlogFile, "1999-01-02\r\n[03:04:05 006] u\r\n[03:04:05 006] same day, daily file kept\r\n");
    EXPECT_EQ(relativeFile, "1999-01-02\r\n[03:04:05 006] r\r\n");
    EXPECT_EQ(emptyFile, "1999-01-02\r\n[03:04:05 006] e\r\n");
}

}  // namespace
