// The last error is Windows' own: every os:: call that fails leaves the code
// Windows gave it.
#include "os/win32/win32.h"

#include "os/seam.h"

namespace os {

DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD error) { ::SetLastError(error); }

namespace detail {

void SetLastErrorInternal(DWORD error) { ::SetLastError(error); }

void KillSelf() {
    ::TerminateProcess(::GetCurrentProcess(), 137);  // the code a SIGKILLed child reports on Linux
    for (;;) ::Sleep(INFINITE);
}

}  // namespace detail
}  // namespace os
