// The tick counter and the local wall clock, on Windows' clocks. The
// broken-down local time of every reading comes from Windows' own zone rules
// (SystemTimeToTzSpecificLocalTime, any year), so that GetLocalTime, os::time
// and os::localtime agree with each other also when a test moves the clock
// or puts the process in another zone (os::test::SetTimeZone: the zone is the
// process's own then, never the machine's, which belongs to every process).
#include "os/win32/win32.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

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

// The zone a test put the process in; null: the machine's. A zone once
// published is never changed or freed (a reader may still hold it).
std::atomic<const ::TIME_ZONE_INFORMATION*> g_zone{nullptr};

// The zone readings follow now, and its standard bias.
const ::TIME_ZONE_INFORMATION* Zone(long* bias) {
    const ::TIME_ZONE_INFORMATION* zone = g_zone.load(std::memory_order_acquire);
    if (zone != nullptr) {
        *bias = zone->Bias;
        return zone;
    }
    ::TIME_ZONE_INFORMATION machine;
    *bias = ::GetTimeZoneInformation(&machine) != TIME_ZONE_ID_INVALID ? machine.Bias : 0;
    return nullptr;
}

// The local time of `ms` (milliseconds since 1970 UTC) and whether daylight
// saving time is in force then.
bool LocalOf(std::int64_t ms, ::SYSTEMTIME* local, bool* daylight) {
    const std::int64_t ticks = ms * 10000 + kEpochDifference;
    if (ticks < 0) return false;
    ::FILETIME file{static_cast<::DWORD>(ticks & 0xFFFFFFFF), static_cast<::DWORD>(ticks >> 32)};
    ::SYSTEMTIME utc;
    long bias = 0;
    const ::TIME_ZONE_INFORMATION* zone = Zone(&bias);
    if (!::FileTimeToSystemTime(&file, &utc) || !::SystemTimeToTzSpecificLocalTime(zone, &utc, local)) return false;
    ::FILETIME localFile;
    if (!::SystemTimeToFileTime(local, &localFile)) return false;
    const std::int64_t localTicks = (static_cast<std::int64_t>(localFile.dwHighDateTime) << 32) | localFile.dwLowDateTime;
    const std::int64_t offsetMinutes = (localTicks - ticks) / 600000000LL;
    *daylight = offsetMinutes != -static_cast<std::int64_t>(bias);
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
    long bias = 0;
    if (!::TzSpecificLocalTimeToSystemTime(Zone(&bias), &local, &utc) || !::SystemTimeToFileTime(&utc, &file)) return -1;
    const std::int64_t ticks = (static_cast<std::int64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    return (ticks - kEpochDifference) / 10000 + ms;
}

namespace {

// Reads a POSIX TZ rule into `zone`: "std offset [dst [offset],start[/time],end[/time]]"
// with the dates as Mm.w.d. POSIX offsets count west of Greenwich, as
// Windows' biases do; Windows gives each change's time in the local time in
// force before it, as POSIX does.
class ZoneRule {
public:
    explicit ZoneRule(const char* text) : m_p(text) {}

    bool Read(::TIME_ZONE_INFORMATION* zone) {
        *zone = ::TIME_ZONE_INFORMATION{};
        std::string name;
        if (!Name(&name)) return false;
        long offset = 0;
        if (!Offset(&offset)) {
            if (name != "UTC" && name != "GMT") return false;
            offset = 0;
        }
        zone->Bias = offset;
        if (*m_p == '\0') return true;
        std::string daylightName;
        if (!Name(&daylightName)) return false;
        long daylightOffset = offset - 60;
        if (*m_p != ',' && !Offset(&daylightOffset)) return false;
        zone->DaylightBias = daylightOffset - offset;
        if (*m_p++ != ',' || !Date(&zone->DaylightDate)) return false;
        if (*m_p++ != ',' || !Date(&zone->StandardDate)) return false;
        return *m_p == '\0';
    }

private:
    bool Name(std::string* name) {
        if (*m_p == '<') {
            const char* end = std::strchr(m_p, '>');
            if (end == nullptr) return false;
            name->assign(m_p + 1, end);
            m_p = end + 1;
        } else {
            const char* start = m_p;
            while ((*m_p >= 'A' && *m_p <= 'Z') || (*m_p >= 'a' && *m_p <= 'z')) ++m_p;
            name->assign(start, m_p);
        }
        return name->size() >= 3;
    }
    bool Number(long* value, long most) {
        if (*m_p < '0' || *m_p > '9') return false;
        long n = 0;
        while (*m_p >= '0' && *m_p <= '9' && n <= most) n = n * 10 + (*m_p++ - '0');
        *value = n;
        return n <= most;
    }
    // [+-]hh[:mm[:ss]] as minutes; seconds are dropped, as Windows' biases
    // are whole minutes.
    bool Time(long* minutes, long mostHours) {
        long hours = 0, mins = 0, secs = 0;
        if (!Number(&hours, mostHours)) return false;
        if (*m_p == ':' && (++m_p, !Number(&mins, 59))) return false;
        if (*m_p == ':' && (++m_p, !Number(&secs, 59))) return false;
        *minutes = hours * 60 + mins;
        return true;
    }
    bool Offset(long* minutes) {
        const char* start = m_p;
        long sign = 1;
        if (*m_p == '+' || *m_p == '-') sign = *m_p++ == '-' ? -1 : 1;
        if (!Time(minutes, 24)) {
            m_p = start;
            return false;
        }
        *minutes *= sign;
        return true;
    }
    bool Date(::SYSTEMTIME* date) {
        long month = 0, week = 0, day = 0, minutes = 120;  // 02:00 unless given
        if (*m_p++ != 'M' || !Number(&month, 12) || month < 1) return false;
        if (*m_p++ != '.' || !Number(&week, 5) || week < 1) return false;
        if (*m_p++ != '.' || !Number(&day, 6)) return false;
        if (*m_p == '/' && (++m_p, !Time(&minutes, 23))) return false;
        *date = ::SYSTEMTIME{};
        date->wMonth = static_cast<WORD>(month);
        date->wDay = static_cast<WORD>(week);  // 5: the last one of the month
        date->wDayOfWeek = static_cast<WORD>(day);
        date->wHour = static_cast<WORD>(minutes / 60);
        date->wMinute = static_cast<WORD>(minutes % 60);
        return true;
    }

    const char* m_p;
};

}  // namespace

bool SetTimeZone(const char* rule) {
    if (rule == nullptr) {
        g_zone.store(nullptr, std::memory_order_release);
        return true;
    }
    ::TIME_ZONE_INFORMATION zone;
    if (!ZoneRule(rule).Read(&zone)) return false;
    static std::mutex s_lock;
    static std::list<::TIME_ZONE_INFORMATION> s_zones;  // kept: readers may hold any of them
    std::lock_guard<std::mutex> hold(s_lock);
    s_zones.push_back(zone);
    g_zone.store(&s_zones.back(), std::memory_order_release);
    return true;
}

}  // namespace os::test
