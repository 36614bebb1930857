// vlsyslog: forwards the records of a channel set to a syslog collector,
// one RFC 5424 message per record over TCP (octet-counted frames), or over
// TLS, until interrupted. Built on the exported subscriber calls alone.
//
// The subscriber's reader thread formats each record and queues it; a
// sender thread of its own writes the queue to the collector, so the
// reader never waits for the network (see tools/vlsyslog/syslog_sender.h). The main
// thread opens the subscriber and then only waits for a stop signal, taken
// with sigtimedwait as vlmon does; it then closes the subscriber, gives the
// sender a moment to write what is queued and prints the totals.
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "pipe/pipe_api.h"
#include "tools/common/channel_name.h"
#include "tools/common/command_line.h"
#include "tools/common/reader_lock.h"
#include "tools/common/subscription.h"
#include "tools/common/text_view.h"
#include "tools/vlsyslog/syslog_message.h"
#include "tools/vlsyslog/syslog_sender.h"

namespace vlsyslog {

namespace {

using tools::kExitFailure;
using tools::kExitOk;
using tools::kExitUsage;
using tools::Say;
using tools::UsageError;

constexpr long kPollNs = 200L * 1000 * 1000;
// How long the sender may go on writing what is queued after a stop.
constexpr int kDrainMs = 2000;
constexpr size_t kMaxQueue = 1000000;

constexpr char kUsage[] =
    "Usage: vlsyslog NAME HOST[:PORT] [OPTIONS]\n"
    "\n"
    "Forwards every record of the channel set NAME to the syslog collector at\n"
    "HOST (a name, an IPv4 address or a bracketed IPv6 address) as one RFC 5424\n"
    "message over TCP with octet-counted frames (RFC 6587), until interrupted.\n"
    "PORT is 514 by default, 6514 with --tls.\n"
    "\n"
    "  --types LIST         the record types to forward: a comma-separated list\n"
    "                       of log, rate, event and data (default: all four)\n"
    "  --facility F         kern, user, mail, daemon, auth, syslog, lpr, news,\n"
    "                       uucp, cron, authpriv, ftp, local0..local7, or 0..23\n"
    "                       (default: local0)\n"
    "  --severity TYPE=S[,TYPE=S...]\n"
    "                       the severity of a record type: emerg, alert, crit,\n"
    "                       err, warning, notice, info, debug, or 0..7 (default:\n"
    "                       log=info,rate=debug,event=notice,data=info)\n"
    "  --sd-id ID           the SD-ID of the structured data, NAME@NUMBER\n"
    "                       (default: vesperlink@32473)\n"
    "  --queue N            messages waiting for the collector at the most; a\n"
    "                       record that finds the queue full is dropped and\n"
    "                       counted (default: 10000)\n"
    "  --tls                TLS (RFC 5425); the collector's certificate must be\n"
    "                       signed by a trusted authority and name HOST\n"
    "  --ca-file FILE       the authorities to trust, PEM (default: the system's)\n"
    "  --insecure-no-verify with --tls: accept any certificate under any name\n"
    "  --wait               wait for a publisher when none runs yet\n"
    "  --help               show this text\n"
    "  --version            show the version\n"
    "\n"
    "A message: <PRI>1 TIMESTAMP HOSTNAME APP-NAME - MSGID [SD] BOM TEXT\n"
    "  TIMESTAMP  the local time the record was received, in microseconds\n"
    "  APP-NAME   NAME, bytes outside printable ASCII and '%' written %HH,\n"
    "             cut to 48 characters\n"
    "  MSGID      log, rate, event or data\n"
    "  SD         [ID r=\"R\" s=\"S\"] for a rate, [ID et=\"..\" eh=\"..\" rt=\"..\"\n"
    "             pm=\"..\"] for an event, [ID tp=\"..\"] for a data record\n"
    "  TEXT       the log line (with its own time stamp), the event's or the\n"
    "             data record's text, as UTF-8 (GBK converted); none for a rate\n"
    "\n"
    "Connects, disconnects, failures to connect and drops are reported on\n"
    "standard error, one line each, and the totals at the end. A message cut\n"
    "by a dropped connection is sent again whole, so a collector may see a\n"
    "message twice.\n"
    "\n"
    "Exit status: 0 when stopped by SIGINT, SIGTERM or SIGHUP; 1 when the\n"
    "subscriber could not be opened or another monitor reads NAME; 2 for bad\n"
    "arguments; 3 when no publisher of NAME runs, or it does not publish\n"
    "every requested record type.\n";

struct Options {
    std::string name;
    std::string target;
    int bits = tools::kAllTypes;
    int facility = vlsyslog::kDefaultFacility;
    vlsyslog::Severities severities;
    std::string sdId = vlsyslog::kDefaultSdId;
    CSyslogSender::Settings sender;
    bool wait = false;
};

// An argument in single quotes, as the messages show it.
std::string Shown(std::string_view bytes) { return "'" + tools::Escaped(bytes) + "'"; }

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Splits HOST[:PORT] ("[v6]:PORT" for an IPv6 address); an empty port
// stays empty. False for anything that cannot be a host and a port.
bool ParseTarget(std::string_view text, std::string* host, std::string* port) {
    std::string_view rest;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        const std::string_view inner = text.substr(1, close - 1);
        for (char c : inner) {
            if (!(IsHostChar(c) || c == ':' || c == '%')) return false;
        }
        if (inner.find(':') == std::string_view::npos) return false;
        host->assign(inner);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
    } else {
        const size_t colon = text.find(':');
        const std::string_view name = text.substr(0, colon);
        if (name.empty() || name.size() > 253) return false;
        for (char c : name) {
            if (!IsHostChar(c)) return false;
        }
        host->assign(name);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    port->clear();
    if (rest.empty()) return true;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return false;
    long value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = std::to_string(value);
    return true;
}

// "log=info,event=3": false with the bad item in *bad.
bool ParseSeverities(std::string_view list, vlsyslog::Severities* severities, std::string* bad) {
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const size_t equals = item.find('=');
        int severity = 0;
        if (equals == std::string_view::npos || !vlsyslog::ParseSeverity(item.substr(equals + 1), &severity)) {
            bad->assign(item);
            return false;
        }
        const std::string_view type = item.substr(0, equals);
        if (type == "log") {
            severities->log = severity;
        } else if (type == "rate") {
            severities->rate = severity;
        } else if (type == "event") {
            severities->event = severity;
        } else if (type == "data") {
            severities->data = severity;
        } else {
            bad->assign(item);
            return false;
        }
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// Returns -1 when the options are complete, otherwise the exit code to end
// with (0 after --help).
int ParseArgs(int argc, char** argv, Options* options) {
    int positional = 0;
    bool optionsEnded = false;
    bool haveCaFile = false;
    bool noVerify = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (positional == 0) {
                options->name = arg;
            } else if (positional == 1) {
                options->target = arg;
            } else {
                return UsageError("unexpected argument " + Shown(arg) + " (one NAME and one HOST[:PORT])");
            }
            ++positional;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (const int answered = tools::AnswerHelpOrVersion(arg); answered >= 0) return answered;
        if (arg == "--tls") {
            options->sender.tls = true;
            continue;
        }
        if (arg == "--insecure-no-verify") {
            noVerify = true;
            continue;
        }
        if (arg == "--wait") {
            options->wait = true;
            continue;
        }
        // The options that take a value, as "--opt VALUE" or "--opt=VALUE".
        static const char* const kValued[] = {"--types", "--facility", "--severity", "--sd-id", "--queue",
                                              "--ca-file"};
        std::string_view key;
        std::string_view value;
        for (const char* option : kValued) {
            const tools::OptionValue given = tools::TakeValue(argc, argv, &i, option, &value);
            if (given == tools::OptionValue::kMissing) {
                return UsageError(std::string(option) + " needs a value");
            }
            if (given == tools::OptionValue::kGiven) {
                key = option;
                break;
            }
        }
        std::string bad;
        if (key == "--types") {
            options->bits = tools::ParseTypes(value, &bad);
            if (options->bits == 0) {
                return UsageError("unknown record type " + Shown(bad) + " (use log, rate, event, data)");
            }
        } else if (key == "--facility") {
            if (!vlsyslog::ParseFacility(value, &options->facility)) {
                return UsageError("unknown facility " + Shown(value) +
                                  " (use kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
                                  "authpriv, ftp, local0..local7 or 0..23)");
            }
        } else if (key == "--severity") {
            if (!ParseSeverities(value, &options->severities, &bad)) {
                return UsageError("bad severity " + Shown(bad) +
                                  " (use TYPE=SEVERITY: log, rate, event or data, and emerg, alert, crit, err, "
                                  "warning, notice, info, debug or 0..7)");
            }
        } else if (key == "--sd-id") {
            if (!vlsyslog::IsValidSdId(value)) {
                return UsageError("bad SD-ID " + Shown(value) +
                                  " (NAME@NUMBER, at most 32 printable characters without '=', ']', '\"' or space)");
            }
            options->sdId = value;
        } else if (key == "--queue") {
            size_t size = 0;
            bool ok = !value.empty() && value.size() <= 7;
            for (char c : value) {
                ok = ok && c >= '0' && c <= '9';
                if (ok) size = size * 10 + static_cast<size_t>(c - '0');
            }
            if (!ok || size < 1 || size > kMaxQueue) {
                return UsageError("bad queue size " + Shown(value) + " (1 to " + std::to_string(kMaxQueue) +
                                  " messages)");
            }
            options->sender.queueLimit = size;
        } else if (key == "--ca-file") {
            options->sender.caFile = value;
            haveCaFile = true;
        } else {
            return UsageError("unknown option " + Shown(arg));
        }
    }
    if (positional == 0) return UsageError("missing the channel-set NAME");
    const std::string nameProblem = tools::ChannelNameProblem(options->name);
    if (!nameProblem.empty()) return UsageError(nameProblem);
    if (positional == 1) return UsageError("missing the collector's HOST[:PORT]");
    if (!ParseTarget(options->target, &options->sender.host, &options->sender.port)) {
        return UsageError("bad collector address " + Shown(options->target) +
                          " (HOST or HOST:PORT, [IPV6]:PORT, PORT 1 to 65535)");
    }
    if (options->sender.port.empty()) options->sender.port = options->sender.tls ? "6514" : "514";
    if ((haveCaFile || noVerify) && !options->sender.tls) {
        return UsageError(std::string(haveCaFile ? "--ca-file" : "--insecure-no-verify") + " goes with --tls");
    }
    options->sender.verify = !noVerify;
    if (haveCaFile) {
        struct stat info {};
        if (stat(options->sender.caFile.c_str(), &info) != 0 || access(options->sender.caFile.c_str(), R_OK) != 0) {
            return UsageError("cannot read the CA file " + Shown(options->sender.caFile) + ": " + strerror(errno));
        }
        if (!S_ISREG(info.st_mode)) return UsageError("the CA file " + Shown(options->sender.caFile) + " is not a file");
    }
    return -1;
}

std::string Hostname() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

// What the reader thread needs: it formats and queues, nothing more.
class Forwarder {
public:
    Forwarder(const Options& options, CSyslogSender* sender)
        : m_view(nl_langinfo(CODESET)),
          m_format(Hostname(), options.name, options.facility, options.severities, options.sdId, &m_view),
          m_sender(sender) {}

    static int OnRecord(intptr_t user, int type, int /*reserved*/, void* record) {
        auto* self = reinterpret_cast<Forwarder*>(user);
        try {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::string frame;
            if (self->m_format.Frame(type, record, now, &frame)) self->m_sender->Push(std::move(frame));
        } catch (...) {
            // Only allocation can throw here; the record is lost, and a
            // later one may fit again.
        }
        return 0;
    }

    tools::CTextView& View() { return m_view; }

private:
    tools::CTextView m_view;
    CSyslogFormat m_format;
    CSyslogSender* m_sender;
};

}  // namespace

// The tool, from the command line to the exit code.
int Main(int argc, char** argv) {
    tools::StartTool("vlsyslog", kUsage, VL_VERSION);
    Options options;
    const int parsed = ParseArgs(argc, argv, &options);
    if (parsed >= 0) return parsed;

    const sigset_t stops = tools::BlockStopSignals();

    CSyslogSender sender(options.sender, Say);
    std::string error;
    if (!sender.Start(&error)) {
        Say(error);
        return kExitUsage;
    }
    Forwarder forwarder(options, &sender);
    const std::string shownName = tools::Quoted(forwarder.View(), options.name);
    tools::CReaderLock lock;
    if (!tools::LockForReading(&lock, options.name, shownName, Say)) {
        sender.Stop(0);
        return kExitFailure;
    }

    int exitCode = kExitOk;
    const int handle =
        tools::OpenSubscriber(options.name, options.bits, options.wait, stops, kPollNs, shownName, Say, &exitCode);
    if (handle > 0) {
        PIPEC_SetCallback(handle, &Forwarder::OnRecord, reinterpret_cast<intptr_t>(&forwarder));
        Say("forwarding " + tools::TypeList(options.bits) + " records of channel set " + shownName + "; Ctrl-C stops");
        while (tools::WaitForSignal(stops, kPollNs) == 0) {
        }
        PIPEC_Close(handle);
    }
    sender.Stop(handle > 0 ? kDrainMs : 0);
    const CSyslogSender::Totals totals = sender.GetTotals();
    Say("totals: " + std::to_string(totals.queued + totals.dropped) + " records received, " +
        std::to_string(totals.sent) + " sent, " + std::to_string(totals.dropped) + " dropped (queue full), " +
        std::to_string(totals.resent) + " sent again after a disconnect, " + std::to_string(totals.unsent) +
        " not sent");
    return exitCode;
}

}  // namespace vlsyslog

int main(int argc, char** argv) { return vlsyslog::Main(argc, argv); }
