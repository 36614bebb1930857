// Page-file backed file mappings: Windows' own. Windows commits the pages
// against the commit charge at creation, so a create fails cleanly when
// memory is short, and a new mapping is zero-filled.
#include "os/win32/win32.h"

#include "os/seam.h"

namespace os {

using detail::win32::Native;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name) {
    if (detail::ShouldFail("CreateFileMappingA")) return nullptr;
    return ::CreateFileMappingA(file, Native(attributes), protect, sizeHigh, sizeLow, name);
}

HANDLE OpenFileMappingA(DWORD access, BOOL inheritHandle, LPCSTR name) {
    if (detail::ShouldFail("OpenFileMappingA")) return nullptr;
    return ::OpenFileMappingA(access, inheritHandle, name);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    if (detail::ShouldFail("MapViewOfFile")) return nullptr;
    return ::MapViewOfFile(mapping, access, offsetHigh, offsetLow, bytes);
}

BOOL UnmapViewOfFile(LPCVOID view) {
    if (detail::ShouldFail("UnmapViewOfFile")) return FALSE_;
    return ::UnmapViewOfFile(view) ? TRUE_ : FALSE_;
}

SIZE_T ViewSize(LPCVOID view) {
    // A view is one region of mapped pages starting at its own address: the
    // mapping's size rounded up to whole pages.
    if (view == nullptr) return 0;
    ::MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(view, &info, sizeof info) != sizeof info) return 0;
    if (info.Type != MEM_MAPPED || info.State != MEM_COMMIT || info.AllocationBase != view) return 0;
    return info.RegionSize;
}

// A section's size is fixed when it is made: no peer can cut it short.
BOOL ViewBroken(LPCVOID /*view*/) { return FALSE_; }

}  // namespace os
