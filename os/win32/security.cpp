// The security-descriptor calls and the process heap: Windows' own. The
// descriptor the libraries build is the one Windows applies to new objects.
#include "os/win32/win32.h"

#include "os/seam.h"

namespace os {

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (detail::ShouldFail("InitializeSecurityDescriptor")) return FALSE_;
    return ::InitializeSecurityDescriptor(descriptor, revision) ? TRUE_ : FALSE_;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6,
                              DWORD sub7, PSID* sid) {
    if (detail::ShouldFail("AllocateAndInitializeSid")) return FALSE_;
    return ::AllocateAndInitializeSid(reinterpret_cast<::PSID_IDENTIFIER_AUTHORITY>(authority), subAuthorityCount,
                                      sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7, sid)
               ? TRUE_
               : FALSE_;
}

DWORD GetLengthSid(PSID sid) { return ::GetLengthSid(sid); }

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (detail::ShouldFail("InitializeAcl")) return FALSE_;
    // Windows writes through a null list (an access violation); refuse it,
    // as the Linux layer does.
    if (acl == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    return ::InitializeAcl(reinterpret_cast<::PACL>(acl), length, revision) ? TRUE_ : FALSE_;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    if (detail::ShouldFail("AddAccessAllowedAce")) return FALSE_;
    return ::AddAccessAllowedAce(reinterpret_cast<::PACL>(acl), revision, mask, sid) ? TRUE_ : FALSE_;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
    if (detail::ShouldFail("SetSecurityDescriptorDacl")) return FALSE_;
    return ::SetSecurityDescriptorDacl(descriptor, daclPresent, reinterpret_cast<::PACL>(dacl), daclDefaulted)
               ? TRUE_
               : FALSE_;
}

PSID FreeSid(PSID sid) { return ::FreeSid(sid); }

HANDLE GetProcessHeap() { return ::GetProcessHeap(); }

namespace {

// The process heap is the only heap the layer hands out; Windows takes any
// other value for a heap and reads through it.
bool IsProcessHeap(HANDLE heap) {
    if (heap == ::GetProcessHeap()) return true;
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (detail::ShouldFail("HeapAlloc")) return nullptr;
    if (!IsProcessHeap(heap)) return nullptr;
    return ::HeapAlloc(heap, flags, bytes);
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
    if (detail::ShouldFail("HeapFree")) return FALSE_;
    if (!IsProcessHeap(heap)) return FALSE_;
    return ::HeapFree(heap, flags, memory) ? TRUE_ : FALSE_;
}

}  // namespace os
