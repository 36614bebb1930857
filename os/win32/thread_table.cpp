#include "os/win32/thread_table.h"

#include <new>

namespace os::detail {

namespace {

// A fixed table: the libraries run a handful of threads; the tests a few
// dozen at most. Constant-initialised, so that it is intact during unload.
constexpr int kMaxThreads = 256;

struct Entry {
    ::HANDLE thread;
    ThreadRecord* record;
};

::SRWLOCK g_lock = SRWLOCK_INIT;
Entry g_entries[kMaxThreads];
std::atomic<int> g_count{0};

// The record of `thread` with a reference for the caller, or null.
ThreadRecord* Acquire(::HANDLE thread) {
    if (thread == nullptr || g_count.load(std::memory_order_relaxed) == 0) return nullptr;
    ThreadRecord* record = nullptr;
    ::AcquireSRWLockShared(&g_lock);
    for (const Entry& e : g_entries) {
        if (e.thread == thread) {
            record = e.record;
            record->references.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    ::ReleaseSRWLockShared(&g_lock);
    return record;
}

}  // namespace

ThreadRecord* NewThreadRecord() {
    ::HANDLE finished = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (finished == nullptr) return nullptr;
    void* memory = ::HeapAlloc(::GetProcessHeap(), 0, sizeof(ThreadRecord));
    if (memory == nullptr) {
        ::CloseHandle(finished);
        return nullptr;
    }
    auto* record = new (memory) ThreadRecord;
    record->finished = finished;
    record->exitCode.store(STILL_ACTIVE, std::memory_order_relaxed);
    record->references.store(2, std::memory_order_relaxed);
    return record;
}

void ReleaseThreadRecord(ThreadRecord* record) {
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ::CloseHandle(record->finished);
    record->~ThreadRecord();
    ::HeapFree(::GetProcessHeap(), 0, record);
}

bool RegisterThread(::HANDLE thread, ThreadRecord* record) {
    ::AcquireSRWLockExclusive(&g_lock);
    bool stored = false;
    for (Entry& e : g_entries) {
        if (e.thread == nullptr) {
            e = Entry{thread, record};
            g_count.fetch_add(1, std::memory_order_relaxed);
            stored = true;
            break;
        }
    }
    ::ReleaseSRWLockExclusive(&g_lock);
    return stored;
}

::HANDLE FinishedEventOf(::HANDLE thread) {
    // The event stays open while the handle does; a wait racing with
    // CloseHandle of the same handle is the caller's fault, as on Windows.
    ThreadRecord* record = Acquire(thread);
    if (record == nullptr) return nullptr;
    ::HANDLE finished = record->finished;
    ReleaseThreadRecord(record);
    return finished;
}

bool FinishedExitCode(::HANDLE thread, DWORD* code) {
    ThreadRecord* record = Acquire(thread);
    if (record == nullptr) return false;
    const bool finished = ::WaitForSingleObject(record->finished, 0) == WAIT_OBJECT_0;
    if (finished) *code = record->exitCode.load(std::memory_order_acquire);
    ReleaseThreadRecord(record);
    return finished;
}

bool UnregisterThread(::HANDLE thread) {
    if (thread == nullptr || g_count.load(std::memory_order_relaxed) == 0) return false;
    ThreadRecord* record = nullptr;
    ::AcquireSRWLockExclusive(&g_lock);
    for (Entry& e : g_entries) {
        if (e.thread == thread) {
            record = e.record;
            e = Entry{nullptr, nullptr};
            g_count.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    ::ReleaseSRWLockExclusive(&g_lock);
    if (record == nullptr) return false;
    ReleaseThreadRecord(record);
    return true;
}

}  // namespace os::detail
