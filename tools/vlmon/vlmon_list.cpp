#include "tools/vlmon/vlmon_list.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "pipe/pipe_ext.h"
#include "tools/common/platform.h"
#include "tools/common/reader_lock.h"
#include "tools/common/subscription.h"
#include "tools/common/text_view.h"

namespace vlmon {

namespace {

// Who holds a set. The library counts the ends that hold its busiest
// channel; a monitor that reads it is known by its reader's lock, which is
// one per name: when a name has a local and a Global set, the monitor reads
// the local one, as a subscriber opens local names first.
struct Holders {
    bool publisher;
    bool reader;
    long readerPid;  // 0 when the reader is no monitor (or there is none)
};

Holders HoldersOf(const PIPE_SET_INFO& set, bool monitorHere) {
    const long pid = monitorHere ? tools::ReaderOf(set.name) : 0;
    if (pid > 0) return Holders{set.ends >= 2, true, pid};
    // One end alone is taken for the publisher: a subscriber other than a
    // monitor that outlived its publisher looks the same.
    return Holders{set.ends >= 1, set.ends >= 2, 0};
}

std::string Channels(int bits, const char* separator, const char* quote) {
    std::string out;
    for (const tools::TypeName& t : tools::kTypes) {
        if ((bits & t.bit) == 0) continue;
        if (!out.empty()) out += separator;
        out += quote;
        out += t.name;
        out += quote;
    }
    if ((bits & PIPE_CMD) != 0) {
        if (!out.empty()) out += separator;
        out += std::string(quote) + "cmd" + quote;
    }
    return out;
}

void AppendPlain(const PIPE_SET_INFO& set, const Holders& h, tools::CTextView& view, std::string* out) {
    // Spaces in a name would split its field: they are escaped as well.
    std::string name;
    view.AppendForTerminal(set.name, &name);
    for (const char c : name) {
        if (c == ' ') {
            *out += "\\x20";
        } else {
            *out += c;
        }
    }
    *out += set.global ? " Global" : " local";
    *out += " channels=" + Channels(set.bits, ",", "");
    *out += h.publisher ? " publisher=yes" : " publisher=no";
    *out += h.reader ? " reader=yes" : " reader=no";
    if (h.readerPid > 0) *out += " pid=" + std::to_string(h.readerPid);
    *out += '\n';
}

void AppendJson(const PIPE_SET_INFO& set, const Holders& h, tools::CTextView& view, std::string* out) {
    *out += "{\"name\":";
    view.AppendJson(set.name, out);
    *out += set.global ? ",\"namespace\":\"Global\"" : ",\"namespace\":\"local\"";
    *out += ",\"channels\":[" + Channels(set.bits, ",", "\"") + "]";
    *out += h.publisher ? ",\"publisher\":true" : ",\"publisher\":false";
    *out += h.reader ? ",\"reader\":true" : ",\"reader\":false";
    *out += ",\"reader_pid\":" + (h.readerPid > 0 ? std::to_string(h.readerPid) : std::string("null"));
    *out += "}\n";
}

}  // namespace

int ListChannelSets(bool json, tools::CTextView& view, const std::function<void(const std::string&)>& say) {
    std::vector<PIPE_SET_INFO> sets(64);
    int found = 0;
    for (;;) {
        found = PIPE_ListSets(sets.data(), static_cast<int>(sets.size()));
        if (found < 0) {
            say(errno == ENOSYS ? "cannot list the channel sets: this system offers no way to enumerate them"
                                : std::string("cannot list the channel sets: ") + std::strerror(errno));
            return tools::kExitFailure;
        }
        if (static_cast<std::size_t>(found) <= sets.size()) break;
        sets.resize(static_cast<std::size_t>(found) + 16);
    }
    std::string out;
    for (int i = 0; i < found; ++i) {
        const PIPE_SET_INFO& set = sets[static_cast<std::size_t>(i)];
        // Sorted by name, local first: the monitor of a name goes to its
        // first set.
        const bool first = i == 0 || std::strcmp(sets[static_cast<std::size_t>(i) - 1].name, set.name) != 0;
        const Holders holders = HoldersOf(set, first);
        if (json) {
            AppendJson(set, holders, view, &out);
        } else {
            AppendPlain(set, holders, view, &out);
        }
    }
    if (!tools::WriteAll(1, out) && errno != EPIPE) {
        say(std::string("cannot write the output: ") + std::strerror(errno));
        return tools::kExitFailure;
    }
    return tools::kExitOk;
}

}  // namespace vlmon
