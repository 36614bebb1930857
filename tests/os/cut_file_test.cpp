// Named objects whose files a third process cuts short while they are in
// use: a mutex two processes take in turn, an event two processes signal
// and wait on, and what the guard must leave alone (a SIGBUS outside our
// mappings still reaches the host's handler, or kills as it always did).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "os/mapping.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/support/child.h"

namespace {

bool InputWithin(int ms) {
    pollfd input = {0, POLLIN, 0};
    return poll(&input, 1, ms) > 0;
}

// Says "gone" (the object failed as a cut one must), closes it and waits
// for "quit"; exits 11 when the failure was another one.
int ReportGone(os::HANDLE object) {
    if (os::GetLastError() != os::ERROR_FILE_INVALID || !os::ObjectBroken(object)) return 11;
    os::CloseHandle(object);
    support::Say("gone");
    std::string line;
    while (support::Hear(&line) && line != "quit") {
    }
    return 0;
}

}  // namespace

// args: shm folder, object name, "mutex" or "event". Uses the object in a
// loop (takes and releases the mutex; sets the event and waits on it), says
// "open" first and "gone" once a call fails because the file was cut.
VL_CHILD(cut_user) {
    os::test::SetShmFolder(args[0].c_str());
    const bool mutex = args[2] == "mutex";
    os::HANDLE object = mutex ? os::CreateMutexA(nullptr, os::FALSE_, args[1].c_str())
                              : os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, args[1].c_str());
    if (object == nullptr) return 10;
    support::Say("open");
    while (!InputWithin(1)) {
        if (mutex) {
            const os::DWORD got = os::WaitForSingleObject(object, 100);
            if (got == os::WAIT_FAILED) return ReportGone(object);
            if (got == os::WAIT_OBJECT_0 && !os::ReleaseMutex(object)) return ReportGone(object);
        } else {
            if (!os::SetEvent(object)) return ReportGone(object);
            if (os::WaitForSingleObject(object, 20) == os::WAIT_FAILED) return ReportGone(object);
        }
    }
    return 12;
}

namespace {

using CutKind = const char*;

class CutObject : public ostest::ShmFolderTest, public ::testing::WithParamInterface<CutKind> {};

TEST_P(CutObject, BothUsersLiveOnSeeItGoneAndTheNameIsFreeAgain) {
    const std::string kind = GetParam();
    const std::string name = support::UniqueName("cut" + kind);
    support::Child one, two;
    ASSERT_TRUE(one.Spawn("cut_user", {folder(), name, kind}));
    ASSERT_TRUE(one.Expect("open"));
    ASSERT_TRUE(two.Spawn("cut_user", {folder(), name, kind}));
    ASSERT_TRUE(two.Expect("open"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    const std::string file = folder() + "/vl.u" + std::to_string(geteuid()) + "." + name;
    ASSERT_EQ(truncate(file.c_str(), 0), 0) << file;
    EXPECT_TRUE(one.Expect("gone"));
    EXPECT_TRUE(two.Expect("gone"));
    one.WriteLine("quit");
    two.WriteLine("quit");
    EXPECT_EQ(one.Wait(), 0);
    EXPECT_EQ(two.Wait(), 0);

    os::HANDLE fresh = kind == "mutex" ? os::CreateMutexA(nullptr, os::FALSE_, name.c_str())
                                       : os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS) << "the cut object still holds the name";
    EXPECT_FALSE(os::ObjectBroken(fresh));
    os::CloseHandle(fresh);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CutObject, ::testing::Values("mutex", "event"),
                         [](const testing::TestParamInfo<CutKind>& info) { return std::string(info.param); });

void HostHandler(int) {
    support::Say("host handler");
    _exit(0);
}

// args: shm folder, "host" or "default". With one of our views guarded,
// touches a page past the end of a file it mapped itself: that fault is not
// ours, and goes to the host's own SIGBUS handler (installed before the
// guard) or gets the default action.
VL_CHILD(foreign_fault) {
    os::test::SetShmFolder(args[0].c_str());
    if (args[1] == "host") signal(SIGBUS, HostHandler);
    os::HANDLE mapping =
        os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 4096, nullptr);
    if (mapping == nullptr || os::MapViewOfFile(mapping, os::FILE_MAP_WRITE, 0, 0, 0) == nullptr) return 10;
    const std::string path = args[0] + "/foreign";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 8192) != 0) return 11;
    auto* bytes = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (bytes == MAP_FAILED || ftruncate(fd, 0) != 0) return 12;
    unlink(path.c_str());
    support::Say("touching");
    bytes[4096] = 1;
    return 13;  // survived a fault that should have been fatal
}

class ForeignFault : public ostest::ShmFolderTest {};

TEST_F(ForeignFault, ReachesTheHostsOwnHandler) {
    support::Child child;
    ASSERT_TRUE(child.Spawn("foreign_fault", {folder(), "host"}));
    EXPECT_TRUE(child.Expect("host handler"));
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ForeignFault, StillKillsByDefault) {
    support::Child child;
    ASSERT_TRUE(child.Spawn("foreign_fault", {folder(), "default"}));
    EXPECT_TRUE(child.Expect("touching"));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's own SIGBUS handler was there first: it reports the
    // fault and ends the process (by abort with abort_on_error=1, as the
    // test script runs it).
    const int code = child.Wait();
    EXPECT_TRUE(code == 1 || code == 128 + SIGABRT) << code;
#elif defined(__SANITIZE_THREAD__)
    // So does ThreadSanitizer's, with its own exit code.
    EXPECT_EQ(child.Wait(), 66);
#else
    EXPECT_EQ(child.Wait(), 128 + SIGBUS);
#endif
}

// Every view and every named object's header page takes a slot of the
// guard's table. Once the table is full a further mapping must fail
// cleanly, not be made unguarded (a peer cutting that file would then kill
// us), and a freed slot must be usable again.
class GuardTable : public ostest::ShmFolderTest {};

TEST_F(GuardTable, FullTableFailsTheMappingAndAFreedSlotServesAgain) {
    // Far more views than the table holds: the loop must stop on its own.
    constexpr int kBound = 20000;
    os::HANDLE mapping =
        os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(mapping, nullptr);
    std::vector<void*> views;
    os::DWORD error = 0;
    while (static_cast<int>(views.size()) < kBound) {
        void* view = os::MapViewOfFile(mapping, os::FILE_MAP_WRITE, 0, 0, 0);
        if (view == nullptr) {
            error = os::GetLastError();
            break;
        }
        views.push_back(view);
    }
    EXPECT_LT(static_cast<int>(views.size()), kBound) << "views are made past the guard's table";
    EXPECT_EQ(error, os::ERROR_NOT_ENOUGH_MEMORY);

    // A named object needs a slot for its header page too.
    const std::string name = support::UniqueName("fullguard");
    os::SetLastError(0);
    os::HANDLE refused = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str());
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_ENOUGH_MEMORY);
    if (refused != nullptr) os::CloseHandle(refused);

    ASSERT_FALSE(views.empty());
    ASSERT_TRUE(os::UnmapViewOfFile(views.back()));
    views.pop_back();
    os::HANDLE event = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str());
    EXPECT_NE(event, nullptr);
    void* extra = os::MapViewOfFile(mapping, os::FILE_MAP_WRITE, 0, 0, 0);  // the event took the freed slot
    EXPECT_EQ(extra, nullptr);
    if (extra != nullptr) os::UnmapViewOfFile(extra);
    if (event != nullptr) os::CloseHandle(event);
    for (void* view : views) os::UnmapViewOfFile(view);
    os::CloseHandle(mapping);
    ExpectNoFiles();
}

}  // namespace
