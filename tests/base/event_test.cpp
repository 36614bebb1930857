/*
 * Exercises CEvent within one process, between processes and between users. The in-process tests
 * work two wrappers on one uniquely named event and tell from signals crossing over that both
 * reach the same object. The owner-gone test starts a child process that waits on the event while
 * the parent destroys its owner, and compares the wait results the child prints. The access tests
 * need root: they run a lambda as another user through RunAs and turn its return value into a pass
 * or the number of the failed step. Failures of single system calls are armed through the test
 * seam just before the call under test.
 */
#include "base/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "os/handle.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "tests/base/thread_test_util.h"
#include "tests/support/child.h"

namespace {

using testutil::kOtherGid;
using testutil::kOtherUid;

class EventTest : public testutil::SeamTest {};

TEST_F(EventTest, WrapperWithoutHandleDoesNothing) {
    CEvent event;
    EXPECT_FALSE(event.IsValid());
    EXPECT_EQ(event.GetHandle(), nullptr);
    EXPECT_EQ(event.Wait(os::INFINITE), os::WAIT_OBJECT_0);  // at once
    event.Set();
    event.Reset();
    event.Close();
    // Opening a name that was not created returns 0 and leaves the wrapper empty, so it can still
    // take a handle later.
    EXPECT_EQ(event.Open(false, support::UniqueName("missing").c_str()), 0);
    EXPECT_FALSE(event.IsValid());
}

TEST_F(EventTest, CreateAndOpenKeepTheFirstHandle) {
    std::string name = support::UniqueName("evkeep");
    CEvent creator;
    creator.Create(false, false, name.c_str());
    ASSERT_TRUE(creator.IsValid());
    os::HANDLE created = creator.GetHandle();
    // Create on a wrapper that already holds a handle is ignored, even with other settings and
    // another name; replacing the handle would cut the owner off from those who opened the first
    // event.
    creator.Create(true, true, support::UniqueName("other").c_str());
    EXPECT_EQ(creator.GetHandle(), created);

    CEvent opener;
    ASSERT_EQ(opener.Open(false, name.c_str()), 1);
    os::HANDLE opened = opener.GetHandle();
    EXPECT_EQ(opener.Open(false, name.c_str()), 0);
    EXPECT_EQ(opener.GetHandle(), opened);

    // Both reach one auto-reset event.
    EXPECT_EQ(creator.Wait(0), os::WAIT_TIMEOUT);
    // One Set on an auto-reset event satisfies one Wait: the first Wait(0) takes the signal and
    // the second times out.
    opener.Set();
    EXPECT_EQ(creator.Wait(0), os::WAIT_OBJECT_0);
    EXPECT_EQ(creator.Wait(0), os::WAIT_TIMEOUT);
    opener.Set();
    // The signal was set through one wrapper and is cleared through the other, so the wait after
    // it finds nothing.
    creator.Reset();
    EXPECT_EQ(creator.Wait(0), os::WAIT_TIMEOUT);
    opener.Close();
    EXPECT_FALSE(opener.IsValid());
}

// A creating end that finds the name taken by an object it may not ask full
// rights on joins it with the rights of an opener.
TEST_F(EventTest, CreateRefusedOnAnExistingNameJoinsItByOpening) {
    std::string name = support::UniqueName("evjoin");
    CEvent first;
    first.Create(false, false, name.c_str());
    ASSERT_TRUE(first.IsValid());
    // Makes the next CreateEventA report access denied, so Create can only end valid by opening
    // the existing name.
    os::test::FailNext("CreateEventA", 1, os::ERROR_ACCESS_DENIED);
    CEvent second;
    second.Create(false, false, name.c_str());
    ASSERT_TRUE(second.IsValid());
    second.Set();
    EXPECT_EQ(first.Wait(0), os::WAIT_OBJECT_0);
}

// The child says "ready" after its open succeeded, so the parent knows it holds its own handle
// before the owner goes away. The results are printed as numbers: 0 is WAIT_OBJECT_0 and 258 is
// WAIT_TIMEOUT.
VL_CHILD(event_waiter) {
    CEvent event;
    if (event.Open(false, args.at(0).c_str()) != 1) {
        support::Say("open failed");
        return 1;
    }
    support::Say("ready");
    os::DWORD first = event.Wait(10000);
    os::DWORD second = event.Wait(300);
    support::Say("first " + std::to_string(first));
    support::Say("second " + std::to_string(second));
    return 0;
}

// secondWait is the number the child prints for its second wait: "258" when the first wait used up
// the signal (auto-reset), "0" when the event stays signalled (manual-reset).
struct GoneCase {
    bool manualReset;
    const char* secondWait;
};

void PrintTo(const GoneCase& c, std::ostream* out) { *out << (c.manualReset ? "ManualReset" : "AutoReset"); }

class EventOwnerGoneTest : public ::testing::TestWithParam<GoneCase> {};

// The owner's destructor signals before it closes: a waiter in another
// process wakes once (an auto-reset event is then clear again; a
// manual-reset one stays signalled).
TEST_P(EventOwnerGoneTest, WaiterInAnotherProcessWakes) {
    std::string name = support::UniqueName("evgone");
    auto owner = std::make_unique<CEvent>();
    owner->Create(GetParam().manualReset, false, name.c_str());
    ASSERT_TRUE(owner->IsValid());
    support::Child child;
    ASSERT_TRUE(child.Spawn("event_waiter", {name}));
    // Without this wait the owner could be destroyed before the child opened the name, and the
    // child's Open would fail.
    ASSERT_TRUE(child.Expect("ready"));
    owner.reset();
    EXPECT_TRUE(child.Expect("first 0"));
    EXPECT_TRUE(child.Expect(std::string("second ") + GetParam().secondWait));
    EXPECT_EQ(child.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventOwnerGoneTest,
                         ::testing::Values(GoneCase{false, "258"}, GoneCase{true, "0"}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) {
                             return std::string(info.param.manualReset ? "ManualReset" : "AutoReset");
                         });

// Another user of the creator's group: opens with the listed rights, is
// refused full rights, and a create on the name joins the event.
TEST_F(EventTest, GroupMemberOfAnotherUserJoinsWithTheListedRightsOnly) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    std::string name = "Global\\" + support::UniqueName("evacl");
    CEvent event;
    event.Create(false, false, name.c_str());
    ASSERT_TRUE(event.IsValid());
    // Keeping the creator's group while changing the user puts the child under the group's rights,
    // not the owner's. Codes 10 to 14 tell which step failed.
    int rc = support::RunAs(kOtherUid, getgid(), [&] {
        CEvent opened;
        if (opened.Open(false, name.c_str()) != 1) return 10;
        if (os::OpenEventA(os::EVENT_ALL_ACCESS, os::FALSE_, name.c_str()) != nullptr) return 11;
        if (os::GetLastError() != os::ERROR_ACCESS_DENIED) return 12;
        CEvent created;
        created.Create(false, false, name.c_str());
        if (!created.IsValid()) return 13;
        created.Set();
        if (opened.Wait(0) != os::WAIT_OBJECT_0) return 14;  // one event
        opened.Close();
        created.Close();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(EventTest, UserOutsideTheGroupIsRefused) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    std::string name = "Global\\" + support::UniqueName("evout");
    CEvent event;
    event.Create(false, false, name.c_str());
    ASSERT_TRUE(event.IsValid());
    // With another group as well, neither the open nor the create that falls back to opening may
    // succeed.
    int rc = support::RunAs(kOtherUid, kOtherGid, [&] {
        CEvent opened;
        if (opened.Open(false, name.c_str()) != 0) return 10;
        CEvent created;
        created.Create(false, false, name.c_str());
        if (created.IsValid()) return 11;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Without the list (a step of it failed) the event keeps the creator's
// default security: owner only, even for the group.
TEST_F(EventTest, EventMadeWithoutTheListIsTheOwnersOnly) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    std::string name = "Global\\" + support::UniqueName("evnoacl");
    CEvent event;
    // One failed step in building the access list is enough: the event is still created, but the
    // group member that the earlier test admits is refused here.
    os::test::FailNext("AddAccessAllowedAce", 1, os::ERROR_INVALID_PARAMETER);
    testutil::OutputCapture out(STDOUT_FILENO);
    event.Create(false, false, name.c_str());
    EXPECT_EQ(out.Take(), "AddAccessAllowedAce() failed with error 87\n");
    ASSERT_TRUE(event.IsValid());
    int rc = support::RunAs(kOtherUid, getgid(), [&] {
        CEvent opened;
        return opened.Open(false, name.c_str()) == 0 ? 0 : 10;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
