// The security-descriptor model and the process heap.
//
// The structures keep Win32's absolute layout, so that a caller sizing an ACL
// as GetLengthSid + 16 gets exactly room for one allow entry, as on Win32.
// Nothing here touches the system: the descriptor only becomes file mode bits
// when a named object is created (ObjectModeFor).
#include "os/security.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "os/handle.h"
#include "os/linux/object_mode.h"
#include "os/linux/seam.h"

namespace os {

namespace {

constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 8;
constexpr DWORD kSidHeaderBytes = 8;  // revision, count, 6-byte authority
constexpr DWORD kAceHeaderBytes = sizeof(ACE_HEADER) + sizeof(DWORD);  // header + mask
constexpr DWORD kMaxAclBytes = 0xFFFF;  // AclSize is a WORD

static_assert(sizeof(ACL) == 8);
static_assert(sizeof(ACE_HEADER) == 4);
static_assert(offsetof(ACCESS_ALLOWED_ACE, SidStart) == 8);
static_assert(sizeof(SID) == 12);

// The heap handle only has to be recognisable; it is not a table entry.
char g_processHeap;

DWORD SidLength(const BYTE* sid) { return kSidHeaderBytes + 4u * sid[1]; }

// Walks the entries of `acl` without trusting its counters: an entry that
// claims to reach past AclSize ends the walk. Returns the offset of the first
// free byte, or 0 when the ACL is malformed.
DWORD UsedBytes(const ACL* acl) {
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    DWORD offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return 0;
        ACE_HEADER header;
        std::memcpy(&header, base + offset, sizeof header);
        if (header.AceSize < sizeof(ACE_HEADER) || offset + header.AceSize > acl->AclSize) return 0;
        offset += header.AceSize;
    }
    return offset;
}

bool IsAuthenticatedUsers(const BYTE* sid, DWORD available) {
    if (available < kSidHeaderBytes + 4) return false;
    if (sid[0] != kSidRevision || sid[1] != 1) return false;
    if (std::memcmp(sid + 2, SECURITY_NT_AUTHORITY.Value, 6) != 0) return false;
    DWORD rid;
    std::memcpy(&rid, sid + kSidHeaderBytes, sizeof rid);
    return rid == SECURITY_AUTHENTICATED_USER_RID;
}

// True when the DACL lets authenticated users read and write.
bool GrantsAuthenticatedUsers(const ACL* acl) {
    if (acl->AclSize < sizeof(ACL)) return false;
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    DWORD offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER header;
        std::memcpy(&header, base + offset, sizeof header);
        if (header.AceSize < sizeof(ACE_HEADER) || offset + header.AceSize > acl->AclSize) return false;
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE && header.AceSize >= kAceHeaderBytes) {
            DWORD mask;
            std::memcpy(&mask, base + offset + sizeof(ACE_HEADER), sizeof mask);
            bool readWrite = (mask & GENERIC_ALL) != 0 ||
                             (mask & (GENERIC_READ | GENERIC_WRITE)) == (GENERIC_READ | GENERIC_WRITE);
            if (readWrite && IsAuthenticatedUsers(base + offset + kAceHeaderBytes, header.AceSize - kAceHeaderBytes))
                return true;
        }
        offset += header.AceSize;
    }
    return false;
}

}  // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (detail::ShouldFail("InitializeSecurityDescriptor")) return FALSE_;
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    SECURITY_DESCRIPTOR* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    std::memset(sd, 0, sizeof *sd);
    sd->Revision = static_cast<BYTE>(revision);
    return TRUE_;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6,
                              DWORD sub7, PSID* sid) {
    if (detail::ShouldFail("AllocateAndInitializeSid")) return FALSE_;
    if (authority == nullptr || sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    if (subAuthorityCount > kMaxSubAuthorities) {
        SetLastError(ERROR_INVALID_SID);  // what Windows answers
        return FALSE_;
    }
    DWORD length = kSidHeaderBytes + 4u * subAuthorityCount;
    std::size_t bytes = length < sizeof(SID) ? sizeof(SID) : length;
    BYTE* memory = static_cast<BYTE*>(std::calloc(1, bytes));
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE_;
    }
    memory[0] = kSidRevision;
    memory[1] = subAuthorityCount;
    std::memcpy(memory + 2, authority->Value, 6);
    const DWORD subs[kMaxSubAuthorities] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    std::memcpy(memory + kSidHeaderBytes, subs, 4u * subAuthorityCount);
    *sid = memory;
    return TRUE_;
}

DWORD GetLengthSid(PSID sid) {
    if (sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return SidLength(static_cast<const BYTE*>(sid));
}

PSID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (detail::ShouldFail("InitializeAcl")) return FALSE_;
    if (acl == nullptr || revision != ACL_REVISION || length > kMaxAclBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    if (length < sizeof(ACL)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE_;
    }
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->Sbz1 = 0;
    // Entries start on DWORD boundaries; a ragged tail is never usable.
    acl->AclSize = static_cast<WORD>(length & ~DWORD{3});
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE_;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    if (detail::ShouldFail("AddAccessAllowedAce")) return FALSE_;
    if (acl == nullptr || sid == nullptr || revision != ACL_REVISION || acl->AclRevision != ACL_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    const BYTE* sidBytes = static_cast<const BYTE*>(sid);
    if (sidBytes[0] != kSidRevision || sidBytes[1] > kMaxSubAuthorities) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE_;
    }
    DWORD used = UsedBytes(acl);
    if (used == 0) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE_;
    }
    DWORD sidLength = SidLength(sidBytes);
    DWORD aceSize = kAceHeaderBytes + sidLength;
    if (used + aceSize > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE_;
    }
    BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + sizeof header, &mask, sizeof mask);
    std::memcpy(at + kAceHeaderBytes, sidBytes, sidLength);
    ++acl->AceCount;
    return TRUE_;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL /*daclDefaulted*/) {
    if (detail::ShouldFail("SetSecurityDescriptorDacl")) return FALSE_;
    SECURITY_DESCRIPTOR* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE_;
    }
    if (daclPresent) {
        sd->Control = static_cast<WORD>(sd->Control | SE_DACL_PRESENT);
        sd->Dacl = dacl;
    } else {
        sd->Control = static_cast<WORD>(sd->Control & ~SE_DACL_PRESENT);
        sd->Dacl = nullptr;
    }
    return TRUE_;
}

HANDLE GetProcessHeap() { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (detail::ShouldFail("HeapAlloc")) return nullptr;
    if (heap != &g_processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Win32 hands out a distinct block even for zero bytes.
    std::size_t size = bytes == 0 ? 1 : bytes;
    void* memory = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
    if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, LPVOID memory) {
    if (detail::ShouldFail("HeapFree")) return FALSE_;
    if (heap != &g_processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE_;
    }
    std::free(memory);
    return TRUE_;
}

unsigned detail::ObjectModeFor(const SECURITY_ATTRIBUTES* attributes, bool globalNamespace) {
    constexpr unsigned kOwnerOnly = 0600;
    constexpr unsigned kOwnerAndGroup = 0660;
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return kOwnerOnly;
    const SECURITY_DESCRIPTOR* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    // A null DACL would mean "everyone" on Win32; nobody here asks for that,
    // so it is not widened beyond the owner.
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_DACL_PRESENT) == 0 || sd->Dacl == nullptr)
        return kOwnerOnly;
    if (!GrantsAuthenticatedUsers(sd->Dacl)) return kOwnerOnly;
    return globalNamespace ? kOwnerAndGroup : kOwnerOnly;
}

}  // namespace os
