// vlmetrics: serves the figures of channel sets over HTTP for Prometheus to
// scrape, until interrupted. Built on the exported subscriber calls alone.
//
// The main thread opens one subscriber per channel set and then only waits
// for a signal, looking after the sets every few seconds. The subscribers'
// reader threads count records into each set's CSetMetrics from the
// callback; the HTTP thread renders copies of those figures. Neither waits
// for the other beyond a copy under a set's lock.
//
// Whether a publisher is attached: a subscriber that holds a channel set's
// mappings keeps them alive after its publisher has gone, and a returning
// publisher takes them up again, so nothing the exported calls return
// tells while the subscriber is open. A set that has delivered nothing
// since the last look is therefore closed and opened again: with a
// publisher it opens at once and goes on where it stopped (the ring keeps
// what arrived meanwhile); without one the names are gone and the open
// fails. A set that keeps delivering is left alone.
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipe/pipe_api.h"
#include "tools/common/channel_name.h"
#include "tools/common/command_line.h"
#include "tools/common/platform.h"
#include "tools/common/reader_lock.h"
#include "tools/common/subscription.h"
#include "tools/common/text_view.h"
#include "tools/vlmetrics/metrics_server.h"
#include "tools/vlmetrics/set_metrics.h"

namespace vlmetrics {

namespace {

using tools::Escaped;
using tools::kExitFailure;
using tools::kExitOk;
using tools::kExitUsage;
using tools::Say;
using tools::UsageError;

constexpr char kDefaultListen[] = "127.0.0.1:9477";
constexpr std::size_t kDefaultLabelCap = 1000;
constexpr std::size_t kMaxLabelCap = 1000000;
// The library gives a process two subscribers.
constexpr std::size_t kMaxSets = 2;
// How often a set is looked after, and how often the main thread wakes.
constexpr long kLookMs = 2000;
constexpr long kPollNs = 200L * 1000 * 1000;

constexpr char kUsage[] =
    "Usage: vlmetrics [--listen HOST:PORT] [--web.telemetry-path PATH]\n"
    "                 [--max-event-labels N] NAME [NAME]\n"
    "\n"
    "Subscribes to the channel sets NAME (one or two) and serves their figures\n"
    "over HTTP in the Prometheus text format at /metrics (or PATH), until\n"
    "interrupted.\n"
    "A set whose publisher is not running yet is tried again every 2 seconds.\n"
    "\n"
    "  --listen HOST:PORT      where to listen (default 127.0.0.1:9477);\n"
    "                          [IPv6]:PORT for IPv6, :PORT for every IPv4\n"
    "                          address, port 0 picks a free one\n"
    "  --web.listen-address HOST:PORT   the same as --listen\n"
    "  --web.telemetry-path PATH        serve the metrics at PATH (default\n"
    "                          /metrics)\n"
    "  --max-event-labels N    distinct (et, eh) pairs per set counted under\n"
    "                          their own labels (default 1000); the rest are\n"
    "                          counted under et=\"other\"\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "Serves GET and HEAD of /metrics (or PATH) and / only. A channel set has\n"
    "one reader at a time: a set that another monitor (vlmon, vlsyslog,\n"
    "vlmetrics) reads is refused.\n"
    "\n"
    "Exit status: 0 when stopped by SIGINT, SIGTERM or SIGHUP; 1 when the\n"
    "server cannot start or another monitor reads a set; 2 for bad arguments,\n"
    "or an address that is in use or not allowed.\n";

// A path the server can match a request's path against as it is, and
// that the index page can link to without escaping.
bool IsMetricsPath(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.size() > 1024) return false;
    for (const char c : path) {
        if (c <= ' ' || c > '~' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '?' || c == '#' ||
            c == '%' || c == '&')
            return false;
    }
    return true;
}

struct Options {
    std::string listen = kDefaultListen;
    std::string path = "/metrics";
    std::size_t labelCap = kDefaultLabelCap;
    std::vector<std::string> names;
};

// Returns -1 when the options are complete, otherwise the exit code to end
// with (0 after --help).
int ParseArgs(int argc, char** argv, Options* options) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            // The option that takes a value, when it is one: its name, and
            // its value in `value`.
            std::string_view value;
            std::string_view key;
            for (const char* option :
                 {"--listen", "--web.listen-address", "--web.telemetry-path", "--max-event-labels"}) {
                const tools::OptionValue given = tools::TakeValue(argc, argv, &i, option, &value);
                if (given == tools::OptionValue::kMissing) {
                    return UsageError(std::string(option) + " needs a value");
                }
                if (given == tools::OptionValue::kGiven) {
                    key = option;
                    break;
                }
            }
            if (arg == "--") {
                optionsEnded = true;
            } else if (const int answered = tools::AnswerHelpOrVersion(arg); answered >= 0) {
                return answered;
            } else if (key == "--listen" || key == "--web.listen-address") {
                options->listen = value;
            } else if (key == "--web.telemetry-path") {
                if (!IsMetricsPath(value)) {
                    return UsageError("--web.telemetry-path needs a path that begins with '/', of printable "
                                      "ASCII without spaces, quotes or '?', not '" +
                                      Escaped(value) + "'");
                }
                options->path = value;
            } else if (key == "--max-event-labels") {
                const std::string text(value);
                char* end = nullptr;
                errno = 0;
                const unsigned long long cap = strtoull(text.c_str(), &end, 10);
                if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || cap > kMaxLabelCap) {
                    return UsageError("--max-event-labels needs a number from 0 to " +
                                      std::to_string(kMaxLabelCap) + ", not '" + Escaped(value) + "'");
                }
                options->labelCap = static_cast<std::size_t>(cap);
            } else {
                return UsageError("unknown option '" + Escaped(arg) + "'");
            }
        } else {
            const std::string problem = tools::ChannelNameProblem(arg);
            if (!problem.empty()) return UsageError(problem);
            for (const std::string& name : options->names) {
                if (name == arg) return UsageError("channel set '" + Escaped(arg) + "' is named twice");
            }
            options->names.emplace_back(arg);
        }
    }
    if (options->names.empty()) return UsageError("missing the channel-set NAME");
    if (options->names.size() > kMaxSets) {
        return UsageError(
            "at most two channel sets per vlmetrics (a process has two subscribers); "
            "run another vlmetrics on another port for more");
    }
    return -1;
}

// One channel set and its subscriber, looked after by the main thread.
struct WatchedSet {
    WatchedSet(const std::string& setName, std::string shownName, std::size_t labelCap)
        : name(setName), shown(std::move(shownName)), metrics(setName, labelCap) {}

    std::string name;
    std::string shown;  // for messages
    CSetMetrics metrics;
    int handle = 0;
    std::uint64_t callbacksSeen = 0;
    bool wasUp = false;
    bool toldMissing = false;
    bool toldSlots = false;
};

void Subscribe(WatchedSet* set) {
    int opened = 0;
    set->handle = tools::OpenOffered(set->name, tools::kAllTypes, &opened);
    const bool busy = set->handle == 0 && errno == EBUSY;
    if (set->handle > 0) {
        PIPEC_SetCallback(set->handle, &CSetMetrics::OnRecord, reinterpret_cast<intptr_t>(&set->metrics));
        set->callbacksSeen = set->metrics.Callbacks();
        if (set->toldMissing) Say("channel set " + set->shown + " is there now");
        set->toldMissing = false;
        set->wasUp = true;
        set->metrics.SetUp(true);
        return;
    }
    if (set->handle < 0 && !set->toldSlots) {
        Say("no free subscriber slot for channel set " + set->shown + "; trying again");
        set->toldSlots = true;
    } else if (set->handle == 0 && !set->toldMissing) {
        const std::string what = busy ? "channel set " + set->shown + " is busy: locked by another process"
                                 : set->wasUp ? "the publisher of channel set " + set->shown + " has gone"
                                              : "no publisher of channel set " + set->shown + " yet";
        Say(what + "; trying again every 2 seconds");
        set->toldMissing = true;
    }
    set->handle = 0;
    set->metrics.SetUp(false);
}

// A set that delivered records since the last look has a publisher; a
// quiet one is closed and opened again to find out.
void LookAfter(WatchedSet* set) {
    if (set->handle > 0) {
        const std::uint64_t callbacks = set->metrics.Callbacks();
        if (callbacks != set->callbacksSeen) {
            set->callbacksSeen = callbacks;
            return;
        }
        PIPEC_Close(set->handle);
        set->handle = 0;
    }
    Subscribe(set);
}

}  // namespace

// The tool, from the command line to the exit code.
int Main(int argc, char** argv) {
    tools::StartTool("vlmetrics", kUsage, VL_VERSION);
    Options options;
    const int parsed = ParseArgs(argc, argv, &options);
    if (parsed >= 0) return parsed;

    // Blocked before any thread starts, so that every thread inherits the
    // mask and only the main thread takes them.
    const sigset_t stops = tools::BlockStopSignals();

    tools::CTextView view(nl_langinfo(CODESET));
    std::list<tools::CReaderLock> locks;  // one per set, before anything is served
    for (const std::string& name : options.names) {
        if (!tools::LockForReading(&locks.emplace_back(), name, tools::Quoted(view, name), Say)) return kExitFailure;
    }

    CMetricsServer server;
    const std::string failed = server.Listen(options.listen);
    if (!failed.empty()) {
        Say(failed);
        return kExitUsage;
    }

    std::vector<std::unique_ptr<WatchedSet>> sets;
    std::vector<const CSetMetrics*> figures;
    for (const std::string& name : options.names) {
        sets.push_back(std::make_unique<WatchedSet>(name, tools::Quoted(view, name), options.labelCap));
        figures.push_back(&sets.back()->metrics);
    }
    // Subscribed before serving: a scraper never sees a set as missing
    // whose publisher was already running.
    for (auto& set : sets) Subscribe(set.get());
    const std::size_t labelCap = options.labelCap;
    const bool started = server.Start([&server, &figures, labelCap](std::string* body) {
        vlmetrics::ExporterFigures own;
        own.scrapes = server.Scrapes();
        own.labelCap = labelCap;
        own.version = VL_VERSION;
        vlmetrics::AppendExposition(figures, own, body);
    }, options.path);
    if (!started) {
        Say("cannot start the HTTP server on " + server.Address());
        return kExitFailure;
    }
    Say("serving http://" + server.Address() + options.path);

    long nextLook = tools::NowMs() + kLookMs;
    while (tools::WaitForSignal(stops, kPollNs) == 0) {
        if (tools::NowMs() < nextLook) continue;
        for (auto& set : sets) LookAfter(set.get());
        nextLook = tools::NowMs() + kLookMs;
    }

    server.Stop();
    for (auto& set : sets) {
        if (set->handle > 0) PIPEC_Close(set->handle);
    }
    return kExitOk;
}

}  // namespace vlmetrics

int main(int argc, char** argv) { return vlmetrics::Main(argc, argv); }
