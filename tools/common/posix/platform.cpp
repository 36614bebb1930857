/*
 * Gives the tools their system services through POSIX and Linux calls. Stop signals take one of
 * two routes: BlockStopSignals leaves them pending for WaitForSignal to collect, while
 * HoldStopsForInput blocks them and ReadInput lets them through during its wait. CCodeConverter
 * owns an iconv descriptor from a successful Open until it is replaced or destroyed.
 */
#include "tools/common/platform.h"

#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tools {

namespace {

void OnStop(int) {}

}  // namespace

StopSignals BlockStopSignals() {
    // A closed output or connection shows up as EPIPE, not as a signal.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return stops;
}

int WaitForSignal(const StopSignals& signals, long timeoutNs) {
    // tv_nsec must stay below one second: 1500000000 becomes 1 s and 500000000 ns.
    const timespec timeout{timeoutNs / 1000000000L, timeoutNs % 1000000000L};
    for (;;) {
        const int sig = sigtimedwait(&signals, nullptr, &timeout);
        if (sig > 0) return sig;
        // A signal outside the set starts the wait again with the full time; a time-out arrives as
        // EAGAIN and gives 0.
        if (errno != EINTR) return 0;
    }
}

void HoldStopsForInput() {
    // A handler (doing nothing) makes ppoll return when a stop signal is
    // let through there.
    sigset_t stops;
    sigemptyset(&stops);
    struct sigaction action {};
    // The default action would end the process, and an ignored signal would not interrupt ppoll.
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
        sigaction(s, &action, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

long ReadInput(char* buffer, std::size_t size, std::string* error) {
    sigset_t waitMask;
    // With a null new set this just reads the current mask, so other blocked signals stay blocked
    // during the wait.
    pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, s);
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // ppoll swaps the mask and waits as one step, so a stop already pending interrupts it.
        // Unblocking before a plain poll would leave a gap in which the handler runs and the poll
        // then waits on.
        const int ready = ppoll(&in, 1, nullptr, &waitMask);
        if (ready < 0) {
            // Only the stop signals are let through here, and their handler
            // returns: EINTR means stop.
            if (errno == EINTR) return 0;
            *error = std::string("cannot wait for input: ") + strerror(errno);
            return -1;
        }
        // The caller's mask is back in force here: after HoldStopsForInput, a stop that arrives
        // now stays pending until the next ppoll.
        const ssize_t n = read(STDIN_FILENO, buffer, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = std::string("cannot read standard input: ") + strerror(errno);
            return -1;
        }
        return static_cast<long>(n);
    }
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A pipe or terminal may accept part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

const char* TerminalCodeset() { return nl_langinfo(CODESET); }

long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

void SleepMs(long ms) {
    const timespec pause{ms / 1000, (ms % 1000) * 1000L * 1000};
    nanosleep(&pause, nullptr);
}

LocalStamp LocalNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    LocalStamp stamp{};
    localtime_r(&now.tv_sec, &stamp.local);
    stamp.milliseconds = static_cast<int>(now.tv_nsec / 1000000);
    // Seconds east of UTC with daylight saving included, such as 3600 for UTC+1.
    stamp.utcOffsetSeconds = stamp.local.tm_gmtoff;
    return stamp;
}

bool LocalTimeOf(time_t when, tm* out) { return localtime_r(&when, out) != nullptr; }

std::string ExecutableFolder() {
    std::vector<char> exe(PATH_MAX + 1);
    // readlink adds no terminating zero, so the length has to come from its result.
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) return std::string();
    std::string folder(exe.data(), static_cast<std::size_t>(n));
    // "/opt/vl/vlmon" becomes "/opt/vl/". Without a slash, npos + 1 wraps to 0 and the result is
    // empty.
    folder.erase(folder.rfind('/') + 1);
    return folder;
}

bool CurrentFolder(std::string* out) {
    std::vector<char> cwd(PATH_MAX + 1);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    *out = cwd.data();
    return true;
}

std::size_t RootLength(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

std::string WithDrive(const std::string& path) { return path; }

int MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Making a file in a folder takes search permission as well as write permission.
int CanWriteIn(const std::string& path) { return access(path.c_str(), W_OK | X_OK) != 0 ? errno : 0; }

CCodeConverter::~CCodeConverter() {
    if (m_open) iconv_close(static_cast<iconv_t>(m_state));
}

bool CCodeConverter::Open(const char* to, const char* from) {
    const iconv_t cd = iconv_open(to, from);
    // The old descriptor is closed after this check, so a failed Open leaves an earlier conversion
    // usable.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    if (m_open) iconv_close(static_cast<iconv_t>(m_state));
    m_state = cd;
    m_open = true;
    return true;
}

bool CCodeConverter::Convert(std::string_view in, std::string* out, std::size_t* stopped) {
    const iconv_t cd = static_cast<iconv_t>(m_state);
    // Puts the descriptor back in its initial shift state, so nothing carries over from an earlier
    // call that stopped half-way.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    char buffer[1024];
    for (;;) {
        char* dst = buffer;
        std::size_t room = sizeof buffer;
        // Once the input is used up, a call without input writes whatever closing shift sequence a
        // stateful character set needs. Empty input goes straight to it.
        const std::size_t rc = left == 0 ? iconv(cd, nullptr, nullptr, &dst, &room)
                                         : iconv(cd, &src, &left, &dst, &room);
        // Appended before the result is looked at, so `out` keeps what was converted ahead of a
        // refused byte.
        out->append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1)) {
            if (left == 0) return true;
            continue;
        }
        // A full buffer is no failure: src and left have moved on, and the next round continues
        // there. Otherwise, if the third of three bytes is refused, left is 1 and the offset 2.
        if (errno == E2BIG) continue;
        *stopped = in.size() - left;
        return false;
    }
}

}  // namespace tools
