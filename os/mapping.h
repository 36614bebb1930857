// Page-file backed file mappings and their views.
//
// The naming, namespace, lifetime and permission rules are those of
// os/sync.h. A mapping's pages are reserved when it is created, so that a
// full shared-memory file system makes the create fail (ERROR_DISK_FULL or
// ERROR_NOT_ENOUGH_MEMORY) instead of a later access faulting. A new mapping
// is zero-filled.
#ifndef VL_OS_MAPPING_H_
#define VL_OS_MAPPING_H_

#include <atomic>

#include "os/types.h"

namespace os {

// file must be INVALID_HANDLE_VALUE (page-file backed); protect PAGE_READWRITE.
// The size is sizeHigh:sizeLow bytes, more than 0. On an existing name returns
// a handle to the existing mapping with ERROR_ALREADY_EXISTS (its size stays
// what its creator made). Null on failure.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name);

// Opens an existing named mapping. access is FILE_MAP_READ and/or
// FILE_MAP_WRITE (FILE_MAP_ALL_ACCESS is granted to the owner only).
HANDLE OpenFileMappingA(DWORD access, BOOL inheritHandle, LPCSTR name);

// Maps `bytes` bytes at `offsetLow` (0 = the whole mapping). The view keeps
// the mapping alive until UnmapViewOfFile, also after CloseHandle of the
// mapping handle. Null on failure (ERROR_NOT_ENOUGH_MEMORY also when the
// process holds so many views and named objects that no more can be
// guarded against a peer cutting the file short: os/README.md).
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);

// Not Win32: the number of bytes really mapped at `view` (as returned by
// MapViewOfFile), 0 for an address that is not a view. A mapping opened by
// name has the size its creator gave it, whatever its header claims; callers
// check the sizes they read from shared memory against this.
SIZE_T ViewSize(LPCVOID view);

// Not Win32: TRUE once the file under `view` was cut short by somebody (a
// peer with write access may ftruncate it). The access that ran into the
// missing pages did not fault: the whole view now reads zeros, and what is
// written to it reaches nobody. The owner should treat the mapping as gone
// and unmap it. FALSE for an intact view or an address that is not one.
BOOL ViewBroken(LPCVOID view);

// Not Win32: false while no view, event or mutex of this process has had its
// file cut short, so that ViewBroken and ObjectBroken are FALSE for all of
// them; one relaxed load, the first look for callers on a hot path. Once it
// is true, ask those two about the objects in hand.
#if defined(_WIN32)
inline bool AnyObjectBroken() { return false; }  // Windows' objects cannot be cut short
#else
namespace detail {
extern std::atomic<bool> g_anyMappingBroken;  // os/linux/bus_guard.h
}
inline bool AnyObjectBroken() { return detail::g_anyMappingBroken.load(std::memory_order_relaxed); }
#endif

}  // namespace os

#endif  // VL_OS_MAPPING_H_
