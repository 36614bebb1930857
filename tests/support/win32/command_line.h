// Command lines for CreateProcess, for the Windows test helpers.
#ifndef VL_TESTS_SUPPORT_WIN32_COMMAND_LINE_H_
#define VL_TESTS_SUPPORT_WIN32_COMMAND_LINE_H_

#include <string>

namespace support {

// Quotes one argument the way the C runtime's command-line parser reads it.
inline std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

}  // namespace support

#endif  // VL_TESTS_SUPPORT_WIN32_COMMAND_LINE_H_
