// What every command-line tool does the same way with its command line and
// its messages: the exit codes, messages on standard error under the tool's
// name, the usage error that points to --help, the answers to --help and
// --version, options that take a value ("--opt VALUE" or "--opt=VALUE"),
// and arguments shown with their unprintable bytes escaped.
//
// Thread safety: StartTool once, from main, before any other call and before
// any thread starts; Say and Escaped from any thread afterwards; the rest
// belongs to the main thread's parsing of the arguments.
#ifndef VL_TOOLS_COMMON_COMMAND_LINE_H_
#define VL_TOOLS_COMMON_COMMAND_LINE_H_

#include <string>
#include <string_view>

namespace tools {

// Exit codes the tools share.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The first call of a tool's main: takes up the user's locale (LC_ALL,
// for the character sets) and names the tool as its messages begin with
// it ("vlmon"), with the text of --help and the version --version shows;
// the strings must outlive every later call.
void StartTool(const char* name, const char* usage, const char* version);

// Writes "NAME: `message`" and a line break to standard error.
void Say(const std::string& message);

// Says `message` and then how to get the help text; returns kExitUsage.
int UsageError(const std::string& message);

// For "--help", "-h" and "--version": writes the help text or "NAME
// VERSION" to standard output and returns kExitOk. -1 for any other `arg`.
int AnswerHelpOrVersion(std::string_view arg);

// How argv[*i] relates to an option that takes a value.
enum class OptionValue {
    kOther,    // it is not `option`
    kGiven,    // it is, and *value holds the value
    kMissing,  // it is "--opt" with nothing after it
};

// Whether argv[*i] is `option` with its value, as "--opt VALUE" (then *i
// moves on to VALUE) or as "--opt=VALUE"; *value points into argv.
OptionValue TakeValue(int argc, char** argv, int* i, std::string_view option, std::string_view* value);

// `bytes` as the messages show an argument: printable ASCII as it is,
// every other byte as \xHH.
std::string Escaped(std::string_view bytes);

}  // namespace tools

#endif  // VL_TOOLS_COMMON_COMMAND_LINE_H_
