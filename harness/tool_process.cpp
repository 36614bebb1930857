/*
 * Runs a child process with its standard streams on pipes and collects what it prints, under time
 * limits. Start forks and keeps the parent's pipe ends; Pump alone reads from them, and the line
 * readers and Wait call it until they have what they need or time is up. The line readers remove
 * what they return from m_out and m_err, while m_errSeen keeps the error text they took. A
 * negative m_status means the child has not been reaped, so its pid may still be signalled.
 */
#include "harness/tool_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tooltest {

namespace {

// The monotonic clock keeps a change of the system time from stretching or cutting the deadlines
// built on this.
long long NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The -1 makes a second call harmless and is what Pump, the line readers and Wait take as the sign
// of a closed stream.
void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ToolProcess::~ToolProcess() {
    CloseFd(&m_in);
    CloseFd(&m_outFd);
    CloseFd(&m_errFd);
    // A child that Wait has reaped is left alone, since its pid may by now belong to another
    // process.
    if (m_pid > 0 && m_status < 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool ToolProcess::Start(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& cwd) {
    // Everything the child needs is built before fork: between fork and exec
    // it may only make async-signal-safe calls.
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argStore's strings, so it must be complete before this loop and stay
    // unchanged until execve.
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An entry of `env` displaces the inherited one with the same name: given PATH=/x, the
        // parent's PATH is left out and the child sees a single value.
        for (const std::string& o : env) replaced = replaced || o.substr(0, o.find('=')) == key;
        if (!replaced) envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec removes the original pipe ends from the child at execve. A write end of its
    // own input left open there would keep it from ever seeing end of file. The copies dup2 makes
    // do not carry the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The test runner may block signals; the tool starts as a shell
        // would start it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across execve, and Write makes this process ignore SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        // Failures in the child show up only as exit codes from Wait, 126 for the folder and 127
        // for the program; Start has returned true by then.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // If the parent kept the child's write ends open, its reads would never reach end of file
    // after the child ends.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_pid = pid;
    m_in = in[1];
    m_outFd = out[0];
    m_errFd = err[0];
    return true;
}

bool ToolProcess::Write(const std::string& text) {
    // A tool that refused its arguments may be gone before it reads: the
    // write then fails (EPIPE) instead of killing the test.
    static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from what was accepted.
        const ssize_t n = write(m_in, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ToolProcess::CloseInput() { CloseFd(&m_in); }

void ToolProcess::CloseOutput() { CloseFd(&m_outFd); }

// One round: waits up to timeoutMs for either stream, then reads at most one buffer from each that
// is ready. It may return with nothing new, so callers loop around it. Reading both keeps the tool
// from blocking on a full error pipe while a caller waits for its output.
void ToolProcess::Pump(int timeoutMs) {
    pollfd fds[2];
    int count = 0;
    if (m_outFd >= 0) fds[count++] = {m_outFd, POLLIN, 0};
    if (m_errFd >= 0) fds[count++] = {m_errFd, POLLIN, 0};
    if (count == 0) return;
    if (poll(fds, static_cast<nfds_t>(count), timeoutMs) <= 0) return;
    for (int i = 0; i < count; ++i) {
        // At end of file poll may report POLLHUP without POLLIN. The read then returns 0 and the
        // descriptor is closed, which takes it out of later rounds.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[65536];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        const bool isOut = fds[i].fd == m_outFd;
        if (n <= 0) {
            CloseFd(isOut ? &m_outFd : &m_errFd);
            continue;
        }
        (isOut ? m_out : m_err).append(buffer, static_cast<size_t>(n));
        if (!isOut) m_errSeen.append(buffer, static_cast<size_t>(n));
    }
}

// Text without a newline stays in the buffer until the rest arrives: "a\nb" gives "a" and leaves
// "b".
bool ToolProcess::TakeLine(std::string* buffer, std::string* line) {
    const size_t nl = buffer->find('\n');
    if (nl == std::string::npos) return false;
    line->assign(*buffer, 0, nl);
    buffer->erase(0, nl + 1);
    return true;
}

bool ToolProcess::ReadLine(std::string* line, int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        // Buffered text comes first, so a line already collected is returned even with no time
        // left or the pipe closed.
        if (TakeLine(&m_out, line)) return true;
        const long long left = end - NowMs();
        if (left <= 0 || (m_outFd < 0)) return false;
        Pump(static_cast<int>(left));
    }
}

bool ToolProcess::ReadErrLine(std::string* line, int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        if (TakeLine(&m_err, line)) return true;
        const long long left = end - NowMs();
        if (left <= 0 || m_errFd < 0) return false;
        Pump(static_cast<int>(left));
    }
}

bool ToolProcess::WaitForErr(const std::string& text, int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    std::string line;
    for (;;) {
        const long long left = end - NowMs();
        // One deadline covers all the lines read. Those passed over are gone from m_err, and a
        // later ReadErrLine will not return them.
        if (left <= 0 || !ReadErrLine(&line, static_cast<int>(left))) return false;
        if (line.find(text) != std::string::npos) return true;
    }
}

void ToolProcess::Signal(int signal) {
    if (m_pid > 0 && m_status < 0) kill(m_pid, signal);
}

// Returns -1 when the tool was not started or still runs at the deadline; in the latter case it
// can be called again. Once the tool is reaped, later calls return the same code from m_status.
int ToolProcess::Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    if (m_status >= 0) return DecodeStatus(m_status);
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            // Collect what is still in the pipes (the tool has ended, so
            // they reach end of file soon).
            const long long drainEnd = NowMs() + 2000;
            while ((m_outFd >= 0 || m_errFd >= 0) && NowMs() < drainEnd) Pump(100);
            return DecodeStatus(status);
        }
        if (NowMs() >= end) return -1;
        // Reading while waiting matters: a tool that fills a pipe nobody empties would block and
        // never exit.
        Pump(20);
    }
}

ToolResult RunTool(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                   const std::vector<std::string>& env, const std::string& cwd) {
    ToolResult result;
    ToolProcess tool;
    if (!tool.Start(path, args, env, cwd)) return result;
    tool.Write(input);
    // A tool that reads its input to the end finishes only after this, so it must come before
    // Wait. If the 20 seconds run out, exit is -1 and the destructor of `tool` kills the child.
    tool.CloseInput();
    result.exit = tool.Wait(20000);
    result.out = tool.Out();
    result.err = tool.Err();
    return result;
}

void SleepMs(int ms) {
    // Nanoseconds must stay below one second, hence the split: 1500 becomes 1 s and 500000000 ns.
    const timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t space = line.find(' ', start);
        // Neighbouring spaces give an empty field, so "a  b" splits into "a", "" and "b", and an
        // empty line gives one empty field.
        fields.push_back(line.substr(start, space - start));
        if (space == std::string::npos) return fields;
        start = space + 1;
    }
}

// In the pattern '#' stands for exactly one digit and '*' for one or more, taken greedily; other
// characters stand for themselves. "v#.*" matches "v1.23" but not "v12.3". The whole text must be
// used up.
bool MatchesDigits(const std::string& text, const std::string& pattern) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t t = 0;
    for (char p : pattern) {
        if (p == '#' || p == '*') {
            if (t >= text.size() || !isDigit(text[t])) return false;
            ++t;
            if (p == '*') {
                while (t < text.size() && isDigit(text[t])) ++t;
            }
        } else {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
        }
    }
    return t == text.size();
}

std::vector<std::string> SharedObjectsNamed(const std::string& part) {
    std::vector<std::string> names;
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // An empty `part` matches each entry of the folder, "." and ".." included.
        if (name.find(part) != std::string::npos) names.push_back(name);
    }
    closedir(dir);
    return names;
}

}  // namespace tooltest
