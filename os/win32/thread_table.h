// The threads made by os::CreateThread and their "finished" events (see
// os/win32/thread.cpp). Waits, CloseHandle and the process-ending check
// consult it.
#ifndef VL_OS_WIN32_THREAD_TABLE_H_
#define VL_OS_WIN32_THREAD_TABLE_H_

#include "os/win32/win32.h"

namespace os::detail {

// False when the table has no room (the thread is then not made).
bool RegisterThread(::HANDLE thread, ::HANDLE finished);
// The finished event of `thread`, or null when it is not one of ours.
::HANDLE FinishedEventOf(::HANDLE thread);
// Removes `thread` and closes its event; false when it is not one of ours.
bool UnregisterThread(::HANDLE thread);

}  // namespace os::detail

#endif  // VL_OS_WIN32_THREAD_TABLE_H_
