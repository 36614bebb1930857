/*
 * Starts copies of the running test binary as child processes and exchanges newline-terminated
 * text with them over two pipes. In the parent, Spawn stores the pid and the pipe ends that the
 * other Child methods work on, so it has to succeed first. In the new process, RunChildIfAsked
 * looks up the entry point in a registry filled by static constructors before main, and that code
 * answers through descriptors 0 and 1. m_status stays -1 until Wait has reaped the child, which
 * tells Kill and the destructor whether the pid may still be signalled.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

namespace support {

namespace {

// Built on first use, so registrars in different source files can run in any order during static
// initialisation.
std::map<std::string, ChildMain>& Registry() {
    static std::map<std::string, ChildMain> registry;
    return registry;
}

constexpr const char kFlag[] = "--vl-child=";

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) { Registry()[name] = main; }

int RunChildIfAsked(int argc, char** argv) {
    // sizeof counts the terminating zero, hence the - 1: 11 characters are compared, and
    // "--vl-child=lock_byte" leaves "lock_byte" as the name.
    if (argc < 2 || std::strncmp(argv[1], kFlag, sizeof kFlag - 1) != 0) return -1;
    std::string name = argv[1] + sizeof kFlag - 1;
    auto it = Registry().find(name);
    if (it == Registry().end()) {
        std::fprintf(stderr, "unknown child entry point %s\n", name.c_str());
        return 127;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    return it->second(args);
}

Child::~Child() {
    // Once a child is reaped the kernel may give its pid to another process, so only an unreaped
    // one is killed.
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        int status;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former child to `other`, whose destructor then kills and reaps it
// if it still runs.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        std::swap(m_pid, other.m_pid);
        std::swap(m_in, other.m_in);
        std::swap(m_out, other.m_out);
        std::swap(m_buffer, other.m_buffer);
        std::swap(m_status, other.m_status);
    }
    return *this;
}

bool Child::Spawn(const std::string& name, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec removes the original descriptors in the child, while the dup2 copies on 0 and
    // 1 survive. Otherwise the child would hold the write end of its own input and never see end
    // of file.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    char exe[4096];
    // readlink writes no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    std::string flag = std::string(kFlag) + name;
    std::vector<char*> argv;
    argv.push_back(exe);
    argv.push_back(const_cast<char*>(flag.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(exe, argv.data());
        // A failed execv shows up only as exit code 127 from Wait; Spawn returns true as soon as
        // the fork worked.
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1] open, ReadLine would never see end
    // of file after the child exits.
    close(in[0]);
    close(out[1]);
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    m_status = -1;
    return true;
}

bool Child::ReadLine(std::string* line, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    for (;;) {
        // One read may bring several lines, so the buffer is searched before polling: "a\nb\n"
        // returns "a" now and keeps "b\n" for the next call.
        std::size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            *line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return true;
        }
        long long left = deadline - NowMs();
        if (left <= 0 || m_out < 0) return false;
        pollfd p{m_out, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[4096];
        ssize_t got = read(m_out, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // At end of file an unfinished last line stays in m_buffer and is not returned.
        if (got <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

bool Child::Expect(const std::string& expected, int timeoutMs) {
    // One deadline covers all the lines read, so a chatty child cannot extend the wait. Lines that
    // differ are dropped.
    long long deadline = NowMs() + timeoutMs;
    std::string line;
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        if (!ReadLine(&line, static_cast<int>(left))) return false;
        if (line == expected) return true;
    }
}

bool Child::WriteLine(const std::string& line) {
    if (m_in < 0) return false;
    std::string s = line + "\n";
    const char* p = s.data();
    std::size_t left = s.size();
    // A pipe may accept only part of the data, so the rest is written in further rounds.
    while (left > 0) {
        ssize_t w = write(m_in, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    return true;
}

void Child::CloseInput() {
    if (m_in >= 0) close(m_in);
    // Resetting to -1 makes later writes return false and keeps the destructor from closing the
    // descriptor again.
    m_in = -1;
}

void Child::Kill(int signal) {
    if (m_pid > 0 && m_status < 0) ::kill(m_pid, signal);
}

int Child::Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    if (m_status >= 0) return m_status;
    long long deadline = NowMs() + timeoutMs;
    for (;;) {
        int status;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // Exit code 3 gives 3, and death by SIGKILL (9) gives 137. The value is kept because a
            // pid can be reaped only once.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (r < 0 && errno != EINTR) return -1;
        // Tested after waitpid, so a time-out of 0 still checks the child once.
        if (NowMs() >= deadline) return -1;
        usleep(2000);
    }
}

void Say(const std::string& line) {
    std::string s = line + "\n";
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t w = write(1, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

bool Hear(std::string* line) {
    line->clear();
    char c;
    for (;;) {
        // Reading single bytes leaves whatever follows the newline in the pipe for the next
        // reader.
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        // Text cut off by end of file still counts as a line; false means nothing was left.
        if (r <= 0) return !line->empty();
        if (c == '\n') return true;
        line->push_back(c);
    }
}

std::string UniqueName(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = [] {
        std::random_device rd;
        return rd();
    }();
    char buf[64];
    std::snprintf(buf, sizeof buf, "vlt%dx%08x_", static_cast<int>(getpid()), salt);
    return buf + tag + "_" + std::to_string(counter++);
}

// args: path, byte. Holds a write lock of its own open file description on
// that byte of the file, says "held", and keeps it until its standard input
// has a line: another process holding a lock that our opens and closes wait
// for.
VL_CHILD(lock_byte) {
    const int fd = open(args[0].c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 10;
    struct flock fl;
    // Open file description locks require l_pid to be 0, which the memset provides.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = std::stol(args[1]);
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLKW, &fl) != 0) return 11;
    Say("held");
    std::string line;
    Hear(&line);
    close(fd);
    return 0;
}

// The order matters: after setuid the process no longer has the privilege to change its groups.
bool DropTo(uid_t uid, gid_t gid) { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; }

int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
    // Without this flush, text buffered before the fork would be printed by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!DropTo(uid, gid)) _exit(126);
        int rc = fn();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // stdio flushing with them, hence the explicit flush before it.
        _exit(rc);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace support
