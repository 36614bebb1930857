#include "os/win32/thread_table.h"

#include <atomic>

namespace os::detail {

namespace {

// A fixed table: the libraries run a handful of threads; the tests a few
// dozen at most. Constant-initialised, so that it is intact during unload.
constexpr int kMaxThreads = 256;

struct Entry {
    ::HANDLE thread;
    ::HANDLE finished;
};

::SRWLOCK g_lock = SRWLOCK_INIT;
Entry g_entries[kMaxThreads];
std::atomic<int> g_count{0};

}  // namespace

bool RegisterThread(::HANDLE thread, ::HANDLE finished) {
    ::AcquireSRWLockExclusive(&g_lock);
    bool stored = false;
    for (Entry& e : g_entries) {
        if (e.thread == nullptr) {
            e = Entry{thread, finished};
            g_count.fetch_add(1, std::memory_order_relaxed);
            stored = true;
            break;
        }
    }
    ::ReleaseSRWLockExclusive(&g_lock);
    return stored;
}

::HANDLE FinishedEventOf(::HANDLE thread) {
    if (thread == nullptr || g_count.load(std::memory_order_relaxed) == 0) return nullptr;
    ::HANDLE finished = nullptr;
    ::AcquireSRWLockShared(&g_lock);
    for (const Entry& e : g_entries) {
        if (e.thread == thread) {
            finished = e.finished;
            break;
        }
    }
    ::ReleaseSRWLockShared(&g_lock);
    return finished;
}

bool UnregisterThread(::HANDLE thread) {
    if (thread == nullptr || g_count.load(std::memory_order_relaxed) == 0) return false;
    ::HANDLE finished = nullptr;
    ::AcquireSRWLockExclusive(&g_lock);
    for (Entry& e : g_entries) {
        if (e.thread == thread) {
            finished = e.finished;
            e = Entry{nullptr, nullptr};
            g_count.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    ::ReleaseSRWLockExclusive(&g_lock);
    if (finished == nullptr) return false;
    ::CloseHandle(finished);
    return true;
}

}  // namespace os::detail
