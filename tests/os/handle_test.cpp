// Handles: null, invalid, closed, stale and wrong-kind handles are refused
// with ERROR_INVALID_HANDLE by every call, and the table stays sound under
// concurrent use.
#include "os/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "os/mapping.h"
#include "os/test_seam.h"
#include "os/sync.h"
#include "os/thread.h"

namespace {

using os::DWORD;
using os::HANDLE;

// Thread body that returns at once, for tests that need a thread handle but no work done. Threads
// made with it start suspended, so it runs only after ResumeThread.
DWORD Nothing(void*) { return 0; }

// Each call on `h` must fail; returns the last error it left.
struct Call {
    const char* name;
    // Makes the call and returns true when it gave its own failure value, which differs from call
    // to call: FALSE_, WAIT_FAILED, nullptr or -1. The last error stays as the call left it, for
    // the test to read next.
    std::function<bool(HANDLE)> fails;
};

// The table is built on first use and shared by the tests, which look entries up by name or run
// them all. Entries pass harmless arguments besides the handle, so a failure can only be blamed on
// the handle.
const std::vector<Call>& Calls() {
    static const std::vector<Call> calls = {
        {"CloseHandle", [](HANDLE h) { return os::CloseHandle(h) == os::FALSE_; }},
        {"SetEvent", [](HANDLE h) { return os::SetEvent(h) == os::FALSE_; }},
        {"ResetEvent", [](HANDLE h) { return os::ResetEvent(h) == os::FALSE_; }},
        {"ReleaseMutex", [](HANDLE h) { return os::ReleaseMutex(h) == os::FALSE_; }},
        {"WaitForSingleObject", [](HANDLE h) { return os::WaitForSingleObject(h, 0) == os::WAIT_FAILED; }},
        {"WaitForMultipleObjects",
         [](HANDLE h) {
             // The first handle is a good, already signalled event. A wait that stopped at the
             // first ready handle without checking the second would succeed here and be caught.
             HANDLE list[2] = {os::CreateEventA(nullptr, os::TRUE_, os::TRUE_, nullptr), h};
             bool failed = os::WaitForMultipleObjects(2, list, os::FALSE_, 0) == os::WAIT_FAILED;
             // The error is saved before the helper event is closed and put back afterwards, so
             // the caller reads what the wait left and not what CloseHandle may have set.
             DWORD error = os::GetLastError();
             os::CloseHandle(list[0]);
             os::SetLastError(error);
             return failed;
         }},
        {"MapViewOfFile", [](HANDLE h) { return os::MapViewOfFile(h, os::FILE_MAP_READ, 0, 0, 0) == nullptr; }},
        {"ResumeThread", [](HANDLE h) { return os::ResumeThread(h) == static_cast<DWORD>(-1); }},
        {"SuspendThread", [](HANDLE h) { return os::SuspendThread(h) == static_cast<DWORD>(-1); }},
        {"SetThreadPriority", [](HANDLE h) { return os::SetThreadPriority(h, 0) == os::FALSE_; }},
        {"GetThreadPriority",
         [](HANDLE h) { return os::GetThreadPriority(h) == os::THREAD_PRIORITY_ERROR_RETURN; }},
        {"GetExitCodeThread",
         [](HANDLE h) {
             DWORD code = 0;
             return os::GetExitCodeThread(h, &code) == os::FALSE_;
         }},
    };
    return calls;
}

// Gives a handle value that was once valid. The WaitForMultipleObjects entry creates events while
// this value is being tested, so it must be refused even if its slot has been taken again.
HANDLE ClosedHandle() {
    HANDLE h = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, nullptr);
    os::CloseHandle(h);
    return h;
}

TEST(HandleTest, BadHandlesAreRefusedByEveryCall) {
    const std::pair<const char*, HANDLE> bad[] = {
        {"null", nullptr},
        {"invalid", os::INVALID_HANDLE_VALUE},
        {"closed", ClosedHandle()},
        {"made up", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7777770))},
        {"odd", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1235))},
        {"huge index", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x3FFFFFCu))},
    };
    for (const auto& [what, h] : bad) {
        for (const Call& call : Calls()) {
            // Cleared before each call, because the previous call left the same
            // ERROR_INVALID_HANDLE and a call that set no error would otherwise pass.
            os::SetLastError(0);
            EXPECT_TRUE(call.fails(h)) << call.name << " on " << what;
            EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE) << call.name << " on " << what;
        }
    }
}

TEST(HandleTest, HandlesOfAnotherKindAreRefused) {
    HANDLE event = os::CreateEventA(nullptr, os::TRUE_, os::TRUE_, nullptr);
    HANDLE mutex = os::CreateMutexA(nullptr, os::FALSE_, nullptr);
    HANDLE mapping = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 64, nullptr);
    // Suspended, so the thread cannot finish while the refused calls are made. It has to be
    // resumed before the wait further down can end.
    HANDLE thread = os::CreateThread(nullptr, 0, Nothing, nullptr, os::CREATE_SUSPENDED, nullptr);
    ASSERT_TRUE(event && mutex && mapping && thread);
    // Pairs a call with a live handle of a kind it does not take. The text must equal a name in
    // Calls(), since a case that matches no entry checks nothing.
    struct Case {
        const char* call;
        HANDLE h;
    } cases[] = {{"SetEvent", mutex},         {"SetEvent", mapping},          {"ResetEvent", thread},
                 {"ReleaseMutex", event},     {"MapViewOfFile", event},       {"MapViewOfFile", thread},
                 {"ResumeThread", event},     {"SuspendThread", mapping},     {"SetThreadPriority", mutex},
                 {"GetExitCodeThread", event}, {"WaitForSingleObject", mapping}, {"WaitForMultipleObjects", mapping}};
    for (const Case& c : cases) {
        for (const Call& call : Calls()) {
            if (std::string(call.name) != c.call) continue;
            os::SetLastError(0);
            EXPECT_TRUE(call.fails(c.h)) << c.call;
            EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE) << c.call;
        }
    }
    // A mutex can be waited on alone, not in a set.
    HANDLE list[2] = {event, mutex};
    // Both handles are good, so the error is ERROR_NOT_SUPPORTED and not ERROR_INVALID_HANDLE. The
    // event in front is signalled, yet the mutex behind it must still fail the whole call.
    EXPECT_EQ(os::WaitForMultipleObjects(2, list, os::FALSE_, 0), os::WAIT_FAILED);
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_SUPPORTED);
    os::ResumeThread(thread);
    os::WaitForSingleObject(thread, 10000);
    // Each close must succeed, which shows that the refused calls closed none of these handles.
    for (HANDLE h : {event, mutex, mapping, thread}) EXPECT_TRUE(os::CloseHandle(h));
}

TEST(HandleTest, AStaleHandleNeverReachesTheObjectNowInItsSlot) {
    HANDLE old = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, nullptr);
    ASSERT_TRUE(os::CloseHandle(old));
    EXPECT_FALSE(os::CloseHandle(old));
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
    std::vector<HANDLE> fresh;
    // Eight new events give the table a chance to reuse the slot that the closed handle had.
    // Whether or not it does, none of the new values may equal the old one.
    for (int i = 0; i < 8; ++i) fresh.push_back(os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, nullptr));
    for (HANDLE h : fresh) EXPECT_NE(h, old);
    EXPECT_FALSE(os::SetEvent(old));
    // The events are manual-reset and start unsignalled, so a timeout from each shows that
    // SetEvent on the old handle did not reach one of them.
    for (HANDLE h : fresh) EXPECT_EQ(os::WaitForSingleObject(h, 0), os::WAIT_TIMEOUT);
    for (HANDLE h : fresh) os::CloseHandle(h);
}

// Threads creating, using and closing handles while others use and close
// the same handles: every call either works or reports a bad handle, and
// nothing is freed twice or used after it was freed (the sanitizer build
// checks the latter).
// With many threads, some find their pin marks taken and pin by count.
class ConcurrentHandleTest : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentHandleTest, UseAndCloseIsSafe) {
    constexpr int kSlots = 64;
    // The slots are atomic so that the race under test is on the handles themselves and not on the
    // array that holds them.
    std::atomic<HANDLE> shared[kSlots];
    for (auto& s : shared) s = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> closes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < GetParam(); ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own generator with its own seed, so the threads take different
            // paths without sharing state.
            unsigned x = 12345u + static_cast<unsigned>(t);
            while (!stop.load()) {
                // Unsigned arithmetic wraps, which is well defined. Bits from 8 up choose the slot
                // and bits from 20 up the action. For thread 0, 12345 becomes 3554416254, which
                // gives slot 22 and action 1, a wait.
                x = x * 1103515245u + 12345u;
                std::atomic<HANDLE>& slot = shared[(x >> 8) % kSlots];
                // Another thread may close this handle between the load and the call below. That
                // is the case being tested, so the results of set, wait and reset are ignored.
                HANDLE h = slot.load();
                switch ((x >> 20) % 4) {
                    case 0: os::SetEvent(h); break;
                    case 1: os::WaitForSingleObject(h, 0); break;
                    case 2:
                        // Only a thread whose close succeeded refills the slot, so threads racing
                        // to close the same handle do not each put in a new event.
                        if (os::CloseHandle(h)) {
                            closes.fetch_add(1);
                            // The new event is stored only if the slot still holds the handle just
                            // closed, so a handle put there by another thread is not overwritten.
                            slot.compare_exchange_strong(h, os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, nullptr));
                        }
                        break;
                    default: os::ResetEvent(h); break;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    // Joining comes before the final pass over the slots, so no thread can close or replace a
    // handle while the rest are closed.
    for (std::thread& t : threads) t.join();
    // Without at least one successful close the run would have proved nothing about closing under
    // use.
    EXPECT_GT(closes.load(), 0);
    int closed = 0;
    for (auto& s : shared) closed += os::CloseHandle(s.load()) ? 1 : 0;
    EXPECT_GT(closed, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentHandleTest, ::testing::Values(4, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Gives test names such as 4Threads and 32Threads.
                             return std::to_string(info.param) + "Threads";
                         });

TEST(HandleTest, EveryCallHonoursAnInjectedFailure) {
    constexpr DWORD kError = 1234;
    HANDLE event = os::CreateEventA(nullptr, os::TRUE_, os::TRUE_, nullptr);
    // Created as owned by this thread, so that the real ReleaseMutex at the end can succeed. It
    // would fail if the injected one had already released the mutex.
    HANDLE mutex = os::CreateMutexA(nullptr, os::TRUE_, nullptr);
    HANDLE mapping = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 64, nullptr);
    HANDLE thread = os::CreateThread(nullptr, 0, Nothing, nullptr, os::CREATE_SUSPENDED, nullptr);
    void* view = os::MapViewOfFile(mapping, os::FILE_MAP_READ, 0, 0, 0);
    ASSERT_TRUE(event && mutex && mapping && thread && view);
    // No object of this name is created here, and the process id keeps runs side by side apart.
    // The open calls must still report the injected error and not their own.
    const std::string name = "vl_inject_" + std::to_string(getpid());
    DWORD code = 0;
    // Each name is passed to FailNext as well as shown in messages, so it must be the exact name
    // of the function called beside it.
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"CreateEventA", [&] { return !os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, nullptr); }},
        {"OpenEventA", [&] { return !os::OpenEventA(os::SYNCHRONIZE, os::FALSE_, name.c_str()); }},
        {"SetEvent", [&] { return !os::SetEvent(event); }},
        {"ResetEvent", [&] { return !os::ResetEvent(event); }},
        {"CreateMutexA", [&] { return !os::CreateMutexA(nullptr, os::FALSE_, nullptr); }},
        {"OpenMutexA", [&] { return !os::OpenMutexA(os::SYNCHRONIZE, os::FALSE_, name.c_str()); }},
        {"ReleaseMutex", [&] { return !os::ReleaseMutex(mutex); }},
        {"WaitForSingleObject", [&] { return os::WaitForSingleObject(event, 0) == os::WAIT_FAILED; }},
        {"WaitForMultipleObjects",
         [&] { return os::WaitForMultipleObjects(1, &event, os::FALSE_, 0) == os::WAIT_FAILED; }},
        {"CreateFileMappingA",
         [&] { return !os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 64, nullptr); }},
        {"OpenFileMappingA", [&] { return !os::OpenFileMappingA(os::FILE_MAP_READ, os::FALSE_, name.c_str()); }},
        {"MapViewOfFile", [&] { return !os::MapViewOfFile(mapping, os::FILE_MAP_READ, 0, 0, 0); }},
        {"UnmapViewOfFile", [&] { return !os::UnmapViewOfFile(view); }},
        {"CreateThread", [&] { return !os::CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr); }},
        {"ResumeThread", [&] { return os::ResumeThread(thread) == static_cast<DWORD>(-1); }},
        {"SuspendThread", [&] { return os::SuspendThread(thread) == static_cast<DWORD>(-1); }},
        {"SetThreadPriority", [&] { return !os::SetThreadPriority(thread, 0); }},
        {"GetThreadPriority", [&] { return os::GetThreadPriority(thread) == os::THREAD_PRIORITY_ERROR_RETURN; }},
        {"GetExitCodeThread", [&] { return !os::GetExitCodeThread(thread, &code); }},
        {"CloseHandle", [&] { return !os::CloseHandle(event); }},
    };
    for (const auto& [function, fails] : calls) {
        // Arms one failure for this function only. The call on the next lines uses it up, so the
        // same objects serve the later entries.
        os::test::FailNext(function, 1, kError);
        os::SetLastError(0);
        EXPECT_TRUE(fails()) << function;
        // Finding kError shows that the failure came from the seam and not from the call's own
        // checks.
        EXPECT_EQ(os::GetLastError(), kError) << function;
    }
    os::test::ClearFailures();
    EXPECT_EQ(os::ViewSize(view), 64u) << "the injected UnmapViewOfFile left the view";
    EXPECT_TRUE(os::UnmapViewOfFile(view));
    EXPECT_TRUE(os::ReleaseMutex(mutex));
    // One resume is enough to start the thread as long as the injected SuspendThread did not add
    // to its suspend count.
    os::ResumeThread(thread);
    os::WaitForSingleObject(thread, 10000);
    // The event closes here for the first time, since the injected CloseHandle must have left it
    // open.
    for (HANDLE h : {event, mutex, mapping, thread}) EXPECT_TRUE(os::CloseHandle(h));
}

}  // namespace
