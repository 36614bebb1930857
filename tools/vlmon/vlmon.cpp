// vlmon: prints the records of a channel set as they arrive, one line each,
// until interrupted. Built on the exported subscriber calls alone.
//
// The main thread opens the subscriber and then only waits for a signal;
// records are printed by the subscriber's reader thread from the callback,
// so output never waits for the main thread. SIGINT, SIGTERM and SIGHUP are
// blocked in every thread (the reader thread inherits the mask) and taken by
// the main thread with sigtimedwait, which closes the subscriber before the
// process ends. On Windows the console's control events take the signals'
// place (tools/common/platform.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "pipe/pipe_api.h"
#include "tools/common/channel_name.h"
#include "tools/common/command_line.h"
#include "tools/common/platform.h"
#include "tools/common/reader_lock.h"
#include "tools/common/subscription.h"
#include "tools/common/text_view.h"
#include "tools/vlmon/read_event_probe.h"
#include "tools/vlmon/vlmon_list.h"

namespace vlmon {

namespace {

using tools::kExitFailure;
using tools::kExitOk;

// How often --wait tries again, and how often the main thread looks at the
// output state between signals.
constexpr long kPollNs = 200L * 1000 * 1000;

// Records waiting when vlmon attaches are dropped until the reader thread
// has handed over nothing for kQuietMs, or for at most kDropMaxMs.
constexpr long kQuietMs = 100;
constexpr long kDropMaxMs = 1000;

constexpr char kUsage[] =
    "Usage: vlmon NAME [--types LIST] [--json | --raw] [--time] [--wait]\n"
    "       vlmon --list [--json]\n"
    "\n"
    "Prints every record of the channel set NAME as it arrives, one line each,\n"
    "until interrupted (Ctrl-C). Channel sets published in the Global namespace\n"
    "are found as well as local ones.\n"
    "\n"
    "  --types LIST  the record types to receive: a comma-separated list of\n"
    "                log, rate, event and data (default: all four)\n"
    "  --json        one JSON object per record: \"type\", \"received\" (local\n"
    "                time with its UTC offset) and the record's fields\n"
    "  --raw         texts as their bytes, without conversion or escapes\n"
    "                (not with --json, which carries texts as UTF-8)\n"
    "  --time        begin every line with the time it was received (local\n"
    "                time to the millisecond, \"Dec 30 09:05:03.007\"; not with\n"
    "                --json, whose lines carry it as \"received\")\n"
    "  --wait        wait for a publisher when none runs yet, and show every\n"
    "                record since it appeared (those waiting in the channels)\n"
    "  --list        list the channel sets of this machine instead, one line\n"
    "                each: NAME local|Global channels=LIST publisher=yes|no\n"
    "                reader=yes|no, and pid=N when a monitor reads it; with\n"
    "                --json one JSON object each (not offered on Windows)\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "Output lines:\n"
    "  log   [HH:MM:SS mmm] TEXT\n"
    "  rate  r=R s=S\n"
    "  event et=ET eh=EH rt=RT pm=PM dt=TEXT\n"
    "  data  tp=TP dt=TEXT\n"
    "Texts are shown in the terminal's character set: valid UTF-8 as it is,\n"
    "otherwise valid GBK converted, otherwise with the bytes outside printable\n"
    "ASCII written as \\xHH; control characters are written as \\xHH too.\n"
    "A channel set has one reader at a time: a set that another monitor\n"
    "(vlmon, vlsyslog, vlmetrics) reads is refused.\n"
    "Without --wait, only records that arrive after vlmon has attached (after\n"
    "it says \"receiving\") are shown; records already waiting are dropped. Records of\n"
    "different types travel through different channels, so they may be shown\n"
    "in another order than they were published.\n"
    "\n"
    "Exit status: 0 when stopped by Ctrl-C (SIGINT), SIGTERM or SIGHUP, after\n"
    "the subscriber was closed, or when the reader of the output went away;\n"
    "1 when writing the output or opening the subscriber failed, another\n"
    "monitor reads NAME, or --list cannot list; 2 for bad arguments; 3 when no\n"
    "publisher of NAME runs, or it does not publish every requested record\n"
    "type.\n";

struct Options {
    std::string name;
    int bits = tools::kAllTypes;
    bool json = false;
    bool raw = false;
    bool wait = false;
    bool time = false;
    bool list = false;
};

using tools::Escaped;
using tools::Say;
using tools::UsageError;
using tools::WriteAll;

// Returns -1 when the options are complete, otherwise the exit code to end
// with (0 after --help).
int ParseArgs(int argc, char** argv, Options* options) {
    bool haveName = false;
    bool optionsEnded = false;
    bool typesGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            std::string_view list;
            const tools::OptionValue types = tools::TakeValue(argc, argv, &i, "--types", &list);
            if (arg == "--") {
                optionsEnded = true;
            } else if (const int answered = tools::AnswerHelpOrVersion(arg); answered >= 0) {
                return answered;
            } else if (arg == "--json") {
                options->json = true;
            } else if (arg == "--raw") {
                options->raw = true;
            } else if (arg == "--wait") {
                options->wait = true;
            } else if (arg == "--time") {
                options->time = true;
            } else if (arg == "--list") {
                options->list = true;
            } else if (types == tools::OptionValue::kMissing) {
                return UsageError("--types needs a list of record types");
            } else if (types == tools::OptionValue::kGiven) {
                std::string bad;
                typesGiven = true;
                options->bits = tools::ParseTypes(list, &bad);
                if (options->bits == 0) {
                    return UsageError("unknown record type '" + Escaped(bad) +
                                      "' (use log, rate, event, data)");
                }
            } else {
                return UsageError("unknown option '" + Escaped(arg) + "'");
            }
        } else if (!haveName) {
            options->name = arg;
            haveName = true;
        } else {
            return UsageError("unexpected argument '" + Escaped(arg) + "' (one channel-set NAME only)");
        }
    }
    if (options->list) {
        if (haveName || typesGiven || options->raw || options->time || options->wait) {
            return UsageError("--list takes no NAME and no other option than --json");
        }
        return -1;
    }
    if (!haveName) return UsageError("missing the channel-set NAME");
    const std::string problem = tools::ChannelNameProblem(options->name);
    if (!problem.empty()) return UsageError(problem);
    if (options->json && options->raw) {
        return UsageError("--raw and --json cannot be used together: JSON carries texts as UTF-8");
    }
    if (options->json && options->time) {
        return UsageError("--time and --json cannot be used together: JSON lines carry the time as \"received\"");
    }
    return -1;
}

using tools::NowMs;

// The local time now as "2026-12-23T09:05:03.007+01:00".
void AppendReceived(std::string* out) {
    const tools::LocalStamp now = tools::LocalNow();
    const tm& local = now.local;
    char stamp[80];
    const long offset = now.utcOffsetSeconds;
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             now.milliseconds, offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
    out->append(stamp);
}

// The local time now as journalctl's short-precise form shows it, to the
// millisecond, "Dec 30 09:05:03.007 ". Month names are English whatever
// the locale, so that the lines read the same everywhere.
void AppendLineTime(std::string* out) {
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const tools::LocalStamp now = tools::LocalNow();
    const tm& local = now.local;
    char stamp[40];
    snprintf(stamp, sizeof stamp, "%s %02d %02d:%02d:%02d.%03d ", kMonths[(local.tm_mon % 12 + 12) % 12],
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.milliseconds);
    out->append(stamp);
}

// Everything the reader thread needs to print records. Only the reader
// thread prints; the main thread reads the failure state.
class Printer {
public:
    Printer(const Options& options, const char* codeset) : m_options(options), m_view(codeset) {}

    static int OnRecord(intptr_t user, int type, int /*reserved*/, void* record) {
        Printer* self = reinterpret_cast<Printer*>(user);
        if (!self->m_showing.load(std::memory_order_acquire)) {
            self->m_lastDropMs.store(NowMs(), std::memory_order_release);
            return 0;
        }
        try {
            self->Print(type, record);
        } catch (...) {
            // Only allocation can throw here; the record is dropped, and a
            // later one may fit again.
        }
        return 0;
    }

    // Until Show, records are dropped (and the time of the last one kept).
    void Show() { m_showing.store(true, std::memory_order_release); }
    long LastDropMs() const { return m_lastDropMs.load(std::memory_order_acquire); }

    bool Failed() const { return m_failed.load(std::memory_order_acquire); }
    int Error() const { return m_error; }

    tools::CTextView& View() { return m_view; }

private:
    void Text(std::string_view bytes) {
        if (m_options.raw) {
            m_line.append(bytes);
        } else {
            m_view.AppendForTerminal(bytes, &m_line);
        }
    }

    void Number(const char* key, int value) {
        m_line += ' ';
        m_line += key;
        m_line += '=';
        m_line += std::to_string(value);
    }

    void JsonNumber(const char* key, int value) {
        m_line += ",\"";
        m_line += key;
        m_line += "\":";
        m_line += std::to_string(value);
    }

    void JsonText(const char* key, const char* text) {
        m_line += ",\"";
        m_line += key;
        m_line += "\":";
        if (text == nullptr) {
            m_line += "null";
        } else {
            m_view.AppendJson(text, &m_line);
        }
    }

    void PrintText(int type, void* record) {
        switch (type) {
            case PIPE_LOG:
                m_line = "log   ";
                Text(static_cast<const char*>(record));
                break;
            case PIPE_RATE: {
                const auto* rate = static_cast<const PIPE_RATE_RECORD*>(record);
                m_line = "rate ";
                Number("r", rate->r);
                Number("s", rate->s);
                break;
            }
            case PIPE_EVENT: {
                const auto* event = static_cast<const PIPE_EVENT_RECORD*>(record);
                m_line = "event";
                Number("et", event->et);
                Number("eh", event->eh);
                Number("rt", event->rt);
                Number("pm", event->pm);
                m_line += " dt=";
                Text(std::string_view(event->dt, strnlen(event->dt, sizeof event->dt)));
                break;
            }
            case PIPE_DATA: {
                const auto* data = static_cast<const PIPE_DATA_RECORD*>(record);
                m_line = "data ";
                Number("tp", data->tp);
                if (data->dt != nullptr) {
                    m_line += " dt=";
                    Text(data->dt);
                }
                break;
            }
            default:
                m_line.clear();
                return;
        }
        m_line += '\n';
    }

    void PrintJson(int type, void* record) {
        m_line = "{\"type\":";
        switch (type) {
            case PIPE_LOG:
                m_line += "\"log\"";
                break;
            case PIPE_RATE:
                m_line += "\"rate\"";
                break;
            case PIPE_EVENT:
                m_line += "\"event\"";
                break;
            case PIPE_DATA:
                m_line += "\"data\"";
                break;
            default:
                m_line.clear();
                return;
        }
        m_line += ",\"received\":\"";
        AppendReceived(&m_line);
        m_line += '"';
        if (type == PIPE_LOG) {
            JsonText("text", static_cast<const char*>(record));
        } else if (type == PIPE_RATE) {
            const auto* rate = static_cast<const PIPE_RATE_RECORD*>(record);
            JsonNumber("r", rate->r);
            JsonNumber("s", rate->s);
        } else if (type == PIPE_EVENT) {
            const auto* event = static_cast<const PIPE_EVENT_RECORD*>(record);
            JsonNumber("et", event->et);
            JsonNumber("eh", event->eh);
            JsonNumber("rt", event->rt);
            JsonNumber("pm", event->pm);
            const std::string dt(event->dt, strnlen(event->dt, sizeof event->dt));
            JsonText("dt", dt.c_str());
        } else {
            const auto* data = static_cast<const PIPE_DATA_RECORD*>(record);
            JsonNumber("tp", data->tp);
            JsonText("dt", data->dt);
        }
        m_line += "}\n";
    }

    void Print(int type, void* record) {
        if (Failed() || record == nullptr) return;
        if (m_options.json) {
            PrintJson(type, record);
        } else {
            PrintText(type, record);
            if (m_options.time && !m_line.empty()) {
                m_stamp.clear();
                AppendLineTime(&m_stamp);
                m_line.insert(0, m_stamp);
            }
        }
        if (m_line.empty()) return;
        if (!WriteAll(STDOUT_FILENO, m_line)) {
            m_error = errno;
            m_failed.store(true, std::memory_order_release);
        }
    }

    const Options& m_options;
    tools::CTextView m_view;
    std::string m_line;
    std::string m_stamp;
    int m_error = 0;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_showing{false};
    std::atomic<long> m_lastDropMs{0};
};

// Without --wait vlmon shows only the records that reach the channel set
// after it has attached, the same every time. What waits in the rings stays
// there until it is taken, so the printer drops records until this returns:
// the polling calls empty the log, rate and event rings themselves, and the
// data ring, which has no polling call, is the reader thread's once the
// callback is set: this waits until it has handed over nothing for kQuietMs
// (kDropMaxMs at most, against a publisher that never pauses).
void DropWaiting(int handle, const Printer& printer) {
    const long start = NowMs();
    auto early = [&] { return NowMs() - start < kDropMaxMs; };
    char line[1025];
    // An empty line also gives 0: only a run of zeros means the ring is empty.
    for (int zeros = 0; zeros < 8 && early();) {
        zeros = PIPEC_ReadLog(handle, line, sizeof line) > 0 ? 0 : zeros + 1;
    }
    int r = 0;
    int s = 0;
    while (early() && PIPEC_ReadRate(handle, &r, &s) >= 0) {
    }
    PIPE_EVENT_RECORD event;
    while (early() && PIPEC_ReadEvent(handle, &event) > 0) {
    }
    while (early()) {
        const long last = std::max(start, printer.LastDropMs());
        if (NowMs() - last >= kQuietMs) break;
        tools::SleepMs(10);
    }
}

}  // namespace

// The tool, from the command line to the exit code.
int Main(int argc, char** argv) {
    tools::StartTool("vlmon", kUsage, VL_VERSION);
    Options options;
    const int parsed = ParseArgs(argc, argv, &options);
    if (parsed >= 0) return parsed;

    const tools::StopSignals stops = tools::BlockStopSignals();

    Printer printer(options, tools::TerminalCodeset());
    if (options.list) return vlmon::ListChannelSets(options.json, printer.View(), Say);
    const std::string shownName = tools::Quoted(printer.View(), options.name);

    // Before the subscriber: a refused monitor must not take one record.
    tools::CReaderLock lock;
    if (!tools::LockForReading(&lock, options.name, shownName, Say)) return kExitFailure;

    int exitCode = kExitOk;
    const int handle = tools::OpenSubscriber(options.name, options.bits, options.wait, stops, kPollNs, shownName,
                                             Say, &exitCode);
    if (handle <= 0) return exitCode;

    if (options.wait) {
        // Waiting for a publisher asks for all it publishes: what waits in
        // the channels is shown too (with the start-up notices), delivered
        // first once the callback is set.
        printer.Show();
        PIPEC_SetCallback(handle, &Printer::OnRecord, reinterpret_cast<intptr_t>(&printer));
    } else {
        PIPEC_SetCallback(handle, &Printer::OnRecord, reinterpret_cast<intptr_t>(&printer));
        DropWaiting(handle, printer);
        printer.Show();
    }
    Say("receiving " + tools::TypeList(options.bits) + " records of channel set " + shownName + "; Ctrl-C stops");
    const int polled = vlmon::ChannelsWithoutReadEvent(handle);
    if (polled != 0)
        Say("polling the " + tools::TypeList(polled) + " channels every 20 ms: their read events are held by another user");

    while (tools::WaitForSignal(stops, kPollNs) == 0 && !printer.Failed()) {
    }
    PIPEC_Close(handle);

    if (printer.Failed() && printer.Error() != EPIPE) {
        Say(std::string("cannot write the output: ") + strerror(printer.Error()));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace vlmon

int main(int argc, char** argv) { return vlmon::Main(argc, argv); }
