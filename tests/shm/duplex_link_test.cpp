#include "shm/duplex_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "os/mapping.h"
#include "os/types.h"
#include "shm/shm_layout.h"
#include "tests/support/child.h"

namespace {

// One side of a link as a test sees it: everything that arrives on the
// read end is read, answered with SetReply(the length * 10) and kept (or,
// in a child, reported on standard output); a closing creator is noted.
// A Side must outlive the link it is attached to.
struct Side {
    CDuplexLink* link = nullptr;
    bool say = false;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> received;
    bool closing = false;

    static std::int32_t Callback(std::uint32_t code, std::intptr_t user) {
        auto* self = reinterpret_cast<Side*>(user);
        std::string got;
        if (code == kDuplexDataWaiting) {
            char buffer[257];
            const std::int32_t n = self->link->Read(buffer, 256);
            if (n <= 0) return 0;
            got.assign(buffer, static_cast<std::size_t>(n));
            self->link->GetReadEnd().SetReply(n * 10);
            if (self->say) support::Say("got " + got);
        }
        if (code == kDuplexClosing && self->say) support::Say("closing");
        std::lock_guard<std::mutex> hold(self->lock);
        if (code == kDuplexDataWaiting) self->received.push_back(got);
        if (code == kDuplexClosing) self->closing = true;
        self->changed.notify_all();
        return 0;
    }
    void Attach(CDuplexLink& l) {
        link = &l;
        l.SetCallback(&Side::Callback, reinterpret_cast<std::intptr_t>(this));
    }
    // The next text received (loosely bounded), or "(nothing)".
    std::string Next() {
        std::unique_lock<std::mutex> hold(lock);
        if (!changed.wait_for(hold, std::chrono::seconds(10), [&] { return !received.empty(); }))
            return "(nothing)";
        std::string text = received.front();
        received.erase(received.begin());
        return text;
    }
    bool WaitClosing() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return closing; });
    }
};

std::int32_t WriteText(CDuplexLink& link, const std::string& text) {
    return link.Write(text.data(), static_cast<std::int32_t>(text.size()));
}

bool MappingExists(const std::string& name) {
    os::HANDLE h = os::OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE_, name.c_str());
    if (h == nullptr) return false;
    os::CloseHandle(h);
    return true;
}

// Child: one side of a link. args: name, "server" or "client". Answers what
// it reads (see Side) and reports it; on "write TEXT" writes TEXT, waits for
// the reply and reports the status word.
VL_CHILD(duplex_link_side) {
    // The side outlives the link: the link's reader thread calls into it
    // until the link is destroyed.
    Side side;
    CDuplexLink link;
    side.say = true;
    side.Attach(link);
    const bool server = args.at(1) == "server";
    if ((server ? link.OpenServer(args.at(0).c_str(), 256) : link.OpenClient(args.at(0).c_str(), 256)) != 1)
        return 2;
    support::Say("open");
    std::string line;
    while (support::Hear(&line)) {
        if (line.rfind("write ", 0) == 0) {
            const std::int32_t r = WriteText(link, line.substr(6));
            support::Say("wrote " + std::to_string(r) + " status " +
                         std::to_string(link.GetWriteEnd().GetStatus()));
        } else if (line == "close") {
            link.Close();
            support::Say("closed");
        }
    }
    return 0;
}

TEST(DuplexLink, ServerAndClientExchangeBothWaysWithReplies) {
    const std::string name = support::UniqueName("link");
    Side side;  // outlives the link, whose reader thread calls into it
    CDuplexLink server;
    side.Attach(server);
    ASSERT_EQ(server.OpenServer(name.c_str(), 256), 1);
    EXPECT_EQ(server.GetReadEnd().IsCreated(), 1);
    EXPECT_EQ(server.GetWriteEnd().IsCreated(), 1);
    ASSERT_TRUE(MappingExists(name + "_READ"));
    ASSERT_TRUE(MappingExists(name + "_WRITE"));
    support::Child client;
    ASSERT_TRUE(client.Spawn("duplex_link_side", {name, "client"}));
    ASSERT_TRUE(client.Expect("open"));

    // The server writes X_WRITE, the client reads it there and replies.
    ASSERT_EQ(WriteText(server, "ping"), 1);
    EXPECT_TRUE(client.Expect("got ping"));
    EXPECT_EQ(server.GetWriteEnd().GetStatus(), 40);
    EXPECT_EQ(server.GetReadEnd().GetDataSize(), 0);

    // The client writes X_READ, the server reads it there and replies.
    ASSERT_TRUE(client.WriteLine("write hello server"));
    EXPECT_TRUE(client.Expect("wrote 1 status 120"));
    EXPECT_EQ(side.Next(), "hello server");

    // Several round trips in a row keep their order and their replies.
    for (int i = 0; i < 20; ++i) {
        const std::string text = "n" + std::to_string(i * 37);
        ASSERT_EQ(WriteText(server, text), 1);
        EXPECT_TRUE(client.Expect("got " + text));
        EXPECT_EQ(server.GetWriteEnd().GetStatus(), static_cast<std::int32_t>(text.size()) * 10);
    }
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0);
}

// Whichever side comes first creates; when it closes, the other side's ends
// hear it and close themselves.
TEST(DuplexLink, ClientFirstThenServerAndTheCreatorLeaves) {
    const std::string name = support::UniqueName("linkrev");
    support::Child client;
    ASSERT_TRUE(client.Spawn("duplex_link_side", {name, "client"}));
    ASSERT_TRUE(client.Expect("open"));
    Side side;  // outlives the link, whose reader thread calls into it
    CDuplexLink server;
    side.Attach(server);
    ASSERT_EQ(server.OpenServer(name.c_str(), 256), 1);
    EXPECT_EQ(server.GetReadEnd().IsCreated(), 0);
    EXPECT_EQ(server.GetWriteEnd().IsCreated(), 0);

    ASSERT_TRUE(client.WriteLine("write from the client"));
    EXPECT_TRUE(client.Expect("wrote 1 status 150"));
    EXPECT_EQ(side.Next(), "from the client");
    ASSERT_EQ(WriteText(server, "from the server"), 1);
    EXPECT_TRUE(client.Expect("got from the server"));
    EXPECT_EQ(server.GetWriteEnd().GetStatus(), 150);

    ASSERT_TRUE(client.WriteLine("close"));
    EXPECT_TRUE(client.Expect("closed"));
    EXPECT_TRUE(side.WaitClosing());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((server.GetReadEnd().IsOpen() || server.GetWriteEnd().IsOpen()) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(server.GetReadEnd().IsOpen());
    EXPECT_FALSE(server.GetWriteEnd().IsOpen());
    EXPECT_EQ(WriteText(server, "too late"), 0);
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_FALSE(MappingExists(name + "_READ"));
    EXPECT_FALSE(MappingExists(name + "_WRITE"));
}

TEST(DuplexLink, OpenFailures) {
    CDuplexLink link;
    EXPECT_EQ(link.OpenServer(nullptr, 256), 0);
    EXPECT_EQ(link.OpenClient(nullptr, 256), 0);

    // The read end fails (capacity out of range): the write end is not tried.
    const std::string name = support::UniqueName("linkfail");
    EXPECT_EQ(link.OpenServer(name.c_str(), 5), 0);
    EXPECT_FALSE(link.GetReadEnd().IsOpen());
    EXPECT_FALSE(link.GetWriteEnd().IsOpen());
    EXPECT_FALSE(MappingExists(name + "_WRITE"));

    // Only the write end fails (its mapping's header is unusable): the read
    // end stays open until Close.
    const std::string half = support::UniqueName("linkhalf");
    os::HANDLE raw = os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, nullptr, os::PAGE_READWRITE, 0, 100,
                                            (half + "_READ").c_str());
    ASSERT_NE(raw, nullptr);
    CDuplexLink client;
    EXPECT_EQ(client.OpenClient(half.c_str(), 64), 0);
    EXPECT_TRUE(client.GetReadEnd().IsOpen());
    EXPECT_FALSE(client.GetWriteEnd().IsOpen());
    EXPECT_EQ(client.Close(), 1);
    EXPECT_FALSE(client.GetReadEnd().IsOpen());
    os::CloseHandle(raw);
}

}  // namespace
