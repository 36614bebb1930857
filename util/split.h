// In-place splitting of a buffer into pieces: separators become zero bytes
// and `pieces` receives pointers into the buffer. Every routine stores at
// most `maxPieces` pointers and returns how many it stored; none writes
// outside the buffer, whatever the input. A null buffer or array, or a
// maxPieces below 1, stores nothing and returns 0.
//
// When there are more pieces than room, the last stored piece holds the rest
// of the text unsplit (its separators kept), so nothing is silently lost;
// SplitZeros, whose separators are the terminators themselves, reports only
// the first maxPieces pieces instead.
#ifndef VL_UTIL_SPLIT_H_
#define VL_UTIL_SPLIT_H_

namespace util {

// Splits `text` at `separator`, dropping empty pieces, and stops at the first
// `end` byte (which is cut too) or at the terminator; `end` 0 means the
// terminator only.
int SplitUntil(char* text, char separator, char end, char** pieces, int maxPieces);

// Splits the first `length` bytes of `buffer` at its zero bytes; with
// dropEmpty, empty pieces are not reported. A last piece with no zero byte
// before `length` is not reported, since it cannot be terminated inside the
// buffer.
int SplitZeros(char* buffer, int length, bool dropEmpty, char** pieces, int maxPieces);

// Splits `text` at every `separator`, keeping empty pieces: "a,,b" gives
// "a", "" and "b"; the empty text gives one empty piece.
int SplitAt(char* text, char separator, char** pieces, int maxPieces);

// As SplitAt, but a separator between double quotes belongs to its piece,
// and the quotes themselves are removed (the text moves up in place):
// 'a,"b,c",d' gives "a", "b,c" and "d". An unclosed quote runs to the end.
int SplitAtQuoted(char* text, char separator, char** pieces, int maxPieces);

}  // namespace util

#endif  // VL_UTIL_SPLIT_H_
