// The Windows headers, made to live beside the layer's own declarations.
//
// <windows.h> spells many constants as macros (INFINITE, WAIT_TIMEOUT,
// ERROR_ACCESS_DENIED, ...) that os/types.h and its siblings declare as
// constants of namespace os with the same values. Every file of os/win32/
// includes this header first: it takes <windows.h> in and removes exactly
// those macros, so that the os:: declarations compile and the Win32 calls
// stay reachable as ::Name. The os:: constants then stand for the macros
// (same values, checked below for a few).
#ifndef VL_OS_WIN32_WIN32_H_
#define VL_OS_WIN32_WIN32_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Included here, before the macros go, for the same reason.
#include <imagehlp.h>
#include <mmsystem.h>
#include <shlwapi.h>

// Values the os:: side must match, taken before the macros go.
namespace os::detail::win32 {
inline constexpr unsigned long kWaitTimeout = WAIT_TIMEOUT;
inline constexpr unsigned long kWaitAbandoned = WAIT_ABANDONED;
inline constexpr unsigned long kAlreadyExists = ERROR_ALREADY_EXISTS;
inline constexpr unsigned long kFileMapAllAccess = FILE_MAP_ALL_ACCESS;
inline constexpr unsigned long kEventAllAccess = EVENT_ALL_ACCESS;
inline constexpr int kTimeCritical = THREAD_PRIORITY_TIME_CRITICAL;
}  // namespace os::detail::win32

#undef ACCESS_ALLOWED_ACE_TYPE
#undef ACL_REVISION
#undef CP_GBK
#undef CREATE_ALWAYS
#undef CREATE_NEW
#undef CREATE_SUSPENDED
#undef ERROR_ACCESS_DENIED
#undef ERROR_ALLOTTED_SPACE_EXCEEDED
#undef ERROR_ALREADY_EXISTS
#undef ERROR_BAD_PATHNAME
#undef ERROR_BROKEN_PIPE
#undef ERROR_CANT_RESOLVE_FILENAME
#undef ERROR_DIRECTORY
#undef ERROR_DIR_NOT_EMPTY
#undef ERROR_DISK_FULL
#undef ERROR_FILENAME_EXCED_RANGE
#undef ERROR_FILE_EXISTS
#undef ERROR_FILE_INVALID
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_HANDLE_EOF
#undef ERROR_INSUFFICIENT_BUFFER
#undef ERROR_INVALID_ACL
#undef ERROR_INVALID_ADDRESS
#undef ERROR_INVALID_FUNCTION
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_NAME
#undef ERROR_INVALID_PARAMETER
#undef ERROR_INVALID_SECURITY_DESCR
#undef ERROR_INVALID_SID
#undef ERROR_NEGATIVE_SEEK
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_NOT_OWNER
#undef ERROR_NOT_SUPPORTED
#undef ERROR_NO_MORE_FILES
#undef ERROR_OUTOFMEMORY
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_READ_FAULT
#undef ERROR_SHARING_VIOLATION
#undef ERROR_SUCCESS
#undef ERROR_TIMEOUT
#undef ERROR_TOO_MANY_OPEN_FILES
#undef ERROR_TOO_MANY_POSTS
#undef ERROR_WRITE_FAULT
#undef EVENT_ALL_ACCESS
#undef EVENT_MODIFY_STATE
#undef FILE_APPEND_DATA
#undef FILE_ATTRIBUTE_ARCHIVE
#undef FILE_ATTRIBUTE_DIRECTORY
#undef FILE_ATTRIBUTE_HIDDEN
#undef FILE_ATTRIBUTE_NORMAL
#undef FILE_ATTRIBUTE_READONLY
#undef FILE_ATTRIBUTE_REPARSE_POINT
#undef FILE_ATTRIBUTE_SYSTEM
#undef FILE_BEGIN
#undef FILE_CURRENT
#undef FILE_END
#undef FILE_MAP_ALL_ACCESS
#undef FILE_MAP_COPY
#undef FILE_MAP_READ
#undef FILE_MAP_WRITE
#undef FILE_SHARE_DELETE
#undef FILE_SHARE_READ
#undef FILE_SHARE_WRITE
#undef GENERIC_ALL
#undef GENERIC_EXECUTE
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef HEAP_ZERO_MEMORY
#undef IDOK
#undef INFINITE
#undef INVALID_FILE_ATTRIBUTES
#undef INVALID_FILE_SIZE
#undef INVALID_HANDLE_VALUE
#undef INVALID_SET_FILE_POINTER
#undef MAXIMUM_WAIT_OBJECTS
#undef MAX_PATH
#undef MB_ICONERROR
#undef MB_ICONWARNING
#undef MB_OK
#undef MUTEX_ALL_ACCESS
#undef MUTEX_MODIFY_STATE
#undef OPEN_ALWAYS
#undef OPEN_EXISTING
#undef PAGE_READONLY
#undef PAGE_READWRITE
#undef READ_CONTROL
#undef SECURITY_AUTHENTICATED_USER_RID
#undef SECURITY_DESCRIPTOR_REVISION
#undef SECURITY_NT_AUTHORITY
#undef SE_DACL_PRESENT
#undef STANDARD_RIGHTS_REQUIRED
#undef STILL_ACTIVE
#undef SYNCHRONIZE
#undef THREAD_PRIORITY_ABOVE_NORMAL
#undef THREAD_PRIORITY_BELOW_NORMAL
#undef THREAD_PRIORITY_ERROR_RETURN
#undef THREAD_PRIORITY_HIGHEST
#undef THREAD_PRIORITY_IDLE
#undef THREAD_PRIORITY_LOWEST
#undef THREAD_PRIORITY_NORMAL
#undef THREAD_PRIORITY_TIME_CRITICAL
#undef TRUNCATE_EXISTING
#undef WAIT_ABANDONED
#undef WAIT_ABANDONED_0
#undef WAIT_FAILED
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WRITE_DAC
#undef WRITE_OWNER

#include "os/file.h"
#include "os/handle.h"
#include "os/mapping.h"
#include "os/security.h"
#include "os/sync.h"
#include "os/thread.h"
#include "os/types.h"
#include "os/ui.h"

static_assert(os::detail::win32::kWaitTimeout == os::WAIT_TIMEOUT);
static_assert(os::detail::win32::kWaitAbandoned == os::WAIT_ABANDONED);
static_assert(os::detail::win32::kAlreadyExists == os::ERROR_ALREADY_EXISTS);
static_assert(os::detail::win32::kFileMapAllAccess == os::FILE_MAP_ALL_ACCESS);
static_assert(os::detail::win32::kEventAllAccess == os::EVENT_ALL_ACCESS);
static_assert(os::detail::win32::kTimeCritical == os::THREAD_PRIORITY_TIME_CRITICAL);
static_assert(sizeof(::SECURITY_ATTRIBUTES) == sizeof(os::SECURITY_ATTRIBUTES));
static_assert(sizeof(::SYSTEMTIME) == sizeof(os::SYSTEMTIME));
static_assert(sizeof(::SECURITY_DESCRIPTOR) == sizeof(os::SECURITY_DESCRIPTOR));
static_assert(sizeof(::ACL) == sizeof(os::ACL));

namespace os::detail::win32 {

inline ::LPSECURITY_ATTRIBUTES Native(LPSECURITY_ATTRIBUTES attributes) {
    return reinterpret_cast<::LPSECURITY_ATTRIBUTES>(attributes);
}

}  // namespace os::detail::win32

#endif  // VL_OS_WIN32_WIN32_H_
