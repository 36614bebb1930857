// errno → Win32 error codes, in one table.
#ifndef VL_OS_LINUX_ERROR_H_
#define VL_OS_LINUX_ERROR_H_

#include "os/types.h"

namespace os::detail {

DWORD ErrnoToWin32(int error);
// SetLastError(ErrnoToWin32(error)).
void SetLastErrorFromErrno(int error);
void SetLastErrorInternal(DWORD error);

}  // namespace os::detail

#endif  // VL_OS_LINUX_ERROR_H_
