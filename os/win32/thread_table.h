// The threads made by os::CreateThread and their "finished" records (see
// os/win32/thread.cpp). Waits, CloseHandle and GetExitCodeThread consult it.
#ifndef VL_OS_WIN32_THREAD_TABLE_H_
#define VL_OS_WIN32_THREAD_TABLE_H_

#include <atomic>

#include "os/win32/win32.h"

namespace os::detail {

// Shared by the thread (until its routine has returned) and its handle
// (until CloseHandle); the last of the two frees it.
struct ThreadRecord {
    ::HANDLE finished;  // manual-reset, set once the routine has returned
    std::atomic<DWORD> exitCode;
    std::atomic<int> references;
};

// A record with two references and its event; null when out of resources.
ThreadRecord* NewThreadRecord();
void ReleaseThreadRecord(ThreadRecord* record);

// False when the table has no room (the thread is then not made).
bool RegisterThread(::HANDLE thread, ThreadRecord* record);
// The finished event of `thread`, or null when it is not one of ours.
::HANDLE FinishedEventOf(::HANDLE thread);

// False once the DLL is being detached: its threads cannot end then (they
// need the loader lock its clean-up holds). Defined in os/win32/thread.cpp.
bool MayWaitForThreadEnd();

// True, with the routine's result, when `thread` is ours and has finished.
bool FinishedExitCode(::HANDLE thread, DWORD* code);
// Removes `thread` and drops the handle's reference; false when it is not
// one of ours.
bool UnregisterThread(::HANDLE thread);

}  // namespace os::detail

#endif  // VL_OS_WIN32_THREAD_TABLE_H_
