// The tick counter and the local wall clock, on Windows' clocks. The wall
// clock's broken-down local time comes from the C runtime (the process's
// zone, or TZ when set), so that GetLocalTime, os::time and os::localtime
// agree with each other also when a test moves the clock.
#include "os/win32/win32.h"

#include <cstdint>
#include <ctime>

#include "os/clock.h"
#include "os/seam.h"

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

bool BreakDown(std::int64_t seconds, std::tm* out) {
    const __time64_t value = seconds;
    return _localtime64_s(out, &value) == 0;
}

thread_local std::tm t_localtimeResult;

}  // namespace

DWORD GetTickCount() { return detail::AdjustTick(::GetTickCount()); }

void GetLocalTime(LPSYSTEMTIME time) {
    if (time == nullptr) return;
    const std::int64_t ms = WallMs();
    std::tm tm{};
    if (!BreakDown(FloorDiv(ms, 1000), &tm)) {
        ::GetLocalTime(reinterpret_cast<::LPSYSTEMTIME>(time));
        return;
    }
    time->wYear = static_cast<WORD>(tm.tm_year + 1900);
    time->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time->wDay = static_cast<WORD>(tm.tm_mday);
    time->wHour = static_cast<WORD>(tm.tm_hour);
    time->wMinute = static_cast<WORD>(tm.tm_min);
    time->wSecond = static_cast<WORD>(tm.tm_sec);
    time->wMilliseconds = static_cast<WORD>(ms - FloorDiv(ms, 1000) * 1000);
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
