// Child processes for cross-process tests, and names unique per test run.
//
// A test binary is its own helper: support::Child::Spawn re-executes the
// running binary (/proc/self/exe) with "--vl-child=NAME args...", and the
// binary's main runs the entry point registered under NAME with VL_CHILD
// instead of the tests. Parent and child talk through the child's standard
// input and output, one line at a time.
#ifndef VL_TESTS_SUPPORT_CHILD_H_
#define VL_TESTS_SUPPORT_CHILD_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace support {

typedef int (*ChildMain)(const std::vector<std::string>& args);

struct ChildRegistrar {
    ChildRegistrar(const char* name, ChildMain main);
};

// VL_CHILD(name) { ... return exit_code; }  — `args` holds the arguments.
#define VL_CHILD(name)                                                            \
    static int vl_child_##name(const std::vector<std::string>& args);             \
    static ::support::ChildRegistrar vl_child_reg_##name(#name, vl_child_##name); \
    static int vl_child_##name([[maybe_unused]] const std::vector<std::string>& args)

// Runs the registered child `name` when argv asks for one; returns -1 when
// argv is an ordinary test run. Called by the test main.
int RunChildIfAsked(int argc, char** argv);

class Child {
public:
    Child() = default;
    ~Child();  // kills (SIGKILL) and reaps a child still running
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts the child entry point `name`. False when fork/exec failed.
    bool Spawn(const std::string& name, const std::vector<std::string>& args = {});

    // One line from the child's standard output without its newline; false
    // on end of file or when nothing came within timeoutMs.
    bool ReadLine(std::string* line, int timeoutMs = 10000);
    // Reads lines until one equals `expected`; false on EOF/time-out.
    bool Expect(const std::string& expected, int timeoutMs = 10000);
    // Writes `line` + "\n" to the child's standard input.
    bool WriteLine(const std::string& line);
    void CloseInput();

    void Kill(int signal);
    // The exit code, 128 + signal for a child killed by a signal, or -1 when
    // it did not end within timeoutMs (it is then left running).
    int Wait(int timeoutMs = 10000);
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;   // parent writes here → child's stdin
    int m_out = -1;  // child's stdout → parent reads here
    std::string m_buffer;
    int m_status = -1;
};

// Helpers for code running inside a child: a line on standard output,
// flushed at once, and one line from standard input.
void Say(const std::string& line);
bool Hear(std::string* line);

// A name unique to this test run and this call: "vlt<pid>x<random>_<tag>_<n>".
// Use it for every named object a test makes, so that parallel runs never meet.
std::string UniqueName(const std::string& tag);

// Runs fn in a forked child (no exec) after dropping to uid/gid; returns its
// exit code (128 + signal when killed), or -1 when the fork failed. Used by
// the permission tests, which need root to drop to other uids.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn);
// Every test binary also has the child "lock_byte" (args: path, byte): it
// holds a write lock of its own on that byte of the file, says "held", and
// lets go once its standard input has a line.

// Drops the calling process (root) to uid/gid with no supplementary groups.
bool DropTo(uid_t uid, gid_t gid);

bool IsRoot();

}  // namespace support

#endif  // VL_TESTS_SUPPORT_CHILD_H_
