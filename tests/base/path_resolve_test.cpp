/*
 * Checks how path names are classified, resolved against the folder of an executable and turned
 * into folders on disk. Two tables feed the pure string functions and sit close to the length
 * limits, where one character changes the outcome. The disk tests work in a fresh folder per test
 * and, where relative names matter, make it the current folder for a while, so a stray folder
 * would show up there. Both slash and backslash count as separators on either platform, but which
 * paths are absolute depends on the platform.
 */
#include "base/path_resolve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/paths.h"
#include "tests/support/print.h"

namespace {

namespace fs = std::filesystem;

// One name and the kind expected for it. The label becomes part of the test's name, so it must be
// unique and use only letters, digits and underscores; name may be null.
struct KindCase {
    const char* label;
    const char* name;
    paths::PathKind kind;
};

void PrintTo(const KindCase& c, std::ostream* out) {
    // Indexed by the enum value, so the order must follow that of PathKind.
    static const char* const kKinds[] = {"relative", "network", "http", "ftp", "drive", "rooted"};
    *out << support::Quoted(c.name) << " is " << kKinds[c.kind];
}

class KindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindTest, ClassifiesName) {
    const KindCase& c = GetParam();
    // The message swaps in a text for null, because a null character pointer must not be streamed.
    EXPECT_EQ(paths::KindOf(c.name), c.kind) << (c.name ? c.name : "(null)");
    // Ties the two functions together: relative is the one kind that is not used as it stands.
    EXPECT_EQ(paths::IsUsedUnchanged(c.name), c.kind != paths::kPathRelative);
}

// The pairs around each prefix show that at least one character must follow it: "http:/" with 6
// characters is http while "http:" with 5 is relative, and likewise "ftp:a" against "ftp:" and
// "C:x" against "C:". The rooted form needs nothing more, so "/" alone counts.
INSTANTIATE_TEST_SUITE_P(
    Names, KindTest,
    ::testing::Values(KindCase{"Null", nullptr, paths::kPathRelative}, KindCase{"Empty", "", paths::kPathRelative},
                      KindCase{"Network", "\\\\s", paths::kPathNetwork},
                      KindCase{"TwoBackslashes", "\\\\", paths::kPathRelative},  // too short
                      KindCase{"OneLeadingBackslash", "\\x\\y", paths::kPathRelative}, KindCase{"Http", "http:/", paths::kPathHttp},
                      KindCase{"HttpAnyCase", "HtTp://h/x", paths::kPathHttp},
                      KindCase{"HttpTooShort", "http:", paths::kPathRelative},  // too short
                      KindCase{"Ftp", "ftp:a", paths::kPathFtp}, KindCase{"FtpAnyCase", "FTP://h", paths::kPathFtp},
                      KindCase{"FtpTooShort", "ftp:", paths::kPathRelative}, KindCase{"Drive", "C:x", paths::kPathDrive},
                      KindCase{"DriveWithFolders", "d:\\logs\\a.log", paths::kPathDrive}, KindCase{"DriveTooShort", "C:", paths::kPathRelative},
                      KindCase{"Root", "/", paths::kPathRooted}, KindCase{"Rooted", "/var/log/a.log", paths::kPathRooted},
                      KindCase{"DefaultFolder", "log\\vaun\\202612\\23\\10.log", paths::kPathRelative},
                      KindCase{"UserlogFolder", "userlog/x", paths::kPathRelative}),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.label); });

// One call of ResolveAgainst. A null exe stands for an unknown executable, and a case that does
// not resolve expects an empty string.
struct ResolveCase {
    const char* label;
    std::string name;
    const char* exe;
    bool resolves;
    std::string expected;
};

void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.label; }

const char kExe[] = "/opt/app/bin/host";
// Must equal kExe up to and including its last slash, 13 characters, because the length cases
// below subtract its size.
const std::string kExeFolder = "/opt/app/bin/";

// Builds a relative name of `length` characters.
std::string NameOf(std::size_t length) { return std::string(length - 4, 'n') + ".log"; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, Resolves) {
    const ResolveCase& c = GetParam();
    char out[paths::kPathBufferSize];
    // Filled with a visible character so that the terminator has to come from the call; leftovers
    // would show up in the comparison.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(paths::ResolveAgainst(c.name.c_str(), c.exe, out), c.resolves);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_LT(std::strlen(out), paths::kPathBufferSize);
}

// With the 13-character folder, a name of 246 gives 259 and is joined, while one of 247 would give
// 260 and is returned alone. A name that is itself 260 long, rooted or not, fails. The folder ends
// at the last separator of either sort, and a leading single backslash in the name is kept behind
// it.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolveTest,
    ::testing::Values(ResolveCase{"relative", "log\\vaun\\202612\\23\\10.log", kExe, true,
                                  kExeFolder + "log\\vaun\\202612\\23\\10.log"},
                      ResolveCase{"one_backslash", "\\202612\\23\\10.log", kExe, true,
                                  kExeFolder + "\\202612\\23\\10.log"},
                      ResolveCase{"network", "\\\\srv\\share\\a.log", kExe, true, "\\\\srv\\share\\a.log"},
                      ResolveCase{"short_network", "\\\\", kExe, true, kExeFolder + "\\\\"},
                      ResolveCase{"http", "HTTP://h/a.log", kExe, true, "HTTP://h/a.log"},
                      ResolveCase{"ftp", "ftp://h/a.log", kExe, true, "ftp://h/a.log"},
                      ResolveCase{"drive", "C:\\logs\\a.log", kExe, true, "C:\\logs\\a.log"},
                      ResolveCase{"rooted", "/var/log/a.log", kExe, true, "/var/log/a.log"},
                      ResolveCase{"empty", "", kExe, false, ""},
                      ResolveCase{"windows_exe", "a.log", "C:\\app\\host.exe", true, "C:\\app\\a.log"},
                      ResolveCase{"mixed_separators_exe", "a.log", "/opt/x\\y/host", true, "/opt/x\\y/a.log"},
                      ResolveCase{"no_exe", "a.log", nullptr, true, "a.log"},
                      ResolveCase{"exe_without_folder", "a.log", "host", true, "a.log"},
                      // Folder + name at 259 characters still fit; at 260 the name is used alone.
                      ResolveCase{"joined_259", NameOf(259 - kExeFolder.size()), kExe, true,
                                  kExeFolder + NameOf(259 - kExeFolder.size())},
                      ResolveCase{"alone_260", NameOf(260 - kExeFolder.size()), kExe, true,
                                  NameOf(260 - kExeFolder.size())},
                      ResolveCase{"alone_259", NameOf(259), kExe, true, NameOf(259)},
                      ResolveCase{"too_long", NameOf(260), kExe, false, ""},
                      ResolveCase{"too_long_rooted", "/" + NameOf(259), kExe, false, ""},
                      ResolveCase{"longest_rooted", "/" + NameOf(258), kExe, true, "/" + NameOf(258)}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.label); });

TEST(ResolvePathTest, NullNameDoesNotResolve) {
    // Starts with text, so the empty result shows that a refused name also clears the buffer.
    char out[paths::kPathBufferSize] = "junk";
    EXPECT_FALSE(paths::ResolveAgainst(nullptr, kExe, out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(paths::ResolvePath(nullptr, out));
    EXPECT_STREQ(out, "");
}

TEST(ResolvePathTest, RelativeNameLandsBesideTheRunningExecutable) {
    // The folder must end in a separator, as the expected path below is formed by plain
    // concatenation.
    const std::string folder = support::ExeFolder();
    ASSERT_FALSE(folder.empty());
    char out[paths::kPathBufferSize];
    ASSERT_TRUE(paths::ResolvePath("log\\vaun\\1.log", out));
    EXPECT_EQ(std::string(out), folder + "log\\vaun\\1.log");
    ASSERT_TRUE(paths::ResolvePath("/tmp/x.log", out));
    EXPECT_STREQ(out, "/tmp/x.log");
    ASSERT_TRUE(paths::ResolvePath("D:\\logs\\x.log", out));
    EXPECT_STREQ(out, "D:\\logs\\x.log");
}

// The length includes the separator itself: in "a\b/c\d" the last one is at index 5, which gives
// 6. Without a separator, or for null, there is no folder and the result is 0.
TEST(FolderLengthTest, CountsUpToLastSeparator) {
    EXPECT_EQ(paths::FolderLength(nullptr), 0u);
    EXPECT_EQ(paths::FolderLength("host"), 0u);
    EXPECT_EQ(paths::FolderLength("/a/b"), 3u);
    EXPECT_EQ(paths::FolderLength("a\\b/c\\d"), 6u);
    EXPECT_EQ(paths::FolderLength("/a/"), 3u);
}

// Sets the current folder for its lifetime.
class CurrentFolder {
public:
    // The current folder belongs to the whole process, so the old one is saved before the change.
    explicit CurrentFolder(const fs::path& folder) : m_before(fs::current_path()) { fs::current_path(folder); }
    // Runs when the test body ends, before TearDown, so the folder being removed is no longer the
    // current one.
    ~CurrentFolder() { fs::current_path(m_before); }

private:
    fs::path m_before;
};

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = (support::TempFolder() / support::UniqueName("paths")).string();
        // create_directory gives false for a folder that already exists, so passing this also
        // means that the folder starts empty.
        ASSERT_TRUE(fs::create_directory(m_root));
    }
    void TearDown() override { fs::remove_all(m_root); }

    static bool IsFolder(const std::string& path) { return fs::is_directory(path); }

    std::string m_root;  // absolute in the platform's form: "/tmp/..." or "C:\...\Temp\..."
};

TEST_F(FolderTest, CreatesEveryLevelButNotTheFileName) {
    // Mixes both separators and doubles some of them: the walk must make a, b, c and d, add no
    // empty level for the doubled ones, and leave out the last part.
    const std::string path = m_root + "/a\\b/c\\\\d//f.log";
    EXPECT_TRUE(paths::MakeFoldersFor(path.c_str()));
    EXPECT_TRUE(IsFolder(m_root + "/a/b/c/d"));
    EXPECT_FALSE(fs::exists(m_root + "/a/b/c/d/f.log"));
    // Existing folders count as made.
    EXPECT_TRUE(paths::MakeFoldersFor(path.c_str()));
    // Ends in a separator, so there is no file name to leave out and every level already exists.
    EXPECT_TRUE(paths::CreateFolders((m_root + "/").c_str()));
}

TEST_F(FolderTest, RegularFileInTheWayStopsTheWalk) {
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // walk meets it.
    std::ofstream(m_root + "/blocked") << "x";
    EXPECT_FALSE(paths::MakeFoldersFor((m_root + "/blocked/day/1.log").c_str()));
    EXPECT_FALSE(fs::exists(m_root + "/blocked/day"));
}

TEST_F(FolderTest, OnlyAbsolutePathsOfSixOrMoreCharactersGetFolders) {
    // Relative and unchanged forms create nothing, not even under the
    // current folder, which is the test's own folder here. What is absolute
    // is the platform's: "/..." on Linux, where the Windows forms are
    // relative names; "C:\..." and "\..." on Windows, where "/..." is not.
    CurrentFolder here(m_root);
    // A unique name, so the check in the root folder below cannot be upset by a folder that was
    // there before.
    const std::string tag = support::UniqueName("rel");
    std::vector<std::string> nothing = {tag + "/x/1.log", "http:" + tag + "/x/1.log", "ftp:" + tag + "/1.log"};
#if defined(_WIN32)
    nothing.push_back("/" + tag + "/x/1.log");
    EXPECT_FALSE(paths::MakeFoldersFor("C:\\ab"));  // shorter than 6
#else
    for (const std::string& path : {"\\\\" + tag + "\\x\\1.log", "C:\\" + tag + "\\1.log"}) nothing.push_back(path);
    EXPECT_FALSE(paths::MakeFoldersFor("/a/b"));  // shorter than 6
#endif
    for (const std::string& path : nothing) EXPECT_FALSE(paths::MakeFoldersFor(path.c_str())) << path;
    // Seen from the current folder, this covers all the relative forms at once; the next check
    // covers a name wrongly taken as starting at the root.
    EXPECT_TRUE(fs::is_empty(m_root));
    EXPECT_FALSE(fs::exists(fs::path("/") / tag));
    EXPECT_FALSE(paths::MakeFoldersFor(nullptr));
}

#if defined(_WIN32)
TEST_F(FolderTest, RootOfTheCurrentDriveIsAbsoluteToo) {
    // "\x\y" is x\y on the current drive: from a current folder on the
    // drive of the test's folder, the test's folder without its "C:".
    ASSERT_EQ(m_root[1], ':');
    CurrentFolder here(m_root);
    // Dropping the first two characters turns "C:\x" into "\x", which names the same folder as
    // long as the current drive is the same.
    const std::string rooted = m_root.substr(2) + "\\r1\\r2\\f.log";
    EXPECT_TRUE(paths::MakeFoldersFor(rooted.c_str()));
    EXPECT_TRUE(IsFolder(m_root + "\\r1\\r2"));
    EXPECT_TRUE(paths::CreateFolders((m_root.substr(2) + "/s1/s2/f.log").c_str()));
    EXPECT_TRUE(IsFolder(m_root + "\\s1\\s2"));
}
#endif

TEST_F(FolderTest, CreateFoldersWalksRelativeAndDriveFormsToo) {
    // The general walk (used by the utilities) also takes relative paths, and
    // starts a drive path behind "X:\", whose root must already exist.
    CurrentFolder here(m_root);
    EXPECT_TRUE(paths::CreateFolders("r1/r2\\f.log"));
    EXPECT_TRUE(IsFolder(m_root + "/r1/r2"));
#if defined(_WIN32)
    // A drive letter the system does not have, then the test's own drive.
    char missing = 0;
    // Stops at the first letter without a root folder; missing stays 0 if every letter from Q to Y
    // is in use.
    for (char letter = 'Q'; letter <= 'Y' && missing == 0; ++letter) {
        if (!fs::exists(std::string(1, letter) + ":\\")) missing = letter;
    }
    ASSERT_NE(missing, 0);
    // The walk begins behind the drive's root and does not try to make it, so the first level
    // below it fails.
    EXPECT_FALSE(paths::CreateFolders((std::string(1, missing) + ":\\d1\\f.log").c_str()));
    EXPECT_TRUE(paths::CreateFolders((m_root + "\\d1\\d2\\f.log").c_str()));
    EXPECT_TRUE(IsFolder(m_root + "\\d1\\d2"));
#else
    // Here "C:" is an ordinary folder name, which must exist first.
    EXPECT_FALSE(paths::CreateFolders("C:\\d1\\f.log"));
    // Relative to the current folder, so it appears inside the test's own folder. With it in place
    // the same call gets past its starting point and makes d1.
    fs::create_directory("C:");
    EXPECT_TRUE(paths::CreateFolders("C:\\d1\\f.log"));
    EXPECT_TRUE(IsFolder(m_root + "/C:/d1"));
#endif
}

}  // namespace
