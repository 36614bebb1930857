// Recognising and splitting "http://" URLs.
#ifndef VL_UTIL_URL_H_
#define VL_UTIL_URL_H_

namespace util {

// 1 when `text` begins with "http://" in any letter case and has more after
// it, else 0.
int IsHttpUrl(const char* text);

// Splits "http://host[:port][/path][?query]" into its parts, each copied
// with its terminator into the caller's buffer of the given size:
//   host   the bytes up to the first ':', '/' or '?';
//   port   the decimal number after ':', 80 when none is given;
//   path   from the '/' that follows the host (or port) up to '?', with the
//          '/'; empty when there is none;
//   query  the bytes after the first '?' that follows the host, without it.
// A part that does not fit its buffer is skipped: the buffer is left empty.
// A null buffer or a size of 0 means the part is not wanted; port may be null.
// Returns 1 when the text is an http URL with a non-empty host, the host fit
// its buffer (or was not wanted) and the port is valid (digits only, 1 to
// 65535); otherwise 0, with every buffer given left empty and port 0: a
// host cut short or missing would send the caller to the wrong place.
int SplitHttpUrl(const char* url, char* host, int hostSize, int* port, char* path, int pathSize, char* query,
                 int querySize);

}  // namespace util

#endif  // VL_UTIL_URL_H_
