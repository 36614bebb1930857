/*
 * Holds both ends of a small line protocol that lets a test publish pipe records from another
 * process, and the shared check of a tool's command line. Publisher spawns the child and waits for
 * its ready line before a command may be sent; the child publishes what a line asks for and
 * answers ok. Texts cross escaped and are decoded in the child just before publishing. The pipe
 * handle stays in the child, which destroys it once the command loop ends.
 */
#include "tests/tools/tool_test.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "harness/tool_process.h"
#include "tests/support/print.h"

namespace tooltest {

std::string Escape(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        // A space becomes \x20, so it cannot split a field, and a backslash becomes \x5c, so
        // Unescape cannot take it for the start of an escape.
        if (b >= 0x21 && b < 0x7f && b != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A tail too short for two digits is copied as it is. The characters after \x have to be
        // hex digits, as Escape writes them: std::stoi throws if the first is not.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The publisher process: args NAME BITS GLOBAL [UID GID]. Says "ready"
// once created, then serves the commands of Publisher.
VL_CHILD(publisher) {
    // Comes before PIPES_Create so that the channels are created under the new user and group.
    if (args.size() >= 5 &&
        !support::DropTo(static_cast<uid_t>(std::stoul(args[3])), static_cast<gid_t>(std::stoul(args[4]))))
        return 126;
    const int handle = PIPES_Create(args[0].c_str(), std::stoi(args[1]), std::stoi(args[2]));
    if (handle <= 0) return 1;
    support::Say("ready");
    std::string line;
    while (support::Hear(&line) && line != "quit") {
        const std::vector<std::string> f = SplitFields(line);
        if (f[0] == "log") {
            PIPES_AppendLog(handle, LOG_TO_PIPE, Unescape(f[1]).c_str());
        } else if (f[0] == "rate") {
            PIPES_AppendRate(handle, std::stoi(f[1]), std::stoi(f[2]));
        } else if (f[0] == "event") {
            PIPE_EVENT_RECORD event{};
            event.et = std::stoi(f[1]);
            event.eh = std::stoi(f[2]);
            event.rt = std::stoi(f[3]);
            event.pm = std::stoi(f[4]);
            const std::string text = Unescape(f[5]);
            snprintf(event.dt, sizeof event.dt, "%s", text.c_str());
            PIPES_AppendEvent(handle, &event);
        } else if (f[0] == "data") {
            const std::string text = Unescape(f[2]);
            // The record only points at the text, so the string has to outlive the append.
            const PIPE_DATA_RECORD data{std::stoi(f[1]), text.c_str()};
            PIPES_AppendData(handle, &data);
        } else if (f[0] == "seq" || f[0] == "flood") {
            // seq FROM TO PERMS, flood COUNT SIZE PERMS
            const long first = std::stol(f[1]);
            const long second = std::stol(f[2]);
            const long perMs = std::stol(f[3]);
            const bool seq = f[0] == "seq";
            const std::string filler = seq ? "" : std::string(static_cast<size_t>(second), 'f');
            char text[32];
            // TO is exclusive: "seq 5 8 1" publishes 5, 6 and 7. Counting n from 1 puts the pause
            // after each full group of PERMS lines, and PERMS must not be 0 because it divides.
            for (long i = seq ? first : 0, end = seq ? second : first, n = 1; i < end; ++i, ++n) {
                snprintf(text, sizeof text, "seq %06ld", i);
                PIPES_AppendLog(handle, LOG_TO_PIPE, seq ? text : filler.c_str());
                if (n % perMs == 0) SleepMs(1);
            }
        }
        support::Say("ok");
    }
    PIPES_Destroy(handle);
    return 0;
}

Publisher::Publisher(const std::string& name, int bits, int global, const std::string& user) {
    std::vector<std::string> args = {name, std::to_string(bits), std::to_string(global)};
    // The one value serves as both UID and GID, and has to be numeric for the child's std::stoul.
    if (!user.empty()) args.insert(args.end(), {user, user});
    started = m_child.Spawn("publisher", args) && m_child.Expect("ready");
}

void Publisher::Quit() {
    if (m_quit) return;
    // Set first, so that the destructor's call after an explicit Quit does nothing.
    m_quit = true;
    m_child.WriteLine("quit");
    EXPECT_EQ(m_child.Wait(), 0);
}

void PrintTo(const UsageCase& c, std::ostream* out) {
    if (c.args.empty()) *out << "(no arguments)";
    for (std::size_t i = 0; i < c.args.size(); ++i)
        *out << (i == 0 ? "" : " ") << support::Quoted(c.args[i].c_str());
}

std::string UsageCaseName(const testing::TestParamInfo<UsageCase>& info) { return info.param.name; }

std::string SignalName(const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); }

void CheckUsage(const std::string& path, const UsageCase& c, const std::vector<std::string>& env) {
    const ToolResult r = RunTool(path, c.args, "", env);
    EXPECT_EQ(r.exit, c.exit);
    const std::string& text = c.exit == 0 ? r.out : r.err;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (c.exit != 0) {
        EXPECT_EQ(r.out, "");
    }
    if (c.exit == 2 && c.pointsToHelp) {
        // Without a slash, npos + 1 wraps to 0 and the whole path is kept as the name.
        const std::string tool = path.substr(path.find_last_of('/') + 1);
        EXPECT_NE(r.err.find("Try '" + tool + " --help'"), std::string::npos) << r.err;
    }
}

}  // namespace tooltest
