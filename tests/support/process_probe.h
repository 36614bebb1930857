// What a test looks at in its own process, asked the same way on every
// platform: the calling thread's id and priority, the number of threads,
// resident memory, CPU time used, and whether standard input has something
// to read. process_probe.cpp (POSIX) and win32/process_probe.cpp answer.
#ifndef VL_TESTS_SUPPORT_PROCESS_PROBE_H_
#define VL_TESTS_SUPPORT_PROCESS_PROBE_H_

namespace support {

// The kernel's id of the calling thread (gettid; GetCurrentThreadId).
long CurrentThreadId();

// The calling thread's priority as the platform keeps it: its nice value on
// Linux, its GetThreadPriority level (THREAD_PRIORITY_HIGHEST = 2) on
// Windows.
int CurrentThreadPriority();

// The threads of this process; -1 when they cannot be counted.
int ThreadCount();

// Resident memory of this process in KiB; -1 when unknown.
long ResidentKiB();

// User and system CPU time this process has used, in seconds.
double CpuSeconds();

// True once standard input has a byte to read, or has ended, within
// timeoutMs (0: look once). Lets a child that keeps working notice a
// command without blocking in Hear.
bool InputWaiting(int timeoutMs);

}  // namespace support

#endif  // VL_TESTS_SUPPORT_PROCESS_PROBE_H_
