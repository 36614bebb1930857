/*
 * Exercises the folder and file routines on real files in fresh temporary folders. The clearing
 * tests build one tree to be emptied and another that must stay untouched, run ClearFolder, and
 * then inspect the disk, because the return value does not tell what was left. Links, read-only
 * files, long paths and odd names are the ways in which a clear could stop short or reach too far.
 * The later tests cover making folders and creating, sizing and deleting single files.
 */
#include "util/folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child.h"
#include "tests/support/paths.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

using support::Text;

// On Windows this sets the read-only attribute. On Linux it is mode 0444, which does not stop a
// deletion: that depends on the rights of the parent folder.
constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as empty text, so a missing file fails a comparison with
// non-empty content.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder check comes first because is_empty is also true for a file of size 0 and throws for a
// missing path.
bool IsEmptyFolder(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }

fs::perms PermsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A path past 260 bytes as the file system calls take it: Windows needs its
// long form ("\\?\C:\...") for one, Linux takes it as it is.
fs::path LongForm(const fs::path& path) {
#if defined(_WIN32)
    return fs::path("\\\\?\\" + path.string());
#else
    return path;
#endif
}

// Makes a symbolic link where the system lets us; false where it does not
// (Windows without the right to make links, and wine, which has no links).
bool TryLink(const fs::path& target, const fs::path& link, bool folder) {
    std::error_code error;
    if (folder)
        fs::create_directory_symlink(target, link, error);
    else
        fs::create_symlink(target, link, error);
    // symlink_status looks at the link itself, so a link to a missing target still counts as made.
    return !error && fs::is_symlink(fs::symlink_status(link));
}

// base/inside is the folder to clear; base/outside is what its links point
// to and must stay whole.
class ClearFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = support::TempFolder() / support::UniqueName("clear");
        m_inside = m_base / "inside";
        m_outside = m_base / "outside";
        ASSERT_TRUE(fs::create_directories(m_inside));
        ASSERT_TRUE(fs::create_directories(m_outside / "more"));
        WriteFile(m_outside / "keep.txt", "keep");
        WriteFile(m_outside / "more" / "keep2.txt", "keep2");
        // Set after the write, which a read-only file may refuse. A clear that followed a link and
        // changed the mode would be noticed even if the file survived.
        fs::permissions(m_outside / "keep.txt", kReadOnly);
    }
    void TearDown() override {
        std::error_code ignored;
        // Windows does not delete a read-only file, so the write bit goes back first. LongForm
        // then reaches the entries that the 260-byte test leaves behind.
        fs::permissions(m_outside / "keep.txt", fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(LongForm(m_base), ignored);
    }

    // Plain and read-only files, folders within folders, an empty folder.
    void FillInside() {
        // Refilling relies on the previous clear: a read-only file left over could refuse the
        // write, and WriteFile reports no failure.
        WriteFile(m_inside / "plain.txt", "p");
        WriteFile(m_inside / "ro.txt", "r");
        fs::permissions(m_inside / "ro.txt", kReadOnly);
        fs::create_directories(m_inside / "sub" / "deeper");
        fs::create_directories(m_inside / "sub" / "empty");
        WriteFile(m_inside / "sub" / "a.txt", "a");
        WriteFile(m_inside / "sub" / "ro2.txt", "r2");
        fs::permissions(m_inside / "sub" / "ro2.txt", kReadOnly);
        WriteFile(m_inside / "sub" / "deeper" / "b.txt", "b");
    }

    void ExpectOutsideWhole() {
        EXPECT_EQ("keep", ReadFile(m_outside / "keep.txt"));
        EXPECT_EQ(kReadOnly, PermsOf(m_outside / "keep.txt"));
        EXPECT_EQ("keep2", ReadFile(m_outside / "more" / "keep2.txt"));
    }

    fs::path m_base, m_inside, m_outside;
};

TEST_F(ClearFolderTest, ClearsReadOnlyFilesAndSubFoldersInEverySeparatorForm) {
    // Without and with a trailing separator of either kind.
    const std::string inside = Text(m_inside);
    for (const std::string& name : {inside, inside + "\\", inside + "/"}) {
        // Each form needs a full folder again, since the pass before emptied it. The folder itself
        // must remain; only its content goes.
        FillInside();
        EXPECT_EQ(1, util::ClearFolder(name.c_str()));
        EXPECT_TRUE(IsEmptyFolder(m_inside)) << name;
        ExpectOutsideWhole();
    }
}

#if !defined(_WIN32)
constexpr uid_t kNobody = 65534;

// Root passes nearly every permission check, which would hide a clear that lacks a needed right,
// so it runs under an ordinary uid.
TEST_F(ClearFolderTest, ClearsReadOnlyFilesSubFoldersAndLinksAsAnUnprivilegedUser) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to run the clear as another uid";
    FillInside();
    fs::create_directory_symlink(m_outside, m_inside / "link_dir");
    fs::create_symlink(m_outside / "keep.txt", m_inside / "link_file");
    fs::create_symlink(m_base / "nowhere", m_inside / "dangling");
    // Owned by the unprivileged user, so that everything can be deleted by
    // it and a followed link would reach files it may change.
    for (const auto& entry : fs::recursive_directory_iterator(m_base)) {
        // lchown changes a link itself; chown would follow it and fail on the dangling one. The
        // iterator neither enters linked folders nor lists m_base, which therefore gets its own
        // chown below.
        ASSERT_EQ(0, lchown(entry.path().c_str(), kNobody, kNobody)) << entry.path();
    }
    ASSERT_EQ(0, chown(m_base.c_str(), kNobody, kNobody));

    const std::string inside = m_inside.string();
    // ClearFolder's 1 for success is turned into 0, the result expected from RunAs.
    EXPECT_EQ(
        0, support::RunAs(kNobody, kNobody, [&] { return util::ClearFolder(inside.c_str()) == 1 ? 0 : 1; }));

    EXPECT_TRUE(IsEmptyFolder(m_inside));
    ExpectOutsideWhole();
}
#endif

TEST_F(ClearFolderTest, LinksInsideAreRemovedAsLinksAndNeverFollowed) {
    if (!TryLink(m_outside, m_inside / "link_dir", true))
        GTEST_SKIP() << "this system makes no symbolic links here";
    // The first link decides whether the test can run; once that worked, failing to make another
    // is an error.
    ASSERT_TRUE(TryLink(m_outside / "keep.txt", m_inside / "link_file", false));
    fs::create_directories(m_inside / "sub");
    // A link one level down checks that the recursion, too, removes it as a link.
    ASSERT_TRUE(TryLink(m_outside / "more", m_inside / "sub" / "link_more", true));

    EXPECT_EQ(1, util::ClearFolder(Text(m_inside).c_str()));
    EXPECT_TRUE(IsEmptyFolder(m_inside));
    ExpectOutsideWhole();
}

#if !defined(_WIN32)
// Windows allows no backslash in a name.
TEST_F(ClearFolderTest, NameWithABackslashIsSkippedNotReadAsAPath) {
    // On Linux "..\keep.txt" is one file name; the layer would read it as
    // "../keep.txt", a file outside the folder.
    fs::create_directories(m_inside / "sub");
    // Read as a path from sub, the first .. leads to inside and the second to m_base, so the name
    // would mean the real outside/keep.txt.
    WriteFile(m_inside / "sub" / "..\\..\\outside\\keep.txt", "decoy");
    WriteFile(m_inside / "other.txt", "o");
    EXPECT_EQ(1, util::ClearFolder(m_inside.c_str()));
    ExpectOutsideWhole();
    // The skipped file also keeps its folder sub in place, although the call returned 1.
    EXPECT_TRUE(fs::exists(m_inside / "sub" / "..\\..\\outside\\keep.txt"));
    EXPECT_FALSE(fs::exists(m_inside / "other.txt"));
}
#endif

TEST_F(ClearFolderTest, EntriesBeyond260BytesAreSkippedAndStay) {
    // With an m_inside of 40 bytes, room is 219: tooLong comes to 40 + 1 + 219 = 260 bytes and
    // fits to 259. The temporary folder's path must be short enough to leave room above 20.
    const std::size_t room = 260 - (Text(m_inside).size() + 1);
    // A file whose full path reaches 260 bytes, and one a byte shorter.
    const fs::path tooLong = m_inside / std::string(room, 'l');
    const fs::path fits = m_inside / std::string(room - 1, 'f');
    WriteFile(LongForm(tooLong), "x");
    WriteFile(fits, "x");
    // A folder that fits, holding a file whose path does not.
    const fs::path folder = m_inside / std::string(room - 20, 'd');
    fs::create_directory(folder);
    // In the same example the folder has 240 bytes, so this file has 240 + 1 + 60 = 301, while its
    // neighbour s has only 242 and must go.
    const fs::path deepLong = folder / std::string(60, 'n');
    WriteFile(LongForm(deepLong), "x");
    WriteFile(folder / "s", "x");
    WriteFile(m_inside / "short.txt", "x");
    ASSERT_TRUE(fs::exists(LongForm(tooLong)));
    ASSERT_TRUE(fs::exists(LongForm(deepLong)));

    EXPECT_EQ(1, util::ClearFolder(Text(m_inside).c_str()));
    EXPECT_TRUE(fs::exists(LongForm(tooLong)));
    EXPECT_FALSE(fs::exists(fits));
    EXPECT_TRUE(fs::exists(LongForm(deepLong)));
    EXPECT_FALSE(fs::exists(folder / "s"));
    EXPECT_FALSE(fs::exists(m_inside / "short.txt"));
    ExpectOutsideWhole();
}

// A relative name is resolved against the executable's folder. The unique name matters, as the
// clear deletes what it finds there.
TEST_F(ClearFolderTest, RelativeNameLandsUnderTheExecutablesFolder) {
    const fs::path exeFolder = support::ExeFolder();
    ASSERT_FALSE(exeFolder.empty());
    const std::string name = support::UniqueName("rel");
    const fs::path target = exeFolder / name;
    std::error_code error;
    if (!fs::create_directories(target / "sub", error)) GTEST_SKIP() << "the test binary's folder is not writable";
    WriteFile(target / "sub" / "x.txt", "x");

    EXPECT_EQ(1, util::ClearFolder(name.c_str()));
    EXPECT_TRUE(IsEmptyFolder(target));
    std::error_code ignored;
    // TearDown removes only m_base, so this folder has to be deleted here.
    fs::remove_all(target, ignored);
}

// Null, empty, overlong (301 bytes) and missing names return 1 just like a real clear, so a caller
// cannot learn from the result that nothing was done.
TEST_F(ClearFolderTest, NamesThatDoNotResolveDeleteNothing) {
    WriteFile(m_inside / "x.txt", "x");
    EXPECT_EQ(1, util::ClearFolder(nullptr));
    EXPECT_EQ(1, util::ClearFolder(""));
    EXPECT_EQ(1, util::ClearFolder(("/" + std::string(300, 'a')).c_str()));
    EXPECT_EQ(1, util::ClearFolder(Text(m_base / "missing").c_str()));
    EXPECT_TRUE(fs::exists(m_inside / "x.txt"));
}

class FileRoutinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = support::TempFolder() / support::UniqueName("files");
        ASSERT_TRUE(fs::create_directory(m_dir));
    }
    void TearDown() override {
        std::error_code ignored;
        // Only the deletion test makes this file; after the other tests the call fails and its
        // error is dropped.
        fs::permissions(m_dir / "target", fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(m_dir, ignored);
    }
    fs::path m_dir;
};

TEST_F(FileRoutinesTest, MakeFoldersCreatesEveryLevelButTheFileName) {
    const fs::path file = m_dir / "m1" / "m2" / "file.log";
    EXPECT_EQ(1, util::MakeFolders(Text(file).c_str()));
    EXPECT_TRUE(fs::is_directory(m_dir / "m1" / "m2"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(1, util::MakeFolders(Text(file).c_str()));  // existing folders count as made

    // A closing separator leaves no file name, so n1 and n2 are both folders to make.
    const std::string backslashes = m_dir.string() + "\\n1\\n2\\";
    EXPECT_EQ(1, util::MakeFolders(backslashes.c_str()));
    EXPECT_TRUE(fs::is_directory(m_dir / "n1" / "n2"));

    WriteFile(m_dir / "plain", "x");
    EXPECT_EQ(0, util::MakeFolders(Text(m_dir / "plain" / "sub" / "f").c_str()));

    // Unlike ClearFolder, MakeFolders refuses a relative name. The check below takes the part
    // before the first slash and makes sure it did not appear in the current folder.
    const std::string relative = support::UniqueName("relative") + "/sub/f";
    EXPECT_EQ(0, util::MakeFolders(relative.c_str()));
    EXPECT_FALSE(fs::exists(relative.substr(0, relative.find('/'))));
    EXPECT_EQ(0, util::MakeFolders(nullptr));
}

TEST_F(FileRoutinesTest, EnsureFileCrtCreatesOrKeeps) {
    const fs::path file = m_dir / "e1" / "e2" / "log.txt";
    EXPECT_EQ(1, util::EnsureFileCrt(Text(file).c_str()));
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(0u, fs::file_size(file));
    // Content goes in before the second call so that an open that truncates would show.
    WriteFile(file, "content");
    EXPECT_EQ(1, util::EnsureFileCrt(Text(file).c_str()));
    EXPECT_EQ("content", ReadFile(file));
    EXPECT_EQ(0, util::EnsureFileCrt(Text(m_dir).c_str()));  // a folder
    EXPECT_EQ(0, util::EnsureFileCrt(""));
}

TEST_F(FileRoutinesTest, ExistsAndSizes) {
    WriteFile(m_dir / "five", std::string(5000, 'x'));
    WriteFile(m_dir / "empty", "");
    EXPECT_EQ(1, util::FileExists(Text(m_dir / "five").c_str()));
    EXPECT_EQ(1, util::FileExists(Text(m_dir).c_str()));
    EXPECT_EQ(0, util::FileExists(Text(m_dir / "missing").c_str()));
    EXPECT_EQ(0, util::FileExists(nullptr));

    EXPECT_EQ(5000, util::FileSize64(Text(m_dir / "five").c_str()));
    EXPECT_EQ(5000, util::FileSizeCrt(Text(m_dir / "five").c_str()));
    EXPECT_EQ(0, util::FileSize64(Text(m_dir / "empty").c_str()));
    // -1 keeps a folder or a missing file apart from an empty file, whose size is 0.
    EXPECT_EQ(-1, util::FileSize64(Text(m_dir).c_str()));
    EXPECT_EQ(-1, util::FileSize64(Text(m_dir / "missing").c_str()));

    // A link gives its target's size; a dangling one exists but has none.
    if (TryLink(m_dir / "five", m_dir / "link", false) && TryLink(m_dir / "nowhere", m_dir / "dangling", false)) {
        EXPECT_EQ(1, util::FileExists(Text(m_dir / "dangling").c_str()));
        EXPECT_EQ(5000, util::FileSizeCrt(Text(m_dir / "link").c_str()));
        EXPECT_EQ(-1, util::FileSizeCrt(Text(m_dir / "dangling").c_str()));
    }

    // A sparse file beyond what 32 bits hold.
    const fs::path big = m_dir / "big";
    WriteFile(big, "");
    // This is 5368709137, whose low 32 bits read 1073741841, a believable size; FileSizeCrt must
    // return -1 rather than that.
    const std::uintmax_t bigSize = (std::uintmax_t{5} << 30) + 17;
    std::error_code error;
    // Extending needs no data to be written, but a file system may refuse the size; the checks are
    // then left out.
    fs::resize_file(big, bigSize, error);
    if (!error) {
        EXPECT_EQ(static_cast<std::int64_t>(bigSize), util::FileSize64(Text(big).c_str()));
        EXPECT_EQ(-1, util::FileSizeCrt(Text(big).c_str()));
    }
}

TEST_F(FileRoutinesTest, DeleteFileForced) {
    WriteFile(m_dir / "ro", "r");
    fs::permissions(m_dir / "ro", kReadOnly);
    EXPECT_EQ(1, util::DeleteFileForced(Text(m_dir / "ro").c_str()));
    EXPECT_FALSE(fs::exists(m_dir / "ro"));

    // A link goes; its read-only target keeps its mode.
    WriteFile(m_dir / "target", "t");
    fs::permissions(m_dir / "target", kReadOnly);
    if (TryLink(m_dir / "target", m_dir / "link", false)) {
        EXPECT_EQ(1, util::DeleteFileForced(Text(m_dir / "link").c_str()));
        // Asks about the link itself; a plain exists would follow it to the target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "link")));
        EXPECT_EQ(kReadOnly, PermsOf(m_dir / "target"));
    }

    fs::create_directory(m_dir / "folder");
    EXPECT_EQ(0, util::DeleteFileForced(Text(m_dir / "folder").c_str()));
    EXPECT_TRUE(fs::is_directory(m_dir / "folder"));
    EXPECT_EQ(0, util::DeleteFileForced(Text(m_dir / "missing").c_str()));
}

}  // namespace
