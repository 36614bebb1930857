// The tick counter and the local wall clock.
//
// GetLocalTime sits on the path of every log line, so it must cost little
// more than the one clock reading it needs. Each thread keeps the finished
// local time of the current second: a call inside that second reads the
// clock, compares and copies. Behind it, the broken-down local time of the
// current minute is cached per thread (localtime uses it directly), so a
// new second costs an addition, and only a new minute a localtime_r. Both
// are dropped when their second or minute ends (so a change of hour, day or
// daylight-saving offset, all of which happen on a minute boundary, is
// always seen), when the clock goes back, and when the process switches its
// time zone (tzset): the zone is compared on every call.
//
// Thread safety: every thread has its own cache; nothing is shared but the
// test seam's atomics.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/clock.h"
#include "os/linux/seam.h"
#include "os/test_seam.h"

namespace os {

namespace {

std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
    std::int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

std::int64_t WallMs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return detail::AdjustWallMs(ms);
}

// What tzset leaves behind; a different value means another zone is in force.
struct ZoneSignature {
    const char* standardName;
    const char* daylightName;
    long offset;
    int hasDaylight;

    static ZoneSignature Current() { return ZoneSignature{::tzname[0], ::tzname[1], ::timezone, ::daylight}; }
    bool operator==(const ZoneSignature&) const = default;
};

struct MinuteCache {
    std::int64_t startSec = 1;  // start > end: empty
    std::int64_t endSec = 0;    // exclusive
    std::tm minute{};           // the local time at startSec
    ZoneSignature zone{};
};

// What GetLocalTime hands out for one second, without its milliseconds,
// with the second and the zone it holds for: one cache line, since every
// log line reads it right after a system call may have pushed it out.
struct alignas(64) SecondCache {
    SYSTEMTIME time{};
    std::int64_t second = INT64_MIN;
    ZoneSignature zone{};
};
static_assert(sizeof(SecondCache) == 64);

thread_local MinuteCache t_cache;
thread_local SecondCache t_second;
thread_local std::tm t_localtimeResult;

// The cached minute that holds `seconds`, refreshed when needed. Null when
// the time cannot be broken down (far outside the calendar).
const MinuteCache* MinuteOf(std::int64_t seconds) {
    MinuteCache& cache = t_cache;
    ZoneSignature zone = ZoneSignature::Current();
    if (seconds >= cache.startSec && seconds < cache.endSec && cache.zone == zone) return &cache;
    std::time_t value = static_cast<std::time_t>(seconds);
    std::tm tm;
    if (localtime_r(&value, &tm) == nullptr) {
        cache.startSec = 1;
        cache.endSec = 0;
        return nullptr;
    }
    if (tm.tm_sec > 59) {
        // A leap second (tm_sec 60, only in zones that count them) is
        // cached alone: its minute is longer than the window.
        cache.startSec = seconds;
        cache.endSec = seconds + 1;
    } else {
        cache.startSec = seconds - tm.tm_sec;
        cache.endSec = cache.startSec + 60;
        tm.tm_sec = 0;
    }
    cache.minute = tm;
    // localtime_r may have run tzset: keep the signature it leaves.
    cache.zone = ZoneSignature::Current();
    return &cache;
}

// Fills `second` for `seconds`; false (and `second` empty) when the time
// cannot be broken down. Out of line: once a second.
[[gnu::noinline]] bool FillSecond(std::int64_t seconds, SecondCache* second) {
    const MinuteCache* cache = MinuteOf(seconds);
    if (cache == nullptr) {
        second->second = INT64_MIN;
        return false;
    }
    const std::tm& tm = cache->minute;
    SYSTEMTIME& time = second->time;
    time.wYear = static_cast<WORD>(tm.tm_year + 1900);
    time.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time.wDay = static_cast<WORD>(tm.tm_mday);
    time.wHour = static_cast<WORD>(tm.tm_hour);
    time.wMinute = static_cast<WORD>(tm.tm_min);
    time.wSecond = static_cast<WORD>(tm.tm_sec + (seconds - cache->startSec));
    time.wMilliseconds = 0;
    second->zone = cache->zone;
    second->second = seconds;
    return true;
}

}  // namespace

DWORD GetTickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return detail::AdjustTick(static_cast<std::uint32_t>(ms));
}

void GetLocalTime(LPSYSTEMTIME time) {
    if (time == nullptr) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Unless a test moved the wall clock, the reading's own second and
    // nanoseconds give the fields (tv_nsec is never negative).
    std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec);
    std::int64_t ms = now.tv_nsec / 1000000;
    if (detail::g_wallMoved.load(std::memory_order_relaxed)) [[unlikely]] {
        const std::int64_t wall = detail::AdjustWallMsSlow(seconds * 1000 + ms);
        seconds = FloorDiv(wall, 1000);
        ms = wall - seconds * 1000;
    }
    SecondCache& second = t_second;
    if ((seconds != second.second || !(second.zone == ZoneSignature::Current())) &&
        !FillSecond(seconds, &second)) [[unlikely]] {
        std::memset(time, 0, sizeof *time);
        return;
    }
    *time = second.time;
    time->wMilliseconds = static_cast<WORD>(ms);
}

std::time_t time(std::time_t* out) {
    std::time_t value = static_cast<std::time_t>(FloorDiv(WallMs(), 1000));
    if (out != nullptr) *out = value;
    return value;
}

std::tm* localtime(const std::time_t* value) {
    if (value == nullptr) return nullptr;
    std::int64_t seconds = static_cast<std::int64_t>(*value);
    const MinuteCache* cache = MinuteOf(seconds);
    if (cache == nullptr) return nullptr;
    std::tm& result = t_localtimeResult;
    result = cache->minute;
    result.tm_sec += static_cast<int>(seconds - cache->startSec);
    return &result;
}

}  // namespace os

namespace os::test {

std::int64_t LocalToUnixMs(int year, int month, int day, int hour, int minute, int second, int ms) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&tm)) * 1000 + ms;
}

bool SetTimeZone(const char* rule) {
    // The TZ the process had before the first switch, for the return to it.
    static bool s_saved = false;
    static bool s_hadTz = false;
    static std::string s_tz;
    if (!s_saved) {
        const char* tz = std::getenv("TZ");
        s_hadTz = tz != nullptr;
        if (s_hadTz) s_tz = tz;
        s_saved = true;
    }
    if (rule != nullptr) {
        setenv("TZ", rule, 1);
    } else if (s_hadTz) {
        setenv("TZ", s_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    return true;
}

}  // namespace os::test
