// Character-set conversions between the ANSI code page of this system (GBK,
// code page 936) and UTF-8, narrowing of UTF-16 text, and 16-bit sample
// helpers.
//
// Thread safety: every routine is safe from any thread (each conversion uses
// its own converter).
#ifndef VL_UTIL_CONVERT_H_
#define VL_UTIL_CONVERT_H_

#include <cstdint>

namespace util {

// Convert the zero-terminated `text` into `out` (`outSize` bytes, terminator
// included). Return the converted length without the terminator, or -1 when
// the result does not fit, when the text holds a byte sequence that is not
// valid in its code page or a character the other one cannot represent, or
// when an argument is null or outSize is below 1. Nothing is ever written
// beyond outSize bytes; on -1 `out` holds the empty text (when outSize > 0).
int AnsiToUtf8(const char* text, char* out, int outSize);
int Utf8ToAnsi(const char* text, char* out, int outSize);

// Narrows a zero-terminated UTF-16 text (little-endian 16-bit units, any
// alignment) in place by keeping the low byte of each unit, so ASCII text
// comes out readable and anything else loses its high byte (a unit whose
// low byte is 0 then cuts the text for readers of C strings). Returns the
// narrowed length; the result is zero-terminated. Null gives 0.
int NarrowUtf16(void* text);

// The largest of `start` and the magnitudes of the n samples (|-32768| is
// 32768). A null array or n below 1 gives `start`.
int PeakAbs16(int start, const std::int16_t* samples, int n);

// Copies n 32-bit values into 16-bit ones clamped to -32768..32767; returns
// n (0 for null arrays or n below 1).
int Saturate16(const std::int32_t* in, std::int16_t* out, int n);

}  // namespace util

#endif  // VL_UTIL_CONVERT_H_
