// Threads, priorities, Sleep, critical sections: Windows' own, with one
// addition for unloading.
//
// A library's threads are stopped by its unload clean-up, which runs inside
// DllMain under the loader lock. A thread that returns from its routine then
// waits for that same lock to end (the thread-detach notifications), so its
// handle would not be signalled before the clean-up gave up. Each thread made
// here therefore also has a "finished" event, set after its routine has
// returned, and a wait on the thread's handle through this layer ends at
// whichever comes first: the event, or the thread's real end (at process
// exit Windows has already ended the other threads, without running anything
// of theirs). After setting the event the thread runs no more code of the
// library: the set is chained straight into ExitThread, so the library may be
// unmapped the moment the waiter sees it.
//
// Outside the unload the wait goes on, within its time, to the thread's real
// end, which then follows at once: a host that stops the timers and calls
// ExitProcess must not find a thread of ours still in ExitThread, which
// wine's process exit does not survive (the process dies by SIGKILL or
// SIGSEGV, about once in 30 runs, instead of exiting with its code).
#include "os/win32/win32.h"

#include <mmsystem.h>

#include <atomic>
#include <new>

#include "os/seam.h"
#include "os/win32/dll_main.h"
#include "os/win32/thread_table.h"

namespace os {

namespace {

struct StartBlock {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    detail::ThreadRecord* record;
    ::HANDLE finished;  // the thread's own duplicate of the record's event
};

// Sets `finished`, closes it and ends the thread with `code`, returning into
// none of it: SetEvent returns into CloseHandle, CloseHandle into
// ExitThread, whose own (never used) return address is 0.
[[noreturn]] void FinishThread(::HANDLE finished, DWORD code) {
#if defined(__i386__)
    __asm__ volatile(
        "pushl %0\n\t"  // ExitThread's argument
        "pushl $0\n\t"  // ExitThread's return address: never used
        "pushl %1\n\t"  // CloseHandle's argument
        "pushl %2\n\t"  // CloseHandle returns into ExitThread
        "pushl %1\n\t"  // SetEvent's argument
        "pushl %3\n\t"  // SetEvent returns into CloseHandle
        "jmp *%4\n\t"
        :
        : "r"(code), "r"(finished), "r"(&::ExitThread), "r"(&::CloseHandle), "r"(&::SetEvent)
        : "memory");
    __builtin_unreachable();
#else
    ::SetEvent(finished);
    ::CloseHandle(finished);
    ::ExitThread(code);
#endif
}

::DWORD WINAPI ThreadStart(LPVOID raw) {
    StartBlock block = *static_cast<StartBlock*>(raw);
    ::HeapFree(::GetProcessHeap(), 0, raw);
    const DWORD code = block.routine(block.parameter);
    block.record->exitCode.store(code, std::memory_order_release);
    detail::ReleaseThreadRecord(block.record);
    FinishThread(block.finished, code);
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
    if (detail::ShouldFail("CreateThread")) return nullptr;
    // Windows would start the thread and let it fault at address 0.
    if (routine == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    detail::ThreadRecord* record = detail::NewThreadRecord();
    auto* block = static_cast<StartBlock*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(StartBlock)));
    ::HANDLE own = nullptr;
    if (record != nullptr && block != nullptr &&
        !::DuplicateHandle(::GetCurrentProcess(), record->finished, ::GetCurrentProcess(), &own, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        own = nullptr;
    }
    if (own == nullptr) {
        const DWORD error = record != nullptr && block != nullptr ? ::GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
        if (record != nullptr) {
            detail::ReleaseThreadRecord(record);  // the thread's reference
            detail::ReleaseThreadRecord(record);  // the handle's
        }
        ::SetLastError(error);
        return nullptr;
    }
    *block = StartBlock{routine, parameter, record, own};
    // Suspended until registered, so that a wait on the handle never misses
    // the event.
    ::DWORD id = 0;
    ::HANDLE thread = ::CreateThread(detail::win32::Native(attributes), stackSize, &ThreadStart, block,
                                     flags | CREATE_SUSPENDED, &id);
    if (thread == nullptr || !detail::RegisterThread(thread, record)) {
        const DWORD error = thread == nullptr ? ::GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        if (thread != nullptr) {
            ::TerminateThread(thread, 0);  // it never ran: it was created suspended
            ::CloseHandle(thread);
        }
        ::HeapFree(::GetProcessHeap(), 0, block);
        ::CloseHandle(own);
        detail::ReleaseThreadRecord(record);
        detail::ReleaseThreadRecord(record);
        ::SetLastError(error);
        return nullptr;
    }
    if ((flags & CREATE_SUSPENDED) == 0) ::ResumeThread(thread);
    if (threadId != nullptr) *threadId = id;
    return thread;
}

DWORD ResumeThread(HANDLE thread) {
    if (detail::ShouldFail("ResumeThread")) return static_cast<DWORD>(-1);
    return ::ResumeThread(thread);
}

DWORD SuspendThread(HANDLE thread) {
    if (detail::ShouldFail("SuspendThread")) return static_cast<DWORD>(-1);
    return ::SuspendThread(thread);
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (detail::ShouldFail("SetThreadPriority")) return FALSE_;
    return ::SetThreadPriority(thread, priority) ? TRUE_ : FALSE_;
}

int GetThreadPriority(HANDLE thread) {
    if (detail::ShouldFail("GetThreadPriority")) return THREAD_PRIORITY_ERROR_RETURN;
    return ::GetThreadPriority(thread);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (detail::ShouldFail("GetExitCodeThread")) return FALSE_;
    // Once the routine has returned its result is the exit code, also while
    // the thread still waits to end.
    DWORD finishedCode = 0;
    if (detail::FinishedExitCode(thread, &finishedCode)) {
        if (exitCode != nullptr) *exitCode = finishedCode;
        return TRUE_;
    }
    ::DWORD code = 0;
    if (!::GetExitCodeThread(thread, &code)) return FALSE_;
    if (exitCode != nullptr) *exitCode = code;
    return TRUE_;
}

DWORD GetCurrentThreadId() { return ::GetCurrentThreadId(); }

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

namespace {
std::atomic<bool> g_processEnding{false};
std::atomic<bool> g_unloading{false};
}  // namespace

bool ProcessEnding() { return g_processEnding.load(std::memory_order_acquire); }

namespace detail {
void MarkProcessEnding() { g_processEnding.store(true, std::memory_order_release); }
void MarkUnloading() { g_unloading.store(true, std::memory_order_release); }
bool MayWaitForThreadEnd() { return !g_unloading.load(std::memory_order_acquire); }
}  // namespace detail

void SetTimerSlackMinimal() {
    // Windows' waits end on the system timer's tick, 15.6 ms unless some
    // process asks for more: a 1 ms wait needs the 1 ms tick. Asked once per
    // process; Windows drops the request when the process ends.
    static std::atomic<bool> asked{false};
    if (!asked.exchange(true)) ::timeBeginPeriod(1);
}

static_assert(sizeof(::CRITICAL_SECTION) <= sizeof(CRITICAL_SECTION::storage));

namespace {
::CRITICAL_SECTION* Native(LPCRITICAL_SECTION section) {
    return reinterpret_cast<::CRITICAL_SECTION*>(section->storage);
}
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    // Since Windows Vista the call cannot fail; the failure injection raises
    // what older versions raised, as the Linux side does.
    if (detail::ShouldFail("InitializeCriticalSection")) throw std::bad_alloc();
    ::InitializeCriticalSection(Native(section));
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { ::EnterCriticalSection(Native(section)); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { ::LeaveCriticalSection(Native(section)); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { ::DeleteCriticalSection(Native(section)); }

}  // namespace os
