// The one parser of CStringBuf::Format's format grammar (the runtime's
// printf with its extensions, in the GBK code page), and the compiled form
// of a plain format that the sizing and the direct writer read.
//
// A conversion is '%', flags (# + space - 0 '), a width and a precision
// (digits or '*'), a size prefix (I64 h hh l ll L q j z t F N) and the
// conversion character. ParseSpec reads one; CompilePlain reads a whole
// format through it. Everything that walks a format (the sizing walk, the
// rewrite for glibc, the compiled plain formats and so the direct writer)
// takes conversions from here, so they cannot disagree on where one ends.
//
// Thread safety: no state; any thread.
#ifndef VL_BASE_FORMAT_SPEC_H_
#define VL_BASE_FORMAT_SPEC_H_

#include <cstdint>

namespace base::format {

using Byte = unsigned char;

inline bool IsLeadByte(Byte b) { return b >= 0x81 && b <= 0xFE; }

// Bytes of the character at p in GBK: a lead byte and the byte behind it go
// together, unless that byte is the terminator.
inline int CharBytes(const Byte* p) { return IsLeadByte(p[0]) && p[1] != 0 ? 2 : 1; }

inline bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }

// A text this long cannot be formatted anyway (vsnprintf's count is an
// int). Numbers in a format are held below it and the sizing's sums are
// capped at it, so that neither can overflow.
constexpr std::int64_t kTooLong = std::int64_t{1} << 40;

enum class Size : std::uint8_t { kNone, kHH, kH, kL, kLL, kI64, kBigL, kQ, kJ, kZ, kT, kFarNear };

// What a conversion takes and how the walk sizes it.
enum class Kind : std::uint8_t {
    kPercent,       // "%%"
    kEnd,           // the format ends inside the conversion: nothing more is printed
    kUnknown,       // printed as text, takes no argument, counts nothing
    kNarrowChar,    // int
    kWideChar,      // wint_t
    kNarrowString,  // const char*
    kWideString,    // const wchar_t*
    kInt,           // int (also for h and hh)
    kLong,
    kLongLong,
    kIntMax,
    kSizeT,
    kPtrDiff,
    kDouble,
    kLongDouble,
    kPointer,  // %p
    kCount,    // %n: a pointer, counts nothing
};

struct Spec {
    const Byte* body;       // behind the '%': flags, width, precision
    const Byte* sizeBegin;  // the size prefix
    const Byte* sizeEnd;    // the conversion character
    const Byte* end;        // behind the conversion
    Kind kind;
    Size size;
    Byte conversion;
    bool starWidth;
    bool starPrecision;
    bool hasPrecision;
    bool signFlag;   // '+' or ' ': room for a sign even on a positive value
    bool leftAlign;  // '-'
    bool zeroPad;    // '0'
    bool quoteFlag;  // '\'': digit grouping
    std::int32_t hashes;
    std::int64_t width;      // from digits; a '*' width is read by the walk
    std::int64_t precision;  // likewise
};

// Parses the conversion whose '%' is at p.
void ParseSpec(const Byte* p, Spec* s);

// True when glibc reads the conversion exactly as written.
bool PassesAsWritten(const Spec& s);

// Plain formats: flags, digit width and precision, 'h', 'hh', 'l' or 'll' on
// integers, 'l' on floating point, and the conversions d i u x X o c s f e g
// G p, none of which glibc needs rewritten. The library's own formats are
// all plain, and so are most callers'. A plain format is compiled once into
// the list of its arguments and its text without them; sizing a call then
// only walks the arguments (format_size.h), and the commonest ones are
// written without vsnprintf (format_write.h).

// Arguments a compiled format holds; a plain format with more is sized by
// the general walk.
constexpr int kMaxPlainArgs = 16;
// The longest format whose text a compiled format keeps (the per-thread
// cache compares it, the direct writer copies from it): 191 bytes and the
// terminator fill three cache lines, far more than the library's own log
// formats need. Longer plain formats are compiled afresh for their sizing
// on each call and go to vsnprintf.
constexpr std::uint32_t kMaxCachedFormat = 191;
// Widths the direct writer pads itself; wider ones go to vsnprintf.
constexpr std::int64_t kMaxDirectWidth = 4096;

enum class PlainRead : std::uint8_t { kInt, kLong, kLongLong, kPointer, kDouble, kString, kFixed };

struct PlainArg {
    PlainRead read;
    Byte conversion;
    bool hasPrecision;
    bool signFlag;
    bool leftAlign;  // '-'
    bool zeroPad;    // '0'
    bool unusual;    // a flag, size or precision the direct writer leaves to vsnprintf
    std::int32_t hashes;
    std::int64_t width;
    std::int64_t precision;
    std::uint32_t at;  // where the item goes in the format's `literal`
};

struct PlainFormat {
    const char* format;  // the format pointer it was compiled from
    std::int32_t count;  // arguments
    // Bytes the format prints itself ("%%" counts one).
    std::int64_t literalBytes;
    // Filled by the sizing (format_size.h): the part of the estimate that
    // does not depend on the arguments' values.
    std::int64_t constant;
    // Every conversion is one the direct writer makes itself, byte for byte
    // as vsnprintf would: d i u x X (plain, 'l' or 'll') and c with '-', '0'
    // and a width; s with '-' and a width. Only for a format that `literal`
    // holds whole.
    bool direct;
    PlainArg args[kMaxPlainArgs];
    char text[kMaxCachedFormat + 1];     // the format's bytes: the pointer may be reused for another text
    char literal[kMaxCachedFormat + 1];  // what the format prints itself, without its conversions
};

// Compiles `format`; false when it is not plain or takes more arguments
// than a compiled format holds. Fills everything but `format`, `text` and
// `constant`.
bool CompilePlain(const Byte* format, PlainFormat* out);

}  // namespace base::format

#endif  // VL_BASE_FORMAT_SPEC_H_
