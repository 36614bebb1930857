// Files, folders and paths, on both platforms; the Linux layer's own cases
// (symbolic links, file modes, descriptors a child inherits) on Linux only.
#include "os/file.h"

#include <limits.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/test_seam.h"
#include "tests/support/child.h"

namespace {

using namespace os;

// Reads around the layer under test, so its result is independent evidence of what reached the
// disk. Binary mode keeps "\r\n" as two bytes on both platforms. A file that cannot be opened
// yields an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream closes on return, so the text is in the file, and no
// handle is left open, before the caller's next step.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Asks about the entry itself: a symbolic link whose target is gone still counts as existing. A
// failed query gives an unknown status, which counts as absent, and nothing is thrown.
bool Exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// False also when the folder is already there, so a true result means it was made just now.
// Parents are not created.
bool MakeFolder(const std::string& path) {
    std::error_code error;
    return std::filesystem::create_directory(path, error);
}

// Takes every write right away, as chmod 0444 does (the read-only attribute
// on Windows).
bool MakeReadOnly(const std::string& path) {
    using std::filesystem::perms;
    std::error_code error;
    // Without a further option, permissions() replaces the whole mode instead of adding to it;
    // that is what takes the owner's write bit away.
    std::filesystem::permissions(path, perms::owner_read | perms::group_read | perms::others_read, error);
    return !error;
}

// Windows marks every file it wrote for backup (ARCHIVE), and NORMAL then
// gives way to it; the Linux layer has no such mark. The attributes as the
// callers read them: everything but that mark, NORMAL when nothing is left.
DWORD Plain(DWORD attributes) {
    // The failure value has every bit set. Masking out the ARCHIVE bit would turn it into a value
    // that no longer compares equal to INVALID_FILE_ATTRIBUTES, so it must pass through first.
    if (attributes == INVALID_FILE_ATTRIBUTES) return attributes;
    attributes &= ~FILE_ATTRIBUTE_ARCHIVE;
    // READONLY with ARCHIVE comes out as READONLY; ARCHIVE alone masks down to 0 and comes out as
    // NORMAL.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Makes no further system call after the query, so a caller may check GetLastError right after it.
DWORD AttributesOf(const std::string& path) { return Plain(GetFileAttributesA(path.c_str())); }

#ifndef _WIN32
// The permission bits of the entry itself, since lstat does not follow a link. 0 is returned for a
// failed query as well as for a mode with no bits set.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
#endif

// The running executable's full path, as the system reports it.
std::string ExecutablePath() {
#if defined(_WIN32)
    // The pointer is null in a program started through a wide-character entry point, hence the
    // check.
    return _pgmptr != nullptr ? _pgmptr : "";
#else
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // returns -1 and ends as an empty path.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
#endif
}

// Success takes both a true result and the full count: a short write counts as a failure. The text
// goes to the handle's current position, or to the end of the file for an appending handle.
bool Write(HANDLE file, const std::string& text) {
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// A fresh folder in the temporary folder per test, removed with everything
// in it.
class FileTest : public ::testing::Test {
protected:
    // MakeFolder refuses an existing folder, so a test that gets past this point starts in an
    // empty one of its own. If the assertion fails, the test body is skipped but TearDown still
    // runs.
    void SetUp() override {
        std::error_code error;
        m_root = (std::filesystem::temp_directory_path(error) / support::UniqueName("file")).string();
        ASSERT_TRUE(MakeFolder(m_root)) << m_root;
    }
    // Injected failures are shared beyond this fixture, so a test that stopped halfway must not
    // leave one waiting for the next test.
    void TearDown() override {
        os::test::ClearFailures();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);  // never follows links
    }
    // Only joins text: nothing is created or checked, and name may itself hold separators, as in
    // "sub/link".
    std::string Path(const std::string& name) const { return m_root + "/" + name; }

    std::string m_root;
};

// One row of the disposition table: the state before the call and everything expected after it.
// contentAfter may be null when opens is false, because the test returns before it reads that
// field.
struct DispositionCase {
    const char* what;
    DWORD disposition;
    bool existsBefore;
    bool opens;
    DWORD error;           // GetLastError after the call
    const char* contentAfter;  // after writing "new" through the handle (when it opens)
};

// The test library finds this by argument type and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const DispositionCase& c, std::ostream* out) { *out << c.what; }


class DispositionTest : public FileTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(DispositionTest, OpensCreatesOrTruncatesAsAsked) {
    const DispositionCase& c = GetParam();
    std::string path = Path("f.txt");
    if (c.existsBefore) WriteAll(path, "old content");
    // A marker no row expects. It proves that a successful open sets the last error too:
    // open_existing_existing wants ERROR_SUCCESS, which would not match if CreateFileA left 12345
    // in place.
    SetLastError(12345);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Checked before anything else, since later calls may change the last error.
    EXPECT_EQ(GetLastError(), c.error);
    if (!c.opens) {
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        // A refused open must neither create a missing file nor remove or empty an existing one.
        EXPECT_EQ(Exists(path), c.existsBefore);
        if (c.existsBefore) {
            EXPECT_EQ(ReadAll(path), "old content");
        }
        return;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(file, "new"));
    EXPECT_TRUE(CloseHandle(file));
    // The write starts at offset 0. Over a kept "old content" it replaces the first three bytes
    // and leaves "new content"; after a truncation or in a new file only "new" remains.
    EXPECT_EQ(ReadAll(path), c.contentAfter);
}

// Each of the five dispositions runs once with the file missing and once with it present, plus a
// value that is no disposition. Both ALWAYS forms open an existing file yet report
// ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there. The lambda turns the
// row names into test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispositionTest,
    ::testing::Values(DispositionCase{"create_new_missing", CREATE_NEW, false, true, ERROR_SUCCESS, "new"},
                      DispositionCase{"create_new_existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, nullptr},
                      DispositionCase{"create_always_missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, "new"},
                      DispositionCase{"create_always_existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "new"},
                      DispositionCase{"open_existing_missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{"open_existing_existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "new content"},
                      DispositionCase{"open_always_missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, "new"},
                      DispositionCase{"open_always_existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "new content"},
                      DispositionCase{"truncate_existing_missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{"truncate_existing_existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, "new"},
                      DispositionCase{"unknown_disposition", 9, false, false, ERROR_INVALID_PARAMETER, nullptr}),
    [](const ::testing::TestParamInfo<DispositionCase>& info) { return std::string(info.param.what); });

TEST_F(FileTest, OpenFailuresNameTheirCause) {
    struct Case {
        std::string path;
        DWORD error;
    };
    // The open below uses OPEN_ALWAYS, which would create a missing last component, so
    // "missing/f.txt" can fail only because of its folder. The test folder itself stands for
    // opening a folder as a file, and the last path is longer than PATH_MAX.
    for (const Case& c : {Case{Path("missing/f.txt"), ERROR_PATH_NOT_FOUND}, Case{m_root, ERROR_ACCESS_DENIED},
                          Case{"", ERROR_PATH_NOT_FOUND}, Case{std::string(PATH_MAX + 10, 'a'), ERROR_FILENAME_EXCED_RANGE}}) {
        // Cut to 60 characters, or the overlong path would fill the failure message.
        SCOPED_TRACE(c.path.substr(0, 60));
        EXPECT_EQ(CreateFileA(c.path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// A null path is a bad argument, told apart from the empty path, which counts as a path not found.
TEST_F(FileTest, NullPathIsRefused) {
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, BackslashIsASeparator) {
    ASSERT_TRUE(MakeFolder(Path("log")));
    // On Linux a backslash is an ordinary file name character, so without translation this would
    // create one oddly named file instead of vaun.txt inside log.
    std::string path = m_root + "\\log\\vaun.txt";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(file, "x"));
    CloseHandle(file);
    // Read back with forward slashes through the standard library: this shows the file really
    // landed in the folder.
    EXPECT_EQ(ReadAll(Path("log/vaun.txt")), "x");
    EXPECT_EQ(AttributesOf(path), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_FALSE(Exists(Path("log/vaun.txt")));
}

// The log file's way of appending: open (or create), go to the end, write
// lines. Two such writers on one file must not overwrite each other's lines.
TEST_F(FileTest, WritersThatWentToTheEndStayThere) {
    std::string path = Path("shared.log");
    // Nine characters and "\r\n" make 11 bytes, the end position that both writers are expected to
    // report below.
    WriteAll(path, "date line\r\n");
    HANDLE first = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    HANDLE second = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(first, 0, nullptr, FILE_END), 11u);
    // Both writers must go to the end before either writes; otherwise the second would simply
    // start behind the first one's line and the test would prove nothing.
    EXPECT_EQ(SetFilePointer(second, 0, nullptr, FILE_END), 11u);
    EXPECT_EQ(GetFileSize(first, nullptr), 11u);
    EXPECT_TRUE(Write(first, "one\r\n"));
    // This handle was put at 11, where "one" now stands. A fixed position would overwrite that
    // line; a handle that went to the end has to write at the current end, which is now 16.
    EXPECT_TRUE(Write(second, "two\r\n"));
    EXPECT_TRUE(Write(first, "three\r\n"));
    EXPECT_TRUE(FlushFileBuffers(first));
    EXPECT_EQ(ReadAll(path), "date line\r\none\r\ntwo\r\nthree\r\n");

    // Moving elsewhere ends it: the handle writes where it was put.
    EXPECT_EQ(SetFilePointer(first, 0, nullptr, FILE_BEGIN), 0u);
    // Back at offset 0 the handle no longer appends: one byte replaces the "d" and the length
    // stays the same.
    EXPECT_TRUE(Write(first, "D"));
    EXPECT_EQ(ReadAll(path), "Date line\r\none\r\ntwo\r\nthree\r\n");
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(FileTest, SetFilePointerMovesAndReports) {
    std::string path = Path("seek.bin");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(file, "0123456789"));

    struct Case {
        LONG distance;
        DWORD method;
        DWORD result;
        DWORD error;
    };
    // The rows run on one handle, so each starts where the last one left it: 3 from the start, 3 +
    // 2 = 5, 10 - 1 = 9, still 9. Then 9 - 20 = -11 is refused as negative, and 7 is no valid
    // method. Reordering the rows changes the expected results.
    for (Case c : {Case{3, FILE_BEGIN, 3, 0}, Case{2, FILE_CURRENT, 5, 0}, Case{-1, FILE_END, 9, 0},
                   Case{0, FILE_CURRENT, 9, 0}, Case{-20, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
                   Case{0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER}}) {
        SCOPED_TRACE(testing::Message() << c.distance << "/" << c.method);
        // Cleared for each row, so that a row expecting 0 does not see an error left by the one
        // before it.
        SetLastError(0);
        EXPECT_EQ(SetFilePointer(file, c.distance, nullptr, c.method), c.result);
        EXPECT_EQ(GetLastError(), c.error);
    }
    char byte = 0;
    DWORD read = 0;
    // The position must still be 9 after the two refused moves, so this reads the last of the ten
    // digits.
    ASSERT_TRUE(ReadFile(file, &byte, 1, &read, nullptr));
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(byte, '9') << "a failed move leaves the position alone";

    // Beyond 4 GiB through the high half (a sparse file).
    LONG high = 1;
    // The target is 4 GiB + 1, given as high half 1 and low half 1. The call returns the low half
    // and writes the high half back through the pointer.
    EXPECT_EQ(SetFilePointer(file, 1, &high, FILE_BEGIN), 1u);
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(Write(file, "z"));
    DWORD sizeHigh = 0;
    // One byte written at offset 4 GiB + 1 makes the size 4 GiB + 2: low half 2, high half 1.
    EXPECT_EQ(GetFileSize(file, &sizeHigh), 2u);
    EXPECT_EQ(sizeHigh, 1u);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER)
        << "a position that does not fit 32 bits needs the high half";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Even a query that moves nothing is refused without the high half, because the current
    // position could not be reported in full.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The high half goes in as part of the distance and comes out as part of the position. Left at
    // 1 it would ask for a move of 4 GiB instead of a plain query.
    high = 0;
    EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_CURRENT), 2u) << "the refused moves left the position alone";
    EXPECT_EQ(high, 1);
    CloseHandle(file);
}

TEST_F(FileTest, ReadAndWriteRespectTheAccessAsked) {
    std::string path = Path("rw.txt");
    WriteAll(path, "hello");
    // Both handles are open at once, so each must permit the access the other one has: the reader
    // allows writing, the writer allows reading.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);

    char buffer[16] = {};
    DWORD read = 99;
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "hello");
    // The first read took all five bytes although sixteen were asked for; this one starts at the
    // end of the file.
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u) << "end of file is success with nothing read";

    // Starts at a value that cannot be the result, so the 0 expected below shows that a refused
    // write still sets the count.
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(ReadFile(writer, buffer, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The refused write must not have reached the file either.
    EXPECT_EQ(ReadAll(path), "hello");
    CloseHandle(reader);
    CloseHandle(writer);
}

TEST_F(FileTest, BadHandlesAreRefused) {
    std::string path = Path("h.txt");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(file));
    WIN32_FIND_DATAA data;
    // Opened after the file handle was closed and kept open during the loop. Should it reuse the
    // closed handle's value, the checks still hold, since neither is a file handle.
    HANDLE find = FindFirstFileA((m_root + "/*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);

    // Four ways to be wrong: null, the failure value of an open, a handle already closed, and an
    // open handle of another kind. File calls must check the kind of a handle, not just whether it
    // is open.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, file, find}) {
        DWORD count = 0;
        char byte = 0;
        EXPECT_FALSE(WriteFile(bad, "x", 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ReadFile(bad, &byte, 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(FlushFileBuffers(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // The find handle was offered to every file call above and must still be open and usable by
    // its own kind of call.
    EXPECT_TRUE(FindClose(find));
}

TEST_F(FileTest, ReadOnlyAtCreation) {
    std::string path = Path("ro.txt");
    // The attribute applies to later opens; this handle keeps the write access it was granted when
    // it created the file.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(file, "kept")) << "the creating handle may still write";
    CloseHandle(file);
    EXPECT_EQ(AttributesOf(path), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(ReadAll(path), "kept");
}

#ifndef _WIN32
// The log file is opened by a process that may start other programs: they
// must not inherit it.
VL_CHILD(list_open_files) {
    // Runs in the child process. Each entry here is a link named after a descriptor number, and
    // its target is the path of the open file, so printing the targets lists everything the child
    // has open.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Reading a link may fail; the error is dropped and an empty line is sent, which matches
        // no path the parent looks for.
        std::error_code error;
        support::Say(std::filesystem::read_symlink(entry.path(), error).string());
    }
    // Marks the list as complete, so the parent can tell a clean result from a child that ended
    // early.
    support::Say("end");
    return 0;
}

TEST_F(FileTest, HandlesAreNotInheritedByChildProcesses) {
    std::string path = Path("private.log");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WIN32_FIND_DATAA data;
    // A search may hold the folder itself open, so it is checked along with the file. Both handles
    // must be open before the child is started, or there would be nothing to inherit.
    HANDLE find = FindFirstFileA((m_root + "/*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    support::Child child;
    ASSERT_TRUE(child.Spawn("list_open_files"));
    std::string line;
    bool sawEnd = false;
    // Also ends when no further line can be read; sawEnd then stays false and fails the test, so a
    // partial list cannot pass.
    while (child.ReadLine(&line)) {
        if (line == "end") {
            sawEnd = true;
            break;
        }
        // The file handle would show up as the file's path, the search as the test folder.
        EXPECT_NE(line, path);
        EXPECT_NE(line, m_root);
    }
    EXPECT_TRUE(sawEnd);
    EXPECT_EQ(child.Wait(), 0);
    CloseHandle(file);
    FindClose(find);
}
#endif  // !_WIN32

// Two processes append lines to one file at the same time: every line
// arrives whole, none is lost.
VL_CHILD(append_lines) {
    // Arguments: the file, a one-letter tag, the number of lines, and the way to append. Each step
    // that can fail has its own exit code from 2 to 5, so the parent's failure message tells which
    // one it was.
    const std::string& path = args.at(0);
    const std::string& tag = args.at(1);
    int count = std::stoi(args.at(2));
    bool appendAccess = args.at(3) == "append";
    // Two ways to append: access that allows nothing but appending, or ordinary write access moved
    // to the end, as WritersThatWentToTheEndStayThere does within one process.
    HANDLE file = appendAccess
                      ? CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, 0, nullptr)
                      : CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    // Done before "ready", thus while the file is still empty. Both processes are put at offset 0,
    // and with fixed positions they would overwrite each other from the first line on.
    if (!appendAccess && SetFilePointer(file, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) return 3;
    support::Say("ready");
    std::string go;
    // Waits until the parent has heard from both writers, so that their writes overlap instead of
    // one finishing before the other starts.
    if (!support::Hear(&go)) return 4;
    for (int i = 0; i < count; ++i) {
        // Lines of varying length, so that an overwrite shows as a broken line.
        std::string line = tag + " " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), tag[0]) + "\r\n";
        // Each line goes out in a single call. Split over two calls, the other process could write
        // in between and the line would break even if each write were whole.
        DWORD written = 0;
        if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size())
            return 5;
    }
    CloseHandle(file);
    return 0;
}

class AppendAcrossProcessesTest : public FileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AppendAcrossProcessesTest, EveryLineArrivesWhole) {
    const int kLines = 3000;
    std::string path = Path("two.log");
    support::Child a, b;
    ASSERT_TRUE(a.Spawn("append_lines", {path, "a", std::to_string(kLines), GetParam()}));
    ASSERT_TRUE(b.Spawn("append_lines", {path, "b", std::to_string(kLines), GetParam()}));
    ASSERT_TRUE(a.Expect("ready"));
    ASSERT_TRUE(b.Expect("ready"));
    // Sent only after both writers have opened the file and reported ready.
    a.WriteLine("go");
    b.WriteLine("go");
    // Both writers must have ended before the file is read; exit code 0 also shows that no open or
    // write failed on the way.
    EXPECT_EQ(a.Wait(30000), 0);
    EXPECT_EQ(b.Wait(30000), 0);

    std::string text = ReadAll(path);
    // The number each writer's next line must carry. One count per tag is enough, since the two
    // writers may interleave freely but each keeps its own order.
    std::map<char, int> next{{'a', 0}, {'b', 0}};
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a line without its end at " << start;
        std::string line = text.substr(start, end - start);
        start = end + 2;
        // Protects the access to line[0]. The shortest line a writer sends, "a 0 ", has four
        // characters.
        ASSERT_GE(line.size(), 3u) << line;
        char tag = line[0];
        // Checked before the lookup below, because operator[] would quietly add an unknown tag
        // with count 0.
        ASSERT_TRUE(next.count(tag)) << line;
        int i = next[tag]++;
        std::string expected = std::string(1, tag) + " " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), tag);
        ASSERT_EQ(line, expected) << "lines of one writer arrive whole and in order";
    }
    // The loop notices a gap only when a later line of the same writer follows; the totals catch
    // lines missing at the end.
    EXPECT_EQ(next['a'], kLines);
    EXPECT_EQ(next['b'], kLines);
}

// The value is handed to the child as its fourth argument: "append" selects append-only access
// there, and the other value selects moving to the end.
INSTANTIATE_TEST_SUITE_P(Access, AppendAcrossProcessesTest, ::testing::Values("append", "write_at_end"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(FileTest, CreateAndRemoveDirectory) {
    std::string dir = Path("d");
    EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_EQ(AttributesOf(dir), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(CreateDirectoryA(dir.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last folder is created; a missing parent is an error, unlike with
    // MakeSureDirectoryPathExists.
    EXPECT_FALSE(CreateDirectoryA(Path("missing/d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Puts a file inside, to be refused as a non-empty folder and then, by its own path, as
    // something that is no folder. Deleting it afterwards is what lets the removal succeed.
    WriteAll(Path("d/f"), "x");
    EXPECT_FALSE(RemoveDirectoryA(dir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryA(Path("d/f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_TRUE(DeleteFileA(Path("d/f").c_str()));
    // The same folder, spelled with a backslash.
    EXPECT_TRUE(RemoveDirectoryA((m_root + "\\d").c_str()));
    EXPECT_FALSE(Exists(dir));
    EXPECT_FALSE(RemoveDirectoryA(dir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// One row for MakePathTest. The path is appended to the test folder as it stands, so it has to
// begin with its own separator; folders and absent are names relative to the test folder.
struct MakePathCase {
    const char* what;
    const char* path;  // below the test folder
    bool ok;
    std::vector<const char*> folders;  // that must exist afterwards
    std::vector<const char*> absent;   // that must not
};

void PrintTo(const MakePathCase& c, std::ostream* out) { *out << c.what; }


class MakePathTest : public FileTest, public ::testing::WithParamInterface<MakePathCase> {};

TEST_P(MakePathTest, CreatesEveryFolderBeforeTheLastSeparator) {
    const MakePathCase& c = GetParam();
    // Every row finds a file "plain" and a folder "have" in place, so a row can run into the one
    // or build on the other.
    WriteAll(Path("plain"), "a file in the way");
    ASSERT_TRUE(MakeFolder(Path("have")));
    EXPECT_EQ(MakeSureDirectoryPathExists((m_root + c.path).c_str()), c.ok ? TRUE_ : FALSE_);
    // An exact comparison: each name must be a folder with no other attribute set, not merely
    // exist.
    for (const char* folder : c.folders) EXPECT_EQ(AttributesOf(Path(folder)), FILE_ATTRIBUTE_DIRECTORY) << folder;
    for (const char* name : c.absent) EXPECT_FALSE(Exists(Path(name))) << name;
}

// What follows the last separator is taken for a file name and left alone, so "/t/u/" makes both t
// and t/u while "/a/b/c/10.log" stops at a/b/c. Separators may be doubled or be backslashes, and
// folders already there are no error. A file where a folder is needed fails the call, also when it
// is the last folder, as in "/plain/f".
INSTANTIATE_TEST_SUITE_P(
    Cases, MakePathTest,
    ::testing::Values(MakePathCase{"file_name_not_made", "/a/b/c/10.log", true, {"a", "a/b", "a/b/c"}, {"a/b/c/10.log"}},
                      MakePathCase{"backslashes", "\\x\\y\\z.log", true, {"x", "x/y"}, {"x/y/z.log"}},
                      MakePathCase{"trailing_separator", "/t/u/", true, {"t", "t/u"}, {}},
                      MakePathCase{"doubled_separators", "//m//n//f", true, {"m", "m/n"}, {"m/n/f"}},
                      MakePathCase{"existing_prefix", "/have/new/f", true, {"have", "have/new"}, {"have/new/f"}},
                      MakePathCase{"file_in_the_way", "/plain/sub/f", false, {}, {"plain/sub"}},
                      MakePathCase{"file_as_last_folder", "/plain/f", false, {}, {}}),
    [](const ::testing::TestParamInfo<MakePathCase>& info) { return std::string(info.param.what); });

TEST_F(FileTest, MakeSureDirectoryPathExistsWithoutSeparatorMakesNothing) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    // Relative paths now resolve inside the test folder, so whatever the calls create is removed
    // with it.
    std::filesystem::current_path(m_root);
    // Without a separator there is no folder to make, and that counts as success.
    EXPECT_TRUE(MakeSureDirectoryPathExists("name"));
    EXPECT_TRUE(MakeSureDirectoryPathExists("rel\\dir\\f"));
    EXPECT_FALSE(Exists(Path("name")));
    EXPECT_EQ(AttributesOf(Path("rel/dir")), FILE_ATTRIBUTE_DIRECTORY);
    // Put back before TearDown removes the folder, since Windows will not delete a process's
    // current folder. The checks above are EXPECT, not ASSERT, so that a failure still reaches
    // this line.
    std::filesystem::current_path(cwd);
}

// Entries of every kind, as attribute queries and the find calls see them.
// The symbolic links in sub/ are made on Linux only: making one needs a
// privilege on Windows that a test run does not have.
class EntriesTest : public FileTest {
protected:
    // The base runs first because it sets m_root, which Path needs. The files have different sizes
    // and attributes for the tests to tell apart, and the link targets lie outside sub, so that a
    // call which follows a link out of sub leaves a visible trace.
    void SetUp() override {
        FileTest::SetUp();
        WriteAll(Path("a.txt"), "12345");
        WriteAll(Path("b.log"), "");
        WriteAll(Path("ro.txt"), "r");
        MakeReadOnly(Path("ro.txt"));
        MakeFolder(Path("sub"));
        WriteAll(Path("outside"), "target");
        MakeFolder(Path("outdir"));
#ifndef _WIN32
        ::symlink(Path("outside").c_str(), Path("sub/link").c_str());
        ::symlink(Path("outdir").c_str(), Path("sub/dirlink").c_str());
        ::symlink(Path("nowhere").c_str(), Path("sub/dangling").c_str());
#endif
    }
};

#ifdef _WIN32
// A constant instead of more conditional blocks: the link cases compile on both platforms and are
// skipped at run time where there are no links.
constexpr bool kLinks = false;
#else
constexpr bool kLinks = true;
#endif

TEST_F(EntriesTest, AttributesNeverFollowLinks) {
    struct Case {
        const char* name;
        DWORD attributes;
        DWORD error;
        bool link;
    };
    // A missing last name gives FILE_NOT_FOUND, while a missing folder, or a file used as one,
    // gives PATH_NOT_FOUND. A link reports REPARSE_POINT alone, even when it points to a folder:
    // without the DIRECTORY bit, a caller that recurses into folders does not enter it.
    for (Case c : {Case{"a.txt", FILE_ATTRIBUTE_NORMAL, 0, false}, Case{"ro.txt", FILE_ATTRIBUTE_READONLY, 0, false},
                   Case{"sub", FILE_ATTRIBUTE_DIRECTORY, 0, false}, Case{"sub/link", FILE_ATTRIBUTE_REPARSE_POINT, 0, true},
                   Case{"sub/dirlink", FILE_ATTRIBUTE_REPARSE_POINT, 0, true},
                   Case{"sub/dangling", FILE_ATTRIBUTE_REPARSE_POINT, 0, true},
                   Case{"missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND, false},
                   Case{"missing/x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND, false},
                   Case{"a.txt/x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND, false}}) {
        if (c.link && !kLinks) continue;
        SCOPED_TRACE(c.name);
        // Cleared so that the rows for existing entries can expect 0, whatever an earlier row left
        // behind.
        SetLastError(0);
        EXPECT_EQ(AttributesOf(Path(c.name)), c.attributes);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(EntriesTest, SetFileAttributesChangesTheEntryNotALinkTarget) {
    EXPECT_TRUE(SetFileAttributesA(Path("a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
#ifndef _WIN32
    // Write permission is gone for owner, group and others alike.
    EXPECT_EQ(ModeOf(Path("a.txt")) & 0222, 0u);
#endif
    EXPECT_EQ(AttributesOf(Path("a.txt")), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(SetFileAttributesA(Path("a.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(AttributesOf(Path("a.txt")), FILE_ATTRIBUTE_NORMAL);
    // The read-only state follows the READONLY bit alone; a value without it makes the file
    // writable again.
    EXPECT_TRUE(SetFileAttributesA(Path("ro.txt").c_str(), FILE_ATTRIBUTE_ARCHIVE)) << "anything but READONLY clears it";
    EXPECT_EQ(AttributesOf(Path("ro.txt")), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(SetFileAttributesA(Path("missing").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
#ifndef _WIN32
    // The target is made read-only first, so that a call that followed the link would show as a
    // write bit coming back.
    ASSERT_EQ(::chmod(Path("outside").c_str(), 0444), 0);
    EXPECT_TRUE(SetFileAttributesA(Path("sub/link").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ModeOf(Path("outside")), 0444u) << "the link's target is left alone";
    // Succeeds although the target does not exist, and must not create it: the link itself is the
    // entry being asked about.
    EXPECT_TRUE(SetFileAttributesA(Path("sub/dangling").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(Exists(Path("nowhere")));
#endif
}

TEST_F(EntriesTest, DeleteFileRefusesReadOnlyFilesAndFoldersAndRemovesLinksOnly) {
    // On Linux, removing a file depends on the permissions of its folder, not on those of the
    // file. The refusal therefore has to come from the layer itself.
    EXPECT_FALSE(DeleteFileA(Path("ro.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(Path("ro.txt")));
    // Clearing the attribute is all it takes; the same delete then succeeds.
    EXPECT_TRUE(SetFileAttributesA(Path("ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA(Path("ro.txt").c_str()));
    EXPECT_FALSE(Exists(Path("ro.txt")));

    EXPECT_FALSE(DeleteFileA(Path("sub").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (kLinks) {
        EXPECT_TRUE(DeleteFileA(Path("sub/link").c_str()));
        // A link to a folder is removed as a file is, because it is a link and not a folder.
        EXPECT_TRUE(DeleteFileA(Path("sub/dirlink").c_str()));
        EXPECT_FALSE(Exists(Path("sub/link")));
    }
    // Both targets must outlive the links that pointed to them.
    EXPECT_EQ(ReadAll(Path("outside")), "target");
    EXPECT_TRUE(Exists(Path("outdir")));
    EXPECT_FALSE(DeleteFileA(Path("missing").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// What the tests keep of one find result: the attributes as Plain gives them and the low half of
// the size, enough for the small files used here.
struct Found {
    DWORD attributes;
    DWORD size;
};

// Collects a whole search by name. The map sorts its entries, so a caller who cares about the
// order of reporting passes a vector to receive it. A search that cannot start gives an empty map,
// which is also how a pattern without a match appears.
std::map<std::string, Found> FindAll(const std::string& pattern, std::vector<std::string>* order = nullptr) {
    std::map<std::string, Found> found;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    // The first entry arrives with FindFirstFileA itself, so it is recorded before FindNextFileA
    // is asked for another.
    do {
        EXPECT_EQ(found.count(data.cFileName), 0u) << "reported twice: " << data.cFileName;
        found[data.cFileName] = Found{Plain(data.dwFileAttributes), data.nFileSizeLow};
        if (order) order->push_back(data.cFileName);
    } while (FindNextFileA(find, &data));
    // Tells the normal end of the list from a real error. It has to come before FindClose, which
    // may change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    return found;
}

// The names come out in the map's byte order, so the lists they are compared with must be sorted
// the same way.
std::vector<std::string> Names(const std::map<std::string, Found>& found) {
    std::vector<std::string> names;
    for (const auto& [name, info] : found) names.push_back(name);
    return names;
}

TEST_F(EntriesTest, FindListsEveryEntryWithDotsFirst) {
    std::vector<std::string> order;
    std::map<std::string, Found> all = FindAll(m_root + "\\*", &order);
    EXPECT_EQ(Names(all), (std::vector<std::string>{".", "..", "a.txt", "b.log", "outdir", "outside", "ro.txt", "sub"}));
    // Guards the two accesses below, which would otherwise read past a short vector.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], ".");
    EXPECT_EQ(order[1], "..");
    EXPECT_EQ(all["a.txt"].attributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(all["a.txt"].size, 5u);
    EXPECT_EQ(all["ro.txt"].attributes, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(all["sub"].attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(all["."].attributes, FILE_ATTRIBUTE_DIRECTORY);

    if (kLinks) {
        // "*.*" must match names without a dot as well, as it does on Windows; none of the three
        // links has one.
        std::map<std::string, Found> links = FindAll(Path("sub") + "/*.*");
        EXPECT_EQ(Names(links), (std::vector<std::string>{".", "..", "dangling", "dirlink", "link"}));
        for (const char* name : {"dangling", "dirlink", "link"})
            EXPECT_EQ(links[name].attributes, FILE_ATTRIBUTE_REPARSE_POINT) << name << ": reported as a link, not followed";
    }
}

TEST_F(EntriesTest, FindMatchesWildcards) {
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    // "?" stands for one character and "*" for any run of them: "*t*" takes outdir and outside but
    // not b.log or sub. A pattern without wildcards finds just the entry of that name, and one
    // without a match gives an empty list.
    for (const Case& c : {Case{"*.txt", {"a.txt", "ro.txt"}}, Case{"?.log", {"b.log"}}, Case{"a*", {"a.txt"}},
                          Case{"*t*", {"a.txt", "outdir", "outside", "ro.txt"}}, Case{"b.log", {"b.log"}},
                          Case{"*.none", {}}}) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Names(FindAll(Path(c.pattern))), c.names);
    }
}

TEST_F(EntriesTest, FindFailuresNameTheirCause) {
    WIN32_FIND_DATAA data;
    struct Case {
        std::string pattern;
        DWORD error;
    };
    // The folder exists but nothing in it matches; the folder itself is missing; and a path ending
    // in a separator, which leaves no name to look for.
    for (const Case& c : {Case{Path("*.none"), ERROR_FILE_NOT_FOUND}, Case{Path("missing/*"), ERROR_PATH_NOT_FOUND},
                          Case{m_root + "/", ERROR_FILE_NOT_FOUND}}) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(FindFirstFileA(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(EntriesTest, FindInAFileIsAMissingPath) {
    WIN32_FIND_DATAA data;
    // A file in the place of the folder is reported like a missing folder, just as the attribute
    // query reports "a.txt/x".
    EXPECT_EQ(FindFirstFileA(Path("a.txt/*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(EntriesTest, ClosedFindHandlesAreRefused) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(Path("*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindNextFileA(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Closing twice is an error that is reported, not ignored.
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The reverse of BadHandlesAreRefused: an open file handle is the wrong kind for a find call.
    HANDLE file = CreateFileA(Path("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindClose(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(file, nullptr), 5u) << "a refused FindClose leaves the file handle open";
    CloseHandle(file);
}

// The clean-up the utilities do: make every entry writable, delete files,
// recurse into folders. Links must be removed, never walked into.
TEST_F(EntriesTest, ClearingAFolderNeverReachesThroughLinks) {
    // Held in a named std::function and captured by reference so that it can call itself. Every
    // level has its own data and find handle, so clearing a subfolder does not disturb the search
    // in the folder above it.
    std::function<void(const std::string&)> clear = [&](const std::string& folder) {
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((folder + "\\*.*").c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        do {
            std::string name = data.cFileName;
            // Following "." would recurse into the same folder without end, and ".." would clear
            // the parent.
            if (name == "." || name == "..") continue;
            std::string path = folder + "\\" + name;
            // Links have no DIRECTORY bit here, so they take the other branch and are deleted as
            // entries. This test is the only thing that keeps the walk from entering them.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                clear(path);
                RemoveDirectoryA(path.c_str());
            } else {
                // Comes first because DeleteFileA refuses read-only files. On a link it has to
                // leave the target's mode alone, which is checked at the end.
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    };
    // Bait behind the links: a file in the folder that sub/dirlink points to, and a read-only mark
    // on the target of sub/link. The entries added to sub cover a read-only file and a nested
    // folder.
    WriteAll(Path("outdir/keep"), "mine");
    ASSERT_TRUE(MakeReadOnly(Path("outside")));
    WriteAll(Path("sub/file"), "gone");
    ASSERT_TRUE(MakeReadOnly(Path("sub/file")));
    ASSERT_TRUE(MakeFolder(Path("sub/deeper")));
    WriteAll(Path("sub/deeper/file"), "gone");
    clear(Path("sub"));
    // The folder itself stays; only its contents are gone.
    EXPECT_EQ(Names(FindAll(Path("sub/*"))), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(ReadAll(Path("outdir/keep")), "mine");
    EXPECT_EQ(AttributesOf(Path("outside")), FILE_ATTRIBUTE_READONLY);
}

TEST_F(FileTest, ModuleFileNameIsTheExecutableAndTruncatesAsWin32) {
    const std::string executable = ExecutablePath();
    ASSERT_GT(executable.size(), 1u);
    const char* expected = executable.c_str();
    // The length without the terminator, so a buffer needs n + 1 bytes to hold the whole path.
    const DWORD n = static_cast<DWORD>(executable.size());

    struct Case {
        DWORD size;
        DWORD result;
        DWORD copied;  // bytes of the path before the terminator
        DWORD error;
    };
    // With n + 1 bytes the path just fits. With n bytes, n - 1 characters and the terminator are
    // stored and the result is n, the same number as on success, so only the last error shows the
    // cut. A size of 5 keeps 4 characters, and a size of 1 holds nothing but the terminator.
    for (Case c : {Case{PATH_MAX, n, n, 0}, Case{n + 1, n, n, 0}, Case{n, n, n - 1, ERROR_INSUFFICIENT_BUFFER},
                   Case{5, 5, 4, ERROR_INSUFFICIENT_BUFFER}, Case{1, 1, 0, ERROR_INSUFFICIENT_BUFFER}}) {
        SCOPED_TRACE(c.size);
        // Eight bytes more than the call is told about, filled with a marker, so that a write past
        // the stated size shows.
        std::vector<char> buffer(c.size + 8, '#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::string(buffer.data()), std::string(expected, c.copied));
        EXPECT_EQ(buffer[c.size], '#') << "nothing written past the buffer";
    }
    char untouched = '#';
    // With size 0 there is no room even for a terminator: the result is 0 and the byte stays as it
    // was.
    EXPECT_EQ(GetModuleFileNameA(nullptr, &untouched, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(untouched, '#');
}

// Every call reports an injected failure with the failure result of its kind.
TEST_F(FileTest, EveryCallHonoursInjectedFailure) {
    std::string path = Path("seam.txt");
    WriteAll(path, "abc");
    // Shared in every way, so that the calls below may open and delete the
    // file while it is open (Windows refuses them otherwise).
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string dir = Path("seamdir");
    // One function under its injection name, with a small action that calls it and reports whether
    // it failed.
    struct Call {
        const char* function;
        std::function<bool()> fails;  // true when the call reported failure
    };
    WIN32_FIND_DATAA data;
    // Each action runs twice, first failing by injection and then for real, so the order matters:
    // CreateDirectoryA leaves the folder that RemoveDirectoryA takes away, and DeleteFileA comes
    // last because earlier rows need the file. An injected failure must also have no effect: had
    // the first CreateDirectoryA made the folder, the second would fail.
    const std::vector<Call> calls = {
        {"CreateFileA", [&] {
             HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
             // The second run really opens the file, so its handle is closed here rather than left
             // open for the rest of the test.
             if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
             return f == INVALID_HANDLE_VALUE;
         }},
        {"SetFilePointer", [&] { return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
        {"GetFileSize", [&] { return GetFileSize(file, nullptr) == INVALID_FILE_SIZE; }},
        {"WriteFile", [&] { DWORD w; return !WriteFile(file, "x", 1, &w, nullptr); }},
        {"ReadFile", [&] { char b; DWORD r; return !ReadFile(file, &b, 1, &r, nullptr); }},
        {"FlushFileBuffers", [&] { return !FlushFileBuffers(file); }},
        {"CreateDirectoryA", [&] { return !CreateDirectoryA(dir.c_str(), nullptr); }},
        {"RemoveDirectoryA", [&] { return !RemoveDirectoryA(dir.c_str()); }},
        {"MakeSureDirectoryPathExists", [&] { return !MakeSureDirectoryPathExists((dir + "/f").c_str()); }},
        {"GetFileAttributesA", [&] { return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES; }},
        {"SetFileAttributesA", [&] { return !SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL); }},
        {"FindFirstFileA", [&] {
             HANDLE f = FindFirstFileA(Path("*").c_str(), &data);
             if (f != INVALID_HANDLE_VALUE) FindClose(f);
             return f == INVALID_HANDLE_VALUE;
         }},
        {"GetModuleFileNameA", [&] { char b[PATH_MAX]; return GetModuleFileNameA(nullptr, b, sizeof b) == 0; }},
        {"DeleteFileA", [&] { return !DeleteFileA(path.c_str()); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.function);
        // Arms one failure for this function only, with an error code that these calls would not
        // normally give here.
        os::test::FailNext(call.function, 1, ERROR_DISK_FULL);
        EXPECT_TRUE(call.fails());
        // Read before the second run, which may set the last error itself.
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_FALSE(call.fails()) << "only the next call fails";
    }
    CloseHandle(file);
}

}  // namespace
