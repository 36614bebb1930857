// File mappings and views, within a process and between real processes.
#include "os/mapping.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/handle.h"
#include "os/test_seam.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/support/child.h"

namespace {

using os::DWORD;

constexpr DWORD kReadWrite = os::FILE_MAP_READ | os::FILE_MAP_WRITE;

using MappingTest = ostest::ShmFolderTest;

// args: folder, name. Opens the mapping, checks the parent's text, answers
// at offset 100, and stays until told to go.
VL_CHILD(mapping_peer) {
    // Has to come before the mapping is opened, so that this process looks for the name in the
    // parent's folder.
    os::test::SetShmFolder(args[0].c_str());
    os::HANDLE m = os::OpenFileMappingA(kReadWrite, os::FALSE_, args[1].c_str());
    if (!m) {
        support::Say("open failed " + std::to_string(os::GetLastError()));
        return 1;
    }
    // Offset 0 and size 0 map the whole object. The separate return codes, 1 for the open and 2
    // for the view, tell the parent which step failed.
    char* view = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    if (!view) return 2;
    // The view is read as a C string, which relies on the parent having written its terminated
    // text before starting this process.
    support::Say(std::string("size ") + std::to_string(os::ViewSize(view)) + " text " + view);
    std::strcpy(view + 100, "answer");
    // Sent only after the answer is in memory, so the parent does not look at offset 100 too
    // early.
    support::Say("written");
    std::string line;
    // Blocks until the parent writes a line, which keeps this process's handle and view open while
    // the parent checks the answer.
    support::Hear(&line);
    os::UnmapViewOfFile(view);
    os::CloseHandle(m);
    return 0;
}

// args: folder, name, size. Creates the mapping, writes a mark, and holds it
// until killed.
VL_CHILD(mapping_holder) {
    os::test::SetShmFolder(args[0].c_str());
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0,
                                          static_cast<DWORD>(std::stoul(args[2])), args[1].c_str());
    if (!m) return 1;
    char* view = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    if (!view) return 2;
    // The mark lets the parent tell this memory from a fresh mapping, whose first byte must be 0.
    std::strcpy(view, "stale");
    support::Say("ready");
    std::string line;
    // The parent sends no line, so the process is killed while it waits here, with the view and
    // the handle still open and no cleanup run.
    support::Hear(&line);
    return 0;
}

TEST_F(MappingTest, SeenReadAndWrittenByAnotherProcess) {
    std::string name = "Global\\" + support::UniqueName("map");
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 65536, name.c_str());
    ASSERT_NE(m, nullptr);
    // A successful create also sets the last error: ERROR_SUCCESS for a new mapping,
    // ERROR_ALREADY_EXISTS when the name was there before.
    EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
    char* view = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "hello");

    support::Child child;
    ASSERT_TRUE(child.Spawn("mapping_peer", {folder(), name}));
    EXPECT_TRUE(child.Expect("size 65536 text hello"));
    EXPECT_TRUE(child.Expect("written"));
    EXPECT_STREQ(view + 100, "answer");
    // Releases the child, which then unmaps, closes and returns 0. Waiting for that before the
    // parent's own cleanup leaves the parent as the last holder when the folder is checked.
    child.WriteLine("go");
    EXPECT_EQ(child.Wait(), 0);

    EXPECT_TRUE(os::UnmapViewOfFile(view));
    EXPECT_TRUE(os::CloseHandle(m));
    ExpectNoFiles();
}

// Three handles overlap so that the creator is closed first. The name must live on through the
// handle opened from it, and go only when no handle is left.
TEST_F(MappingTest, NameGoesWithTheLastHandle) {
    std::string name = support::UniqueName("last");
    os::HANDLE a = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 100, name.c_str());
    ASSERT_NE(a, nullptr);
    os::HANDLE b = os::OpenFileMappingA(kReadWrite, os::FALSE_, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(os::CloseHandle(a));
    os::HANDLE c = os::OpenFileMappingA(kReadWrite, os::FALSE_, name.c_str());
    ASSERT_NE(c, nullptr) << "a second holder keeps the name";
    EXPECT_TRUE(os::CloseHandle(b));
    EXPECT_TRUE(os::CloseHandle(c));
    EXPECT_EQ(os::OpenFileMappingA(kReadWrite, os::FALSE_, name.c_str()), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
    ExpectNoFiles();
}

TEST_F(MappingTest, ViewKeepsTheMappingAfterCloseHandle) {
    std::string name = support::UniqueName("view");
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 4096, name.c_str());
    ASSERT_NE(m, nullptr);
    char* view = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(os::CloseHandle(m));
    std::strcpy(view, "still here");
    // No handle is open at this point, so opening by name works only because the first view still
    // holds the mapping.
    os::HANDLE again = os::OpenFileMappingA(kReadWrite, os::FALSE_, name.c_str());
    ASSERT_NE(again, nullptr);
    char* second = static_cast<char*>(os::MapViewOfFile(again, os::FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "still here");
    EXPECT_TRUE(os::UnmapViewOfFile(second));
    EXPECT_TRUE(os::CloseHandle(again));
    // The second view and handle are already gone, so this unmap drops the last hold and the name
    // must vanish with it.
    EXPECT_TRUE(os::UnmapViewOfFile(view));
    EXPECT_EQ(os::OpenFileMappingA(kReadWrite, os::FALSE_, name.c_str()), nullptr);
    ExpectNoFiles();
}

TEST_F(MappingTest, LastHolderKilledLeavesNothingThatBlocksOrFools) {
    std::string name = "Global\\" + support::UniqueName("killed");
    support::Child child;
    ASSERT_TRUE(child.Spawn("mapping_holder", {folder(), name, "8192"}));
    ASSERT_TRUE(child.Expect("ready"));
    child.Kill(SIGKILL);
    // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL, 9 on Linux,
    // gives 137.
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);

    EXPECT_EQ(os::OpenFileMappingA(kReadWrite, os::FALSE_, name.c_str()), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);

    // The size differs from the dead holder's 8192, so the size check below can tell a new mapping
    // from the old one taken over.
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 100, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS) << "a fresh mapping, not the dead one";
    char* view = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(os::ViewSize(view), 100u);
    EXPECT_EQ(view[0], 0);
    EXPECT_TRUE(os::UnmapViewOfFile(view));
    EXPECT_TRUE(os::CloseHandle(m));
    ExpectNoFiles();
}

TEST_F(MappingTest, ExistingNameKeepsItsCreatorsSize) {
    std::string name = support::UniqueName("size");
    os::HANDLE a = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 1000, name.c_str());
    ASSERT_NE(a, nullptr);
    // Asking for 50000 bytes under a taken name still returns a valid handle, but to the existing
    // 1000-byte mapping. The last error is the only sign of it.
    os::HANDLE b = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 50000, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS);
    void* view = os::MapViewOfFile(b, kReadWrite, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(os::ViewSize(view), 1000u);
    // One byte more than the 1000 that exist, so the view is refused. The limit is the creator's
    // size and not the 50000 asked for through this handle.
    EXPECT_EQ(os::MapViewOfFile(b, kReadWrite, 0, 0, 1001), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
    os::UnmapViewOfFile(view);
    os::CloseHandle(a);
    os::CloseHandle(b);
}

TEST_F(MappingTest, ViewAtAnOffsetSeesTheSameBytes) {
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 3 * 4096,
                                          support::UniqueName("off").c_str());
    ASSERT_NE(m, nullptr);
    char* whole = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    // Eight bytes are the seven characters and the terminating null, so the text can be compared
    // as a string through the other view.
    std::memcpy(whole + 4096 + 10, "at 4106", 8);
    // Offset 4106 is not a multiple of the 4096-byte page, yet the returned pointer must point at
    // that exact byte. Size 0 means up to the end of the mapping.
    char* part = static_cast<char*>(os::MapViewOfFile(m, os::FILE_MAP_READ, 0, 4096 + 10, 0));
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "at 4106");
    // The view runs from 4106 to the end at 12288, so its size is 8182, counted from the offset
    // asked for and not from a page start.
    EXPECT_EQ(os::ViewSize(part), 3u * 4096 - 4106);
    EXPECT_EQ(os::ViewSize(part + 1), 0u) << "only view addresses are views";
    EXPECT_TRUE(os::UnmapViewOfFile(part));
    // The address stopped being a view with the first unmap, so a second one must fail and leave
    // the other view alone.
    EXPECT_FALSE(os::UnmapViewOfFile(part));
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(os::UnmapViewOfFile(whole));
    os::CloseHandle(m);
}

TEST_F(MappingTest, UnnamedMappingIsShared) {
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 64, nullptr);
    ASSERT_NE(m, nullptr);
    char* a = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    char* b = static_cast<char*>(os::MapViewOfFile(m, kReadWrite, 0, 0, 0));
    ASSERT_TRUE(a && b);
    // Two views of one mapping have different addresses but share the bytes, as the write through
    // one and the read through the other show.
    EXPECT_NE(a, b);
    EXPECT_EQ(a[63], 0);
    a[5] = 'x';
    EXPECT_EQ(b[5], 'x');
    EXPECT_EQ(os::ViewSize(a), 64u);
    os::UnmapViewOfFile(a);
    os::UnmapViewOfFile(b);
    os::CloseHandle(m);
    ExpectNoFiles();
}

TEST_F(MappingTest, ReadOnlyHandleGivesNoWritableView) {
    std::string name = support::UniqueName("ro");
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 64, name.c_str());
    ASSERT_NE(m, nullptr);
    os::HANDLE ro = os::OpenFileMappingA(os::FILE_MAP_READ, os::FALSE_, name.c_str());
    ASSERT_NE(ro, nullptr);
    // The mapping itself is read-write. It is the access asked for when this handle was opened
    // that limits its views.
    EXPECT_EQ(os::MapViewOfFile(ro, kReadWrite, 0, 0, 0), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
    void* view = os::MapViewOfFile(ro, os::FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    os::UnmapViewOfFile(view);
    os::CloseHandle(ro);
    os::CloseHandle(m);
}

// One set of arguments that CreateFileMappingA must refuse, with the error it must leave. The size
// is split in two halves, as the call takes it.
struct BadCreate {
    const char* what;
    os::HANDLE file;
    DWORD protect;
    DWORD sizeHigh;
    DWORD sizeLow;
    DWORD error;
};

// GoogleTest finds this by argument lookup, so it must stay in the same namespace as BadCreate.
// Failures then show the case's label and not its raw bytes.
void PrintTo(const BadCreate& c, std::ostream* os) { *os << c.what; }

// The shared folder fixture takes no parameter of its own, so the parameter interface is added
// beside it.
class MappingBadCreateTest : public ostest::ShmFolderTest, public ::testing::WithParamInterface<BadCreate> {};

TEST_P(MappingBadCreateTest, IsRefused) {
    const BadCreate& c = GetParam();
    // Each case runs unnamed and named, and the error must be the same. The named run matters for
    // the folder check, since a refused create must leave no file behind.
    for (bool named : {false, true}) {
        std::string name = support::UniqueName("bad");
        EXPECT_EQ(os::CreateFileMappingA(c.file, nullptr, c.protect, c.sizeHigh, c.sizeLow, named ? name.c_str() : nullptr),
                  nullptr);
        EXPECT_EQ(os::GetLastError(), c.error);
    }
    ExpectNoFiles();
}

// Each case departs from a good call in one respect. In hugeSize the high half 0x7FFFFFFF asks for
// 0x7FFFFFFF00000000 bytes, just under 2^63, so the size is valid as a number but cannot be
// provided.
INSTANTIATE_TEST_SUITE_P(
    Cases, MappingBadCreateTest,
    ::testing::Values(BadCreate{"size0", os::INVALID_HANDLE_VALUE, os::PAGE_READWRITE, 0, 0, os::ERROR_INVALID_PARAMETER},
                      BadCreate{"readonly", os::INVALID_HANDLE_VALUE, os::PAGE_READONLY, 0, 64, os::ERROR_INVALID_PARAMETER},
                      BadCreate{"nullfile", nullptr, os::PAGE_READWRITE, 0, 64, os::ERROR_INVALID_HANDLE},
                      BadCreate{"hugeSize", os::INVALID_HANDLE_VALUE, os::PAGE_READWRITE, 0x7FFFFFFF, 0, os::ERROR_DISK_FULL}),
    [](const ::testing::TestParamInfo<BadCreate>& info) { return std::string(info.param.what); });

TEST_F(MappingTest, InjectedFailuresReportTheirError) {
    os::test::FailNext("CreateFileMappingA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 64, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_ENOUGH_MEMORY);
    // The same call again succeeds, because the failure was armed for one call only.
    os::HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 64, nullptr);
    ASSERT_NE(m, nullptr);
    os::test::FailNext("MapViewOfFile", 1, os::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(os::MapViewOfFile(m, kReadWrite, 0, 0, 0), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_ENOUGH_MEMORY);
    void* view = os::MapViewOfFile(m, kReadWrite, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    os::UnmapViewOfFile(view);
    os::CloseHandle(m);
    // Leaves no armed failure behind for tests that run later in this process.
    os::test::ClearFailures();
}

}  // namespace
