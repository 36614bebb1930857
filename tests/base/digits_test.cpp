// The "[HH:MM:SS mmm] " stamp that log lines and log records begin with.
#include "base/digits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StampCase {
    const char* what;
    os::WORD hour, minute, second, milliseconds;
    const char* stamp;
};

// Every field keeps its width; a value out of range keeps its low digits
// and never lengthens the stamp.
TEST(Digits, StampHasFixedFieldsAndKeepsOnlyLowDigitsOfWideValues) {
    const StampCase cases[] = {
        {"typical", 9, 5, 7, 45, "[09:05:07 045] "},
        {"zero", 0, 0, 0, 0, "[00:00:00 000] "},
        {"largest", 23, 59, 59, 999, "[23:59:59 999] "},
        {"each digit differs", 12, 34, 56, 789, "[12:34:56 789] "},
        {"hundreds of milliseconds", 1, 2, 3, 100, "[01:02:03 100] "},
        {"out of range", 123, 160, 99, 1234, "[23:60:99 234] "},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.what);
        os::SYSTEMTIME time{};
        time.wHour = c.hour;
        time.wMinute = c.minute;
        time.wSecond = c.second;
        time.wMilliseconds = c.milliseconds;
        char buffer[digits::kStampLength + 1];
        buffer[digits::kStampLength] = '#';
        char* end = digits::PutStamp(buffer, time);
        EXPECT_EQ(end, buffer + digits::kStampLength);
        EXPECT_EQ(std::string(buffer, digits::kStampLength), c.stamp);
        EXPECT_EQ(buffer[digits::kStampLength], '#') << "wrote past the stamp";
    }
}

}  // namespace
