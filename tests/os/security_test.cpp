/*
 * Tests the calls that build a security descriptor and the objects created with it. The data runs
 * one way: a SID is allocated, an ACL is sized from its length and initialised, an allow entry is
 * added, the ACL is attached to a descriptor, and the descriptor goes into the attributes given to
 * the create calls. The order matters, since the ACL and the descriptor must be initialised before
 * anything is put into them. The descriptor points at the caller's ACL, so that storage has to
 * live as long as the descriptor is used. Outside Windows the tests also check which file mode a
 * descriptor leads to.
 */
#include "os/security.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/mapping.h"
#include "os/sync.h"
#include "os/test_seam.h"
#if !defined(_WIN32)
#include "os/linux/object_mode.h"
#endif
#include "tests/support/child.h"

namespace {

using namespace os;

// Keeps each SID made through Sid until the test ends, so ACL code and test bodies can use the
// pointers without freeing them.
class SecurityTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Drops injected failures that a test did not use up, so that they cannot hit calls made
        // by a later test.
        os::test::ClearFailures();
        for (PSID sid : m_sids) FreeSid(sid);
    }

    // The fixture owns the returned SID, so the caller must not free it. Only the first
    // sub-authority can be chosen; the others are passed as zero.
    PSID Sid(SID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0) {
        PSID sid = nullptr;
        EXPECT_TRUE(AllocateAndInitializeSid(&authority, count, sub0, 0, 0, 0, 0, 0, 0, 0, &sid));
        m_sids.push_back(sid);
        return sid;
    }
    PSID AuthenticatedUsers() { return Sid(SECURITY_NT_AUTHORITY, 1, SECURITY_AUTHENTICATED_USER_RID); }

    std::vector<PSID> m_sids;
};

TEST_F(SecurityTest, SidLengthGrowsWithSubAuthorities) {
    for (BYTE count = 0; count <= 8; ++count) {
        PSID sid = Sid(SECURITY_NT_AUTHORITY, count, 7);
        // A SID has 8 fixed bytes (revision, count and a six-byte authority) and 4 bytes per
        // sub-authority, so the lengths run from 8 for none to 40 for eight.
        EXPECT_EQ(GetLengthSid(sid), 8u + 4u * count) << "sub-authorities " << int(count);
    }
    EXPECT_EQ(GetLengthSid(AuthenticatedUsers()), 12u);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // Eight sub-authorities are the most a SID can be allocated with here. A refused call must
    // also leave the output pointer null.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_EQ(sid, nullptr);
}

// The object routine sizes its ACL as GetLengthSid + 16: that must hold one
// allow entry exactly, and not a byte less.
TEST_F(SecurityTest, AclOfSidLengthPlus16HoldsExactlyOneAllowEntry) {
    PSID sid = AuthenticatedUsers();
    // With one sub-authority the SID takes 12 bytes, giving 28. That is the 8-byte ACL header plus
    // one entry of 20: a 4-byte entry header, a 4-byte mask and the SID.
    const DWORD length = GetLengthSid(sid) + 16;

    struct Case {
        DWORD size;
        bool fits;
    };
    // The sizes are 28, 27, 24 and 31. The last one shows that three spare bytes do no harm but
    // are not enough for a second entry.
    for (Case c : {Case{length, true}, Case{length - 1, false}, Case{length - 4, false}, Case{length + 3, true}}) {
        SCOPED_TRACE(c.size);
        // Larger than each tested size and filled with zeros, so that a write beyond the ACL shows
        // up in the loop at the end.
        std::vector<unsigned char> storage(64, 0);
        PACL acl = reinterpret_cast<PACL>(storage.data());
        ASSERT_TRUE(InitializeAcl(acl, c.size, ACL_REVISION));
        EXPECT_EQ(AddAccessAllowedAce(acl, ACL_REVISION, 0xE0000000u, sid), c.fits ? TRUE_ : FALSE_);
        if (c.fits) {
            EXPECT_EQ(acl->AceCount, 1);
            // No room for a second one.
            EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, sid));
        }
        // Valid for both kinds of case, because the latest call was a refused add: the second
        // entry where one fits, the first entry where none does.
        EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
        EXPECT_EQ(acl->AceCount, c.fits ? 1 : 0);
        // Nothing was written past the ACL's own size.
        for (std::size_t i = c.size; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
    }
}

TEST_F(SecurityTest, InitializeAclRefusesBadSizesAndRevisions) {
    unsigned char storage[64];
    PACL acl = reinterpret_cast<PACL>(storage);
    struct Case {
        DWORD size;
        DWORD revision;
        DWORD error;
    };
    // Four bytes cannot hold the 8-byte ACL header, 7 is not an accepted revision, and 0x10000 is
    // one more than the 16-bit size field of an ACL can store.
    for (Case c : {Case{4, ACL_REVISION, ERROR_INSUFFICIENT_BUFFER}, Case{64, 7, ERROR_INVALID_PARAMETER},
                   Case{0x10000, ACL_REVISION, ERROR_INVALID_PARAMETER}}) {
        SCOPED_TRACE(c.size);
        EXPECT_FALSE(InitializeAcl(acl, c.size, c.revision));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(InitializeAcl(nullptr, 64, ACL_REVISION));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// What a descriptor stands for is Windows' own business on Windows, where it
// is applied to the object as it is; the Linux layer turns it into file modes.
#ifndef _WIN32

// One descriptor built by the object routine's steps, with the DACL's entries
// given by the case.
struct AceSpec {
    SID_IDENTIFIER_AUTHORITY authority;
    DWORD rid;
    DWORD mask;
};

// The flags say how far the chain from attributes to ACL is built, and daclNull tells a null DACL
// from one that is present but has no entries. The two modes are those expected when the second
// argument of ObjectModeFor is true (global) or false (local).
struct ModeCase {
    const char* what;
    bool attributes;
    bool descriptor;
    bool daclPresent;
    bool daclNull;
    std::vector<AceSpec> aces;
    unsigned globalMode;
    unsigned localMode;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.what; }


class ObjectModeTest : public SecurityTest, public ::testing::WithParamInterface<ModeCase> {};

// Differs from the NT authority, so a case can pair it with rid 11 and show that the rid alone
// does not identify authenticated users.
constexpr SID_IDENTIFIER_AUTHORITY kWorld = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY kNt = SECURITY_NT_AUTHORITY;

TEST_P(ObjectModeTest, DescriptorBecomesFileMode) {
    const ModeCase& c = GetParam();
    // Room for more than the table needs: two entries of 20 bytes and the header make 48.
    std::vector<unsigned char> aclStorage(256, 0);
    PACL acl = reinterpret_cast<PACL>(aclStorage.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclStorage.size()), ACL_REVISION));
    for (const AceSpec& ace : c.aces) {
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, ace.mask, Sid(ace.authority, 1, ace.rid)));
    }

    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // Without this call the descriptor stays as initialised, which is the "no dacl" case.
    if (c.daclPresent) {
        ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE_, c.daclNull ? nullptr : acl, FALSE_));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, c.descriptor ? &sd : nullptr, FALSE_};
    const SECURITY_ATTRIBUTES* attributes = c.attributes ? &sa : nullptr;

    // The same attributes are asked about twice, so that only the global flag can account for a
    // difference between the two modes.
    EXPECT_EQ(detail::ObjectModeFor(attributes, true), c.globalMode);
    EXPECT_EQ(detail::ObjectModeFor(attributes, false), c.localMode);
}

// Group access (0660) appears only for a global object with an entry that gives authenticated
// users both read and write; local objects stay at 0600 in each case. The mask 0xE0000000 is
// generic read, write and execute (0x80000000 + 0x40000000 + 0x20000000), so it qualifies, while
// read alone does not. A null DACL does not widen the mode, and a matching entry counts even when
// it comes second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectModeTest,
    ::testing::Values(
        ModeCase{"no attributes", false, false, false, false, {}, 0600, 0600},
        ModeCase{"no descriptor", true, false, false, false, {}, 0600, 0600},
        ModeCase{"no dacl", true, true, false, false, {}, 0600, 0600},
        ModeCase{"null dacl", true, true, true, true, {}, 0600, 0600},
        ModeCase{"empty dacl", true, true, true, false, {}, 0600, 0600},
        ModeCase{"authenticated users, the routine's mask", true, true, true, false, {{kNt, 11, 0xE0000000u}}, 0660, 0600},
        ModeCase{"authenticated users, read and write", true, true, true, false,
                 {{kNt, 11, GENERIC_READ | GENERIC_WRITE}}, 0660, 0600},
        ModeCase{"authenticated users, all", true, true, true, false, {{kNt, 11, GENERIC_ALL}}, 0660, 0600},
        ModeCase{"authenticated users, read only", true, true, true, false, {{kNt, 11, GENERIC_READ}}, 0600, 0600},
        ModeCase{"local system", true, true, true, false, {{kNt, 18, 0xE0000000u}}, 0600, 0600},
        ModeCase{"world authority, rid 11", true, true, true, false, {{kWorld, 11, 0xE0000000u}}, 0600, 0600},
        ModeCase{"second entry grants", true, true, true, false,
                 {{kNt, 18, GENERIC_ALL}, {kNt, 11, 0xE0000000u}}, 0660, 0600}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
        std::string name;
        // Test names may hold only letters, digits and underscores, so "no dacl" becomes
        // "no_dacl". Descriptions must still differ after this change. The cast is needed because
        // isalnum is undefined for negative char values.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Starts from an intact ACL that gives 0660 and then damages its bytes step by step. The steps
// build on each other, so their order matters.
TEST_F(SecurityTest, DamagedAclNeverWidensTheMode) {
    std::vector<unsigned char> storage(64, 0);
    PACL acl = reinterpret_cast<PACL>(storage.data());
    ASSERT_TRUE(InitializeAcl(acl, GetLengthSid(AuthenticatedUsers()) + 16, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0xE0000000u, AuthenticatedUsers()));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE_, acl, FALSE_));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE_};
    ASSERT_EQ(detail::ObjectModeFor(&sa, true), 0660u);

    acl->AceCount = 40;  // claims entries beyond its size
    EXPECT_EQ(detail::ObjectModeFor(&sa, true), 0660u);  // the real entry comes first
    // The first entry starts right after the 8-byte ACL header, and its own header holds the entry
    // size. With that size at zero, a walk that steps by entry size would not move on, so reading
    // has to stop there without granting anything.
    std::memset(storage.data() + 8, 0, 4);       // zero-sized first entry
    EXPECT_EQ(detail::ObjectModeFor(&sa, true), 0600u);
    acl->AceCount = 1;
    // The entry at offset 8 claims 20 bytes and so ends at 28, beyond the stated size of 12. Its
    // mask and SID are still in memory from the first add, so only a check against AclSize keeps
    // the mode at 0600.
    acl->AclSize = 12;  // entry reaches past the end
    storage[10] = 20;
    EXPECT_EQ(detail::ObjectModeFor(&sa, true), 0600u);
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, AuthenticatedUsers()));
}

#endif  // !_WIN32

TEST_F(SecurityTest, HeapHonoursZeroMemory) {
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    for (int round = 0; round < 4; ++round) {
        unsigned char* dirty = static_cast<unsigned char*>(HeapAlloc(heap, 0, 40));
        ASSERT_NE(dirty, nullptr);
        // Fills the block before freeing it, so that if the heap hands the same memory out again,
        // a missing zero fill shows as 0xAB. The rounds give such reuse several chances.
        std::memset(dirty, 0xAB, 40);
        ASSERT_TRUE(HeapFree(heap, 0, dirty));
        unsigned char* clean = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 40));
        ASSERT_NE(clean, nullptr);
        for (int i = 0; i < 40; ++i) ASSERT_EQ(clean[i], 0) << "byte " << i;
        ASSERT_TRUE(HeapFree(heap, 0, clean));
    }
    void* empty = HeapAlloc(heap, 0, 0);
    EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";
    EXPECT_TRUE(HeapFree(heap, 0, empty));
    // A handle that did not come from GetProcessHeap has to be refused with an error, not used.
    EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(0x1234), 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Each step of the object routine reports an injected failure with its error.
TEST_F(SecurityTest, EveryStepHonoursInjectedFailure) {
    SECURITY_DESCRIPTOR sd;
    unsigned char aclStorage[64];
    PACL acl = reinterpret_cast<PACL>(aclStorage);
    PSID sid = AuthenticatedUsers();
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // Pairs a function's name with a call that reaches it. The call is a plain function pointer,
    // so the lambdas cannot capture and get what they need as parameters.
    struct Step {
        const char* function;
        bool (*call)(SECURITY_DESCRIPTOR*, PACL, PSID, SID_IDENTIFIER_AUTHORITY*);
    };
    const Step steps[] = {
        {"InitializeSecurityDescriptor",
         [](SECURITY_DESCRIPTOR* d, PACL, PSID, SID_IDENTIFIER_AUTHORITY*) {
             return InitializeSecurityDescriptor(d, SECURITY_DESCRIPTOR_REVISION) != FALSE_;
         }},
        {"AllocateAndInitializeSid",
         [](SECURITY_DESCRIPTOR*, PACL, PSID, SID_IDENTIFIER_AUTHORITY* a) {
             PSID s = nullptr;
             // On an injected failure FreeSid still runs before the test reads the last error, so
             // it has to leave that error unchanged. The same holds for HeapFree in the next step.
             bool ok = AllocateAndInitializeSid(a, 1, 11, 0, 0, 0, 0, 0, 0, 0, &s) != FALSE_;
             FreeSid(s);
             return ok;
         }},
        {"HeapAlloc",
         [](SECURITY_DESCRIPTOR*, PACL, PSID, SID_IDENTIFIER_AUTHORITY*) {
             void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 28);
             HeapFree(GetProcessHeap(), 0, p);
             return p != nullptr;
         }},
        {"InitializeAcl",
         [](SECURITY_DESCRIPTOR*, PACL a, PSID, SID_IDENTIFIER_AUTHORITY*) {
             return InitializeAcl(a, 28, ACL_REVISION) != FALSE_;
         }},
        {"AddAccessAllowedAce",
         [](SECURITY_DESCRIPTOR*, PACL a, PSID s, SID_IDENTIFIER_AUTHORITY*) {
             // Initialises the ACL again on each call, because 28 bytes hold just one entry and a
             // second add to the same ACL would fail for lack of space.
             return InitializeAcl(a, 28, ACL_REVISION) && AddAccessAllowedAce(a, ACL_REVISION, 0xE0000000u, s);
         }},
        {"SetSecurityDescriptorDacl",
         [](SECURITY_DESCRIPTOR* d, PACL a, PSID, SID_IDENTIFIER_AUTHORITY*) {
             // The initialisation is not the function set to fail in this step, so it succeeds and
             // the injected error can come only from the second call.
             return InitializeSecurityDescriptor(d, SECURITY_DESCRIPTOR_REVISION) &&
                    SetSecurityDescriptorDacl(d, TRUE_, a, FALSE_);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.function);
        // Arms one failure with error 1234 for this function. The first call must report it, and
        // the repeated call must succeed, which shows that the failure was used up.
        os::test::FailNext(step.function, 1, 1234);
        EXPECT_FALSE(step.call(&sd, acl, sid, &nt));
        EXPECT_EQ(GetLastError(), 1234u);
        EXPECT_TRUE(step.call(&sd, acl, sid, &nt)) << "only the next call fails";
    }
}

// The descriptor the object routine builds (authenticated users may read,
// write and execute) is accepted by every create call, and the creator then
// opens each object with the rights the libraries ask for and uses it.
TEST_F(SecurityTest, ObjectsMadeWithTheRoutinesDescriptorOpenWithTheLibrariesRights) {
    PSID sid = AuthenticatedUsers();
    std::vector<unsigned char> storage(GetLengthSid(sid) + 16, 0);
    PACL acl = reinterpret_cast<PACL>(storage.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(storage.size()), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0xE0000000u, sid));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE_, acl, FALSE_));
    EXPECT_NE(sd.Control & SE_DACL_PRESENT, 0);
    // The descriptor refers to this very ACL and not to a copy, so storage has to stay in place
    // until the create calls are done.
    EXPECT_EQ(sd.Dacl, acl);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE_};

    const std::string name = "Global\\" + support::UniqueName("acl");
    // The suffixes e, x and m give the three objects different names, as Windows keeps events,
    // mutexes and mappings in one namespace.
    HANDLE event = CreateEventA(&sa, FALSE_, FALSE_, (name + "e").c_str());
    HANDLE mutex = CreateMutexA(&sa, FALSE_, (name + "x").c_str());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, (name + "m").c_str());
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(mapping, nullptr);

    HANDLE openedEvent = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE_, (name + "e").c_str());
    HANDLE openedMutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE_, (name + "x").c_str());
    HANDLE openedMapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE_, (name + "m").c_str());
    ASSERT_NE(openedEvent, nullptr);
    ASSERT_NE(openedMutex, nullptr);
    ASSERT_NE(openedMapping, nullptr);
    // Set through the opened handle and waited for through the creator's, so both must refer to
    // the same event.
    EXPECT_TRUE(SetEvent(openedEvent));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The wait makes this thread the owner of the mutex, which ReleaseMutex on the next line
    // requires.
    EXPECT_EQ(WaitForSingleObject(openedMutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(openedMutex));
    // A size of zero maps the whole 4096-byte object. Text written through one view and read
    // through the other shows that both handles reach the same memory.
    char* mine = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    char* theirs = static_cast<char*>(MapViewOfFile(openedMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    std::strcpy(theirs, "seen");
    EXPECT_STREQ(mine, "seen");
    UnmapViewOfFile(theirs);
    UnmapViewOfFile(mine);
    for (HANDLE h : {openedEvent, openedMutex, openedMapping, event, mutex, mapping}) EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
