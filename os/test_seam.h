// Test seams of the platform layer. The libraries never call these and never
// export them; tests link the folder libraries directly and use them to move
// clocks, point the shared-memory folder elsewhere and make calls fail.
//
// Thread safety: set them before the code under test runs; the readers load
// them atomically.
#ifndef VL_OS_TEST_SEAM_H_
#define VL_OS_TEST_SEAM_H_

#include <cstdint>

#include "os/types.h"

namespace os::test {

// GetTickCount returns the real tick count plus `offsetMs` (mod 2^32). Use it
// to put the counter just before its wrap.
void SetTickOffset(std::uint32_t offsetMs);
// Freezes GetTickCount at `value`; ReleaseTickCount lets it run again.
void FreezeTickCount(std::uint32_t value);
void ReleaseTickCount();

// Moves the wall clock (GetLocalTime, time, localtime) by `offsetMs`.
void SetWallClockOffset(std::int64_t offsetMs);
// Freezes the wall clock at `unixMs` (milliseconds since 1970 UTC; local time
// follows the TZ of the process); ReleaseWallClock lets it run again.
void FreezeWallClock(std::int64_t unixMs);
void ReleaseWallClock();
// Milliseconds since 1970 for a local date and time (mktime), handy for
// FreezeWallClock.
std::int64_t LocalToUnixMs(int year, int month, int day, int hour, int minute, int second, int ms);
// Puts the process in the time zone of a POSIX TZ rule ("UTC",
// "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30") for GetLocalTime, localtime and
// LocalToUnixMs; null returns to the zone the process had before. Linux sets
// TZ (any value tzset reads, zone file names too); Windows reads the rule
// itself: a name, an offset (none for UTC and GMT) and, for daylight saving,
// a second name, its offset (one hour ahead by default) and the two dates in
// the Mm.w.d[/time] form. False, with the zone left as it was, for a rule
// Windows cannot read.
bool SetTimeZone(const char* rule);

// The folder where named objects live (default /dev/shm). Point it at a
// small private tmpfs to test a full file system, or at a folder the process
// cannot write to simulate a process without the right to create objects.
// Affects objects created or opened afterwards.
void SetShmFolder(const char* folder);
const char* ShmFolder();

// Makes the next `count` calls of the named layer function fail with
// `error` and that function's failure result (e.g. "CreateThread",
// "HeapAlloc", "CreateFileMappingA", "MapViewOfFile", "InitializeAcl").
// Every public call of the layer that can fail honours it. count 0 clears it.
void FailNext(const char* function, int count, DWORD error);
void ClearFailures();

// Makes MessageBoxA write its "caption: text" line to standard error and
// return IDOK at once instead of showing a window (Windows), so that a test
// run never waits on a modal box. Linux always writes the line.
void DivertMessageBoxes(bool divert);

// Makes WaitForMultipleObjects use its fallback (no futex_waitv) path.
void ForceWaitFallback(bool force);

// Makes the process kill itself with SIGKILL when the layer reaches the
// named step, to test what a process killed half-way leaves behind. The
// steps of creating a named object are "CreateNamed:temp" (file made and
// locked, nothing initialised), "CreateNamed:reserved" (pages reserved,
// header not yet written) and "CreateNamed:ready" (initialised, not yet
// published under its name). Null clears it.
void KillAt(const char* step);

}  // namespace os::test

#endif  // VL_OS_TEST_SEAM_H_
