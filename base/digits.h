// Fixed-width decimal digits and the "[HH:MM:SS mmm] " time stamp, written
// straight into a caller's buffer: the log file and the log records put the
// same stamp in front of every line without going through a formatter.
//
// Thread safety: these routines keep no state and may be called from any
// thread.
#ifndef VL_BASE_DIGITS_H_
#define VL_BASE_DIGITS_H_

#include <cstddef>
#include <cstring>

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

// The two digits of every value below 100, "00" to "99", one after the
// other: a stamp field is then one lookup instead of a division per digit.
struct DigitPairs {
    char pairs[200];
    constexpr DigitPairs() : pairs() {
        for (int i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs;

// Writes the low two decimal digits of `value`.
inline void PutPair(char* out, unsigned value) {
    if (value >= 100) [[unlikely]]
        value %= 100;
    std::memcpy(out, &kDigitPairs.pairs[2 * value], 2);
}

// Writes the kStampLength bytes "[HH:MM:SS mmm] " of `time` and returns the
// end of what it wrote. Fields out of range keep only their low digits, so
// the stamp never grows past its length.
inline char* PutStamp(char* out, const os::SYSTEMTIME& time) {
    unsigned ms = time.wMilliseconds;
    if (ms >= 1000) [[unlikely]]
        ms %= 1000;
    out[0] = '[';
    PutPair(out + 1, time.wHour);
    out[3] = ':';
    PutPair(out + 4, time.wMinute);
    out[6] = ':';
    PutPair(out + 7, time.wSecond);
    out[9] = ' ';
    out[10] = static_cast<char>('0' + ms / 100);
    PutPair(out + 11, ms % 100);
    out[13] = ']';
    out[14] = ' ';
    return out + kStampLength;
}

}  // namespace digits

#endif  // VL_BASE_DIGITS_H_
