// CloseHandle for every kind of handle: Windows keeps a named object alive
// while any handle or view in any process refers to it.
#include "os/win32/win32.h"

#include "os/seam.h"
#include "os/win32/thread_table.h"

namespace os {

BOOL CloseHandle(HANDLE handle) {
    if (detail::ShouldFail("CloseHandle")) return FALSE_;
    // INVALID_HANDLE_VALUE is the current process's pseudo handle to
    // Windows, and closing it "succeeds"; the layer refuses it, as it refuses
    // every handle it did not hand out.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE_;
    }
    detail::UnregisterThread(handle);
    return ::CloseHandle(handle) ? TRUE_ : FALSE_;
}

}  // namespace os
