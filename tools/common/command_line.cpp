/*
 * Keeps the tool's name, help text and version as bare pointers that StartTool sets once and the
 * message and answer functions then read without a lock. Option parsing works on argv alone.
 */
#include "tools/common/command_line.h"

#include <unistd.h>

#include <clocale>

#include "tools/common/platform.h"
#include "tools/common/text_view.h"

namespace tools {

namespace {

// Empty strings rather than null, because building a std::string from a null pointer is undefined.
const char* g_name = "";
const char* g_usage = "";
const char* g_version = "";

}  // namespace

void StartTool(const char* name, const char* usage, const char* version) {
    setlocale(LC_ALL, "");
    g_name = name;
    g_usage = usage;
    g_version = version;
}

void Say(const std::string& message) { WriteAll(STDERR_FILENO, std::string(g_name) + ": " + message + "\n"); }

int UsageError(const std::string& message) {
    Say(message);
    WriteAll(STDERR_FILENO, std::string("Try '") + g_name + " --help' for more information.\n");
    return kExitUsage;
}

int AnswerHelpOrVersion(std::string_view arg) {
    if (arg == "--help" || arg == "-h") {
        WriteAll(STDOUT_FILENO, g_usage);
        return kExitOk;
    }
    if (arg == "--version") {
        WriteAll(STDOUT_FILENO, std::string(g_name) + " " + g_version + "\n");
        return kExitOk;
    }
    // No exit code shared by the tools is -1, so a caller can tell "go on parsing" from kExitOk,
    // which is 0.
    return -1;
}

OptionValue TakeValue(int argc, char** argv, int* i, std::string_view option, std::string_view* value) {
    const std::string_view arg = argv[*i];
    if (arg == option) {
        if (*i + 1 >= argc) return OptionValue::kMissing;
        *value = argv[++*i];
        return OptionValue::kGiven;
    }
    // The size test comes first to keep arg[option.size()] in range. The '=' test keeps
    // "--names=x" from passing as "--name", while "--name=" is kGiven with an empty value.
    if (arg.size() > option.size() && arg.substr(0, option.size()) == option && arg[option.size()] == '=') {
        *value = arg.substr(option.size() + 1);
        return OptionValue::kGiven;
    }
    return OptionValue::kOther;
}

std::string Escaped(std::string_view bytes) {
    std::string out;
    CTextView::AppendEscaped(bytes, &out);
    return out;
}

}  // namespace tools
