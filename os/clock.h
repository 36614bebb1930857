// Clocks. Both can be moved by tests through os/test_seam.h.
#ifndef VL_OS_CLOCK_H_
#define VL_OS_CLOCK_H_

#include <ctime>

#include "os/types.h"

namespace os {

// Milliseconds of CLOCK_MONOTONIC as a 32-bit value that wraps after ~49.7
// days. Callers compare ticks by unsigned difference.
DWORD GetTickCount();

// The local wall clock, to the millisecond. Cheap: one clock reading (the
// vDSO's on Linux) and a copy of this thread's cached local time of the
// current second; no system call and no time-zone file read per call. A
// zone switched with tzset is seen by the next call.
void GetLocalTime(LPSYSTEMTIME time);

// The C runtime's time() and localtime(), on the same (movable) wall clock.
// localtime returns a pointer to a per-thread result.
std::time_t time(std::time_t* out);
std::tm* localtime(const std::time_t* value);

}  // namespace os

#endif  // VL_OS_CLOCK_H_
