// The named-object store: names and namespaces, kinds, permissions between
// users, lifetime when holders are killed (also half-way through a create),
// leftovers, squatted names and a full file system. The tests of names,
// kinds and lifetime run on Windows too; the files behind the names, other
// users and file systems are the Linux layer's own.
#ifndef _WIN32
#include "os/linux/named_object.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/mapping.h"
#include "os/security.h"
#include "os/sync.h"
#include "os/test_seam.h"
#include "tests/os/shm_folder_fixture.h"
#include "tests/support/child.h"

namespace {

using os::DWORD;
using os::HANDLE;

// The opens ask for just what the tests use, since full rights are refused to a user who is not
// the owner.
constexpr DWORD kMapRights = os::FILE_MAP_READ | os::FILE_MAP_WRITE;
constexpr DWORD kEventRights = os::SYNCHRONIZE | os::EVENT_MODIFY_STATE;
constexpr DWORD kMutexRights = os::SYNCHRONIZE | os::MUTEX_MODIFY_STATE;

enum class Kind { Event, Mutex, Mapping };

// Makes any of the three kinds in a neutral state: an unset auto-reset event, an unowned mutex, or
// a 4096-byte mapping without a file of its own. The last error is left as the create call set it,
// because callers tell a new object from an existing one by it.
HANDLE CreateAs(Kind kind, const char* name, os::LPSECURITY_ATTRIBUTES sa = nullptr) {
    switch (kind) {
        case Kind::Event: return os::CreateEventA(sa, os::FALSE_, os::FALSE_, name);
        case Kind::Mutex: return os::CreateMutexA(sa, os::FALSE_, name);
        case Kind::Mapping:
            return os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, sa, os::PAGE_READWRITE, 0, 4096, name);
    }
    // Reached only with a value outside the enumeration, as each case returns.
    return nullptr;
}

// The counterpart of CreateAs: it never makes an object, so null together with the last error
// tells whether the name was absent, of another kind or refused.
HANDLE OpenAs(Kind kind, const char* name) {
    switch (kind) {
        case Kind::Event: return os::OpenEventA(kEventRights, os::FALSE_, name);
        case Kind::Mutex: return os::OpenMutexA(kMutexRights, os::FALSE_, name);
        case Kind::Mapping: return os::OpenFileMappingA(kMapRights, os::FALSE_, name);
    }
    return nullptr;
}

// The descriptor every object of the libraries is created with: authenticated
// users may read and write.
class ObjectAcl {
public:
    // The order matters: the descriptor and the ACL must be initialised before anything is put
    // into them, and the SID must exist before the entry that names it.
    ObjectAcl() {
        os::InitializeSecurityDescriptor(&m_sd, os::SECURITY_DESCRIPTOR_REVISION);
        os::SID_IDENTIFIER_AUTHORITY nt = os::SECURITY_NT_AUTHORITY;
        os::PSID sid = nullptr;
        os::AllocateAndInitializeSid(&nt, 1, os::SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
        // One entry for this SID needs 28 bytes: 8 for the ACL header, 8 for the entry's header
        // and mask, and 12 for the SID. The 64 bytes leave room to spare.
        os::InitializeAcl(reinterpret_cast<os::PACL>(m_acl), sizeof m_acl, os::ACL_REVISION);
        // The mask is the generic read, write and execute bits together: 0x80000000 | 0x40000000 |
        // 0x20000000.
        os::AddAccessAllowedAce(reinterpret_cast<os::PACL>(m_acl), os::ACL_REVISION, 0xE0000000u, sid);
        os::SetSecurityDescriptorDacl(&m_sd, os::TRUE_, reinterpret_cast<os::PACL>(m_acl), os::FALSE_);
        // The entry carries its own copy of the SID, so the allocated one can go as soon as the
        // ACL is filled.
        os::FreeSid(sid);
        // m_sa points to m_sd, which points to m_acl, all inside this object. A copy would still
        // point into the original, so use it in place.
        m_sa = os::SECURITY_ATTRIBUTES{sizeof(os::SECURITY_ATTRIBUTES), &m_sd, os::FALSE_};
    }
    // The pointer is good only while this ObjectAcl lives; keep the object in scope across the
    // create calls.
    os::LPSECURITY_ATTRIBUTES get() { return &m_sa; }

private:
    os::SECURITY_DESCRIPTOR m_sd{};
    // A raw byte array has no alignment of its own, and it is used as an ACL through a cast.
    alignas(8) unsigned char m_acl[64] = {};
    os::SECURITY_ATTRIBUTES m_sa{};
};

using NamedObjectTest = ostest::ShmFolderTest;

// The expected name needs a placeholder because the user id is known only at run time.
struct FileNameCase {
    const char* name;
    const char* file;  // "U" stands for "vl.u<uid>."
};

#ifndef _WIN32
// Letters, digits, '.', '_' and '-' stay as they are, while the other bytes in these cases become
// '%' and two upper-case hex digits. Escaping '%' itself keeps names apart: "/" gives "%2F", but
// the literal name "%2F" gives "%252F". The prefixes are matched by exact case, so "global\x" is
// an ordinary name whose backslash is escaped. ".." may stay, because the prefix in front stops it
// from being a path step.
TEST(ObjectFileName, EscapesEveryByteThatCouldReachAnotherFile) {
    const FileNameCase cases[] = {
        {"plain.Name_1-2", "Uplain.Name_1-2"}, {"Local\\x", "Ux"},         {"Global\\x", "vl.g.x"},
        {"/", "U%2F"},                          {"..", "U.."},              {"../etc", "U..%2Fetc"},
        {"Global\\..\\..", "vl.g...%5C.."},      {"a b\x01\x7f\xff", "Ua%20b%01%7F%FF"},
        {"%2F", "U%252F"},                      {"global\\x", "Uglobal%5Cx"}, {"Global\\", "vl.g."},
    };
    std::string user = "vl.u" + std::to_string(geteuid()) + ".";
    for (const FileNameCase& c : cases) {
        std::string file;
        bool global;
        DWORD error = 0;
        ASSERT_TRUE(os::detail::ObjectFileName(c.name, &file, &global, &error)) << c.name;
        // For user id 1000, "U%2F" becomes "vl.u1000.%2F"; the global names already start with
        // "vl.g." and are compared as written.
        std::string expected = c.file[0] == 'U' ? user + (c.file + 1) : c.file;
        EXPECT_EQ(file, expected) << c.name;
        // Without a slash the name cannot lead out of the folder it is appended to.
        EXPECT_EQ(file.find('/'), std::string::npos);
    }
}

#endif  // !_WIN32

// Each name is its own object; on Linux, each is one file in the folder.
TEST_F(NamedObjectTest, HostileNamesMakeOneFileEachInTheFolder) {
    const char* names[] = {"/", "..", "../x", "a/b", "\x01\x02", "x\ny", "Global\\..", "Global\\/etc/passwd",
                           "%2F",
#ifndef _WIN32
                           // A backslash after the prefix names an object
                           // folder on Windows, which has none of that name.
                           "Local\\..\\.."
#endif
    };
    // The handles stay open until the files are counted, so two names that fell together would
    // show up as ERROR_ALREADY_EXISTS or as a missing file.
    std::vector<HANDLE> handles;
    for (const char* n : names) {
        HANDLE h = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, n);
        ASSERT_NE(h, nullptr) << n;
        EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS) << "each name is its own object: " << n;
        handles.push_back(h);
    }
#ifndef _WIN32
    std::vector<std::string> made = files();
    EXPECT_EQ(made.size(), std::size(names));
    for (const std::string& f : made) {
        struct stat st;
        // lstat rather than stat, so that a symbolic link would be seen as itself and fail the
        // regular-file check.
        ASSERT_EQ(lstat((folder() + "/" + f).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(f.rfind("vl.", 0), 0u) << f;
    }
#endif
    for (HANDLE h : handles) os::CloseHandle(h);
    ExpectNoFiles();
}

TEST_F(NamedObjectTest, NameTooLongFailsCleanly) {
    std::vector<std::string> tooLong = {std::string(300, 'n')};  // beyond MAX_PATH and a file name
#ifndef _WIN32
    // Each '/' turns into the three bytes "%2F", so 100 of them pass the 255-byte limit although
    // the name itself is short.
    tooLong.push_back(std::string(100, '/'));  // 300 bytes once escaped
#endif
    // The prefix "Global\" becomes the 5 bytes "vl.g.", and 5 + 250 = 255. One more character
    // would have to fail.
    std::string fits = "Global\\" + std::string(250, 'n');  // exactly the file system's limit
    for (const std::string& n : tooLong) {
        // Create and open must agree on the error for each kind; otherwise a caller that falls
        // back from one to the other would misread the reason.
        for (Kind k : {Kind::Event, Kind::Mutex, Kind::Mapping}) {
            EXPECT_EQ(CreateAs(k, n.c_str()), nullptr);
            EXPECT_EQ(os::GetLastError(), os::ERROR_FILENAME_EXCED_RANGE);
            EXPECT_EQ(OpenAs(k, n.c_str()), nullptr);
            EXPECT_EQ(os::GetLastError(), os::ERROR_FILENAME_EXCED_RANGE);
        }
    }
    // A refused create must not leave even a temporary file behind.
    EXPECT_TRUE(files().empty());
    HANDLE h = CreateAs(Kind::Event, fits.c_str());
    EXPECT_NE(h, nullptr);
    os::CloseHandle(h);
    ExpectNoFiles();
}

TEST_F(NamedObjectTest, LocalAndGlobalAreSeparateNamespaces) {
    std::string base = support::UniqueName("ns");
    // Manual-reset, so a successful wait would not use up the signal and each check sees the state
    // the SetEvent calls left.
    HANDLE global = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, ("Global\\" + base).c_str());
    ASSERT_NE(global, nullptr);
    HANDLE local = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, ("Local\\" + base).c_str());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
    HANDLE plain = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, base.c_str());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS) << "no prefix is the Local namespace";
    // Signalling the global event must leave the local one unset, while signalling `plain` must
    // show through `local`, as those two are handles to one object.
    os::SetEvent(global);
    EXPECT_EQ(os::WaitForSingleObject(local, 0), os::WAIT_TIMEOUT);
    os::SetEvent(plain);
    EXPECT_EQ(os::WaitForSingleObject(local, 0), os::WAIT_OBJECT_0);
    for (HANDLE h : {global, local, plain}) os::CloseHandle(h);
    ExpectNoFiles();
}

// The kinds share one set of names. While a name is held by one kind, create and open of the two
// others fail with ERROR_INVALID_HANDLE, which differs from both "exists" and "not found".
TEST_F(NamedObjectTest, ANameOfAnotherKindIsAnInvalidHandle) {
    const Kind kinds[] = {Kind::Event, Kind::Mutex, Kind::Mapping};
    for (Kind made : kinds) {
        std::string name = support::UniqueName("kind");
        HANDLE h = CreateAs(made, name.c_str());
        ASSERT_NE(h, nullptr);
        for (Kind asked : kinds) {
            if (asked == made) continue;
            EXPECT_EQ(CreateAs(asked, name.c_str()), nullptr);
            EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
            EXPECT_EQ(OpenAs(asked, name.c_str()), nullptr);
            EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
        }
        // Closed only after the other kinds were tried, since the name is taken just while a
        // handle holds it.
        os::CloseHandle(h);
    }
    ExpectNoFiles();
}

TEST_F(NamedObjectTest, OpeningAMissingNameFails) {
    std::string name = support::UniqueName("missing");
    for (Kind k : {Kind::Event, Kind::Mutex, Kind::Mapping}) {
        EXPECT_EQ(OpenAs(k, name.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
    }
    // Only a create may leave the name out; there is nothing an open without a name could refer
    // to.
    EXPECT_EQ(os::OpenEventA(kEventRights, os::FALSE_, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
}

#ifndef _WIN32
// Puts something that is not an object at the very path the store would use, and expects both open
// and create to refuse it without changing it or anything it leads to.
TEST_F(NamedObjectTest, SquattedNamesAreRefused) {
    std::string name = "Global\\" + support::UniqueName("squat");
    std::string file;
    bool global;
    DWORD error;
    // The path comes from the store's own naming function, so the squatters sit exactly where the
    // object's file would be.
    ASSERT_TRUE(os::detail::ObjectFileName(name.c_str(), &file, &global, &error));
    std::string path = folder() + "/" + file;
    std::string target = folder() + "/target";
    // The symbolic link will point here. Its size of 4 is checked at the end to show that no
    // create followed the link and resized the file.
    int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    // Another program's file under our prefix survives the sweep of the
    // first create.
    std::string foreign = folder() + "/vl.g.foreign";
    fd = open(foreign.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "data", 4, 0), 4);
    // The file gets the length of 8192 but only "data" and zeros as content, so it has to be told
    // apart by what it holds and not by its size.
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    close(fd);
    // This create sets off the folder's first sweep, with the foreign file already in place; the
    // event itself is closed at once.
    os::CloseHandle(CreateAs(Kind::Event, support::UniqueName("first").c_str()));
    struct stat st;
    EXPECT_EQ(stat(foreign.c_str(), &st), 0);

    // One squatter for each way the path can be taken: a symbolic link, a directory, a file with
    // the wrong mode, and a hard link to a file with foreign content.
    std::vector<std::function<void()>> squatters = {
        [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
        [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
        [&] {
            int f = open(path.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(f, 0);
            ASSERT_EQ(ftruncate(f, 8192), 0);
            // The umask does not apply to fchmod, so the mode is exactly 0666 whatever the
            // environment.
            fchmod(f, 0666);  // open to everyone: not ours
            close(f);
        },
        [&] { ASSERT_EQ(link(foreign.c_str(), path.c_str()), 0); },  // unheld, but not our header
    };
    for (auto& squat : squatters) {
        squat();
        // The answer must be "denied" and not "not found": the name is occupied, and a caller must
        // not take it for free.
        EXPECT_EQ(os::OpenEventA(kEventRights, os::FALSE_, name.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
        EXPECT_EQ(os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
        // rmdir succeeds only for the directory; for the others it fails and unlink removes the
        // name. For the links that takes away just the link, so the target and the foreign file
        // remain for the final checks.
        if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    }
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4) << "the link's target was not touched";
    ASSERT_EQ(stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192) << "the foreign file was not touched";
}
#endif  // !_WIN32

// args: folder, name. Creates a mapping, an event and a mutex under
// name + "m"/"e"/"x", then waits to be killed.
VL_CHILD(three_holder) {
    os::test::SetShmFolder(args[0].c_str());
    HANDLE m = CreateAs(Kind::Mapping, (args[1] + "m").c_str());
    HANDLE e = CreateAs(Kind::Event, (args[1] + "e").c_str());
    HANDLE x = CreateAs(Kind::Mutex, (args[1] + "x").c_str());
    // "ready" may be said only when all three objects exist, as the parent counts their files
    // straight after killing this process.
    if (!m || !e || !x) return 1;
    support::Say("ready");
    std::string line;
    support::Hear(&line);
    return 0;
}

// The names of a killed holder are gone for every opener; on Linux its files
// stay until someone comes across them, and are then removed.
TEST_F(NamedObjectTest, UnheldLeftoversAreAbsentAndSwept) {
    // The file count is traced on Linux: the kill leaves 3 files, opening the event's name removes
    // that one and leaves 2, and the next create sweeps those 2 and adds its own, which makes 1.
    std::string name = support::UniqueName("left");
    support::Child child;
    ASSERT_TRUE(child.Spawn("three_holder", {folder(), name}));
    ASSERT_TRUE(child.Expect("ready"));
    child.Kill(SIGKILL);
    // The child must be fully gone before the checks, since its hold on the objects lasts until
    // the process has ended.
    child.Wait();
#ifndef _WIN32
    ASSERT_EQ(files().size(), 3u) << "the killed process's files stay until someone comes across them";
#endif
    EXPECT_EQ(OpenAs(Kind::Event, (name + "e").c_str()), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
#ifndef _WIN32
    EXPECT_EQ(files().size(), 2u) << "an open that finds a leftover removes it";
    // The first create of this process in the folder sweeps the rest.
    std::string other = support::UniqueName("other");
    HANDLE h = CreateAs(Kind::Event, other.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(files().size(), 1u) << ostest::Joined(files());
    os::CloseHandle(h);
#endif
    // The event's name was dealt with above; the other two must be just as absent, whether swept
    // or not, and ready for a new object.
    for (Kind k : {Kind::Mapping, Kind::Mutex}) {
        const std::string left = name + (k == Kind::Mapping ? "m" : "x");
        EXPECT_EQ(OpenAs(k, left.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
        HANDLE fresh = CreateAs(k, left.c_str());
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS) << "a create after the holder died makes a new object";
        os::CloseHandle(fresh);
    }
    ExpectNoFiles();
}

#ifndef _WIN32
// Unprivileged ids for the permission tests: the creator, a member of its
// group, and a user of another group.
constexpr uid_t kCreator = 60001;
// The member has a user id of its own but no group of its own here: it runs with this group, which
// is what admits it to objects with a group mode.
constexpr gid_t kCreatorGroup = 60001;
constexpr uid_t kMember = 60002;
constexpr uid_t kStranger = 60003;
constexpr gid_t kStrangerGroup = 60003;

// args: folder, name, step. Dies (SIGKILL) at `step` of creating a mapping.
VL_CHILD(dies_creating) {
    os::test::SetShmFolder(args[0].c_str());
    // The kill has to be armed before the create, as the step it names lies inside that call.
    os::test::KillAt(args[2].c_str());
    HANDLE m = CreateAs(Kind::Mapping, args[1].c_str());
    // 3 and 4 differ from the 137 of a kill, so the parent notices if the named step was never
    // reached.
    return m ? 3 : 4;  // not reached when the step is reached
}

// The parameter is the step inside the create at which the child process dies.
class KilledHalfWayTest : public ostest::ShmFolderTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Steps, KilledHalfWayTest,
                         ::testing::Values("CreateNamed:temp", "CreateNamed:reserved", "CreateNamed:ready"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may not contain a colon, so "CreateNamed:temp" becomes
                             // "temp". A step without a colon would make strchr return null here.
                             return std::string(std::strchr(info.param, ':') + 1);
                         });

// Whichever step the creator died at, later openers must find no object, and a later create must
// get a new one instead of the half-made one.
TEST_P(KilledHalfWayTest, CreatorLeavesNothingThatBlocksOrFools) {
    std::string name = "Global\\" + support::UniqueName("half");
    support::Child child;
    ASSERT_TRUE(child.Spawn("dies_creating", {folder(), name, GetParam()}));
    // 128 + 9 = 137 shows that the child died from the kill at the step and did not return 3 or 4.
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    EXPECT_FALSE(files().empty()) << "something was left to come across";
    // Asked for as a mapping and as an event: a half-written file must be absent for both, and not
    // be reported as an object of another kind.
    for (Kind k : {Kind::Mapping, Kind::Event}) {
        EXPECT_EQ(OpenAs(k, name.c_str()), nullptr);
        EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
    }
    HANDLE m = CreateAs(Kind::Mapping, name.c_str());
    ASSERT_NE(m, nullptr);
    // ERROR_ALREADY_EXISTS here would mean that the create had joined the dead creator's remains.
    EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
    os::CloseHandle(m);
    // Closing the new mapping must leave the folder empty, so the remains of the interrupted
    // create have to be cleared by then too.
    ExpectNoFiles();
}

// --- Between users (needs root to drop to other uids) ---

// args: folder, name, acl(0/1). Drops to the creator's ids, creates a
// mapping and an event under name + "m"/"e", and holds them until told.
VL_CHILD(create_as_user) {
    // The user id goes last, because without root the process may no longer change its groups.
    // setgroups drops root's extra groups, which could otherwise still open doors.
    if (setgroups(0, nullptr) != 0 || setgid(kCreatorGroup) != 0 || setuid(kCreator) != 0) return 126;
    os::test::SetShmFolder(args[0].c_str());
    ObjectAcl acl;
    // `acl` is declared outside the conditional so that the descriptor is still alive for both
    // creates.
    os::LPSECURITY_ATTRIBUTES sa = args[2] == "1" ? acl.get() : nullptr;
    HANDLE m = CreateAs(Kind::Mapping, (args[1] + "m").c_str(), sa);
    HANDLE e = CreateAs(Kind::Event, (args[1] + "e").c_str(), sa);
    if (!m || !e) return 1;
    char* view = static_cast<char*>(os::MapViewOfFile(m, kMapRights, 0, 0, 0));
    if (!view) return 2;
    // A mark the opener compares, which proves it sees the same memory. It is written before
    // "ready", so the opener cannot look too early.
    std::strcpy(view, "creator");
    support::Say("ready");
    std::string line;
    support::Hear(&line);
    return 0;
}

// One opener tried against objects of the creator: `global` picks the namespace, `acl` whether the
// objects carry the descriptor, and uid and gid who opens them.
struct UserCase {
    const char* what;
    bool global;
    bool acl;
    uid_t uid;
    gid_t gid;
    DWORD expected;  // ERROR_SUCCESS: may open
};

// Lets a failure message show the case's name instead of the raw bytes of the struct.
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.what; }

class UserPermissionTest : public ostest::ShmFolderTest, public ::testing::WithParamInterface<UserCase> {};

// A global object with the descriptor has mode 0660, so the creator's group decides: the member
// gets in and the stranger does not. Without the descriptor it is 0600 and even the member is
// refused. In the last case the name has no prefix, so each user id gets a different file name;
// the member looks for its own and finds nothing, hence "not found" instead of "denied".
INSTANTIATE_TEST_SUITE_P(
    Cases, UserPermissionTest,
    ::testing::Values(UserCase{"GroupMemberOpensGlobal", true, true, kMember, kCreatorGroup, os::ERROR_SUCCESS},
                      UserCase{"StrangerRefusedGlobal", true, true, kStranger, kStrangerGroup, os::ERROR_ACCESS_DENIED},
                      UserCase{"NoDescriptorIsOwnerOnly", true, false, kMember, kCreatorGroup, os::ERROR_ACCESS_DENIED},
                      UserCase{"UserNamespaceIsInvisible", false, true, kMember, kCreatorGroup,
                               os::ERROR_FILE_NOT_FOUND}),
    [](const ::testing::TestParamInfo<UserCase>& info) { return std::string(info.param.what); });

TEST_P(UserPermissionTest, OpenerIsAdmittedOnlyAsTheDescriptorSays) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to run as other users";
    const UserCase& c = GetParam();
    std::string name = (c.global ? "Global\\" : "") + support::UniqueName("perm");
    support::Child creator;
    ASSERT_TRUE(creator.Spawn("create_as_user", {folder(), name, c.acl ? "1" : "0"}));
    ASSERT_TRUE(creator.Expect("ready"));
    // The checks in here report through the return code, and 0 means that all held.
    int rc = support::RunAs(c.uid, c.gid, [&]() -> int {
        HANDLE m = os::OpenFileMappingA(kMapRights, os::FALSE_, (name + "m").c_str());
        DWORD mapError = m ? os::ERROR_SUCCESS : os::GetLastError();
        HANDLE e = os::OpenEventA(kEventRights, os::FALSE_, (name + "e").c_str());
        DWORD eventError = e ? os::ERROR_SUCCESS : os::GetLastError();
        // The code carries the error: with access denied being 5, an unexpected refusal gives 15,
        // while 10 means that the mapping opened although it should not have.
        if (mapError != c.expected) return 10 + static_cast<int>(mapError % 100);
        if (eventError != c.expected) return 40 + static_cast<int>(eventError % 100);
        // For the refused cases the matching error was the whole test; what follows needs an open
        // mapping.
        if (!m) return 0;
        char* view = static_cast<char*>(os::MapViewOfFile(m, kMapRights, 0, 0, 0));
        if (!view || std::strcmp(view, "creator") != 0) return 70;
        // Writing shows that the granted access covers more than reading.
        std::strcpy(view, "member");
        // The full rights are the owner's.
        if (os::OpenFileMappingA(os::FILE_MAP_ALL_ACCESS, os::FALSE_, (name + "m").c_str()) ||
            os::GetLastError() != os::ERROR_ACCESS_DENIED)
            return 71;
        if (os::OpenEventA(os::EVENT_ALL_ACCESS, os::FALSE_, (name + "e").c_str()) ||
            os::GetLastError() != os::ERROR_ACCESS_DENIED)
            return 72;
        // Creating an existing object the caller may open joins it.
        HANDLE joined = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, (name + "e").c_str());
        // The call succeeds, but the error must say that the event was there before; a plain
        // success code would mean that a second object was made.
        if (!joined || os::GetLastError() != os::ERROR_ALREADY_EXISTS) return 73;
        if (!os::SetEvent(e)) return 74;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    creator.WriteLine("bye");
    EXPECT_EQ(creator.Wait(), 0);
    ExpectNoFiles();
}

// args: folder, name. As the creator user: a global mapping with the
// descriptor, marked, then killed.
VL_CHILD(user_holder) {
    // Groups are dropped before the user id, while the process still has the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(kCreatorGroup) != 0 || setuid(kCreator) != 0) return 126;
    os::test::SetShmFolder(args[0].c_str());
    ObjectAcl acl;
    HANDLE m = CreateAs(Kind::Mapping, args[1].c_str(), acl.get());
    if (!m) return 1;
    // A mark for the successor: if it were given this old memory, its first byte would be 's' and
    // not 0.
    std::strcpy(static_cast<char*>(os::MapViewOfFile(m, kMapRights, 0, 0, 0)), "stale");
    support::Say("ready");
    std::string line;
    support::Hear(&line);
    return 0;
}

TEST_F(NamedObjectTest, LeftoverOfAnotherUserIsAbsentAndCanBeTakenOver) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to run as other users";
    std::string name = "Global\\" + support::UniqueName("foreign");
    support::Child child;
    ASSERT_TRUE(child.Spawn("user_holder", {folder(), name}));
    ASSERT_TRUE(child.Expect("ready"));
    child.Kill(SIGKILL);
    child.Wait();
    // The member shares the creator's group, so the mode alone would let it in. It must still find
    // nothing, because no living process holds the object.
    int rc = support::RunAs(kMember, kCreatorGroup, [&]() -> int {
        if (os::OpenFileMappingA(kMapRights, os::FALSE_, name.c_str()) ||
            os::GetLastError() != os::ERROR_FILE_NOT_FOUND)
            return 1;
        // 100 bytes instead of the leftover's 4096, so that ViewSize tells the new mapping from
        // the old one.
        HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 100, name.c_str());
        if (!m) return 10 + static_cast<int>(os::GetLastError() % 100);
        // Success and not "already exists": the name was taken over with a new object, not joined.
        if (os::GetLastError() != os::ERROR_SUCCESS) return 2;
        char* view = static_cast<char*>(os::MapViewOfFile(m, kMapRights, 0, 0, 0));
        if (!view || view[0] != 0 || os::ViewSize(view) != 100) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(NamedObjectFullFileSystem, CreateFailsWithAnErrorNeverALaterFault) {
    if (!support::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/vlfull-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=1777") != 0) {
        rmdir(dir.c_str());
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    os::test::SetShmFolder(dir.c_str());
    // 1 << 20 is 1048576 bytes, four times the 262144 of the file system, so this can never fit
    // and the create itself must say so.
    EXPECT_EQ(os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 1 << 20,
                                     support::UniqueName("big").c_str()),
              nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_DISK_FULL);
    // The same size without a name must fail in the same way, so a caller gets the error here
    // whether or not it names its mapping.
    EXPECT_EQ(os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 1 << 20, nullptr),
              nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_DISK_FULL);
    EXPECT_TRUE(ostest::FilesIn(dir).empty()) << ostest::Joined(ostest::FilesIn(dir));
    // Fill it with small mappings; whatever was created can be written in full.
    std::vector<HANDLE> maps;
    std::vector<char*> views;
    DWORD last = 0;
    // 262144 / 40000 is less than 7, so at most six mappings fit and the loop stops by the error
    // long before 100.
    for (int i = 0; i < 100; ++i) {
        HANDLE m = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 40000,
                                          support::UniqueName("fill").c_str());
        if (!m) {
            last = os::GetLastError();
            break;
        }
        maps.push_back(m);
        views.push_back(static_cast<char*>(os::MapViewOfFile(m, kMapRights, 0, 0, 0)));
    }
    EXPECT_EQ(last, os::ERROR_DISK_FULL);
    EXPECT_FALSE(maps.empty());
    for (char* v : views) {
        ASSERT_NE(v, nullptr);
        // The file system is full by now. A mapping whose pages had not been reserved at its
        // creation would get SIGBUS here, on the first write to a page that cannot be supplied.
        std::memset(v, 0x5A, 40000);
    }
    // A small object may or may not still fit in what is left; both outcomes are accepted, but a
    // failure must be reported as a full disk.
    HANDLE ev = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, support::UniqueName("ev").c_str());
    if (ev) {
        os::CloseHandle(ev);
    } else {
        EXPECT_EQ(os::GetLastError(), os::ERROR_DISK_FULL);
    }
    // Views and handles both go before the folder is checked, as the files stay while the mappings
    // are held.
    for (char* v : views) os::UnmapViewOfFile(v);
    for (HANDLE m : maps) os::CloseHandle(m);
    EXPECT_TRUE(ostest::FilesIn(dir).empty());
    // Back to the default folder before the unmount, so that later tests do not create objects in
    // a directory that is gone.
    os::test::SetShmFolder(nullptr);
    // MNT_DETACH takes the mount out of the tree even if something still uses it; only then can
    // rmdir remove the mount point.
    umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
}

TEST(NamedObjectDefaultFolder, LivesInDevShmWhileHeld) {
    std::string name = support::UniqueName("dflt");
    HANDLE h = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, name.c_str());
    ASSERT_NE(h, nullptr);
    // The path is put together without escaping, so it matches only as long as UniqueName yields
    // characters that the store leaves unchanged. For user id 1000 the file name starts with
    // "vl.u1000.dflt".
    std::string path = std::string(os::test::ShmFolder()) + "/vl.u" + std::to_string(geteuid()) + "." + name;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // No descriptor was given, so only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    os::CloseHandle(h);
    // Closing the last handle must remove the file as well, not just free the name.
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

#endif  // !_WIN32

}  // namespace
