#include "base/log_file.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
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
// TZ then): tests/CMakeLists.txt runs the suite with TZ=CST-8, which the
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

#if !defined(_WIN32)
// Standard error of this process, caught in a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file) : m_file(file) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { Text(); }
    // What was written so far; standard error is back in place afterwards.
    std::string Text() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
            m_text = Slurp(m_file);
        }
        return m_text;
    }

private:
    std::string m_file;
    std::string m_text;
    int m_saved = -1;
};

constexpr uid_t kNobody = 65534;

// Runs `fn` as user nobody in a forked child; its exit code.
int AsNobody(const std::function<bool()>& fn) {
    return support::RunAs(kNobody, kNobody, [&] { return fn() ? 0 : 1; });
}

bool MakeFolder(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Every regular file under `folder` (links not followed) that holds `text`.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.symlink_status().type() == fs::file_type::regular &&
            Slurp(entry.path().string()).find(text) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// What another local user (nobody) or an earlier mishap left where a root
// writer's log file of 2024-03-05 09:xx belongs. `logs` is the log folder,
// which nobody owns (as a folder under /tmp that nobody made first);
// `victim` a root-owned file of mode 0600 that nobody must not reach.
struct PlantedCase {
    const char* label;
    int mode;
    std::function<bool(const std::string& logs, const std::string& victim)> plant;
    const char* notice;  // what the line on standard error says
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.label; }

class PlantedTest : public LogFileTest, public ::testing::WithParamInterface<PlantedCase> {};

// A root writer refuses the period's file: nothing reaches the victim or
// any file, nothing is made inside what it refused, and it says why once.
TEST_P(PlantedTest, RootWriterRefusesAndSaysWhy) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root, to plant as user nobody what a root writer meets";
    const PlantedCase& c = GetParam();
    const std::string victim = m_root + "/victim";
    std::ofstream(victim) << "root only\n";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_TRUE(MakeFolder(m_folder, 0755));
    ASSERT_EQ(::chown(m_folder.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(c.plant(m_folder, victim));
    std::vector<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) before.push_back(entry.path().string());

    m_log.SetMode(c.mode);
    StderrCapture err(m_root + "/stderr");
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "secret line"), 0);
    EXPECT_EQ(WriteAt(At(2024, 3, 5, 9, 30, 0, 0), "secret line"), -1);
    const std::string said = err.Text();

    EXPECT_EQ(Slurp(victim), "root only\n");
    EXPECT_EQ(FilesHolding(m_root, "secret line"), std::vector<std::string>{});
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        if (entry.path().string() != m_root + "/stderr") after.push_back(entry.path().string());
    }
    EXPECT_EQ(after, before);
    const std::string file = m_folder + (c.mode == 1 ? "/202403/5/9.log" : "/202403/5.log");
    EXPECT_EQ(said, "vesperlink: log file " + file + " not written: " + c.notice + "\n");
}

constexpr char kLinkNotice[] = "it is a symbolic link";
constexpr char kFolderNotice[] = "access denied, or a dated folder is a link, another user's or writable by others";

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedTest,
    ::testing::Values(
        PlantedCase{"nobodys_folders_with_a_link_to_the_victim", 1,
                    [](const std::string& logs, const std::string& victim) {
                        return AsNobody([&] {
                                   return MakeFolder(logs + "/202403", 0755) &&
                                          MakeFolder(logs + "/202403/5", 0755) &&
                                          ::symlink(victim.c_str(), (logs + "/202403/5/9.log").c_str()) == 0;
                               }) == 0;
                    },
                    kFolderNotice},
        PlantedCase{"nobodys_month_folder_daily", 0,
                    [](const std::string& logs, const std::string& victim) {
                        return AsNobody([&] {
                                   return MakeFolder(logs + "/202403", 0700) &&
                                          ::symlink(victim.c_str(), (logs + "/202403/5.log").c_str()) == 0;
                               }) == 0;
                    },
                    kFolderNotice},
        PlantedCase{"nobodys_empty_month_folder", 1,
                    [](const std::string& logs, const std::string&) {
                        return AsNobody([&] { return MakeFolder(logs + "/202403", 0755); }) == 0;
                    },
                    kFolderNotice},
        PlantedCase{"nobodys_day_folder_in_roots_month_folder", 1,
                    [](const std::string& logs, const std::string&) {
                        return MakeFolder(logs + "/202403", 0750) && MakeFolder(logs + "/202403/5", 0750) &&
                               ::chown((logs + "/202403/5").c_str(), kNobody, kNobody) == 0;
                    },
                    kFolderNotice},
        PlantedCase{"roots_month_folder_that_others_may_write", 1,
                    [](const std::string& logs, const std::string& victim) {
                        return MakeFolder(logs + "/202403", 0777) && AsNobody([&] {
                                   return MakeFolder(logs + "/202403/5", 0755) &&
                                          ::symlink(victim.c_str(), (logs + "/202403/5/9.log").c_str()) == 0;
                               }) == 0;
                    },
                    kFolderNotice},
        PlantedCase{"roots_day_folder_that_its_group_may_write", 1,
                    [](const std::string& logs, const std::string&) {
                        return MakeFolder(logs + "/202403", 0750) && MakeFolder(logs + "/202403/5", 0770);
                    },
                    kFolderNotice},
        PlantedCase{"month_folder_a_link_to_nobodys_folder", 1,
                    [](const std::string& logs, const std::string&) {
                        return AsNobody([&] {
                                   return MakeFolder(logs + "/elsewhere", 0700) &&
                                          MakeFolder(logs + "/elsewhere/5", 0700) &&
                                          ::symlink("elsewhere", (logs + "/202403").c_str()) == 0;
                               }) == 0;
                    },
                    kFolderNotice},
        PlantedCase{"link_to_the_victim_in_roots_own_folders", 1,
                    [](const std::string& logs, const std::string& victim) {
                        return MakeFolder(logs + "/202403", 0750) && MakeFolder(logs + "/202403/5", 0750) &&
                               ::symlink(victim.c_str(), (logs + "/202403/5/9.log").c_str()) == 0;
                    },
                    kLinkNotice},
        PlantedCase{"dangling_link_in_roots_own_folders", 0,
                    [](const std::string& logs, const std::string&) {
                        return MakeFolder(logs + "/202403", 0750) &&
                               ::symlink((logs + "/made-through-the-link").c_str(),
                                         (logs + "/202403/5.log").c_str()) == 0;
                    },
                    kLinkNotice}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.label); });

// What the writer may take: folders of its own or root's that no one else
// may write, and files in them, as root and as another user alike.
TEST_F(LogFileTest, OwnAndRootsFoldersAreTaken) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root, to write as user nobody into root's folders";
    ASSERT_TRUE(MakeFolder(m_folder, 0755));
    // Root's month folder, nobody's day folder, with a file already there.
    ASSERT_TRUE(MakeFolder(m_folder + "/202403", 0755));
    ASSERT_EQ(::chown(m_folder.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(MakeFolder(m_folder + "/202403/5", 0700));
    ASSERT_EQ(::chown((m_folder + "/202403/5").c_str(), kNobody, kNobody), 0);
    const std::int64_t at = At(2024, 3, 5, 9, 0, 0, 0);
    EXPECT_EQ(AsNobody([&] {
                  os::test::FreezeWallClock(at);
                  CLogFile log;
                  log.SetFolder(m_folder.c_str());
                  log.SetMode(1);
                  return log.Write("nobody's") == 1 && log.Write("again") == 1;
              }),
              0);
    EXPECT_EQ(File("202403/5/9.log"), "2024-03-05\r\n[09:00:00 000] nobody's\r\n[09:00:00 000] again\r\n");
    // Root's month folder under nobody's log folder is root's own.
    m_log.SetMode(0);
    EXPECT_EQ(WriteAt(at, "root's"), 1);
    EXPECT_EQ(File("202403/5.log"), "2024-03-05\r\n[09:00:00 000] root's\r\n");
}

// New folders and files are the writer's and its group's only, whatever
// the umask lets through.
TEST_F(LogFileTest, NewFoldersAndFilesAreNotOpenToOthers) {
    const mode_t umaskBefore = ::umask(0);
    m_log.SetMode(1);
    const int written = WriteAt(At(2024, 3, 5, 9, 0, 0, 0), "a");
    ::umask(umaskBefore);
    EXPECT_EQ(written, 1);
    auto mode = [&](const std::string& relative) {
        struct stat st {};
        ::lstat((m_folder + "/" + relative).c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("202403"), 0750u);
    EXPECT_EQ(mode("202403/5"), 0750u);
    EXPECT_EQ(mode("202403/5/9.log"), 0640u);
}
#endif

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
