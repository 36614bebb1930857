// Byte-string helpers of record parsing: trimming blanks, replacing one byte
// by another, and a bounded copy into a fixed-size field. They work on
// zero-terminated byte strings without any character-set decoding, so a
// double-byte character is two independent bytes to them.
//
// The blanks are space, tab and double quote (0x20, 0x09, 0x22); the single
// quote is not one.
//
// Thread safety: no state; a text is worked on by one thread at a time.
#ifndef VL_PIPE_STRING_FUNCS_H_
#define VL_PIPE_STRING_FUNCS_H_

#include <cstdint>

namespace pipes {

// True for space, tab and double quote.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '"'; }

// The first byte of `text` that is not a blank (the terminator when all are
// blanks); null for null.
char* TrimLeft(char* text);

// Overwrites the trailing blanks of `text` with zeros, in place, and returns
// `text`; null for null.
char* TrimRight(char* text);

// TrimRight, then TrimLeft.
char* Trim(char* text);

// Every byte equal to `from` among the first `length` bytes of `buffer`
// becomes `to`. Returns `length`; a null buffer or a length <= 0 is left
// alone.
std::int32_t ReplaceChar(char* buffer, std::int32_t length, char from, char to);

// Fills the `size`-byte field `destination` from `source`, never touching a
// byte outside the field and never reading `source` beyond `size` bytes:
//   - a null destination or size <= 0: nothing happens;
//   - a null source: all `size` bytes become zero;
//   - a source shorter than `size`: copied whole with its terminator;
//   - otherwise its first size - 1 bytes, and the field's last byte is 0.
void CopyBounded(char* destination, std::int32_t size, const char* source);

// The value of `text` as a 32-bit atol reads it: leading white space, an
// optional sign, decimal digits up to the first other byte; 0 when there
// are no digits. A value beyond the 32-bit range gives the nearest limit.
std::int32_t ToLong(const char* text);

}  // namespace pipes

#endif  // VL_PIPE_STRING_FUNCS_H_
