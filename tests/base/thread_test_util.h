// Helpers shared by the thread and kernel-object wrapper tests: a fixture
// that clears injected failures, another user for permission tests, bounded
// polling, a gate a test thread can be held at, whether a thread has ended,
// and capture of what a call writes to stdout or stderr.
#ifndef VL_TESTS_BASE_THREAD_TEST_UTIL_H_
#define VL_TESTS_BASE_THREAD_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "os/test_seam.h"

namespace testutil {

// A user and a group that own nothing here; the group is not the creator's.
inline constexpr uid_t kOtherUid = 23456;
inline constexpr gid_t kOtherGid = 23456;

// Drops the failures a test armed through the os/ seam, so that none is
// left over for the next test.
class SeamTest : public ::testing::Test {
protected:
    void TearDown() override { os::test::ClearFailures(); }
};

// Polls `done` every millisecond until it holds or `timeoutMs` passed; only
// catches hangs, never measures speed.
template <class Pred>
bool WaitUntil(Pred done, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads held at Pass() until Open(). A thread counts as having left once
// it no longer touches the gate, which a test learns under the gate's own
// lock (WaitLeft), so the gate may go away right after. It also remembers
// the kernel thread id of the last thread that arrived, so that a test can
// wait for that thread to have ended as well.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_lastTid = gettid();
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        // Counted under the lock: the unlock below is this thread's last
        // touch of the gate, and a WaitLeft that sees the count comes after it.
        ++m_left;
        m_changed.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool WaitArrived(int count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_arrived >= count; });
    }
    // Waits until every thread that arrived has left.
    bool WaitLeft(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_left >= m_arrived; });
    }
    pid_t LastTid() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastTid;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    int m_left = 0;
    bool m_open = false;
    pid_t m_lastTid = 0;
};

// True once the thread with kernel id `tid` has ended.
inline bool ThreadGone(pid_t tid) {
    struct stat info;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) != 0;
}

// Waits (loosely bounded) until every thread has left `gate` and the last
// one that passed it has ended. Only the first is a synchronisation; the
// second makes sure whatever the thread did after the gate happened within
// the test.
inline bool WaitThreadGone(Gate& gate, int timeoutMs = 5000) {
    pid_t tid = gate.LastTid();
    return tid != 0 && gate.WaitLeft(timeoutMs) && WaitUntil([&] { return ThreadGone(tid); }, timeoutMs);
}

// Redirects a file descriptor (STDOUT_FILENO or STDERR_FILENO) into an
// anonymous temporary file until Take() or destruction.
class OutputCapture {
public:
    explicit OutputCapture(int fd) : m_fd(fd) {
        std::fflush(nullptr);
        m_file = std::tmpfile();
        m_saved = dup(m_fd);
        if (m_file != nullptr && m_saved >= 0) dup2(fileno(m_file), m_fd);
    }
    ~OutputCapture() {
        Restore();
        if (m_file != nullptr) std::fclose(m_file);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Stops capturing and returns everything written meanwhile.
    std::string Take() {
        Restore();
        std::string text;
        if (m_file == nullptr) return text;
        std::rewind(m_file);
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, n);
        return text;
    }

private:
    void Restore() {
        if (m_saved < 0) return;
        std::fflush(nullptr);
        dup2(m_saved, m_fd);
        close(m_saved);
        m_saved = -1;
    }

    int m_fd;
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

}  // namespace testutil

#endif  // VL_TESTS_BASE_THREAD_TEST_UTIL_H_
