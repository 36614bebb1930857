/*
 * Converts, parses and compares calendar records. Parsing first splits the text into a date range
 * and a time range, then reads both with the same three-field reader; the comparisons share one
 * triple comparison.
 */
#include "util/date_time.h"

#include <cstring>

#include "os/clock.h"

namespace util {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parses up to three numbers of [begin, end) separated by `separator`.
void ReadFields(const char* begin, const char* end, char separator, os::WORD* fields[3]) {
    // p moves on through all three fields and stops at end, so fields that are not there come out
    // as 0: "2024-5" gives 2024, 5, 0.
    const char* p = begin;
    for (int i = 0; i < 3; ++i) {
        unsigned value = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            // Clamping after every digit keeps the next value * 10 + 9 at 655359 or less, so a
            // long run of digits cannot wrap around.
            if (value > 65535) value = 65535;
        }
        *fields[i] = static_cast<os::WORD>(value);
        while (p < end && *p != separator) ++p;
        if (p < end) ++p;  // past the separator
    }
}

template <typename T>
int Order(T a, T b) {
    return a > b ? 1 : (a < b ? -1 : 0);
}

int CompareTriple(os::WORD a0, os::WORD a1, os::WORD a2, os::WORD b0, os::WORD b1, os::WORD b2) {
    // The first pair that differs decides: 2024-01-31 against 2024-02-01 gives -1 at the month,
    // and the days are not compared.
    if (int c = Order(a0, b0)) return c;
    if (int c = Order(a1, b1)) return c;
    return Order(a2, b2);
}

}  // namespace

void SystemTimeToTm(const os::SYSTEMTIME* in, std::tm* out) {
    if (in == nullptr || out == nullptr) return;
    *out = std::tm{};
    out->tm_sec = in->wSecond;
    out->tm_min = in->wMinute;
    out->tm_hour = in->wHour;
    out->tm_mday = in->wDay;
    out->tm_mon = in->wMonth - 1;
    out->tm_year = in->wYear - 1900;
    out->tm_wday = in->wDayOfWeek;
    out->tm_isdst = -1;
}

std::time_t NowLocal(std::tm* out) {
    const std::time_t now = os::time(nullptr);
    if (out != nullptr) {
        const std::tm* local = os::localtime(&now);
        *out = local != nullptr ? *local : std::tm{};
        // These shifts also apply to the zeroed record used when localtime gives null, which then
        // reads month 1, year 1900, weekday 1.
        out->tm_mon += 1;
        out->tm_year += 1900;
        out->tm_wday += 1;
    }
    return now;
}

int ParseDateTime(const char* text, os::SYSTEMTIME* out) {
    if (text == nullptr || out == nullptr) return 0;
    const char* end = text + std::strlen(text);
    // Both ranges start empty, so a part that is not found below is read as zeros.
    const char* dateBegin = text;
    const char* dateEnd = text;
    const char* timeBegin = end;
    const char* timeEnd = end;
    const char* blank = text;
    while (blank < end && !IsBlank(*blank)) ++blank;
    if (blank < end) {
        dateEnd = blank;
        timeBegin = blank;
        while (timeBegin < end && IsBlank(*timeBegin)) ++timeBegin;
    } else if (std::strchr(text, ':') != nullptr) {
        // The colon is tested before the dash, so "12-3:4" is a time: hour 12, the rest skipped up
        // to the colon, minute 4.
        timeBegin = text;
    } else if (std::strchr(text, '-') != nullptr) {
        dateEnd = end;
    }

    os::WORD* date[3] = {&out->wYear, &out->wMonth, &out->wDay};
    os::WORD* time[3] = {&out->wHour, &out->wMinute, &out->wSecond};
    ReadFields(dateBegin, dateEnd, '-', date);
    ReadFields(timeBegin, timeEnd, ':', time);
    out->wMilliseconds = 0;
    return 1;
}

int CompareDate(const os::SYSTEMTIME& a, const os::SYSTEMTIME& b) {
    return CompareTriple(a.wYear, a.wMonth, a.wDay, b.wYear, b.wMonth, b.wDay);
}

int CompareTime(const os::SYSTEMTIME& a, const os::SYSTEMTIME& b) {
    return CompareTriple(a.wHour, a.wMinute, a.wSecond, b.wHour, b.wMinute, b.wSecond);
}

}  // namespace util
