// The tick counter and the local wall clock, on Windows' clocks. The
// broken-down local time of every reading comes from Windows' own zone rules
// (SystemTimeToTzSpecificLocalTime, any year), so that GetLocalTime, os::time
// and os::localtime agree with each other also when a test moves the clock.
#include "os/win32/win32.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "os/clock.h"
#include "os/seam.h"
#include "os/test_seam.h"

namespace os {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

std::int64_t WallMs() {
    ::FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks =
        (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | static_cast<std::int64_t>(now.dwLowDateTime);
    return detail::AdjustWallMs((ticks - kEpochDifference) / 10000);
}

std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
    std::int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

// The local time of `ms` (milliseconds since 1970 UTC) and whether daylight
// saving time is in force then.
bool LocalOf(std::int64_t ms, ::SYSTEMTIME* local, bool* daylight) {
    const std::int64_t ticks = ms * 10000 + kEpochDifference;
    if (ticks < 0) return false;
    ::FILETIME file{static_cast<::DWORD>(ticks & 0xFFFFFFFF), static_cast<::DWORD>(ticks >> 32)};
    ::SYSTEMTIME utc;
    if (!::FileTimeToSystemTime(&file, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, local)) return false;
    ::FILETIME localFile;
    if (!::SystemTimeToFileTime(local, &localFile)) return false;
    const std::int64_t localTicks = (static_cast<std::int64_t>(localFile.dwHighDateTime) << 32) | localFile.dwLowDateTime;
    ::TIME_ZONE_INFORMATION zone;
    const ::DWORD kind = ::GetTimeZoneInformation(&zone);
    const std::int64_t offsetMinutes = (localTicks - ticks) / 600000000LL;
    *daylight = kind != TIME_ZONE_ID_INVALID && offsetMinutes != -static_cast<std::int64_t>(zone.Bias);
    return true;
}

bool BreakDown(std::int64_t seconds, std::tm* out) {
    ::SYSTEMTIME local;
    bool daylight = false;
    if (!LocalOf(seconds * 1000, &local, &daylight)) return false;
    static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = local.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    *out = std::tm{};
    out->tm_year = year - 1900;
    out->tm_mon = local.wMonth - 1;
    out->tm_mday = local.wDay;
    out->tm_hour = local.wHour;
    out->tm_min = local.wMinute;
    out->tm_sec = local.wSecond;
    out->tm_wday = local.wDayOfWeek;
    out->tm_yday = kDaysBefore[local.wMonth - 1] + local.wDay - 1 + (leap && local.wMonth > 2 ? 1 : 0);
    out->tm_isdst = daylight ? 1 : 0;
    return true;
}

thread_local std::tm t_localtimeResult;

}  // namespace

DWORD GetTickCount() { return detail::AdjustTick(::GetTickCount()); }

void GetLocalTime(LPSYSTEMTIME time) {
    if (time == nullptr) return;
    ::SYSTEMTIME local;
    bool daylight = false;
    if (!LocalOf(WallMs(), &local, &daylight)) ::GetLocalTime(&local);
    static_assert(sizeof local == sizeof *time);
    std::memcpy(time, &local, sizeof local);
}

std::time_t time(std::time_t* out) {
    const std::time_t now = static_cast<std::time_t>(FloorDiv(WallMs(), 1000));
    if (out != nullptr) *out = now;
    return now;
}

std::tm* localtime(const std::time_t* value) {
    if (value == nullptr || !BreakDown(static_cast<std::int64_t>(*value), &t_localtimeResult)) return nullptr;
    return &t_localtimeResult;
}

}  // namespace os

namespace os::test {

std::int64_t LocalToUnixMs(int year, int month, int day, int hour, int minute, int second, int ms) {
    // Windows' zone rules, any year (the C runtime's mktime stops at 3000,
    // wine's earlier).
    ::SYSTEMTIME local{static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day),
                       static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second), 0};
    ::SYSTEMTIME utc;
    ::FILETIME file;
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !::SystemTimeToFileTime(&utc, &file)) return -1;
    const std::int64_t ticks = (static_cast<std::int64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    return (ticks - kEpochDifference) / 10000 + ms;
}

}  // namespace os::test
