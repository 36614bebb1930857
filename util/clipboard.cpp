/*
 * Refuses every copy request, leaving the reason as the last error.
 */
#include "util/clipboard.h"

#include "os/handle.h"

namespace util {

int CopyToClipboard(const char* /*text*/) {
    os::SetLastError(os::ERROR_NOT_SUPPORTED);
    return 0;
}

}  // namespace util
