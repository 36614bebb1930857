// Readable values of test cases, for the PrintTo functions that name a case
// in failure messages and in the test list (ctest takes its names from it).
#ifndef VL_TESTS_SUPPORT_PRINT_H_
#define VL_TESTS_SUPPORT_PRINT_H_

#include <gtest/gtest.h>

#include <cctype>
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

// A test name made from a case's printed title (its PrintTo), for
// INSTANTIATE_TEST_SUITE_P: letters and digits stay, a minus sign before a
// digit becomes "minus", and every other run of bytes one '_', so ctest shows
// "AppendInt_minus7" rather than an index or a dump of the value.
struct PrintedName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        const std::string title = ::testing::PrintToString(info.param);
        std::string name;
        for (size_t i = 0; i < title.size(); ++i) {
            const unsigned char b = static_cast<unsigned char>(title[i]);
            if (std::isalnum(b)) {
                name += static_cast<char>(b);
            } else if (b == '-' && i + 1 < title.size() &&
                       std::isdigit(static_cast<unsigned char>(title[i + 1]))) {
                name += name.empty() || name.back() == '_' ? "minus" : "_minus";
            } else if (!name.empty() && name.back() != '_') {
                name += '_';
            }
        }
        while (!name.empty() && name.back() == '_') name.pop_back();
        return name.empty() ? "empty" : name;
    }
};

}  // namespace support

#endif  // VL_TESTS_SUPPORT_PRINT_H_
