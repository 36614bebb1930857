// Fixed-width decimal digits and the "[HH:MM:SS mmm] " time stamp, written
// straight into a caller's buffer: the log file and the log records put the
// same stamp in front of every line without going through a formatter.
//
// Thread safety: these routines keep no state and may be called from any
// thread.
#ifndef VL_BASE_DIGITS_H_
#define VL_BASE_DIGITS_H_

#include <cstddef>

#include "os/types.h"

namespace digits {

// Length of the stamp PutStamp writes, its trailing blank included.
constexpr std::size_t kStampLength = 15;

// Writes `value` (below 10^width) as `width` digits with leading zeros, as
// "%02d" and "%03d" do for such values, and returns the end of what it wrote.
inline char* PutDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Writes the kStampLength bytes "[HH:MM:SS mmm] " of `time` and returns the
// end of what it wrote. Fields out of range keep only their low digits, so
// the stamp never grows past its length.
inline char* PutStamp(char* out, const os::SYSTEMTIME& time) {
    *out++ = '[';
    out = PutDigits(out, time.wHour % 100u, 2);
    *out++ = ':';
    out = PutDigits(out, time.wMinute % 100u, 2);
    *out++ = ':';
    out = PutDigits(out, time.wSecond % 100u, 2);
    *out++ = ' ';
    out = PutDigits(out, time.wMilliseconds % 1000u, 3);
    *out++ = ']';
    *out++ = ' ';
    return out;
}

}  // namespace digits

#endif  // VL_BASE_DIGITS_H_
