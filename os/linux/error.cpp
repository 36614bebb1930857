/*
 * Keeps one last-error value per thread and turns errno numbers into the Win32 codes stored there.
 * ErrnoToWin32 only computes a code, while SetLastErrorFromErrno stores it too, so a caller that
 * wants to replace some codes first can use the former.
 */
#include "os/linux/error.h"

#include <cerrno>

#include "os/handle.h"

namespace os {

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

namespace detail {

void SetLastErrorInternal(DWORD error) { t_lastError = error; }

// The mapping loses detail and can't be reversed: EACCES, EPERM, EROFS and EISDIR all give
// ERROR_ACCESS_DENIED. Callers that need finer or different codes must look at errno before
// calling.
DWORD ErrnoToWin32(int error) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
        case EFAULT: return ERROR_INVALID_ADDRESS;
        case EIO: return ERROR_WRITE_FAULT;
        // An errno outside the table still reads as a failure; only 0 gives ERROR_SUCCESS.
        default: return ERROR_INVALID_FUNCTION;
    }
}

void SetLastErrorFromErrno(int error) { t_lastError = ErrnoToWin32(error); }

}  // namespace detail
}  // namespace os
