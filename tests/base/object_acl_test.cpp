#include "base/object_acl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/test_seam.h"
#if !defined(_WIN32)
#include "os/linux/object_mode.h"
#endif
#include "tests/base/thread_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A list whose free was made to fail is lost on purpose.
struct LeakAllowed {
#if defined(__SANITIZE_ADDRESS__)
    LeakAllowed() { __lsan_disable(); }
    ~LeakAllowed() { __lsan_enable(); }
#endif
};

class ObjectAclTest : public testutil::SeamTest {};

TEST_F(ObjectAclTest, BuildsOneAllowEntryForAuthenticatedUsers) {
    os::SECURITY_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0xAB, sizeof descriptor);  // whatever was there before
    testutil::OutputCapture out(STDOUT_FILENO);
    os::PACL acl = BuildObjectAcl(&descriptor);
    EXPECT_EQ(out.Take(), "");
    ASSERT_NE(acl, nullptr);

    EXPECT_EQ(descriptor.Revision, os::SECURITY_DESCRIPTOR_REVISION);
    EXPECT_NE(descriptor.Control & os::SE_DACL_PRESENT, 0);
    EXPECT_EQ(descriptor.Dacl, acl);

    // One entry, sized exactly as SID length + 16: 8 (list) + 8 (entry
    // header and mask) + 12 (S-1-5-11).
    EXPECT_EQ(acl->AclRevision, os::ACL_REVISION);
    EXPECT_EQ(acl->AceCount, 1);
    EXPECT_EQ(acl->AclSize, 28);
    const auto* bytes = reinterpret_cast<const unsigned char*>(acl);
    os::ACE_HEADER header;
    std::memcpy(&header, bytes + 8, sizeof header);
    EXPECT_EQ(header.AceType, os::ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(header.AceSize, 20);
    os::DWORD mask;
    std::memcpy(&mask, bytes + 12, sizeof mask);
    EXPECT_EQ(mask, 0xE0000000u);
    const unsigned char sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes + 16, sid, sizeof sid), 0);

#ifndef _WIN32
    // What the Linux layer makes of it: group access in the global namespace
    // (Windows applies the descriptor itself).
    os::SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, os::FALSE_};
    EXPECT_EQ(os::detail::ObjectModeFor(&attributes, true), 0660u);
#endif
    FreeObjectAcl(acl);
    FreeObjectAcl(nullptr);  // ignored
}

struct FailingStep {
    const char* function;
    const char* message;  // with the error below
};

void PrintTo(const FailingStep& c, std::ostream* out) { *out << c.function; }

class ObjectAclFailureTest : public ObjectAclTest, public ::testing::WithParamInterface<FailingStep> {};

// Each failing step prints its own line with the last error, frees what was
// allocated (the leak checker of the sanitizer build sees a lost SID or list)
// and gives null.
TEST_P(ObjectAclFailureTest, PrintsTheStepAndReturnsNull) {
    os::SECURITY_DESCRIPTOR descriptor{};
    os::test::FailNext(GetParam().function, 1, 1234);
    testutil::OutputCapture out(STDOUT_FILENO);
    os::PACL acl = BuildObjectAcl(&descriptor);
    std::string printed = out.Take();
    EXPECT_EQ(acl, nullptr);
    EXPECT_EQ(printed, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ObjectAclFailureTest,
    ::testing::Values(
        FailingStep{"InitializeSecurityDescriptor", "InitializeSecurityDescriptor() failed with error 1234\n"},
        FailingStep{"AllocateAndInitializeSid", "AllocateAndInitializeSid() failed with error 1234\n"},
        FailingStep{"HeapAlloc", "HeapAlloc() failed with error 1234\n"},
        FailingStep{"InitializeAcl", "InitializeAcl() failed with error 1234\n"},
        FailingStep{"AddAccessAllowedAce", "AddAccessAllowedAce() failed with error 1234\n"},
        FailingStep{"SetSecurityDescriptorDacl", "SetSecurityDescriptorDacl() failed with error 1234\n"}),
    [](const ::testing::TestParamInfo<FailingStep>& info) { return std::string(info.param.function); });

TEST_F(ObjectAclTest, CreateCallGetsNonInheritableAttributesWithTheList) {
    os::HANDLE fake = reinterpret_cast<os::HANDLE>(0x1234);
    bool called = false;
    os::HANDLE result = base::CreateWithObjectAcl([&](os::LPSECURITY_ATTRIBUTES attributes) {
        called = true;
        EXPECT_NE(attributes, nullptr);
        if (attributes != nullptr) {
            EXPECT_EQ(attributes->nLength, sizeof(os::SECURITY_ATTRIBUTES));
            EXPECT_EQ(attributes->bInheritHandle, os::FALSE_);
            const auto* descriptor = static_cast<const os::SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
            EXPECT_NE(descriptor, nullptr);
            if (descriptor != nullptr) {
                EXPECT_NE(descriptor->Control & os::SE_DACL_PRESENT, 0);
                EXPECT_NE(descriptor->Dacl, nullptr);
                if (descriptor->Dacl != nullptr) {
                    EXPECT_EQ(descriptor->Dacl->AceCount, 1);
                }
            }
#ifndef _WIN32
            EXPECT_EQ(os::detail::ObjectModeFor(attributes, true), 0660u);
#endif
        }
        return fake;
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(result, fake);
}

TEST_F(ObjectAclTest, CreateCallWithoutListGetsNullAttributes) {
    os::test::FailNext("InitializeAcl", 1, 8);
    testutil::OutputCapture out(STDOUT_FILENO);
    os::LPSECURITY_ATTRIBUTES seen = reinterpret_cast<os::LPSECURITY_ATTRIBUTES>(1);
    os::HANDLE result = base::CreateWithObjectAcl([&](os::LPSECURITY_ATTRIBUTES attributes) {
        seen = attributes;
        return os::HANDLE{nullptr};
    });
    EXPECT_EQ(out.Take(), "InitializeAcl() failed with error 8\n");
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(result, nullptr);
}

// Callers read ERROR_ALREADY_EXISTS after the create call; freeing the list
// in between must not overwrite it, even when the free itself fails.
TEST_F(ObjectAclTest, CreateCallKeepsItsLastErrorAcrossTheFree) {
    os::test::FailNext("HeapFree", 1, 99);
    [[maybe_unused]] LeakAllowed leakAllowed;
    base::CreateWithObjectAcl([](os::LPSECURITY_ATTRIBUTES) {
        os::SetLastError(os::ERROR_ALREADY_EXISTS);
        return reinterpret_cast<os::HANDLE>(0x1234);
    });
    EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS);
}

}  // namespace
