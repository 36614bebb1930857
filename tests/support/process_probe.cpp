// The POSIX side of the process probe: /proc, getrusage, poll.
#include "tests/support/process_probe.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace support {

namespace {

// The number behind "Name:" in /proc/self/status; -1 when it is missing.
long StatusField(const char* name) {
    // The colon makes the match exact, so a longer field name with the same beginning is not
    // taken.
    const std::string key = std::string(name) + ":";
    std::ifstream status("/proc/self/status");
    std::string line;
    // stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

}  // namespace

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// On Linux, PRIO_PROCESS with a thread id gives the nice value of that thread alone.
int CurrentThreadPriority() { return getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId())); }

int ThreadCount() { return static_cast<int>(StatusField("Threads")); }

long ResidentKiB() { return StatusField("VmRSS"); }

double CpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // User and system time are added: 1.25 s and 0.5 s give 1.75.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool InputWaiting(int timeoutMs) {
    pollfd input = {0, POLLIN, 0};
    // A closed input also makes poll return above 0; a time-out or an error gives false.
    return poll(&input, 1, timeoutMs) > 0;
}

}  // namespace support
