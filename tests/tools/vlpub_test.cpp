// vlpub as a real process, received by a subscriber in the test process.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/tool_process.h"
#include "pipe/pipe_api.h"
#include "tests/support/child.h"
#include "tests/support/print.h"
#include "tests/tools/tool_test.h"

namespace {

namespace fs = std::filesystem;
using tooltest::kAllBits;
using tooltest::RunTool;
using tooltest::SharedObjectsNamed;
using tooltest::ToolProcess;
using tooltest::UsageCase;

// Records received through the subscriber callback, as text:
//   "log TEXT" (stamp removed), "rate R S", "event ET EH RT PM DT", "data TP DT".
class Subscriber {
public:
    // Closing in the destructor body ends the subscription while the mutex, condition and queue
    // still exist; they are destroyed only after this body, and OnRecord uses them through a raw
    // pointer.
    ~Subscriber() { Close(); }

    // Opens `name`, trying for a while: the publisher process makes the
    // channel set some time after it started.
    bool Open(const std::string& name, int bits = kAllBits) {
        // The deadline uses the steady clock, so a change of the system time neither cuts the ten
        // seconds short nor stretches them.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            m_handle = PIPEC_Open(name.c_str(), bits);
            // The object's address travels as the callback's user value, so a Subscriber must stay
            // where it is while open. If setting the callback fails, the handle is kept and Close
            // releases it later.
            if (m_handle > 0) return PIPEC_SetCallback(m_handle, &OnRecord, reinterpret_cast<intptr_t>(this)) == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Zeroing the handle makes a second Close, such as the destructor's after an explicit one, do
    // nothing.
    void Close() {
        if (m_handle > 0) PIPEC_Close(m_handle);
        m_handle = 0;
    }

    // The next record other than the publisher's start-up notices (data
    // type 2); false when none came within a few seconds.
    bool Next(std::string* record) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // The predicate covers records queued before the wait began as well as spurious
            // wake-ups. The ten seconds start anew for each record, so a skipped notice does not
            // use up the time of the one after it.
            if (!m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return !m_records.empty(); })) return false;
            *record = m_records.front();
            m_records.pop_front();
            // The blank after the 2 is part of the match: "data 20 x" is returned, while "data 2
            // x" is dropped and the loop waits for the next record.
            if (record->rfind("data 2 ", 0) != 0) return true;
        }
    }

private:
    // Copies the record into a string of its own, so nothing in the queue points into the
    // library's memory once the callback has returned. The text is built before the lock is taken,
    // which keeps Next blocked only for the push.
    static int OnRecord(intptr_t user, int type, int, void* record) {
        auto* self = reinterpret_cast<Subscriber*>(user);
        std::ostringstream text;
        if (type == PIPE_LOG) {
            const std::string line = static_cast<const char*>(record);
            // The stamp "[HH:MM:SS mmm] " takes 15 characters. An empty log line is therefore
            // exactly 15 long and gives "log " with nothing after it; a shorter one is shown
            // whole, so that the failed comparison reveals it.
            text << "log " << (line.size() >= 15 ? line.substr(15) : "<short: " + line + ">");
        } else if (type == PIPE_RATE) {
            const auto* r = static_cast<const PIPE_RATE_RECORD*>(record);
            text << "rate " << r->r << " " << r->s;
        } else if (type == PIPE_EVENT) {
            const auto* e = static_cast<const PIPE_EVENT_RECORD*>(record);
            text << "event " << e->et << " " << e->eh << " " << e->rt << " " << e->pm << " " << e->dt;
        } else if (type == PIPE_DATA) {
            const auto* d = static_cast<const PIPE_DATA_RECORD*>(record);
            // Streaming a null char pointer is undefined, so a missing text gets a marker that
            // also tells it apart from an empty one.
            text << "data " << d->tp << " " << (d->dt != nullptr ? d->dt : "<null>");
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_records.push_back(text.str());
        self->m_cv.notify_all();
        return 0;
    }

    // Zero stands for not open; handles in use are positive.
    int m_handle = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_records;
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / (support::UniqueName("vlpub") + "_XXXXXX")).string();
        // mkdtemp replaces the six X's in place, which is why it gets the string's own buffer. If
        // it fails, the path stays empty and the destructor removes nothing.
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Returns the bytes unchanged, line ends included. A file that cannot be opened reads as empty.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The files under `root` that contain `text`, as paths relative to root.
std::vector<std::string> FilesContaining(const fs::path& root, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing folder counts as holding no match, so a test can ask about a log folder that was
    // never made.
    if (!fs::exists(root, ec)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        if (entry.is_regular_file() && ReadFile(entry.path()).find(text) != std::string::npos) {
            found.push_back(fs::relative(entry.path(), root).string());
        }
    }
    return found;
}

// Polls up to 500 times with 20 ms between looks, about ten seconds in all. It returns at the
// first object found, which need not mean that the whole set exists yet.
bool WaitForSharedObjects(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
        if (!SharedObjectsNamed(name).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Vlpub, EachInputLineBecomesALogLine) {
    const std::string name = support::UniqueName("pub_lines");
    TempDir cwd;
    ToolProcess pub;
    ASSERT_TRUE(pub.Start(VLPUB, {name}, {}, cwd.path().string()));
    Subscriber sub;
    ASSERT_TRUE(sub.Open(name, PIPE_LOG));
    // Four cases in one write: a plain line, one ending in CR LF whose CR must go, an empty line
    // that still makes a record, and a last line with no line end. The last one holds the unique
    // name, so that the file searches below have something to find.
    ASSERT_TRUE(pub.Write("one\ntwo\r\n\n" + name + " three"));
    // End of input is what lets vlpub finish; without it the Wait below would have nothing to end
    // on.
    pub.CloseInput();
    std::string record;
    for (const std::string& expected : std::vector<std::string>{"log one", "log two", "log ", "log " + name + " three"}) {
        ASSERT_TRUE(sub.Next(&record)) << expected;
        EXPECT_EQ(record, expected);
    }
    EXPECT_EQ(pub.Wait(), 0) << pub.Err();
    // No log file without --log-dir: neither in the working folder nor next
    // to the executable.
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    const fs::path bin = fs::path(VLPUB).parent_path();
    EXPECT_EQ(FilesContaining(bin / "log", name), std::vector<std::string>{});
    EXPECT_EQ(FilesContaining(bin / "userlog", name), std::vector<std::string>{});
}

TEST(Vlpub, RecordOptionsPublishOneRecordEachInOrder) {
    const std::string name = support::UniqueName("pub_records");
    // A first vlpub makes the channel set; the subscriber keeps it after
    // that publisher has gone, as a monitor does between runs of a script.
    ToolProcess first;
    // With no record options vlpub reads lines from its input, so it stays alive until CloseInput,
    // giving the subscriber time to attach.
    ASSERT_TRUE(first.Start(VLPUB, {name}));
    Subscriber sub;
    ASSERT_TRUE(sub.Open(name));
    first.CloseInput();
    ASSERT_EQ(first.Wait(), 0);

    // The second event takes both ends of the signed 32-bit range and an empty text.
    const tooltest::ToolResult r = RunTool(VLPUB, {name, "--event", "1", "2", "0", "7", "line busy", "--rate", "12",
                                                   "-3", "--data", "5", "trunk A", "--event", "-2147483648", "0", "0",
                                                   "2147483647", ""});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> got;
    std::string record;
    while (got.size() < 4 && sub.Next(&record)) got.push_back(record);
    // Each kind has its own channel and the order across channels is free, so the records are
    // compared sorted. The event with -2147483648 comes before "event 1" because '-' sorts below
    // '1'. The empty text leaves a blank at that record's end.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"data 5 trunk A", "event -2147483648 0 0 2147483647 ",
                                             "event 1 2 0 7 line busy", "rate 12 -3"}));
}

// One choice of log file mode. Empty modeArgs leave the mode to vlpub's default, which the table
// expects to give the same layout as hourly.
struct ModeCase {
    std::vector<std::string> modeArgs;
    const char* path;  // the file's path under the log folder, as for MatchesDigits
};

// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase.
void PrintTo(const ModeCase& c, std::ostream* out) {
    if (c.modeArgs.empty()) *out << "(default mode)";
    for (std::size_t i = 0; i < c.modeArgs.size(); ++i) *out << (i == 0 ? "" : " ") << c.modeArgs[i];
}

class VlpubLogDir : public testing::TestWithParam<ModeCase> {};

TEST_P(VlpubLogDir, LinesGoToFilesUnderTheFolderGivenFromTheWorkingFolder) {
    const std::string name = support::UniqueName("pub_files");
    TempDir cwd;
    // The folder is relative and neither level exists in the fresh working folder, so vlpub must
    // resolve it from there and make both.
    std::vector<std::string> args{name, "--log-dir", "logs/sub"};
    args.insert(args.end(), GetParam().modeArgs.begin(), GetParam().modeArgs.end());
    const tooltest::ToolResult r = RunTool(VLPUB, args, "file line " + name + "\n", {}, cwd.path().string());
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> files = FilesContaining(cwd.path() / "logs" / "sub", name);
    // Exactly one file may hold the line: a second copy elsewhere under the folder fails the test.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(tooltest::MatchesDigits(files[0], GetParam().path)) << files[0];
    const std::string content = ReadFile(cwd.path() / "logs" / "sub" / files[0]);
    // "####-##-##" with CR LF is 12 characters and "[##:##:## ###] " is 15, together 27.
    constexpr size_t kHead = 27;  // the date line and the stamp
    // Stops here on a short file, since substr throws when its start lies past the end.
    ASSERT_GT(content.size(), kHead) << content;
    EXPECT_TRUE(tooltest::MatchesDigits(content.substr(0, kHead), "####-##-##\r\n[##:##:## ###] ")) << content;
    EXPECT_EQ(content.substr(kHead), "file line " + name + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, VlpubLogDir,
                         testing::Values(ModeCase{{}, "######/*/*.log"},
                                         ModeCase{{"--mode", "hourly"}, "######/*/*.log"},
                                         ModeCase{{"--mode", "daily"}, "######/*.log"}),
                         support::PrintedName());

TEST(Vlpub, GlobalPublishesInTheGlobalNamespace) {
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global ? "--global" : "local");
        const std::string name = support::UniqueName("pub_global");
        ToolProcess pub;
        std::vector<std::string> args{name};
        if (global) args.push_back("--global");
        ASSERT_TRUE(pub.Start(VLPUB, args));
        Subscriber sub;
        ASSERT_TRUE(sub.Open(name, PIPE_LOG));
        // Two flags rather than one, so that a set found in both namespaces, or in neither, fails
        // one of the checks below.
        bool localMapping = false;
        bool globalMapping = false;
        // The read events always live in the Global namespace; the
        // mappings show where the set was published.
        for (const std::string& file : SharedObjectsNamed("qel_softswitch_logpipe_" + name)) {
            if (file.find("readevent") != std::string::npos) continue;
            localMapping = localMapping || file.rfind("vl.u", 0) == 0;
            globalMapping = globalMapping || file.rfind("vl.g.", 0) == 0;
        }
        EXPECT_EQ(globalMapping, global);
        EXPECT_EQ(localMapping, !global);
        ASSERT_TRUE(pub.Write("hi\n"));
        std::string record;
        ASSERT_TRUE(sub.Next(&record));
        EXPECT_EQ(record, "log hi");
        pub.CloseInput();
        EXPECT_EQ(pub.Wait(), 0);
    }
}

// vlpub copied into a folder of its own, so that whatever the library
// writes beside the executable shows there.
class CopiedVlpub {
public:
    // copy_file carries the permissions over, so the copy can be run.
    CopiedVlpub() { fs::copy_file(VLPUB, m_dir.path() / "vlpub"); }
    std::string Path() const { return (m_dir.path() / "vlpub").string(); }
    // Every file in the folder but the executable itself.
    std::vector<std::string> Written() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir.path())) {
            // Folders are entries too, so even an empty log folder made beside the executable
            // shows up in the result.
            if (entry.path().filename() != "vlpub") files.push_back(entry.path().string());
        }
        return files;
    }

private:
    TempDir m_dir;
};

struct NameCase {
    const char* name;    // the test's name
    // Zero leaves the unique part as it is.
    size_t padTo;        // plain bytes added after a unique part up to this length
    std::string suffix;  // then these
    const char* message;
};

// A unique channel-set name of `length` plain bytes (UniqueName gives plain
// bytes only).
std::string NameOfLength(size_t length) {
    std::string name = support::UniqueName("pub_name");
    // Only pads, never cuts: a unique part already longer than `length` comes back unchanged.
    if (name.size() < length) name.append(length - name.size(), 'n');
    return name;
}

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class VlpubName : public testing::TestWithParam<NameCase> {};

// A name that cannot be a channel set is refused before anything exists:
// no shared object, no log file anywhere.
TEST_P(VlpubName, RefusedBeforeAnythingIsCreated) {
    const std::string unique = NameOfLength(GetParam().padTo);
    CopiedVlpub vlpub;
    TempDir cwd;
    const tooltest::ToolResult r = RunTool(vlpub.Path(), {unique + GetParam().suffix}, "a line\n", {},
                                           cwd.path().string());
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(vlpub.Written(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    // Searches for the part before the suffix, so the check does not depend on how the suffix's
    // bytes would be written in a file name.
    EXPECT_EQ(SharedObjectsNamed(unique), std::vector<std::string>{});
}

// 216 is one past the limit. Seventy percent signs at three bytes each make 210, which leaves 5 of
// the 215 for the unique part; that part's length varies, so the message is matched without its
// numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, VlpubName,
    testing::Values(NameCase{"OneByteTooLong", 216, "", "too long: it takes 216 of at most 215 bytes"},
                    NameCase{"EscapedBytesCountThree", 0, std::string(70, '%'), "too long"},
                    NameCase{"Backslash", 0, "\\b", "must not hold a backslash"}),
    support::PrintedName());

TEST(Vlpub, TheLongestNamePublishes) {
    // Each object's file name leaves 215 bytes to the channel-set name.
    const std::string name = NameOfLength(215);
    // Guards the boundary: with any other length the test would no longer try the longest name
    // allowed.
    ASSERT_EQ(name.size(), 215u);
    ToolProcess pub;
    ASSERT_TRUE(pub.Start(VLPUB, {name}));
    Subscriber sub;
    ASSERT_TRUE(sub.Open(name, PIPE_LOG));
    ASSERT_TRUE(pub.Write("long name\n"));
    std::string record;
    ASSERT_TRUE(sub.Next(&record));
    EXPECT_EQ(record, "log long name");
    pub.CloseInput();
    EXPECT_EQ(pub.Wait(), 0) << pub.Err();
}

// A channel the library cannot open (here: a file of the log channel's
// name that is no channel) is reported by the library only through its
// notices; vlpub says so and fails instead of publishing into nothing.
TEST(Vlpub, AChannelTheLibraryCouldNotOpenFailsTheRun) {
    const std::string name = support::UniqueName("pub_broken");
    const std::string squatter =
        "/dev/shm/vl.u" + std::to_string(geteuid()) + ".qel_softswitch_logpipe_" + name;
    {
        // The inner scope closes the stream, so all 8192 bytes are in the file before vlpub
        // starts.
        std::ofstream out(squatter, std::ios::binary);
        out << std::string(8192, 'x');
    }
    CopiedVlpub vlpub;
    const tooltest::ToolResult r = RunTool(vlpub.Path(), {name}, "lost line\n");
    // Removed before the checks, because the search at the end would otherwise find this file and
    // report it as left over by vlpub.
    fs::remove(squatter);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("the library could not open a channel of channel set '" + name + "'"), std::string::npos)
        << r.err;
    EXPECT_EQ(SharedObjectsNamed(name), std::vector<std::string>{});
}

// Another user made the log channel's object of this user's set first (any
// user may create files in /dev/shm): vlpub learns it from the library's
// errno, also where the library's failure lines cannot be written (the
// log folder is a file here), and names the cause.
TEST(Vlpub, ASetWhoseObjectAnotherUserMadeFirstFailsTheRunNamingTheCause) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to make an object as another user";
    const std::string name = support::UniqueName("pub_squat");
    const std::string squatted = "/dev/shm/vl.u" + std::to_string(geteuid()) + ".qel_softswitch_logpipe_" + name;
    ASSERT_EQ(support::RunAs(65534, 65534, [&] {
                  std::ofstream out(squatted, std::ios::binary);
                  out << std::string(8192, 'x');
                  return out.good() ? 0 : 1;
              }),
              0);
    TempDir dir;
    const std::string notAFolder = (dir.path() / "file").string();
    std::ofstream(notAFolder) << "x";
    const tooltest::ToolResult r = RunTool(VLPUB, {name}, "lost line\n", {"VESPERLINK_LOG_DIR=" + notAFolder});
    fs::remove(squatted);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("the library could not open a channel of channel set '" + name + "'"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("held by another user"), std::string::npos) << r.err;
    EXPECT_EQ(SharedObjectsNamed(name), std::vector<std::string>{});
}

class VlpubStop : public testing::TestWithParam<int> {};

TEST_P(VlpubStop, SignalDestroysThePublisherAndExitsZero) {
    const std::string name = support::UniqueName("pub_stop");
    ToolProcess pub;
    ASSERT_TRUE(pub.Start(VLPUB, {name}));
    // A signal sent straight after the start could arrive before there is a publisher to destroy.
    // The input stays open, so that the signal and not the end of input ends the run.
    ASSERT_TRUE(WaitForSharedObjects(name));
    pub.Signal(GetParam());
    EXPECT_EQ(pub.Wait(), 0) << pub.Err();
    EXPECT_EQ(pub.Err(), "");
    EXPECT_EQ(SharedObjectsNamed(name), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, VlpubStop, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         tooltest::SignalName);

class VlpubUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(VlpubUsage, BadArgumentsGiveAClearError) { tooltest::CheckUsage(VLPUB, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, VlpubUsage,
    testing::Values(
        UsageCase{"Help", {"--help"}, 0, "Usage: vlpub NAME"}, UsageCase{"NoName", {}, 2, "missing the channel-set NAME"},
        UsageCase{"EmptyName", {""}, 2, "must not be empty"},
        UsageCase{"Version", {"--version"}, 0, "vlpub " VL_VERSION "\n"}, UsageCase{"SecondName", {"a", "b"}, 2, "unexpected argument 'b'"},
        UsageCase{"RateShort", {"a", "--rate", "1"}, 2, "--rate needs 2 values"},
        UsageCase{"RateNotANumber", {"a", "--rate", "1", "x"}, 2, "'x' is not a signed 32-bit integer"},
        UsageCase{"RateTooLarge", {"a", "--rate", "1", "2147483648"}, 2, "'2147483648' is not a signed 32-bit integer"},
        UsageCase{"RateLeadingBlank", {"a", "--rate", "1", " 2"}, 2, "' 2' is not a signed 32-bit integer"},
        UsageCase{"RatePlusSign", {"a", "--rate", "1", "+2"}, 2, "'+2' is not a signed 32-bit integer"},
        UsageCase{"RateTrailingLetter", {"a", "--rate", "1", "2x"}, 2, "'2x' is not a signed 32-bit integer"},
        UsageCase{"EventShort", {"a", "--event", "1", "2", "3", "4"}, 2, "--event needs 5 values"},
        UsageCase{"EventTextTooLong", {"a", "--event", "1", "2", "3", "4", std::string(600, 'e')}, 2, "holds 600 bytes"},
        UsageCase{"DataLineBreak", {"a", "--data", "1", "two\r\nlines"}, 2, "must not hold a line break or '|'"},
        UsageCase{"DataBar", {"a", "--data", "1", "a|tp:9"}, 2, "must not hold a line break or '|'"},
        UsageCase{"ModeWithoutLogDir", {"a", "--mode", "daily"}, 2, "--mode needs --log-dir"},
        UsageCase{"UnknownMode", {"a", "--log-dir", "x", "--mode", "weekly"}, 2, "unknown --mode 'weekly'"},
        UsageCase{"LogDirWithoutFolder", {"a", "--log-dir"}, 2, "--log-dir needs a folder"},
        UsageCase{"LogDirWithRecords", {"a", "--log-dir", "x", "--rate", "1", "2"}, 2, "--log-dir applies to log lines"},
        UsageCase{"LogDirCannotBeMade", {"a", "--log-dir", "/proc/self/no/such"}, 1, "cannot create the log folder"},
        UsageCase{"LogDirIsAFile", {"a", "--log-dir", "/dev/null"}, 1, "is not a folder"},
        UsageCase{"UnknownOption", {"a", "--json"}, 2, "unknown option '--json'"}),
    tooltest::UsageCaseName);

}  // namespace
