// A command-line tool run as a real child process, with its standard input,
// output and error on pipes, for the tools' tests and benchmarks.
#ifndef VL_HARNESS_TOOL_PROCESS_H_
#define VL_HARNESS_TOOL_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tooltest {

class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess();  // kills (SIGKILL) and reaps a process still running
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Starts `path` with `args`. `env` entries ("NAME=value") are added to
    // (or replace) the inherited environment; `cwd` is the working folder
    // when not empty. False when the process could not be started.
    bool Start(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& cwd = "");

    bool Write(const std::string& text);
    void CloseInput();
    // Closes the read end of the tool's standard output, as a pipeline
    // reader that went away would.
    void CloseOutput();

    // The next line of standard output (or error) without its newline;
    // false on end of file or when nothing came within timeoutMs.
    bool ReadLine(std::string* line, int timeoutMs = 10000);
    bool ReadErrLine(std::string* line, int timeoutMs = 10000);
    // Reads error lines until one contains `text`; false on EOF/time-out.
    bool WaitForErr(const std::string& text, int timeoutMs = 10000);

    void Signal(int signal);
    pid_t Pid() const { return m_pid; }
    // The exit code, 128 + signal when killed by one, -1 when it did not
    // end within timeoutMs. Afterwards Out() and Err() hold everything the
    // tool wrote that no ReadLine took.
    int Wait(int timeoutMs = 10000);

    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }
    // Every error line read so far, taken or not.
    const std::string& ErrSeen() const { return m_errSeen; }

private:
    // Reads whatever is ready on the two pipes, waiting up to timeoutMs.
    void Pump(int timeoutMs);
    bool TakeLine(std::string* buffer, std::string* line);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
    std::string m_errSeen;
    int m_status = -1;
};

struct ToolResult {
    int exit = -1;
    std::string out;
    std::string err;
};

// Runs the tool to its end with `input` on its standard input.
ToolResult RunTool(const std::string& path, const std::vector<std::string>& args, const std::string& input = "",
                   const std::vector<std::string>& env = {}, const std::string& cwd = "");

// Sleeps `ms` milliseconds: for pacing a publisher and for polling what
// gives no event to wait on.
void SleepMs(int ms);

// True when `text` matches `pattern`, in which '#' stands for one decimal
// digit, '*' for one or more, and every other character for itself.
bool MatchesDigits(const std::string& text, const std::string& pattern);

// The fields of a command line of a test's publisher child, split at each
// single space ("a  b" has an empty field between the two spaces).
std::vector<std::string> SplitFields(const std::string& line);

// The names of the shared-memory files that hold `part` in their name: the
// platform layer keeps every named object there, so a name that a test made
// must be gone from this list once its holders have closed it.
std::vector<std::string> SharedObjectsNamed(const std::string& part);

}  // namespace tooltest

#endif  // VL_HARNESS_TOOL_PROCESS_H_
