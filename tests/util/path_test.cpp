/*
 * Checks the helpers that take a path apart, find the folder of the running program or of a
 * module, class a path by its start and make it absolute. Both '/' and '\' count as separators
 * when a path is cut. The routines that fill a caller's buffer return the length without the
 * terminator, or 0 with an empty string in the buffer. support::ExeFolder supplies the expected
 * folder, so the tests hold wherever the test program is placed.
 */
#include "util/path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/paths.h"

namespace {

TEST(Path, Parts) {
    EXPECT_STREQ("c", util::AfterLastChar("a=b=c", '='));
    EXPECT_STREQ("abc", util::AfterLastChar("abc", '='));
    EXPECT_STREQ("", util::AfterLastChar("abc=", '='));

    EXPECT_STREQ("f.txt", util::FileNamePart("/var/log\\x/f.txt"));
    EXPECT_STREQ("f.txt", util::FileNamePart("log\\f.txt"));
    EXPECT_STREQ("f", util::FileNamePart("f"));
    EXPECT_STREQ("", util::FileNamePart("dir/"));

    // Only a dot behind the last separator counts, and the result starts with it. A path without
    // one gives null, not an empty string, so a caller has to test for it.
    EXPECT_STREQ(".gz", util::ExtensionPart("/a/b.tar.gz"));
    EXPECT_STREQ(".hidden", util::ExtensionPart("dir\\.hidden"));
    EXPECT_STREQ(".", util::ExtensionPart("name."));
    EXPECT_EQ(nullptr, util::ExtensionPart("/a.d/file"));  // the dot of a folder is not the extension
    EXPECT_EQ(nullptr, util::ExtensionPart("file"));

    EXPECT_EQ(1, util::EndsWithBackslash("a\\"));
    EXPECT_EQ(1, util::EndsWithBackslash("a/"));
    EXPECT_EQ(0, util::EndsWithBackslash("a"));
    EXPECT_EQ(0, util::EndsWithBackslash(""));

    // The cut is made in place, hence the writable copy. "/a/b\c.log" keeps the 5 characters up to
    // the backslash; "c.log" has no separator and stays whole.
    for (auto [in, out] : {std::pair{"/a/b\\c.log", "/a/b\\"}, {"c.log", "c.log"}, {"\\x", "\\"}}) {
        char buffer[32];
        std::strcpy(buffer, in);
        EXPECT_EQ(static_cast<int>(std::strlen(out)), util::CutAfterLastBackslash(buffer));
        EXPECT_STREQ(out, buffer);
    }
    EXPECT_EQ(nullptr, util::FileNamePart(nullptr));
    EXPECT_EQ(0, util::CutAfterLastBackslash(nullptr));
}

TEST(Path, ExeFolderEndsWithItsSeparatorAndNeverCuts) {
    const std::string expected = support::ExeFolder();
    ASSERT_FALSE(expected.empty());
    char folder[300];
    EXPECT_EQ(static_cast<int>(expected.size()), util::ExeFolder(folder, sizeof folder));
    EXPECT_EQ(expected, folder);

    // One byte short of the folder and its terminator: refused, not cut.
    char small[300];
    // The fill makes a stray write visible: the byte at index expected.size() is the first one
    // outside the size passed.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(0, util::ExeFolder(small, static_cast<int>(expected.size())));
    EXPECT_STREQ("", small);
    EXPECT_EQ('x', small[expected.size()]);

    // A null module stands for the program itself. This call leaves a path in folder, so the empty
    // string after the refused handle shows that a failure clears it.
    EXPECT_EQ(static_cast<int>(expected.size()), util::ModuleFolder(nullptr, folder, sizeof folder));
    EXPECT_EQ(0, util::ModuleFolder(reinterpret_cast<os::HANDLE>(0x1234), folder, sizeof folder));
    EXPECT_STREQ("", folder);
}

struct KindCase {
    const char* path;
    int kind;
};

// A prefix alone is no absolute path: "http:", "C:" and "\\" give 0, while a single '/' is enough
// for kind 5.
TEST(Path, KindsCountALeadingSlashAsAbsolute) {
    const KindCase cases[] = {
        {"/var/log", 5}, {"/", 5},     {"\\\\server\\share", 1}, {"\\\\", 0}, {"HTTP://x", 2},  {"http:", 0},
        {"ftp://x", 3},  {"ftp:", 0},  {"C:\\log", 4},           {"C:", 0},   {"log\\vaun", 0}, {"\\log", 0},
        {"", 0},         {nullptr, 0},
    };
    for (const KindCase& c : cases) {
        const char* shown = c.path ? c.path : "(null)";
        EXPECT_EQ(c.kind, util::PathKindCrt(c.path)) << shown;
        EXPECT_EQ(c.kind != 0 ? 1 : 0, util::IsAbsolutePath(c.path)) << shown;
    }
}

TEST(Path, ResolvePathCrt) {
    const std::string exe = support::ExeFolder();
    char out[300];
    // Only a path of kind 0 gets the folder in front, which brings its own separator: "log\vaun"
    // adds exactly its 8 characters.
    EXPECT_EQ(static_cast<int>(exe.size() + 8), util::ResolvePathCrt("log\\vaun", out, sizeof out));
    EXPECT_EQ(exe + "log\\vaun", out);
    EXPECT_EQ(8, util::ResolvePathCrt("/tmp/abc", out, sizeof out));
    EXPECT_STREQ("/tmp/abc", out);
    EXPECT_EQ(8, util::ResolvePathCrt("C:\\log\\a", out, sizeof out));
    EXPECT_STREQ("C:\\log\\a", out);

    // Does not fit the caller's buffer: refused, never cut.
    char small[8 + 4];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(0, util::ResolvePathCrt("/tmp/abc", small, 8));
    EXPECT_STREQ("", small);
    EXPECT_EQ(0, std::memcmp(small + 8, "####", 4));

    // 260 characters would fit the 300 bytes of out, so this refusal comes from a limit of the
    // routine's own.
    const std::string tooLong = "/" + std::string(259, 'a');
    EXPECT_EQ(0, util::ResolvePathCrt(tooLong.c_str(), out, sizeof out));
    EXPECT_EQ(0, util::ResolvePathCrt("", out, sizeof out));
    EXPECT_EQ(0, util::ResolvePathCrt(nullptr, out, sizeof out));
    EXPECT_STREQ("", out);
}

}  // namespace
