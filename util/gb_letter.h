// Initial letter of the reading of a GB2312 Chinese character, for sorting
// and indexing names by their first letter.
#ifndef VL_UTIL_GB_LETTER_H_
#define VL_UTIL_GB_LETTER_H_

namespace util {

// p addresses the first byte of a two-byte GB2312 character. Returns a static
// one-letter upper-case text ("A" to "Z"; never "I", "U" or "V"), or "" when
// the code (byte 0 * 256 + byte 1) lies outside the letter table. Covers the
// whole first-level block, which is ordered by reading, plus one second-level
// character. A null p, or a first byte that cannot start a tabled character
// (every ASCII byte, the terminator included), gives "" without reading the
// second byte, so a text's last byte may be passed safely.
const char* GbInitialLetter(const char* p);

}  // namespace util

#endif  // VL_UTIL_GB_LETTER_H_
