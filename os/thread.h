// Threads, critical sections, Sleep.
#ifndef VL_OS_THREAD_H_
#define VL_OS_THREAD_H_

#include "os/types.h"

namespace os {

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

// Starts a thread running routine(parameter). With CREATE_SUSPENDED it does
// not run until ResumeThread. The handle is signalled (WaitForSingleObject)
// when the thread has ended; its exit code is the routine's result. Closing
// the handle does not end or detach-kill the thread. attributes and stackSize
// 0 are accepted and ignored. Null with the last error set on failure.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);

// Previous suspend count, or (DWORD)-1 on failure. SuspendThread of a thread
// that is already running is not supported on Linux: it fails with
// ERROR_NOT_SUPPORTED rather than pretend; SuspendThread of a thread that has
// not yet started (still suspended) just raises the count.
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);

// Win32 levels (-15, -2..2, 15) become nice values of the thread, never a
// real-time policy; time-critical is the lowest nice the process may set.
// FALSE_ when the level cannot be applied (callers ignore it).
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();

void Sleep(DWORD milliseconds);

// Not Win32: true once the process has begun to end with its other threads
// already gone (on Windows, the process-detach notification of a process
// exit). An unload clean-up then neither waits for threads nor takes locks
// they may have held: the process's end releases everything. Always false
// on Linux, where the clean-up at exit runs with every thread still alive.
bool ProcessEnding();

// Makes the calling thread's timed waits end as close to their time-out as
// the kernel can (a timer slack of 1 ns instead of the default 50 us, which
// would triple the lateness of a 1 ms wait). For threads that wait with short
// time-outs, such as a timer thread. No Win32 counterpart; a failure is
// ignored (the waits are then merely later).
void SetTimerSlackMinimal();

// A recursive, process-private lock. The structure is opaque to callers:
// storage the size of Windows' own section (24 bytes on 32-bit x86, 40 on
// x64), which on Linux holds a futex lock (os/linux/critical_section.cpp),
// so that no includer sees how.
struct CRITICAL_SECTION {
    alignas(void*) unsigned char storage[sizeof(void*) == 4 ? 24 : 40];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// Win32 raises an exception when a section cannot be set up; here that is
// std::bad_alloc (also under os::test::FailNext("InitializeCriticalSection")).
// Callers that guard the call catch it.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

}  // namespace os

#endif  // VL_OS_THREAD_H_
