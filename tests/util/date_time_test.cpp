/*
 * Covers conversion, parsing and comparison of date and time records. Two conventions for std::tm
 * must be kept apart: SystemTimeToTm fills it the way the C runtime expects, while NowLocal stores
 * the full year, months from 1 and Sunday as 1, so its record must not go to mktime. The clock
 * test freezes the os layer's wall clock and has to release it again for later tests.
 */
#include "util/date_time.h"

#include <gtest/gtest.h>

#include "os/test_seam.h"

namespace {

// Weekday and milliseconds stay 0; tests that need them set them afterwards.
os::SYSTEMTIME Make(int year, int month, int day, int hour, int minute, int second) {
    os::SYSTEMTIME t{};
    t.wYear = static_cast<os::WORD>(year);
    t.wMonth = static_cast<os::WORD>(month);
    t.wDay = static_cast<os::WORD>(day);
    t.wHour = static_cast<os::WORD>(hour);
    t.wMinute = static_cast<os::WORD>(minute);
    t.wSecond = static_cast<os::WORD>(second);
    return t;
}

TEST(DateTime, SystemTimeToTmUsesTheRuntimeLayout) {
    os::SYSTEMTIME st = Make(2024, 3, 5, 9, 5, 7);
    st.wDayOfWeek = 2;
    // Nothing is preset here, and mktime below also reads tm_isdst, so the conversion has to fill
    // more than the fields checked.
    std::tm tm;
    util::SystemTimeToTm(&st, &tm);
    EXPECT_EQ(7, tm.tm_sec);
    EXPECT_EQ(5, tm.tm_min);
    EXPECT_EQ(9, tm.tm_hour);
    EXPECT_EQ(5, tm.tm_mday);
    // The runtime counts months from 0 and years from 1900: March gives 2 and 2024 gives 124.
    EXPECT_EQ(2, tm.tm_mon);
    EXPECT_EQ(124, tm.tm_year);
    EXPECT_EQ(2, tm.tm_wday);
    // The record is usable by the runtime as it is.
    std::time_t back = std::mktime(&tm);
    EXPECT_NE(static_cast<std::time_t>(-1), back);
    EXPECT_EQ(5, tm.tm_mday);
}

TEST(DateTime, NowLocalFollowsTheLayerClockWithItsOwnConventions) {
    const std::int64_t ms = os::test::LocalToUnixMs(2024, 3, 3, 23, 59, 58, 500);  // a Sunday
    os::test::FreezeWallClock(ms);
    std::tm tm;
    const std::time_t now = util::NowLocal(&tm);
    const std::time_t bare = util::NowLocal();
    os::test::ReleaseWallClock();
    // The half second is cut off, not rounded. The two results can be equal for certain only
    // because both calls ran while the clock stood still.
    EXPECT_EQ(ms / 1000, now);
    EXPECT_EQ(now, bare);
    EXPECT_EQ(2024, tm.tm_year);
    EXPECT_EQ(3, tm.tm_mon);
    EXPECT_EQ(3, tm.tm_mday);
    EXPECT_EQ(1, tm.tm_wday);  // Sunday is 1
    EXPECT_EQ(23, tm.tm_hour);
    EXPECT_EQ(59, tm.tm_min);
    EXPECT_EQ(58, tm.tm_sec);
}

struct ParseCase {
    const char* text;
    int year, month, day, hour, minute, second;
};

TEST(DateTime, ParseDateTime) {
    const ParseCase cases[] = {
        {"2024-03-05 09:05:07", 2024, 3, 5, 9, 5, 7},
        {"2024-3-5  9:5", 2024, 3, 5, 9, 5, 0},
        {"2024-03", 2024, 3, 0, 0, 0, 0},
        {"12:34:56", 0, 0, 0, 12, 34, 56},
        {"12:34", 0, 0, 0, 12, 34, 0},
        {"2024", 0, 0, 0, 0, 0, 0},  // neither ':' nor '-'
        {"", 0, 0, 0, 0, 0, 0},
        {"2024--05 :07", 2024, 0, 5, 0, 7, 0},
        {"99999-1-1", 65535, 1, 1, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        // Every field starts out non-zero, so a zero found below was written by the parser; only
        // wDayOfWeek must keep its old value. The year 99999 is clamped to 65535, the largest
        // WORD, where cutting it to 16 bits would give 34463.
        os::SYSTEMTIME t = Make(1, 1, 1, 1, 1, 1);
        t.wDayOfWeek = 4;
        t.wMilliseconds = 999;
        // Text without a date or time still returns 1 and a zeroed record; 0 is the answer to a
        // null argument.
        EXPECT_EQ(1, util::ParseDateTime(c.text, &t));
        EXPECT_EQ(c.year, t.wYear) << c.text;
        EXPECT_EQ(c.month, t.wMonth) << c.text;
        EXPECT_EQ(c.day, t.wDay) << c.text;
        EXPECT_EQ(c.hour, t.wHour) << c.text;
        EXPECT_EQ(c.minute, t.wMinute) << c.text;
        EXPECT_EQ(c.second, t.wSecond) << c.text;
        EXPECT_EQ(0, t.wMilliseconds) << c.text;
        EXPECT_EQ(4, t.wDayOfWeek) << c.text;
    }
    os::SYSTEMTIME t{};
    EXPECT_EQ(0, util::ParseDateTime(nullptr, &t));
    EXPECT_EQ(0, util::ParseDateTime("1:2", nullptr));
}

struct CompareCase {
    os::SYSTEMTIME a, b;
    int date, time;
};

TEST(DateTime, CompareDateAndTimeLookAtTheirOwnFieldsOnly) {
    const CompareCase cases[] = {
        {Make(2024, 3, 5, 9, 0, 0), Make(2024, 3, 5, 23, 0, 0), 0, -1},
        {Make(2025, 1, 1, 0, 0, 0), Make(2024, 12, 31, 0, 0, 0), 1, 0},
        {Make(2024, 2, 1, 0, 0, 1), Make(2024, 1, 31, 0, 0, 0), 1, 1},
        {Make(2024, 1, 30, 10, 59, 59), Make(2024, 1, 31, 11, 0, 0), -1, -1},
        {Make(2024, 1, 31, 11, 1, 0), Make(2024, 1, 31, 11, 0, 59), 0, 1},
    };
    // The larger unit decides: 2025-01-01 is after 2024-12-31 although its month and day are
    // smaller. Results are exactly -1, 0 or 1, and swapping the arguments must flip the sign.
    for (const CompareCase& c : cases) {
        EXPECT_EQ(c.date, util::CompareDate(c.a, c.b));
        EXPECT_EQ(-c.date, util::CompareDate(c.b, c.a));
        EXPECT_EQ(c.time, util::CompareTime(c.a, c.b));
        EXPECT_EQ(-c.time, util::CompareTime(c.b, c.a));
    }
}

}  // namespace
