// What the command-line tools need of the operating system beyond the
// exported library calls: stop requests (Ctrl-C and the stop signals),
// standard input and output, clocks, folders and character sets. One
// declaration here, one implementation per system: tools/common/posix/ for
// Linux, tools/common/win32/ for Windows, with the same file names.
//
// Thread safety: WriteAll, the clocks and CCodeConverter (one per thread)
// may be used from any thread; the rest belongs to the tool's main thread.
#ifndef VL_TOOLS_COMMON_PLATFORM_H_
#define VL_TOOLS_COMMON_PLATFORM_H_

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#if defined(_WIN32)
namespace tools {
// Windows has no signal set: the console's control events (Ctrl-C,
// Ctrl-Break, closing the console) are the stop requests of the process.
struct StopSignals {};
}  // namespace tools
#else
#include <signal.h>
namespace tools {
using StopSignals = sigset_t;
}  // namespace tools
#endif

namespace tools {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads started
// later inherit the mask), ignores SIGPIPE, and returns the stop signals for
// WaitForSignal. On Windows it takes the console's control events instead.
StopSignals BlockStopSignals();

// Waits up to `timeoutNs` for one of `signals`; its number, or 0. On
// Windows every stop request gives SIGINT's number, 2, and a request stays
// pending for every later wait.
int WaitForSignal(const StopSignals& signals, long timeoutNs);

// For a tool that reads standard input: from now on stop requests are held
// back except while ReadInput waits, so a stop never cuts a record half-way.
void HoldStopsForInput();

// Reads at most `size` bytes of standard input into `buffer`, waiting for
// them. Returns the byte count (> 0); 0 at the end of the input or on a
// stop request; -1 on failure, with the message for the user in `*error`.
long ReadInput(char* buffer, std::size_t size, std::string* error);

// Writes all of `text` to `fd` (1 or 2 on Windows), again after an
// interrupted write. False with errno set when a write failed (EPIPE when
// the reader went away).
bool WriteAll(int fd, std::string_view text);

// The character set of the terminal, named as nl_langinfo(CODESET) names
// it. On Windows the console is switched to UTF-8 and "UTF-8" returned.
const char* TerminalCodeset();

// Milliseconds of a monotonic clock.
long NowMs();

// Sleeps for `ms` milliseconds.
void SleepMs(long ms);

// The local time now, to the millisecond, with its offset from UTC.
struct LocalStamp {
    tm local;
    int milliseconds;
    long utcOffsetSeconds;
};
LocalStamp LocalNow();

// The local calendar time of `when` into `*out`; false when it has none.
bool LocalTimeOf(time_t when, tm* out);

// The folder of the running executable with a separator at its end, or ""
// when it cannot be found.
std::string ExecutableFolder();

// The current folder, with '/' separators on Windows; false with errno set
// when it cannot be found.
bool CurrentFolder(std::string* out);

// The length of the root that starts `path` ('/' separators): 1 for "/..."
// here; on Windows 3 for "C:/...", the length of "//server/share" for a
// share and 1 for "/..." on the current drive; 0 when `path` is relative.
std::size_t RootLength(const std::string& path);

// `path` (rooted, '/' separators) in the form the library reads as
// absolute: unchanged here; on Windows "/..." gets the current drive.
std::string WithDrive(const std::string& path);

// Creates the one folder `path`; 0 when made or already there, else errno.
int MakeFolder(const std::string& path);

// 0 when files can be made in the folder `path`, else errno.
int CanWriteIn(const std::string& path);

// A conversion between two character sets, named as iconv names them
// ("UTF-8", "GBK", ...). On Windows the names are those of code pages:
// "UTF-8", "GBK" (code page 936) and "CPnnn".
class CCodeConverter {
public:
    CCodeConverter() = default;
    ~CCodeConverter();

    CCodeConverter(const CCodeConverter&) = delete;
    CCodeConverter& operator=(const CCodeConverter&) = delete;

    // Sets the conversion up; false when the system knows neither way.
    bool Open(const char* to, const char* from);

    bool IsOpen() const { return m_open; }

    // Converts all of `in`, appending to `out`. Returns false at the first
    // byte the conversion refuses, with `*stopped` at its offset.
    bool Convert(std::string_view in, std::string* out, std::size_t* stopped);

private:
    bool m_open = false;
    void* m_state = nullptr;  // the iconv descriptor on Linux
    unsigned m_from = 0;      // the code pages on Windows
    unsigned m_to = 0;
};

}  // namespace tools

#endif  // VL_TOOLS_COMMON_PLATFORM_H_
