/*
 * Checks the layer's tick counter, wall clock, local time and Sleep against the system's own
 * clocks and against calendar values written out by hand. The tests steer the clocks through
 * os::test, which can freeze them, shift them or change the zone, and the fixture undoes this
 * after each test. For calendar checks, UtcMs turns a UTC date into the millisecond to freeze at,
 * and ExpectLocalTime then compares GetLocalTime and localtime with one set of expected fields.
 * The clock has to be frozen first, or the two readings could fall in different seconds.
 */
#include "os/clock.h"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "os/test_seam.h"
#include "os/thread.h"

#if defined(_WIN32)
#include "os/win32/win32.h"
#endif

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) {
    // January and February count as the last months of the year before, so that a leap day ends
    // its year: 2026-01-15 is reckoned in 2025.
    year -= month <= 2;
    // Division truncates towards zero, so negative years are moved down by 399 first: year -1
    // gives -400 / 400 = -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // Days since 1 March. For 23 December the month index is 9, (153 * 9 + 2) / 5 = 275 days lie
    // before the month, and the result is 275 + 22 = 297.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    // No term for the 400th year is needed: its leap day is the last day of the era.
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 is the day number of 1970-01-01 itself: era 4 and day
    // 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// The day count is 64-bit, which carries the whole sum. Fields are not range-checked, and dates
// before 1970 give negative results.
std::int64_t UtcMs(int year, int month, int day, int hour, int minute, int second, int ms) {
    return ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

// The system's own millisecond counter that GetTickCount reports: the
// monotonic clock on Linux, the tick count since boot on Windows.
std::uint32_t MonotonicMs() {
#if defined(_WIN32)
    return static_cast<std::uint32_t>(::GetTickCount64());
#else
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The product is formed in 64 bits and then cut to the low 32, so it wraps every 2^32 ms
    // (about 49.7 days), as the tick count does.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
#endif
}

class ClockTest : public ::testing::Test {
protected:
    // Also runs after a failed assertion, so a frozen clock or foreign zone does not leak into the
    // next test.
    void TearDown() override {
        os::test::ReleaseTickCount();
        os::test::SetTickOffset(0);
        os::test::ReleaseWallClock();
        os::test::SetWallClockOffset(0);
        os::test::SetTimeZone(nullptr);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on, with the failure
    // recorded.
    static void UseZone(const char* zone) { ASSERT_TRUE(os::test::SetTimeZone(zone)) << zone; }
};

TEST_F(ClockTest, TickCountIsMonotonicMilliseconds) {
    std::uint32_t before = MonotonicMs();
    std::uint32_t tick = os::GetTickCount();
    std::uint32_t after = MonotonicMs();
    // The tick is read between two readings of the real counter; one millisecond of slack on each
    // side allows for different rounding.
    EXPECT_LE(before - 1, tick);
    EXPECT_LE(tick, after + 1);
}

TEST_F(ClockTest, FrozenTickCountHoldsItsValue) {
    for (std::uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        os::test::FreezeTickCount(value);
        EXPECT_EQ(os::GetTickCount(), value);
        EXPECT_EQ(os::GetTickCount(), value);
    }
    os::test::ReleaseTickCount();
    std::uint32_t tick = os::GetTickCount();
    // Adding 1 turns the allowed differences -1, 0 and 1 into 0, 1 and 2; a tick 2 ms behind wraps
    // to 0xFFFFFFFF and fails.
    EXPECT_LE(tick - MonotonicMs() + 1, 2u) << "released counter follows the real one again";
}

TEST_F(ClockTest, TickCountWrapsAfterOffsetBringsItNearTheEnd) {
    std::uint32_t real = MonotonicMs();
    // With real = 1000 the offset is 2^32 - 1020, and their sum is 2^32 - 20.
    os::test::SetTickOffset(0u - real - 20u);  // about 20 ms before 2^32
    std::uint32_t first = os::GetTickCount();
    EXPECT_GT(first, 0xFFFFFF00u);
    std::uint32_t now = first;
    // The time limit uses the real counter, which the offset does not move, so a tick count that
    // fails to wrap ends the loop after 5 s.
    std::uint32_t start = MonotonicMs();
    while (now >= 0x80000000u && MonotonicMs() - start < 5000) now = os::GetTickCount();
    EXPECT_LT(now, 1000u) << "the counter wrapped to a small value";
    EXPECT_GE(now - first, 1u);
    // For example, first = 2^32 - 20 and now = 5 give 25.
    EXPECT_LT(now - first, 5000u) << "unsigned difference across the wrap stays the elapsed time";
}

// Years are written in full, months count from 1, and dayOfWeek 0 is Sunday.
struct Expected {
    int year, month, day, dayOfWeek, hour, minute, second, ms;
};

void ExpectLocalTime(const Expected& e) {
    os::SYSTEMTIME st;
    os::GetLocalTime(&st);
    EXPECT_EQ(st.wYear, e.year);
    EXPECT_EQ(st.wMonth, e.month);
    EXPECT_EQ(st.wDay, e.day);
    EXPECT_EQ(st.wDayOfWeek, e.dayOfWeek);
    EXPECT_EQ(st.wHour, e.hour);
    EXPECT_EQ(st.wMinute, e.minute);
    EXPECT_EQ(st.wSecond, e.second);
    EXPECT_EQ(st.wMilliseconds, e.ms);

    // The second route to the same fields; it has whole seconds only, so the milliseconds are
    // checked above alone.
    std::time_t now = os::time(nullptr);
    std::tm* tm = os::localtime(&now);
    ASSERT_NE(tm, nullptr);
    // tm counts years from 1900 and months from 0, unlike SYSTEMTIME.
    EXPECT_EQ(tm->tm_year + 1900, e.year);
    EXPECT_EQ(tm->tm_mon + 1, e.month);
    EXPECT_EQ(tm->tm_mday, e.day);
    EXPECT_EQ(tm->tm_wday, e.dayOfWeek);
    EXPECT_EQ(tm->tm_hour, e.hour);
    EXPECT_EQ(tm->tm_min, e.minute);
    EXPECT_EQ(tm->tm_sec, e.second);
}

struct Step {
    std::int64_t utcMs;
    Expected local;
};

// The test name is taken from `what`, so it must be unique and hold only letters, digits and
// underscores.
struct ZoneCase {
    const char* what;
    const char* zone;
    std::vector<Step> steps;  // in this order, in one thread
};

// GoogleTest finds this by argument type and prints the name instead of raw bytes.
void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.what; }


class LocalTimeTest : public ClockTest, public ::testing::WithParamInterface<ZoneCase> {};

// The clock is frozen at each step in turn: every step must be read afresh,
// whether it lies in the same minute, the next hour, another day or earlier.
TEST_P(LocalTimeTest, FollowsTheFrozenWallClock) {
    UseZone(GetParam().zone);
    for (const Step& step : GetParam().steps) {
        // Failures are reported at the shared lines of ExpectLocalTime; the trace tells which step
        // they belong to.
        SCOPED_TRACE(step.utcMs);
        os::test::FreezeWallClock(step.utcMs);
        ExpectLocalTime(step.local);
    }
}

// In these POSIX rules the sign is reversed: CET-1 is one hour ahead of UTC. M3.5.0 is the last
// Sunday of March, and a change happens at 02:00 local time unless a time follows the slash. So
// 00:59:59.999 UTC on 2026-03-29 reads 01:59:59.999, and one millisecond later it reads 03:00. The
// instant -1 must round down to second -1 with 999 ms, not to second 0.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTest,
    ::testing::Values(
        ZoneCase{"utc_minute_hour_day_year",
                 "UTC",
                 {{UtcMs(2026, 12, 23, 10, 58, 30, 5), {2026, 12, 23, 3, 10, 58, 30, 5}},
                  {UtcMs(2026, 12, 23, 10, 58, 59, 999), {2026, 12, 23, 3, 10, 58, 59, 999}},
                  {UtcMs(2026, 12, 23, 10, 59, 0, 0), {2026, 12, 23, 3, 10, 59, 0, 0}},
                  {UtcMs(2026, 12, 23, 10, 59, 59, 999), {2026, 12, 23, 3, 10, 59, 59, 999}},
                  {UtcMs(2026, 12, 23, 11, 0, 0, 0), {2026, 12, 23, 3, 11, 0, 0, 0}},
                  {UtcMs(2026, 12, 23, 23, 59, 59, 999), {2026, 12, 23, 3, 23, 59, 59, 999}},
                  {UtcMs(2026, 12, 24, 0, 0, 0, 0), {2026, 12, 24, 4, 0, 0, 0, 0}},
                  {UtcMs(2026, 12, 31, 23, 59, 59, 999), {2026, 12, 31, 4, 23, 59, 59, 999}},
                  {UtcMs(2027, 1, 1, 0, 0, 0, 0), {2027, 1, 1, 5, 0, 0, 0, 0}},
                  {UtcMs(2028, 2, 29, 12, 0, 0, 0), {2028, 2, 29, 2, 12, 0, 0, 0}}}},
        ZoneCase{"utc_backwards",
                 "UTC",
                 {{UtcMs(2026, 12, 23, 11, 30, 40, 0), {2026, 12, 23, 3, 11, 30, 40, 0}},
                  {UtcMs(2026, 12, 23, 11, 30, 10, 0), {2026, 12, 23, 3, 11, 30, 10, 0}},  // same minute
                  {UtcMs(2026, 12, 23, 10, 30, 10, 0), {2026, 12, 23, 3, 10, 30, 10, 0}},  // an hour back
                  {UtcMs(2026, 12, 22, 10, 30, 10, 0), {2026, 12, 22, 2, 10, 30, 10, 0}},  // a day back
                  {UtcMs(2025, 12, 22, 10, 30, 10, 0), {2025, 12, 22, 1, 10, 30, 10, 0}},  // a year back
                  {-1, {1969, 12, 31, 3, 23, 59, 59, 999}}}},                             // before 1970
        // Central European time with its daylight-saving rules, spelled out so
        // that no zone file is needed.
        ZoneCase{"cet_daylight_saving",
                 "CET-1CEST,M3.5.0,M10.5.0/3",
                 {{UtcMs(2026, 12, 23, 10, 0, 0, 0), {2026, 12, 23, 3, 11, 0, 0, 0}},
                  {UtcMs(2026, 3, 29, 0, 59, 59, 999), {2026, 3, 29, 0, 1, 59, 59, 999}},
                  {UtcMs(2026, 3, 29, 1, 0, 0, 0), {2026, 3, 29, 0, 3, 0, 0, 0}},      // spring forward
                  {UtcMs(2026, 10, 25, 0, 59, 59, 999), {2026, 10, 25, 0, 2, 59, 59, 999}},
                  {UtcMs(2026, 10, 25, 1, 0, 0, 0), {2026, 10, 25, 0, 2, 0, 0, 0}},    // fall back
                  {UtcMs(2026, 10, 24, 22, 0, 0, 0), {2026, 10, 25, 0, 0, 0, 0, 0}}}},  // local day ahead of UTC
        ZoneCase{"half_hour_zone",
                 "IST-5:30",
                 {{UtcMs(2026, 12, 23, 18, 29, 59, 999), {2026, 12, 23, 3, 23, 59, 59, 999}},
                  {UtcMs(2026, 12, 23, 18, 30, 0, 0), {2026, 12, 24, 4, 0, 0, 0, 0}}}},
        ZoneCase{"quoted_name",
                 "<+0330>-3:30",
                 {{UtcMs(2026, 12, 23, 20, 29, 59, 0), {2026, 12, 23, 3, 23, 59, 59, 0}},
                  {UtcMs(2026, 12, 23, 20, 30, 0, 0), {2026, 12, 24, 4, 0, 0, 0, 0}}}},
        // Daylight saving time across the new year (southern hemisphere).
        ZoneCase{"southern_daylight_saving",
                 "AEST-10AEDT,M10.1.0,M4.1.0/3",
                 {{UtcMs(2026, 1, 15, 0, 0, 0, 0), {2026, 1, 15, 4, 11, 0, 0, 0}},
                  {UtcMs(2026, 4, 4, 15, 59, 59, 999), {2026, 4, 5, 0, 2, 59, 59, 999}},
                  {UtcMs(2026, 4, 4, 16, 0, 0, 0), {2026, 4, 5, 0, 2, 0, 0, 0}},  // back to standard time
                  {UtcMs(2026, 10, 3, 15, 59, 59, 999), {2026, 10, 4, 0, 1, 59, 59, 999}},
                  {UtcMs(2026, 10, 3, 16, 0, 0, 0), {2026, 10, 4, 0, 3, 0, 0, 0}}}}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.what); });

TEST_F(ClockTest, ZoneChangeIsSeenAtOnce) {
    UseZone("UTC");
    // The instant stays frozen throughout, so only the zone can change the reading; an hour kept
    // from the previous zone would show.
    os::test::FreezeWallClock(UtcMs(2026, 12, 23, 10, 15, 0, 0));
    ExpectLocalTime({2026, 12, 23, 3, 10, 15, 0, 0});
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    ExpectLocalTime({2026, 12, 23, 3, 11, 15, 0, 0});
    UseZone("UTC");
    ExpectLocalTime({2026, 12, 23, 3, 10, 15, 0, 0});
}

#if defined(_WIN32)
// Windows reads the rule itself: what it cannot read is refused and leaves
// the zone as it was.
TEST_F(ClockTest, UnreadableZoneRulesLeaveTheZoneAlone) {
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    os::test::FreezeWallClock(UtcMs(2026, 12, 23, 10, 15, 0, 0));
    for (const char* rule : {"Europe/Berlin", "CET-1CEST", "CET-1CEST,J60,J300", "CET-1CEST,M13.5.0,M10.5.0",
                             "CET-1CEST,M3.5.0", "XY-1", "CET+25", "CET-1 ", ""}) {
        SCOPED_TRACE(rule);
        EXPECT_FALSE(os::test::SetTimeZone(rule));
        // 11:15 is still the CET reading; a refused rule that fell back to UTC would show 10:15.
        ExpectLocalTime({2026, 12, 23, 3, 11, 15, 0, 0});
    }
}
#endif

TEST_F(ClockTest, WallClockOffsetMovesEveryReading) {
    UseZone("UTC");
    const std::int64_t day = 86400000;
    os::test::SetWallClockOffset(day);
    std::time_t moved = os::time(nullptr);
    std::time_t real = ::time(nullptr);
    // The two clocks are read one after the other, hence the tolerance of two seconds.
    EXPECT_NEAR(static_cast<double>(moved - real), 86400.0, 2.0);

    // A new offset replaces the old one: the reading is expected three days back, not two.
    os::test::SetWallClockOffset(-3 * day);
    os::SYSTEMTIME st;
    os::GetLocalTime(&st);
    // Reading local fields back as UTC is right only because the zone is UTC here.
    const std::int64_t shown = UtcMs(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, 0) / 1000;
    EXPECT_NEAR(static_cast<double>(shown - ::time(nullptr)), -3 * 86400.0, 2.0);
}

TEST_F(ClockTest, TimeAndLocaltimeUseTheFrozenClock) {
    UseZone("UTC");
    // The 999 ms show that seconds are cut off, not rounded up.
    std::int64_t frozen = UtcMs(2026, 12, 23, 10, 59, 59, 999);
    os::test::FreezeWallClock(frozen);
    std::time_t out = 0;
    EXPECT_EQ(os::time(&out), frozen / 1000);
    EXPECT_EQ(out, frozen / 1000);
    EXPECT_EQ(os::localtime(nullptr), nullptr);
}

TEST_F(ClockTest, LocaltimeResultBelongsToTheCallingThread) {
    UseZone("UTC");
    std::time_t morning = static_cast<std::time_t>(UtcMs(2026, 12, 23, 8, 0, 0, 0) / 1000);
    std::time_t evening = static_cast<std::time_t>(UtcMs(2026, 12, 23, 20, 0, 0, 0) / 1000);
    std::tm* mine = os::localtime(&morning);
    ASSERT_NE(mine, nullptr);
    std::thread other([&] {
        std::tm* theirs = os::localtime(&evening);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(theirs->tm_hour, 20);
    });
    // The other thread's call lies between filling and reading `mine`; a buffer shared by both
    // threads would now show hour 20.
    other.join();
    EXPECT_EQ(mine->tm_hour, 8);
}

TEST_F(ClockTest, SleepWaitsAtLeastTheTime) {
    for (os::DWORD ms : {0u, 1u, 25u}) {
        const auto start = std::chrono::steady_clock::now();
        os::Sleep(ms);
        // Only the lower bound is checked, since a busy machine may wake the thread late.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

}  // namespace
