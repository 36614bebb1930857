/*
 * Checks CCmdDataLink, which joins two duplex links under one name, one for commands and one for
 * data, each with a reading and a writing channel. The first test opens the server end here and
 * the client end in a child process, then sends one record each way on both links. The child
 * reports on its output what its callbacks receive and takes lines on its input as orders to
 * write. The second test occupies one channel name in advance to see which link decides the result
 * of opening.
 */
#include "shm/cmd_data_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "os/handle.h"
#include "os/mapping.h"
#include "os/types.h"
#include "tests/support/child.h"

namespace {

// The handle is closed again at once, since an open one would keep the mapping alive and change
// what later checks see.
bool MappingExists(const std::string& name) {
    os::HANDLE h = os::OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE_, name.c_str());
    if (h == nullptr) return false;
    os::CloseHandle(h);
    return true;
}

// Child: the client of a command/data pair; reports what arrives on each.
VL_CHILD(cmd_data_client) {
    CCmdDataLink link;
    // The callback is a plain function with one integer of user data, so the address of a Reporter
    // travels in that integer and tells the two links apart.
    struct Reporter {
        CDuplexLink* link;
        const char* tag;
        static std::int32_t Callback(std::uint32_t code, std::intptr_t user) {
            auto* self = reinterpret_cast<Reporter*>(user);
            if (code != kDuplexDataWaiting) return 0;
            // One byte more than Read is asked for, because Read puts a zero behind the data.
            char buffer[257];
            const std::int32_t n = self->link->Read(buffer, 256);
            if (n > 0) {
                // The reply goes out before the line is printed. The test reads the status word as
                // soon as it sees the line, so the other order would be a race.
                self->link->GetReadEnd().SetReply(n);
                support::Say(std::string(self->tag) + " " + std::string(buffer, static_cast<std::size_t>(n)));
            }
            return 0;
        }
    } data{&link.GetDataLink(), "data"}, cmd{&link.GetCmdLink(), "cmd"};
    // The callbacks are set before the link opens, so a record that arrives right after the
    // opening is reported too.
    link.SetDataCallback(&Reporter::Callback, reinterpret_cast<std::intptr_t>(&data));
    link.SetCmdCallback(&Reporter::Callback, reinterpret_cast<std::intptr_t>(&cmd));
    if (link.OpenClient(args.at(0).c_str(), 128) != 1) return 2;
    support::Say("open");
    std::string line;
    while (support::Hear(&line)) {
        // An order is the link's name, a space and the text, as in "cmd go". A line without a
        // space is skipped, and a first word other than "cmd" goes to the data link.
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string text = line.substr(space + 1);
        const std::int32_t r = line.compare(0, space, "cmd") == 0
                                   ? link.WriteCmd(text.data(), static_cast<std::int32_t>(text.size()))
                                   : link.WriteData(text.data(), static_cast<std::int32_t>(text.size()));
        support::Say("wrote " + std::to_string(r));
    }
    return 0;
}

TEST(CmdDataLink, CommandsAndDataTravelOnTheirOwnLinks) {
    const std::string name = support::UniqueName("cmddata");
    CCmdDataLink server;
    // The server answers without taking the bytes, so that the test reads them.
    auto acknowledge = [](std::uint32_t code, std::intptr_t user) -> std::int32_t {
        if (code == kDuplexDataWaiting) reinterpret_cast<CDuplexLink*>(user)->GetReadEnd().SetReply(1);
        return 0;
    };
    server.SetCmdCallback(acknowledge, reinterpret_cast<std::intptr_t>(&server.GetCmdLink()));
    server.SetDataCallback(acknowledge, reinterpret_cast<std::intptr_t>(&server.GetDataLink()));
    ASSERT_EQ(server.OpenServer(name.c_str(), 128), 1);
    for (const char* suffix : {"_CMD_READ", "_CMD_WRITE", "_DATA_READ", "_DATA_WRITE"})
        EXPECT_TRUE(MappingExists(name + suffix)) << suffix;
    support::Child client;
    ASSERT_TRUE(client.Spawn("cmd_data_client", {name}));
    ASSERT_TRUE(client.Expect("open"));

    ASSERT_EQ(server.WriteCmd("stop", 4), 1);
    EXPECT_TRUE(client.Expect("cmd stop"));
    // The status is the length the child replied with, 4 for "stop", so it shows that the reply
    // came back on the same link.
    EXPECT_EQ(server.GetCmdLink().GetWriteEnd().GetStatus(), 4);
    ASSERT_EQ(server.WriteData("payload", 7), 1);
    EXPECT_TRUE(client.Expect("data payload"));
    EXPECT_EQ(server.GetDataLink().GetWriteEnd().GetStatus(), 7);

    ASSERT_TRUE(client.WriteLine("cmd go"));
    EXPECT_TRUE(client.Expect("wrote 1"));
    ASSERT_TRUE(client.WriteLine("data 12345"));
    EXPECT_TRUE(client.Expect("wrote 1"));
    char buffer[64];
    EXPECT_EQ(server.ReadCmd(buffer, 63), 2);
    EXPECT_STREQ(buffer, "go");
    EXPECT_EQ(server.ReadData(buffer, 63), 5);
    EXPECT_STREQ(buffer, "12345");
    // Both records have been taken, so the buffer is empty and the result is -2, not 0.
    EXPECT_EQ(server.ReadData(buffer, 63), -2);
    // The end of its input ends the child's loop, and the child then returns 0.
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0);
}

// The result is the data link's: a command link that cannot open does not
// fail the pair, a data link that cannot open does.
TEST(CmdDataLink, TheResultIsTheDataLinks) {
    struct Case {
        const char* blocked;  // a raw mapping with an unusable header under this suffix
        std::int32_t result;
        bool cmdOpen;
    };
    const Case cases[] = {{"_CMD_READ", 1, false}, {"_DATA_READ", 0, true}, {nullptr, 1, true}};
    for (const Case& c : cases) {
        const std::string name = support::UniqueName("cmdres");
        // The blocking mapping is filled with zeros, so its header gives a capacity of 0. Its
        // handle stays open until the checks are done, because the name would vanish with the last
        // handle.
        os::HANDLE raw = nullptr;
        if (c.blocked != nullptr)
            raw = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 100,
                                         (name + c.blocked).c_str());
        CCmdDataLink link;
        EXPECT_EQ(link.OpenServer(name.c_str(), 64), c.result) << (c.blocked ? c.blocked : "none");
        EXPECT_EQ(link.GetCmdLink().GetReadEnd().IsOpen(), c.cmdOpen);
        // With "_DATA_READ" blocked the writing end must be closed as well: a link with one usable
        // channel does not stay half open. The command link does stay open in that case, although
        // the result is 0.
        EXPECT_EQ(link.GetDataLink().GetWriteEnd().IsOpen(), c.result == 1);
        link.Close();
        EXPECT_FALSE(link.GetCmdLink().GetReadEnd().IsOpen());
        EXPECT_FALSE(link.GetDataLink().GetReadEnd().IsOpen());
        if (raw != nullptr) os::CloseHandle(raw);
    }
    CCmdDataLink link;
    EXPECT_EQ(link.OpenClient(nullptr, 64), 0);
}

}  // namespace
