// Calendar records and dates: conversion from SYSTEMTIME, the local time
// now, parsing "YYYY-MM-DD hh:mm:ss" and comparing dates and times.
//
// The local time comes from the platform layer's clock (os/clock.h), so tests
// can move it.
#ifndef VL_UTIL_DATE_TIME_H_
#define VL_UTIL_DATE_TIME_H_

#include <ctime>

#include "os/types.h"

namespace util {

// Copies `in` into `out` in the runtime's broken-down layout: tm_sec, tm_min,
// tm_hour, tm_mday, tm_mon 0 to 11, tm_year minus 1900, tm_wday (0 Sunday).
// tm_yday is 0 and tm_isdst -1 (unknown, so mktime decides it). Null
// arguments do nothing.
void SystemTimeToTm(const os::SYSTEMTIME* in, std::tm* out);

// The current calendar time in seconds. When `out` is given it receives the
// local broken-down time, but with tm_mon 1 to 12, tm_year the full year and
// tm_wday 1 to 7 (Sunday 1): not the runtime's convention, so do not hand it
// to mktime or strftime.
std::time_t NowLocal(std::tm* out = nullptr);

// Reads "date time" (one or more blanks between them) into the date and
// time fields of `out`: the date fields year, month, day joined by '-', the
// time fields hour, minute, second joined by ':'. A text without a blank is
// a time when it holds a ':', else a date when it holds a '-'. Missing or
// empty fields are 0, as are wMilliseconds; wDayOfWeek is left as it is.
// Each field is the decimal number at its start (other bytes are ignored;
// values above 65535 are held at 65535). Returns 1; 0 for null arguments.
int ParseDateTime(const char* text, os::SYSTEMTIME* out);

// 1, 0 or -1 as a is later than, equal to or earlier than b, by (year,
// month, day) or by (hour, minute, second) alone.
int CompareDate(const os::SYSTEMTIME& a, const os::SYSTEMTIME& b);
int CompareTime(const os::SYSTEMTIME& a, const os::SYSTEMTIME& b);

}  // namespace util

#endif  // VL_UTIL_DATE_TIME_H_
