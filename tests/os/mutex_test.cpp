// Mutexes: recursion, ownership, time-outs, and abandonment by a dying
// thread or a killed process.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/handle.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/support/child.h"

namespace {

using os::DWORD;
using os::HANDLE;

// Waiting and releasing are separate rights; the killed-owner test does both through the handle it
// opens, so it asks for both.
constexpr DWORD kRights = os::SYNCHRONIZE | os::MUTEX_MODIFY_STATE;

// Each TEST_P body runs twice, without and with a name, so both kinds of mutex must keep the same
// ownership rules.
class MutexTest : public ostest::ShmFolderTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter: a named (shared-memory) or an unnamed mutex.
    HANDLE Make(bool initialOwner) {
        // The string is a local that outlives the call, so the pointer passed on stays valid while
        // the mutex is being created.
        std::string name = support::UniqueName("mx");
        return os::CreateMutexA(nullptr, initialOwner ? os::TRUE_ : os::FALSE_, GetParam() ? name.c_str() : nullptr);
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, MutexTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Named" : "Unnamed");
                         });

TEST_P(MutexTest, RecursiveForItsOwnerOnly) {
    // Created owned, this starts at one hold; the two waits below make it three. Two releases
    // leave one, the third frees it, and the fourth is refused because nobody owns it any more.
    HANDLE m = Make(true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(m, 0), os::WAIT_OBJECT_0);
    // INFINITE is bounded here only because the owner is granted its own mutex at once.
    EXPECT_EQ(os::WaitForSingleObject(m, os::INFINITE), os::WAIT_OBJECT_0);
    DWORD other = 0;
    // The wait has to come from a second thread, as this one would simply be let in again. The
    // join makes `other` readable without a lock.
    std::thread([&] { other = os::WaitForSingleObject(m, 50); }).join();
    EXPECT_EQ(other, os::WAIT_TIMEOUT);
    EXPECT_TRUE(os::ReleaseMutex(m));
    EXPECT_TRUE(os::ReleaseMutex(m));
    std::thread([&] { other = os::WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(other, os::WAIT_TIMEOUT) << "still held once";
    EXPECT_TRUE(os::ReleaseMutex(m));
    EXPECT_FALSE(os::ReleaseMutex(m));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_OWNER);
    os::CloseHandle(m);
}

TEST_P(MutexTest, ReleaseByAnotherThreadIsRefused) {
    HANDLE m = Make(true);
    ASSERT_NE(m, nullptr);
    os::BOOL released = os::TRUE_;
    DWORD error = 0;
    std::thread([&] {
        released = os::ReleaseMutex(m);
        // Read in the same thread as the failed call, since the last error belongs to the calling
        // thread.
        error = os::GetLastError();
    }).join();
    EXPECT_EQ(released, os::FALSE_);
    EXPECT_EQ(error, os::ERROR_NOT_OWNER);
    // The refused release must not have taken away the real owner's hold.
    EXPECT_TRUE(os::ReleaseMutex(m));
    os::CloseHandle(m);
}

TEST_P(MutexTest, ThreadThatEndsHoldingItAbandonsIt) {
    HANDLE m = Make(false);
    ASSERT_NE(m, nullptr);
    // The join guarantees that the thread has ended while still holding the mutex before the next
    // wait begins.
    std::thread([&] { EXPECT_EQ(os::WaitForSingleObject(m, 0), os::WAIT_OBJECT_0); }).join();
    // WAIT_ABANDONED still hands over ownership, so this thread has to release it like any other
    // hold.
    EXPECT_EQ(os::WaitForSingleObject(m, 1000), os::WAIT_ABANDONED);
    EXPECT_TRUE(os::ReleaseMutex(m));
    EXPECT_EQ(os::WaitForSingleObject(m, 0), os::WAIT_OBJECT_0) << "consistent again";
    EXPECT_TRUE(os::ReleaseMutex(m));
    os::CloseHandle(m);
}

TEST_P(MutexTest, TimedWaitEndsWhenReleased) {
    HANDLE m = Make(false);
    ASSERT_NE(m, nullptr);
    // Manual-reset and unset at first. It holds the main thread back until the holder owns the
    // mutex; without it the main thread could get there first.
    HANDLE taken = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, nullptr);
    std::thread holder([&] {
        os::WaitForSingleObject(m, os::INFINITE);
        os::SetEvent(taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        os::ReleaseMutex(m);
    });
    os::WaitForSingleObject(taken, os::INFINITE);
    // 10 ms falls inside the 100 ms hold and times out; 5000 ms reaches well past it, so the next
    // wait ends through the release.
    EXPECT_EQ(os::WaitForSingleObject(m, 10), os::WAIT_TIMEOUT);
    EXPECT_EQ(os::WaitForSingleObject(m, 5000), os::WAIT_OBJECT_0);
    holder.join();
    EXPECT_TRUE(os::ReleaseMutex(m));
    os::CloseHandle(m);
    os::CloseHandle(taken);
}

// args: folder, name. Creates the mutex owned, and keeps it until killed.
VL_CHILD(mutex_owner) {
    // Set before the create, so that parent and child look for the name in the same folder.
    os::test::SetShmFolder(args[0].c_str());
    HANDLE m = os::CreateMutexA(nullptr, os::TRUE_, args[1].c_str());
    if (!m) return 1;
    support::Say("owned");
    std::string line;
    support::Hear(&line);
    return 0;
}

using MutexProcessTest = ostest::ShmFolderTest;

TEST_F(MutexProcessTest, WaiterOfAKilledOwnerGetsItAbandoned) {
    std::string name = "Global\\" + support::UniqueName("abandon");
    support::Child child;
    ASSERT_TRUE(child.Spawn("mutex_owner", {folder(), name}));
    ASSERT_TRUE(child.Expect("owned"));
    HANDLE m = os::OpenMutexA(kRights, os::FALSE_, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(os::WaitForSingleObject(m, 20), os::WAIT_TIMEOUT);
    DWORD result = 0;
    std::thread waiter([&] { result = os::WaitForSingleObject(m, 10000); });
    // Gives the waiter time to block, so that the kill happens during its wait and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child.Kill(SIGKILL);
    child.Wait();
    waiter.join();
    EXPECT_EQ(result, os::WAIT_ABANDONED);
    // The waiter's thread owned it and has ended: abandoned once more, to us.
    EXPECT_EQ(os::WaitForSingleObject(m, 1000), os::WAIT_ABANDONED);
    EXPECT_TRUE(os::ReleaseMutex(m));
    EXPECT_EQ(os::WaitForSingleObject(m, 0), os::WAIT_OBJECT_0);
    EXPECT_TRUE(os::ReleaseMutex(m));
    os::CloseHandle(m);
    ExpectNoFiles();
}

TEST_F(MutexProcessTest, CreateOnAnExistingNameDoesNotTakeOwnership) {
    std::string name = support::UniqueName("exists");
    support::Child child;
    ASSERT_TRUE(child.Spawn("mutex_owner", {folder(), name}));
    ASSERT_TRUE(child.Expect("owned"));
    // The request for initial ownership counts only when the call makes the object; here it merely
    // opens the child's mutex, so the release below is refused.
    HANDLE m = os::CreateMutexA(nullptr, os::TRUE_, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(os::ReleaseMutex(m));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_OWNER);
    // The line ends the child's Hear, and it exits normally with the mutex still held.
    child.WriteLine("bye");
    EXPECT_EQ(child.Wait(), 0);
    // The owner ended without releasing it.
    EXPECT_EQ(os::WaitForSingleObject(m, 1000), os::WAIT_ABANDONED);
    EXPECT_TRUE(os::ReleaseMutex(m));
    os::CloseHandle(m);
    ExpectNoFiles();
}

}  // namespace
