// Records per second into a syslog collector, through vlsyslog, beside the
// tool an operator would script instead:
//   vlsyslog  this process publishes N log lines (in bursts of 100 with a
//             0.1 ms pause, so that the log ring does
//             not overflow) to a channel set that a vlsyslog
//             process forwards to a private rsyslogd on 127.0.0.1
//   logger    `logger --rfc5424 --tcp --octet-count -f FILE` sends the same
//             N lines, from a file, to a private rsyslogd of its own
// A trial ends when the collector's file holds all N messages (or stops
// growing for 3 s); its rate is N over the time from the first line to the
// last message written. Each trial has a fresh rsyslogd (omfile, a JSON
// template of every field), so both pay the same collector.
//
// It also gives vlsyslog's and rsyslogd's CPU time per record (user +
// system, from /proc/PID/stat, over the trial), which shows which of the
// two limits the rate, and the publisher's append rate (time
// spent inside PIPES_AppendLog alone) with vlsyslog attached beside the
// same with `vlmon --types log > /dev/null` attached, which only prints.
//
// The kinds run interleaved (vlsyslog, logger, vlmon, ...), repeated; the
// report gives medians and min..max spreads.
//
// Usage: syslog_bench [lines per trial] [repetitions]
//   defaults 200000 and 5. Run it from a normal (not sanitizer) build.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness/syslog_collector.h"
#include "harness/tool_process.h"
#include "pipe/pipe_api.h"

namespace {

using tooltest::SyslogCollector;
using tooltest::ToolProcess;

double NowS() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void SleepUs(long us) {
    const timespec t{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&t, nullptr);
}

// Counts the messages (lines) of the collector's file as it grows.
class LineCounter {
public:
    explicit LineCounter(const std::string& path) : m_path(path) {}
    ~LineCounter() {
        if (m_fd >= 0) close(m_fd);
    }
    long Count() {
        if (m_fd < 0) m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) return 0;
        char buffer[1 << 16];
        ssize_t n = 0;
        while ((n = read(m_fd, buffer, sizeof buffer)) > 0) m_lines += std::count(buffer, buffer + n, '\n');
        return m_lines;
    }
    // Waits until `lines` are there or nothing came for 3 s; the time the
    // last line was seen.
    double WaitFor(long lines) {
        double last = NowS();
        long seen = Count();
        while (seen < lines && NowS() - last < 3.0) {
            SleepUs(2000);
            const long now = Count();
            if (now != seen) last = NowS();
            seen = now;
        }
        return last;
    }

private:
    std::string m_path;
    int m_fd = -1;
    long m_lines = 0;
};

// User + system CPU seconds of a process so far.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < all.size()) {
        const size_t space = all.find(' ', at);
        fields.push_back(all.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    // After the name: state is field 3, utime 14 and stime 15.
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) / sysconf(_SC_CLK_TCK);
}

std::string Line(long i) {
    char text[96];
    snprintf(text, sizeof text, "call %06ld from 5550037 to 5550123 answered after 173 ms on trunk 3", i);
    return text;
}

struct Trial {
    double rate = 0;        // messages per second into the collector
    double cpuUs = 0;       // vlsyslog's CPU per record, microseconds
    double collectorUs = 0; // rsyslogd's CPU per record, microseconds
    double appendRate = 0;  // PIPES_AppendLog calls per second of their own time
    long delivered = 0;
};

// Publishes `lines` log lines in bursts; the time spent inside the appends.
double Publish(int handle, long lines) {
    double inside = 0;
    constexpr long kBurst = 100;
    for (long i = 0; i < lines; i += kBurst) {
        std::vector<std::string> burst;
        for (long j = i; j < std::min(lines, i + kBurst); ++j) burst.push_back(Line(j));
        const double start = NowS();
        for (const std::string& text : burst) PIPES_AppendLog(handle, LOG_TO_PIPE, text.c_str());
        inside += NowS() - start;
        SleepUs(100);
    }
    return inside;
}

// vlsyslog (or, with `vlmon`, vlmon printing to /dev/null) on a fresh
// channel set and collector.
Trial Forwarder(long lines, int round, bool vlmon) {
    Trial t;
    SyslogCollector collector;
    if (!collector.Start()) {
        fprintf(stderr, "rsyslogd: %s\n", collector.Error().c_str());
        return t;
    }
    const std::string name = "vlsyslog_bench_" + std::to_string(getpid()) + "_" + std::to_string(round);
    const int handle = PIPES_Create(name.c_str(), PIPE_LOG, 0);
    if (handle <= 0) return t;
    ToolProcess tool;
    bool ok = false;
    if (vlmon) {
        ok = tool.Start("/bin/sh", {"-c", std::string("exec ") + VLMON + " " + name + " --types log >/dev/null"}) &&
             tool.WaitForErr("receiving");
    } else {
        ok = tool.Start(VLSYSLOG, {name, "127.0.0.1:" + std::to_string(collector.Port()), "--types", "log", "--queue",
                                   std::to_string(lines)}) &&
             tool.WaitForErr("forwarding");
        ok = ok && (tool.ErrSeen().find("connected to") != std::string::npos || tool.WaitForErr("connected to"));
    }
    if (!ok) {
        fprintf(stderr, "the subscriber did not start: %s\n", tool.ErrSeen().c_str());
        PIPES_Destroy(handle);
        return t;
    }
    LineCounter counter(collector.Folder() + "/messages.json");
    const double cpu0 = CpuSeconds(tool.Pid());
    const double collector0 = CpuSeconds(collector.Pid());
    const double start = NowS();
    const double inside = Publish(handle, lines);
    t.appendRate = static_cast<double>(lines) / inside;
    if (!vlmon) {
        const double end = counter.WaitFor(lines);
        t.delivered = counter.Count();
        t.rate = static_cast<double>(t.delivered) / (end - start);
        t.cpuUs = (CpuSeconds(tool.Pid()) - cpu0) * 1e6 / static_cast<double>(std::max(1L, t.delivered));
        t.collectorUs =
            (CpuSeconds(collector.Pid()) - collector0) * 1e6 / static_cast<double>(std::max(1L, t.delivered));
    }
    tool.Signal(SIGTERM);
    tool.Wait(10000);
    const std::string err = tool.ErrSeen() + tool.Err();
    const size_t totals = err.find("totals:");
    if (!vlmon && t.delivered < lines && totals != std::string::npos) {
        fprintf(stderr, "vlsyslog %s", err.substr(totals).c_str());
    }
    PIPES_Destroy(handle);
    return t;
}

Trial Logger(long lines, const std::string& file) {
    Trial t;
    SyslogCollector collector;
    if (!collector.Start()) return t;
    LineCounter counter(collector.Folder() + "/messages.json");
    const double collector0 = CpuSeconds(collector.Pid());
    const double start = NowS();
    const auto r = tooltest::RunTool("/usr/bin/logger", {"--rfc5424", "--tcp", "--octet-count", "-n", "127.0.0.1",
                                                         "-P", std::to_string(collector.Port()), "-t", "logger_bench",
                                                         "-f", file});
    if (r.exit != 0) fprintf(stderr, "logger: %s\n", r.err.c_str());
    const double end = counter.WaitFor(lines);
    t.delivered = counter.Count();
    t.rate = static_cast<double>(t.delivered) / (end - start);
    t.collectorUs = (CpuSeconds(collector.Pid()) - collector0) * 1e6 / static_cast<double>(std::max(1L, t.delivered));
    return t;
}

void Report(const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    printf("%-40s %12.1f %s  (%.1f..%.1f)\n", what, v[v.size() / 2], unit, v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (tooltest::RsyslogdPath().empty()) {
        fprintf(stderr, "syslog_bench: rsyslogd is not installed (scripts/setup.sh installs it)\n");
        return 1;
    }
    char pattern[] = "/tmp/syslog_bench_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return 1;
    {
        std::string all;
        for (long i = 0; i < lines; ++i) all += Line(i) + "\n";
        if (write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) return 1;
        close(fd);
    }
    std::vector<double> fwdRate, fwdCpu, fwdAppend, logRate, monAppend, fwdCollector, logCollector;
    long fwdShort = 0, logShort = 0;
    for (int round = 0; round < rounds; ++round) {
        const Trial f = Forwarder(lines, round * 2, false);
        const Trial l = Logger(lines, pattern);
        const Trial m = Forwarder(lines, round * 2 + 1, true);
        fwdRate.push_back(f.rate);
        fwdCpu.push_back(f.cpuUs);
        fwdCollector.push_back(f.collectorUs);
        logCollector.push_back(l.collectorUs);
        fwdAppend.push_back(f.appendRate / 1e6);
        logRate.push_back(l.rate);
        monAppend.push_back(m.appendRate / 1e6);
        fwdShort += lines - f.delivered;
        logShort += lines - l.delivered;
        fprintf(stderr, "round %d: vlsyslog %.0f/s (%ld delivered), logger %.0f/s (%ld)\n", round, f.rate,
                f.delivered, l.rate, l.delivered);
    }
    unlink(pattern);
    printf("%ld lines per trial, %d rounds, %ld online CPUs\n", lines, rounds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("%-40s %12s       %s\n", "", "median", "min..max");
    Report("vlsyslog into rsyslogd", fwdRate, "msg/s");
    Report("logger --tcp --octet-count into rsyslogd", logRate, "msg/s");
    Report("vlsyslog CPU per record", fwdCpu, "us   ");
    Report("rsyslogd CPU per record, from vlsyslog", fwdCollector, "us   ");
    Report("rsyslogd CPU per record, from logger", logCollector, "us   ");
    Report("appends, vlsyslog attached", fwdAppend, "M/s  ");
    Report("appends, vlmon >/dev/null attached", monAppend, "M/s  ");
    printf("messages missing in all trials: vlsyslog %ld, logger %ld\n", fwdShort, logShort);
    return 0;
}
