// vlpub: publishes to a channel set, for scripts and for trying a monitor.
// Built on the exported publisher calls alone.
//
// Without record options every line of standard input becomes a log line
// until end of input or a stop signal. SIGINT, SIGTERM and SIGHUP are blocked
// and only let through while the tool waits for input (ppoll), so a stop
// never interrupts a record half-way; the publisher is destroyed before the
// process ends either way. On Windows the console's control events take
// the signals' place (tools/common/platform.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "pipe/pipe_api.h"
#include "tools/common/channel_name.h"
#include "tools/common/command_line.h"
#include "tools/common/platform.h"

namespace vlpub {

namespace {

using tools::Escaped;
using tools::kExitFailure;
using tools::kExitOk;
using tools::Say;
using tools::UsageError;

constexpr int kHourlyFiles = 1;
constexpr int kDailyFiles = 2;

// The event record's text field holds this many bytes before its zero.
constexpr size_t kEventTextMax = sizeof(PIPE_EVENT_RECORD::dt) - 1;

constexpr char kUsage[] =
    "Usage: vlpub NAME [--global] [--log-dir DIR [--mode hourly|daily]]\n"
    "       vlpub NAME [--global] RECORD...\n"
    "\n"
    "Publishes to the channel set NAME (log, rate, event and data channels).\n"
    "Without RECORD options each line of standard input becomes a log line,\n"
    "until the end of the input or Ctrl-C.\n"
    "\n"
    "  --global       publish in the Global namespace, where monitors of other\n"
    "                 users in this user's group can open it\n"
    "  --log-dir DIR  also append the log lines to log files under DIR (a\n"
    "                 relative DIR is taken from the current folder); without\n"
    "                 it no file is written\n"
    "  --mode MODE    hourly (the default): a file per hour in a folder per\n"
    "                 day, DIR/YYYYMM/D/H.log; daily: DIR/YYYYMM/D.log\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "RECORD options, each one record, written in the order given:\n"
    "  --rate R S                 a rate record with the counters R and S\n"
    "  --event ET EH RT PM TEXT   an event record\n"
    "  --data TP TEXT             a data record of type TP\n"
    "Numbers are signed 32-bit integers. A TEXT goes as its bytes; it must not\n"
    "hold a line break or '|' (the record format would cut it there), and an\n"
    "event TEXT holds at most 599 bytes. A channel set has one writer at a\n"
    "time: run one vlpub (or other publisher) per NAME at once.\n"
    "\n"
    "NAME holds no backslash and at most 215 bytes (a byte other than\n"
    "A-Z a-z 0-9 . _ - counts three); records of different kinds travel\n"
    "through different channels, so a monitor may show them in another\n"
    "order than given.\n"
    "\n"
    "Exit status: 0 when everything was published (also when stopped by\n"
    "Ctrl-C, SIGTERM or SIGHUP, after the publisher was closed); 1 when\n"
    "publishing failed or a channel of the set could not be opened; 2 for\n"
    "bad arguments.\n";

enum class Kind { kRate, kEvent, kData };

struct Record {
    Kind kind;
    int numbers[4];
    std::string text;
};

struct Options {
    std::string name;
    bool global = false;
    bool haveLogDir = false;
    std::string logDir;
    bool haveMode = false;
    int mode = kHourlyFiles;
    std::vector<Record> records;
};

// A signed 32-bit decimal integer, all of `text`.
bool ParseInt32(const char* text, int* out) {
    if (*text == '\0' || *text == ' ' || *text == '\t' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

// Reads the `count` numbers and, when `withText`, the text of a record
// option starting at argv[*i]; returns -1 when they are all there and
// valid, otherwise the exit code.
int ParseRecord(int argc, char** argv, int* i, Kind kind, int count, bool withText, Options* options) {
    const std::string option = argv[*i];
    const int needed = count + (withText ? 1 : 0);
    if (*i + needed >= argc) {
        return UsageError(option + " needs " + std::to_string(needed) + " values");
    }
    Record record{kind, {0, 0, 0, 0}, {}};
    for (int k = 0; k < count; ++k) {
        const char* arg = argv[++*i];
        if (!ParseInt32(arg, &record.numbers[k])) {
            return UsageError(option + ": '" + Escaped(arg) + "' is not a signed 32-bit integer");
        }
    }
    if (withText) {
        record.text = argv[++*i];
        if (record.text.find_first_of("\r\n|") != std::string::npos) {
            return UsageError(option + ": the text must not hold a line break or '|'");
        }
        if (kind == Kind::kEvent && record.text.size() > kEventTextMax) {
            return UsageError(option + ": the text holds " + std::to_string(record.text.size()) +
                              " bytes; an event text holds at most " + std::to_string(kEventTextMax));
        }
    }
    options->records.push_back(std::move(record));
    return -1;
}

int ParseArgs(int argc, char** argv, Options* options) {
    bool haveName = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        int rc = -1;
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                optionsEnded = true;
            } else if (const int answered = tools::AnswerHelpOrVersion(arg); answered >= 0) {
                return answered;
            } else if (arg == "--global") {
                options->global = true;
            } else if (arg == "--log-dir") {
                if (i + 1 >= argc) return UsageError("--log-dir needs a folder");
                options->logDir = argv[++i];
                options->haveLogDir = true;
                if (options->logDir.empty()) return UsageError("--log-dir needs a folder");
            } else if (arg == "--mode") {
                if (i + 1 >= argc) return UsageError("--mode needs hourly or daily");
                const std::string_view mode = argv[++i];
                if (mode == "hourly") {
                    options->mode = kHourlyFiles;
                } else if (mode == "daily") {
                    options->mode = kDailyFiles;
                } else {
                    return UsageError("unknown --mode '" + Escaped(mode) + "' (use hourly or daily)");
                }
                options->haveMode = true;
            } else if (arg == "--rate") {
                rc = ParseRecord(argc, argv, &i, Kind::kRate, 2, false, options);
            } else if (arg == "--event") {
                rc = ParseRecord(argc, argv, &i, Kind::kEvent, 4, true, options);
            } else if (arg == "--data") {
                rc = ParseRecord(argc, argv, &i, Kind::kData, 1, true, options);
            } else {
                return UsageError("unknown option '" + Escaped(arg) + "'");
            }
            if (rc >= 0) return rc;
        } else if (!haveName) {
            options->name = arg;
            haveName = true;
        } else {
            return UsageError("unexpected argument '" + Escaped(arg) + "' (one channel-set NAME only)");
        }
    }
    if (!haveName) return UsageError("missing the channel-set NAME");
    const std::string problem = tools::ChannelNameProblem(options->name);
    if (!problem.empty()) return UsageError(problem);
    if (options->haveMode && !options->haveLogDir) return UsageError("--mode needs --log-dir");
    if (options->haveLogDir && !options->records.empty()) {
        return UsageError("--log-dir applies to log lines from standard input, not to --rate, --event or --data");
    }
    return -1;
}

// The log folder as an absolute path with '/' separators (the library takes
// a backslash for a separator too, and a relative folder from the
// executable's own folder), made to exist. False with a message on failure.
bool PrepareLogDir(const std::string& dir, std::string* absolute) {
    std::string path = dir;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (tools::RootLength(path) == 0) {
        std::string base;
        if (!tools::CurrentFolder(&base)) {
            Say(std::string("cannot find the current folder: ") + strerror(errno));
            return false;
        }
        if (base.find('\\') != std::string::npos) {
            Say("the current folder's path holds a backslash; give --log-dir as an absolute path");
            return false;
        }
        path = base + "/" + path;
    }
    path = tools::WithDrive(path);
    for (size_t at = tools::RootLength(path); at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        const int error = tools::MakeFolder(prefix);
        if (error != 0) {
            Say("cannot create the log folder " + Escaped(prefix) + ": " + strerror(error));
            return false;
        }
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Say("the log folder " + Escaped(path) + " is not a folder");
        return false;
    }
    const int error = tools::CanWriteIn(path);
    if (error != 0) {
        Say("cannot write log files in " + Escaped(path) + ": " + strerror(error));
        return false;
    }
    *absolute = path;
    return true;
}

// The library opens the channels inside PIPES_Create, which returns a
// handle all the same; errno then holds why the first channel that failed
// did not open (0 when every one opened). The phrase for the messages.
std::string CauseOf(int error) {
    switch (error) {
        case EACCES: return "its object is held by another user, or is no channel object of ours";
        case ENAMETOOLONG: return "the name is too long for its objects";
        case EBUSY: return "its object is held locked by another process";
        default: return strerror(error);
    }
}

bool Publish(int handle, const Record& record) {
    switch (record.kind) {
        case Kind::kRate:
            if (PIPES_AppendRate(handle, record.numbers[0], record.numbers[1]) > 0) return true;
            Say("the rate record was not stored (its channel is full or could not be opened)");
            return false;
        case Kind::kEvent: {
            PIPE_EVENT_RECORD event{};
            event.et = record.numbers[0];
            event.eh = record.numbers[1];
            event.rt = record.numbers[2];
            event.pm = record.numbers[3];
            memcpy(event.dt, record.text.data(), record.text.size());
            if (PIPES_AppendEvent(handle, &event) > 0) return true;
            Say("the event record was not published");
            return false;
        }
        case Kind::kData: {
            const PIPE_DATA_RECORD data{record.numbers[0], record.text.c_str()};
            if (PIPES_AppendData(handle, &data) > 0) return true;
            Say("the data record was not published");
            return false;
        }
    }
    return false;
}

// Publishes every line of standard input until its end or a stop signal
// (blocked in this thread's mask). False after a read error.
bool PublishInput(int handle, int flags) {
    std::string pending;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        std::string error;
        const long n = tools::ReadInput(buffer, sizeof buffer, &error);
        if (n < 0) {
            Say(error);
            ok = false;
            break;
        }
        if (n == 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            size_t end = nl;
            if (end > start && pending[end - 1] == '\r') --end;
            const std::string line = pending.substr(start, end - start);
            PIPES_AppendLog(handle, flags, line.c_str());
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) PIPES_AppendLog(handle, flags, pending.c_str());
    return ok;
}

}  // namespace

// The tool, from the command line to the exit code.
int Main(int argc, char** argv) {
    tools::StartTool("vlpub", kUsage, VL_VERSION);
    Options options;
    const int parsed = ParseArgs(argc, argv, &options);
    if (parsed >= 0) return parsed;

    std::string logDir;
    if (options.haveLogDir && !PrepareLogDir(options.logDir, &logDir)) return kExitFailure;

    // Stop signals are held back while records are written and let through
    // only while waiting for input, so the publisher is always destroyed
    // before exiting.
    tools::HoldStopsForInput();

    errno = 0;
    const int handle = PIPES_Create(options.name.c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA,
                                    options.global ? 1 : 0);
    const int cause = errno;
    if (handle <= 0) {
        Say("cannot create the publisher of channel set '" + Escaped(options.name) + "'");
        return kExitFailure;
    }
    if (cause != 0) {
        // Publishing into a set that lacks a channel would lose its records
        // without a word.
        Say("the library could not open a channel of channel set '" + Escaped(options.name) + "': " +
            CauseOf(cause));
        PIPES_Destroy(handle);
        return kExitFailure;
    }
    bool ok = true;
    if (!options.records.empty()) {
        for (const Record& record : options.records) {
            if (!Publish(handle, record)) {
                ok = false;
                break;
            }
        }
    } else {
        int flags = LOG_TO_PIPE;
        if (options.haveLogDir) {
            PIPES_SetLogFilePath(handle, logDir.c_str(), options.mode);
            flags |= LOG_TO_FILE;
        }
        ok = PublishInput(handle, flags);
    }
    PIPES_Destroy(handle);
    return ok ? kExitOk : kExitFailure;
}

}  // namespace vlpub

int main(int argc, char** argv) { return vlpub::Main(argc, argv); }
