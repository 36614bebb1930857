// The kind of a named event (auto or manual reset) belongs to the handle:
// every handle of a name has the creator's kind; on Linux, a peer that
// rewrites the kind word in the shared file changes nothing for handles
// already made, and a kind word that is neither is refused on open (Windows
// keeps the kind in the kernel, out of a peer's reach).
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "os/handle.h"
#include "os/sync.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/support/child.h"

namespace {

class EventKindOfName : public ostest::ShmFolderTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Kinds, EventKindOfName, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "manual" : "auto");
                         });

// An open, and a create that joins the name, get the creator's kind, whatever
// the joiner asked for.
TEST_P(EventKindOfName, EveryHandleHasTheCreatorsKind) {
    const bool manual = GetParam();
    const std::string name = support::UniqueName("kind");
    os::HANDLE mine = os::CreateEventA(nullptr, manual ? os::TRUE_ : os::FALSE_, os::FALSE_, name.c_str());
    ASSERT_NE(mine, nullptr);
    os::HANDLE opened = os::OpenEventA(os::SYNCHRONIZE | os::EVENT_MODIFY_STATE, os::FALSE_, name.c_str());
    ASSERT_NE(opened, nullptr);
    os::HANDLE joined = os::CreateEventA(nullptr, manual ? os::FALSE_ : os::TRUE_, os::TRUE_, name.c_str());
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(os::WaitForSingleObject(mine, 0), os::WAIT_TIMEOUT) << "the joiner's initial state is not applied";
    for (os::HANDLE setter : {mine, opened, joined}) {
        for (os::HANDLE waiter : {mine, opened, joined}) {
            ASSERT_TRUE(os::SetEvent(setter));
            EXPECT_EQ(os::WaitForSingleObject(waiter, 0), os::WAIT_OBJECT_0);
            EXPECT_EQ(os::WaitForSingleObject(waiter, 0), manual ? os::WAIT_OBJECT_0 : os::WAIT_TIMEOUT);
            ASSERT_TRUE(os::ResetEvent(setter));
        }
    }
    for (os::HANDLE h : {joined, opened, mine}) os::CloseHandle(h);
    ExpectNoFiles();
}

#ifndef _WIN32
// The event words behind the object header, as every process of the layer
// lays them out.
constexpr std::size_t kSignalled = 64;
constexpr std::size_t kKind = 72;

class EventKind : public ostest::ShmFolderTest {
protected:
    // Writes `value` into the word at `offset` of the event's file, as a
    // peer with write access to it could.
    void Poke(const std::string& name, std::size_t offset, std::uint32_t value) {
        const std::string file = folder() + "/vl.u" + std::to_string(geteuid()) + "." + name;
        const int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << file;
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(page, MAP_FAILED);
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(page) + offset))
            .store(value);
        munmap(page, 4096);
    }
};

TEST_F(EventKind, AFlippedKindWordLeavesAnAutoResetEventAutoReset) {
    const std::string name = support::UniqueName("kind");
    os::HANDLE mine = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str());
    ASSERT_NE(mine, nullptr);
    os::HANDLE opened = os::OpenEventA(os::SYNCHRONIZE | os::EVENT_MODIFY_STATE, os::FALSE_, name.c_str());
    ASSERT_NE(opened, nullptr);
    Poke(name, kKind, 1);
    Poke(name, kSignalled, 1);
    for (os::HANDLE handle : {mine, opened}) {
        EXPECT_EQ(os::WaitForSingleObject(handle, 0), os::WAIT_OBJECT_0);
        EXPECT_EQ(os::WaitForSingleObject(handle, 0), os::WAIT_TIMEOUT) << "the wait did not consume the set";
        ASSERT_TRUE(os::SetEvent(handle));
    }
    os::CloseHandle(opened);
    os::CloseHandle(mine);
}

TEST_F(EventKind, AKindWordThatIsNeitherKindIsRefusedOnOpen) {
    const std::string name = support::UniqueName("kind");
    os::HANDLE mine = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, name.c_str());
    ASSERT_NE(mine, nullptr);
    Poke(name, kKind, 7);
    EXPECT_EQ(os::OpenEventA(os::SYNCHRONIZE, os::FALSE_, name.c_str()), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
    EXPECT_EQ(os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str()), nullptr);
    // The creator's handle keeps the kind it was made with.
    ASSERT_TRUE(os::SetEvent(mine));
    EXPECT_EQ(os::WaitForSingleObject(mine, 0), os::WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForSingleObject(mine, 0), os::WAIT_OBJECT_0) << "manual reset stays set";
    os::CloseHandle(mine);
}

#endif  // !_WIN32

}  // namespace
