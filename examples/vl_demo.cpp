// vl_demo: a publisher process and vlmon, side by side.
//
//   vl_demo [--seconds N] [vlmon options...]
//
// Forks a publisher child that creates the channel set "vl_demo_<pid>" and,
// for N seconds (default 5), appends log lines, rate counters, events and a
// data record; starts vlmon (from the demo's own folder) on that set with the
// given options, its output going straight to the terminal; lets the
// publisher begin once vlmon reports that it receives; and stops vlmon with
// SIGINT, as Ctrl-C would, once the publisher is done. Exits 0 when both
// ended cleanly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pipe/pipe_api.h"

extern char** environ;

namespace {

constexpr int kTickMs = 100;

void SleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void Tell(const std::string& text) {
    const std::string line = "vl_demo: " + text + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing to do: the demo's own messages are a courtesy.
    }
}

// The publisher child: creates the set, says 'r' on `readyFd`, waits for a
// byte on `goFd`, then publishes for `seconds`. Never returns.
[[noreturn]] void RunPublisher(const std::string& name, int seconds, int readyFd, int goFd) {
    const int handle = PIPES_Create(name.c_str(), PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA, 0);
    const char ready = handle > 0 ? 'r' : 'f';
    if (write(readyFd, &ready, 1) != 1 || handle <= 0) _exit(1);
    char go = 0;
    if (read(goFd, &go, 1) != 1) {
        PIPES_Destroy(handle);
        _exit(1);
    }

    // "呼叫已接通" (call connected), in GBK as the library's own notices are.
    PIPES_AppendLog(handle, LOG_TO_PIPE, "\xba\xf4\xbd\xd0\xd2\xd1\xbd\xd3\xcd\xa8 (GBK)");
    const PIPE_DATA_RECORD data{7, "trunk group A: 24 lines in service"};
    PIPES_AppendData(handle, &data);

    const int ticks = seconds * 1000 / kTickMs;
    int calls = 0;
    for (int tick = 1; tick <= ticks; ++tick) {
        ++calls;
        PIPES_AppendLogFormat(handle, LOG_TO_PIPE, "call %d from 5550%03d answered after %d ms", calls,
                              (calls * 37) % 1000, 120 + (calls * 53) % 400);
        if (tick % 5 == 0) PIPES_AppendRate(handle, calls, calls * 3 / 4);
        if (tick % 10 == 0) {
            PIPE_EVENT_RECORD event{};
            event.et = 1;
            event.eh = tick / 10;
            event.rt = 0;
            event.pm = calls;
            snprintf(event.dt, sizeof event.dt, "line %d busy", tick / 10);
            PIPES_AppendEvent(handle, &event);
        }
        SleepMs(kTickMs);
    }
    PIPES_AppendLog(handle, LOG_TO_PIPE, "publisher done");
    PIPES_Destroy(handle);
    _exit(0);
}

std::string OwnFolder() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    std::string self(path.data(), static_cast<size_t>(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    std::vector<std::string> monitorArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
            if (seconds < 1 || seconds > 3600) {
                Tell("--seconds takes 1 to 3600");
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            printf("Usage: vl_demo [--seconds N] [vlmon options...]\n"
                   "Runs a publisher process for N seconds (default 5) and vlmon on its channel set.\n");
            return 0;
        } else {
            monitorArgs.push_back(arg);
        }
    }

    const std::string name = "vl_demo_" + std::to_string(getpid());
    int ready[2];
    int go[2];
    int monitorErr[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(monitorErr, O_CLOEXEC) != 0) {
        Tell(std::string("pipe: ") + strerror(errno));
        return 1;
    }

    const pid_t publisher = fork();
    if (publisher < 0) {
        Tell(std::string("fork: ") + strerror(errno));
        return 1;
    }
    if (publisher == 0) {
        close(ready[0]);
        close(go[1]);
        close(monitorErr[0]);
        close(monitorErr[1]);
        RunPublisher(name, seconds, ready[1], go[0]);
    }
    close(ready[1]);
    close(go[0]);

    char answer = 0;
    if (read(ready[0], &answer, 1) != 1 || answer != 'r') {
        Tell("the publisher could not create channel set " + name);
        waitpid(publisher, nullptr, 0);
        return 1;
    }
    Tell("publisher process " + std::to_string(publisher) + " created channel set " + name +
         "; starting vlmon on it");

    const std::string vlmon = OwnFolder() + "/vlmon";
    std::vector<std::string> args{vlmon, name};
    args.insert(args.end(), monitorArgs.begin(), monitorArgs.end());
    std::vector<char*> argvOut;
    for (std::string& a : args) argvOut.push_back(a.data());
    argvOut.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, monitorErr[1], STDERR_FILENO);
    pid_t monitor = -1;
    const int spawned = posix_spawn(&monitor, vlmon.c_str(), &actions, nullptr, argvOut.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(monitorErr[1]);
    if (spawned != 0) {
        Tell("cannot start " + vlmon + ": " + strerror(spawned));
        close(go[1]);
        waitpid(publisher, nullptr, 0);
        return 1;
    }

    // Forward vlmon's messages; let the publisher go once vlmon receives,
    // and stop vlmon once the publisher has ended.
    std::string err;
    bool released = false;
    bool publisherDone = false;
    bool stopSent = false;
    int publisherStatus = 0;
    int doneTicks = 0;
    for (;;) {
        pollfd p{monitorErr[0], POLLIN, 0};
        const int n = poll(&p, 1, kTickMs);
        if (n > 0) {
            char buffer[4096];
            const ssize_t got = read(monitorErr[0], buffer, sizeof buffer);
            if (got <= 0) break;  // vlmon has ended
            err.append(buffer, static_cast<size_t>(got));
            for (size_t nl; (nl = err.find('\n')) != std::string::npos; err.erase(0, nl + 1)) {
                const std::string line = err.substr(0, nl + 1);
                if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
                }
                if (!released && line.find("receiving") != std::string::npos) {
                    const char g = 'g';
                    released = write(go[1], &g, 1) == 1;
                }
            }
        }
        if (!publisherDone && waitpid(publisher, &publisherStatus, WNOHANG) == publisher) publisherDone = true;
        // Give the last records a moment to arrive, then stop vlmon as Ctrl-C would.
        if (publisherDone && !stopSent && ++doneTicks >= 5) {
            Tell("publisher ended (" + Describe(publisherStatus) + "); sending SIGINT to vlmon");
            kill(monitor, SIGINT);
            stopSent = true;
        }
    }
    close(go[1]);
    int monitorStatus = 0;
    waitpid(monitor, &monitorStatus, 0);
    if (!publisherDone) waitpid(publisher, &publisherStatus, 0);
    Tell("vlmon ended (" + Describe(monitorStatus) + ")");
    const bool clean = stopSent && WIFEXITED(monitorStatus) && WEXITSTATUS(monitorStatus) == 0 &&
                       WIFEXITED(publisherStatus) && WEXITSTATUS(publisherStatus) == 0;
    return clean ? 0 : 1;
}
