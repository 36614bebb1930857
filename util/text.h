// Small routines on zero-terminated byte texts: filtering, ASCII case,
// blanks, prefixes and suffixes, search, and a bounded append.
//
// Texts are bytes: only the ASCII letters 'A' to 'Z' and 'a' to 'z' change
// case, every other byte (GBK bytes included) passes unchanged. A blank is a
// space or a tab. Routines that edit in place never write beyond the text's
// terminator, or beyond the count they are given. A null text is accepted
// everywhere and does nothing (counts 0, positions none).
#ifndef VL_UTIL_TEXT_H_
#define VL_UTIL_TEXT_H_

namespace util {

// Keeps only the digits '0' to '9', in place; returns the new length.
int KeepDigits(char* text);

// Replaces every byte that is not 'A', 'B', 'C' or 'D' by `with`, in place;
// returns the text's length (with `with` 0 the text then reads shorter).
int ReplaceOutsideAToD(char* text, char with);

// Change the case of the ASCII letters among the first n bytes, in place
// (terminators included in the count are passed over, not stopped at).
// Return n; a negative n does nothing and returns 0.
int UpperAscii(char* text, int n);
int LowerAscii(char* text, int n);

// 'A' to 'Z' lower-cased; every other byte unchanged.
char FoldLower(char c);

// The first occurrence of `what` inside `text` ignoring ASCII case, or null.
// An empty `what` is found at the start.
const char* FindNoCase(const char* text, const char* what);

// Replaces the byte value `from` by `to` among the first n bytes, in place.
// Returns n; a negative n does nothing and returns 0.
int ReplaceCharN(char* text, char from, char to, int n);

// The text after its leading spaces (' ').
const char* SkipSpaces(const char* text);
// The text after its leading blanks and bytes equal to `extra` (0: blanks only).
const char* SkipBlanks(const char* text, char extra = '\0');
// Cuts trailing blanks and bytes equal to `extra` in place; returns the new length.
int TrimEndBlanks(char* text, char extra = '\0');
// Cuts trailing blanks and `extra` in place and returns the text after the
// leading ones (a pointer into `text`).
char* TrimBlanks(char* text, char extra = '\0');

// The text after `prefix` when `text` begins with it (case-sensitive), else null.
const char* StripPrefix(const char* text, const char* prefix);
// Cuts `suffix` in place when `text` ends with it; returns 1 when cut, else 0.
int StripSuffix(char* text, const char* suffix);

// Appends `text` to the zero-terminated contents of `buffer` (`size` bytes in
// all) only when the result fits with its terminator; returns `buffer`, or
// null with the buffer unchanged when it does not fit, when `buffer` holds no
// terminator within `size` bytes, or when an argument is null.
char* AppendBounded(char* buffer, int size, const char* text);

// Position of the first `what` inside `text` (case-sensitive), or -1.
int FindOffset(const char* text, const char* what);

}  // namespace util

#endif  // VL_UTIL_TEXT_H_
