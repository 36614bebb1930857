/*
 * Grants one group access through a list that the caller's security descriptor ends up pointing
 * to. The SID comes first because its length decides how big the list must be. Once attached, the
 * list has to outlive every use of the descriptor, so it is returned for the caller to free, while
 * the SID is only needed until its entry has been added.
 */
#include "base/object_acl.h"

#include <cstdio>

namespace {

constexpr os::DWORD kObjectAccess = os::GENERIC_READ | os::GENERIC_WRITE | os::GENERIC_EXECUTE;
// ACL header (8) + allow-entry header and mask (8) in front of the SID.
constexpr os::DWORD kAclOverhead = 16;

// The SID is freed on every way out of BuildObjectAcl.
class SidHolder {
public:
    ~SidHolder() {
        if (m_sid != nullptr) os::FreeSid(m_sid);
    }
    os::PSID* Out() { return &m_sid; }
    os::PSID Get() const { return m_sid; }

private:
    os::PSID m_sid = nullptr;
};

// The last error is read before the flush and the free can change it. Steps that fail before the
// list exists pass null, which FreeObjectAcl ignores.
os::PACL Fail(const char* step, os::PACL acl) {
    std::printf("%s() failed with error %d\n", step, static_cast<int>(os::GetLastError()));
    // A failure report must not sit in a buffer if the process dies soon after.
    std::fflush(stdout);
    FreeObjectAcl(acl);
    return nullptr;
}

}  // namespace

os::PACL BuildObjectAcl(os::PSECURITY_DESCRIPTOR descriptor) {
    if (!os::InitializeSecurityDescriptor(descriptor, os::SECURITY_DESCRIPTOR_REVISION))
        return Fail("InitializeSecurityDescriptor", nullptr);

    os::SID_IDENTIFIER_AUTHORITY authority = os::SECURITY_NT_AUTHORITY;
    // Fail's report is evaluated before this destructor runs, so FreeSid cannot alter the error
    // code that is printed.
    SidHolder sid;
    if (!os::AllocateAndInitializeSid(&authority, 1, os::SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                      sid.Out()))
        return Fail("AllocateAndInitializeSid", nullptr);

    // A SID with one sub-authority takes 12 bytes, which makes the list 28 bytes.
    os::DWORD length = os::GetLengthSid(sid.Get()) + kAclOverhead;
    os::PACL acl = static_cast<os::PACL>(os::HeapAlloc(os::GetProcessHeap(), os::HEAP_ZERO_MEMORY, length));
    if (acl == nullptr) return Fail("HeapAlloc", nullptr);

    if (!os::InitializeAcl(acl, length, os::ACL_REVISION)) return Fail("InitializeAcl", acl);
    if (!os::AddAccessAllowedAce(acl, os::ACL_REVISION, kObjectAccess, sid.Get()))
        return Fail("AddAccessAllowedAce", acl);
    if (!os::SetSecurityDescriptorDacl(descriptor, os::TRUE_, acl, os::FALSE_))
        return Fail("SetSecurityDescriptorDacl", acl);
    return acl;
}

void FreeObjectAcl(os::PACL acl) {
    if (acl != nullptr) os::HeapFree(os::GetProcessHeap(), 0, acl);
}
