// Handles and the per-thread last-error value.
//
// Every handle the layer hands out (event, mutex, file mapping, thread, file,
// find) is an entry of one process-wide table. A handle value that is null,
// INVALID_HANDLE_VALUE, already closed or of the wrong kind for the call is
// refused with ERROR_INVALID_HANDLE; it never crashes. Closing a handle while
// another thread is inside a call on it is safe: the object lives until that
// call returns (for a wait, the wait then ends with WAIT_FAILED or sees the
// object as it was; it never touches freed memory).
#ifndef VL_OS_HANDLE_H_
#define VL_OS_HANDLE_H_

#include "os/types.h"

namespace os {

// Closes any handle. Like Win32, closing a thread handle does not end the
// thread, and a named object lives on while another handle (in any process)
// still refers to it. FALSE_ with ERROR_INVALID_HANDLE for a bad handle.
BOOL CloseHandle(HANDLE handle);

// The calling thread's last error, set by every layer call that fails (and by
// the create calls that also report ERROR_ALREADY_EXISTS on success).
DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace os

#endif  // VL_OS_HANDLE_H_
