/*
 * Runs rsyslogd as a child process in a temporary folder and reads back what it wrote there. Start
 * composes a configuration and StartWith takes a ready one; both hand it to Launch, which spawns
 * the daemon and polls until its port is known. The reading side meets the daemon only through its
 * files: a look reads the whole file again, splits it into lines and, for messages.json, decodes
 * them with ParseSyslogLine. The waiting functions repeat such looks until a condition holds. An
 * m_pid above zero marks a child not yet reaped, and Launch refuses to start another while it is
 * set.
 */
#include "harness/syslog_collector.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/tool_process.h"

extern char** environ;

namespace tooltest {

namespace {

// A file that cannot be opened reads as an empty string, so the polling callers see a file that is
// not there yet as one without content.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Encodes one code point in one to four bytes, by its size. For example 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void AppendUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Reads the JSON string that starts at text[*at] (the opening quote).
bool ReadString(const std::string& text, size_t* at, std::string* out) {
    // On success *at moves behind the closing quote. On failure it stays where it was, though *out
    // may already hold the first part of the string.
    if (*at >= text.size() || text[*at] != '"') return false;
    for (size_t i = *at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'u': {
                if (i + 4 >= text.size()) return false;
                unsigned code = static_cast<unsigned>(std::stoul(text.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (code >= 0xD800 && code < 0xDC00 && i + 6 < text.size() && text[i + 1] == '\\' &&
                    text[i + 2] == 'u') {
                    const unsigned low = static_cast<unsigned>(std::stoul(text.substr(i + 3, 4), nullptr, 16));
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                AppendUtf8(code, out);
                break;
            }
            // The quote, the backslash and the slash stand for themselves after a backslash.
            default: out->push_back(text[i]); break;
        }
    }
    return false;
}

// True when a socket listens on 127.0.0.1:port (from /proc/net/tcp, whose
// lines hold "0100007F:PPPP" for the local address and 0A for LISTEN).
bool IsListening(int port) {
    std::istringstream table(ReadFile("/proc/net/tcp"));
    char local[32];
    // The table prints the port as four upper-case hex digits, so 6514 is looked for as
    // "0100007F:1972".
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

// The outname values become the keys of SyslogFields, so renaming one here changes what callers
// must look up. The template's own name, "fields", is what the file action in Start refers to.
constexpr char kTemplate[] =
    "template(name=\"fields\" type=\"list\" option.jsonf=\"on\") {\n"
    "  property(outname=\"pri\" name=\"pri\" format=\"jsonf\")\n"
    "  property(outname=\"hostname\" name=\"hostname\" format=\"jsonf\")\n"
    "  property(outname=\"app\" name=\"app-name\" format=\"jsonf\")\n"
    "  property(outname=\"procid\" name=\"procid\" format=\"jsonf\")\n"
    "  property(outname=\"msgid\" name=\"msgid\" format=\"jsonf\")\n"
    "  property(outname=\"ts\" name=\"timereported\" dateFormat=\"rfc3339\" format=\"jsonf\")\n"
    "  property(outname=\"sd\" name=\"structured-data\" format=\"jsonf\")\n"
    "  property(outname=\"msg\" name=\"msg\" format=\"jsonf\")\n"
    "  property(outname=\"raw\" name=\"rawmsg\" format=\"jsonf\")\n"
    "}\n";

}  // namespace

std::string RsyslogdPath() {
    for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return std::string();
}

// Goes through the object once with `at` as the cursor. Text before the first brace is skipped and
// text after the closing one ignored. A nested object, true, false or null is neither number nor
// string and turns the whole line into a "bad" record. Of a repeated key the last value stays.
SyslogFields ParseSyslogLine(const std::string& line, std::set<std::string>* numbers) {
    SyslogFields fields;
    size_t at = line.find('{');
    if (at == std::string::npos) return {{"bad", line}};
    ++at;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == ',')) ++at;
        if (at < line.size() && line[at] == '}') return fields;
        std::string key;
        std::string value;
        if (!ReadString(line, &at, &key)) return {{"bad", line}};
        while (at < line.size() && (line[at] == ' ' || line[at] == ':')) ++at;
        // Finds the end of a run of number characters. With 134 followed by a comma, `number` is
        // the comma's position and the value is "134"; with a quote first, `number` equals `at`
        // and the value is read as a string.
        const size_t number = line.find_first_not_of("-+.0123456789eE", at);
        if (number != at && number != std::string::npos) {
            value = line.substr(at, number - at);
            at = number;
            if (numbers != nullptr) numbers->insert(key);
        } else if (!ReadString(line, &at, &value)) {
            return {{"bad", line}};
        }
        fields[key] = value;
    }
}

SyslogCollector::SyslogCollector() {
    char pattern[] = "/tmp/vlsyslog_collector_XXXXXX";
    // When no folder can be made, m_dir stays empty: Launch then refuses to start and the
    // destructor removes nothing.
    if (mkdtemp(pattern) != nullptr) m_dir = pattern;
}

SyslogCollector::~SyslogCollector() {
    // The daemon must have ended before its folder goes, or it could still write there during the
    // removal.
    Stop();
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool SyslogCollector::Start(int port, const Tls* tls) {
    std::ostringstream conf;
    // With escaping off, control characters inside a message reach the file's fields as they were
    // sent instead of as rsyslog's octal escapes.
    conf << "global(workDirectory=\"" << m_dir << "\" maxMessageSize=\"64k\""
         << " parser.escapeControlCharactersOnReceive=\"off\"";
    if (tls != nullptr) {
        conf << " defaultNetstreamDriver=\"gtls\" defaultNetstreamDriverCAFile=\"" << tls->ca << "\""
             << " defaultNetstreamDriverCertFile=\"" << tls->cert << "\""
             << " defaultNetstreamDriverKeyFile=\"" << tls->key << "\"";
    }
    conf << ")\n";
    if (tls != nullptr) {
        // Mode 1 makes the listener speak TLS only, and "anon" lets clients connect without a
        // certificate of their own.
        conf << "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\""
             << " streamDriver.authMode=\"anon\")\n";
    } else {
        conf << "module(load=\"imtcp\")\n";
    }
    conf << kTemplate;
    // The input is bound to its own ruleset, so the file action below handles only messages that
    // came in through this input.
    conf << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port << "\" listenPortFileName=\""
         << PortFile() << "\" ruleset=\"received\")\n";
    conf << "ruleset(name=\"received\") { action(type=\"omfile\" file=\"" << m_dir
         << "/messages.json\" template=\"fields\") }\n";
    return Launch(conf.str(), port);
}

// Port 0 tells Launch to take the number from the port file.
bool SyslogCollector::StartWith(const std::string& configuration) { return Launch(configuration, 0); }

bool SyslogCollector::Launch(const std::string& configuration, int port) {
    const std::string rsyslogd = RsyslogdPath();
    if (rsyslogd.empty() || m_dir.empty() || m_pid > 0) {
        m_error = "no rsyslogd, no folder, or running already";
        return false;
    }
    const std::string portFile = PortFile();
    // A port file left by an earlier launch would be read by the loop below as the new daemon's
    // port, before that daemon listens.
    std::remove(portFile.c_str());
    const std::string confPath = m_dir + "/rsyslog.conf";
    // The unnamed stream closes at the end of this statement, so the configuration is written out
    // before the daemon is spawned.
    std::ofstream(confPath) << configuration;
    const std::string pidPath = m_dir + "/rsyslogd.pid";
    const std::string logPath = m_dir + "/rsyslogd.log";
    // With -n rsyslogd stays in the foreground, so m_pid is the daemon itself and not a parent
    // that exits at once. With -i its pid file lies in this folder, apart from the system
    // daemon's.
    std::vector<std::string> args{rsyslogd, "-n", "-f", confPath, "-i", pidPath};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // This must follow the redirection of standard output, since it copies whatever that
    // descriptor is at this moment.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&m_pid, rsyslogd.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        m_error = "cannot start rsyslogd";
        return false;
    }
    for (int waited = 0; waited < 10000; waited += 20) {
        const std::string text = ReadFile(portFile);
        // rsyslogd writes the number it picked in one write, without a
        // newline; a port it was given it does not write.
        if (port == 0) m_port = std::atoi(text.c_str());
        if (port != 0 && IsListening(port)) m_port = port;
        if (m_port > 0) return true;
        // A daemon that has exited, over a configuration it rejects for instance, ends the wait
        // early. It is reaped here, and the -1 keeps Stop below from signalling a pid that is no
        // longer this child's.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        SleepMs(20);
    }
    m_error = "rsyslogd did not listen: " + ReadFile(logPath);
    Stop();
    return false;
}

// Gives the daemon about ten seconds to end after SIGTERM, then kills it. Either way the child is
// reaped and m_pid reset, so a second call does nothing.
void SyslogCollector::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int waited = 0; waited < 10000; waited += 10) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        SleepMs(10);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string SyslogCollector::Log() const { return ReadFile(m_dir + "/rsyslogd.log"); }

std::vector<SyslogFields> SyslogCollector::Messages() const {
    std::vector<SyslogFields> out;
    for (const std::string& line : Lines("messages.json")) out.push_back(ParseSyslogLine(line));
    return out;
}

std::vector<std::string> SyslogCollector::Lines(const std::string& file) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(m_dir + "/" + file));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

bool SyslogCollector::WaitForMessages(size_t count, int timeoutMs) const {
    // A line that could not be decoded counts too, because ParseSyslogLine returns a "bad" record
    // for it.
    return WaitUntil([count](const std::vector<SyslogFields>& got) { return got.size() >= count; }, timeoutMs);
}

bool SyslogCollector::WaitUntil(const std::function<bool(const std::vector<SyslogFields>&)>& done,
                                int timeoutMs) const {
    return WaitForLines(
        "messages.json",
        [&](const std::vector<std::string>& lines) {
            // Each round decodes the file from its start, so `done` judges all messages so far and
            // not just the new ones.
            std::vector<SyslogFields> got;
            for (const std::string& line : lines) got.push_back(ParseSyslogLine(line));
            return done(got);
        },
        timeoutMs);
}

bool SyslogCollector::WaitForLines(const std::string& file,
                                   const std::function<bool(const std::vector<std::string>&)>& done,
                                   int timeoutMs) const {
    // The condition is tested before the time, so a timeout of 0 still gives one look, and the
    // last sleep is followed by another. With 50 there are four looks, at 0, 20, 40 and 60. Only
    // the sleeps are counted, not the time spent reading.
    for (int waited = 0;; waited += 20) {
        if (done(Lines(file))) return true;
        if (waited >= timeoutMs) return false;
        SleepMs(20);
    }
}

}  // namespace tooltest
