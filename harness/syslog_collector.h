// A private rsyslogd for the tests and the benchmark of vlsyslog: it
// listens on 127.0.0.1 (a port it picks, or a given one), over TCP or TLS,
// and writes every message it receives as one JSON object a line, with the
// message's fields, into a file of its own folder; or it runs a
// configuration of the caller's (the README's, say) in that folder.
//
// Everything lives in one temporary folder, removed by the destructor
// together with a daemon still running (stopped by its pid). The system's
// rsyslog service and its configuration are never touched.
#ifndef VL_HARNESS_SYSLOG_COLLECTOR_H_
#define VL_HARNESS_SYSLOG_COLLECTOR_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tooltest {

// The rsyslogd program, or "" when none is installed.
std::string RsyslogdPath();

// One received message: the fields "pri", "hostname", "app", "procid",
// "msgid", "ts" (as received), "sd", "msg" and "raw" (the whole message),
// or "bad" holding the line when it was not such an object.
using SyslogFields = std::map<std::string, std::string>;

class SyslogCollector {
public:
    // The certificate, key and authority of a TLS listener.
    struct Tls {
        std::string cert;
        std::string key;
        std::string ca;
    };

    SyslogCollector();
    ~SyslogCollector();
    SyslogCollector(const SyslogCollector&) = delete;
    SyslogCollector& operator=(const SyslogCollector&) = delete;

    // Starts rsyslogd on `port` (0: one it picks) and waits until it
    // listens. False, with its messages in Error(), when it did not.
    bool Start(int port = 0, const Tls* tls = nullptr);
    // Starts rsyslogd with a configuration of the caller's, which must
    // listen on a port it picks and name PortFile() as its
    // listenPortFileName, and waits until it listens.
    bool StartWith(const std::string& configuration);
    // Stops it (SIGTERM by its pid) and waits for it to end, so that the
    // file holds everything it took.
    void Stop();

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const std::string& Folder() const { return m_dir; }
    std::string PortFile() const { return m_dir + "/port"; }
    const std::string& Error() const { return m_error; }
    // What rsyslogd said on its standard output and error.
    std::string Log() const;

    // The messages in the file so far.
    std::vector<SyslogFields> Messages() const;
    // The lines so far of `file`, a path under Folder() (for a
    // configuration of the caller's).
    std::vector<std::string> Lines(const std::string& file) const;
    // Waits up to timeoutMs until the file holds at least `count` messages.
    bool WaitForMessages(size_t count, int timeoutMs = 10000) const;
    // Waits up to timeoutMs until `done` holds for the messages so far.
    bool WaitUntil(const std::function<bool(const std::vector<SyslogFields>&)>& done, int timeoutMs = 10000) const;
    // Waits up to timeoutMs until `done` holds for the lines of `file`.
    bool WaitForLines(const std::string& file, const std::function<bool(const std::vector<std::string>&)>& done,
                      int timeoutMs = 10000) const;

private:
    bool Launch(const std::string& configuration, int port);

    std::string m_dir;
    std::string m_error;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Decodes one line of the file (a flat JSON object of strings and
// numbers, a number kept as its text); `numbers`, when given, receives the
// keys whose values were numbers.
SyslogFields ParseSyslogLine(const std::string& line, std::set<std::string>* numbers = nullptr);

}  // namespace tooltest

#endif  // VL_HARNESS_SYSLOG_COLLECTOR_H_
