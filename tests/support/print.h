// Readable values of test cases, for the PrintTo functions that name a case
// in failure messages and in the test list (ctest takes its names from it).
#ifndef VL_TESTS_SUPPORT_PRINT_H_
#define VL_TESTS_SUPPORT_PRINT_H_

#include <cstdio>
#include <string>

namespace support {

// `text` in double quotes, with quotes, backslashes and every byte outside
// printable ASCII escaped (\t, \n, \xNN); null gives "null" without quotes.
inline std::string Quoted(const char* text) {
    if (text == nullptr) return "null";
    std::string out = "\"";
    for (const char* p = text; *p != 0; ++p) {
        unsigned char b = static_cast<unsigned char>(*p);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out + "\"";
}

}  // namespace support

#endif  // VL_TESTS_SUPPORT_PRINT_H_
