// CStringBuf::Format and FormatV.
//
// A sizing walk over the format (in the GBK code page) estimates the text's
// length from the arguments and notes whether glibc can take the format as
// it is. When it can (the usual case: %d, %02d, %s, %ld, %f ...), vsnprintf
// gets the caller's format directly; otherwise a rewritten copy in glibc's
// terms. Plain formats are compiled once per thread (see PlainFormat), so
// the log-line formats of the library cost only a walk over their arguments.
//
// The walk takes every argument exactly as vsnprintf will take it for the
// format it is given, so that the sizing never reads an argument as a
// pointer that vsnprintf reads as something else. Conversions the walk does
// not know are escaped in the rewritten format: vsnprintf prints them as
// text and takes no argument for them, as the walk does.
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "base/string_buf.h"

namespace {

using Byte = unsigned char;

inline bool IsLeadByte(Byte b) { return b >= 0x81 && b <= 0xFE; }

// Bytes of the character at p in GBK: a lead byte and the byte behind it go
// together, unless that byte is the terminator.
inline int CharBytes(const Byte* p) { return IsLeadByte(p[0]) && p[1] != 0 ? 2 : 1; }

inline bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }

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
    bool signFlag;  // '+' or ' ': room for a sign even on a positive value
    std::int32_t hashes;
    std::int64_t width;      // from digits; a '*' width is read by the walk
    std::int64_t precision;  // likewise
};

// Reads decimal digits; the value is held below a bound far above any text
// this formatter can produce.
const Byte* ReadNumber(const Byte* p, std::int64_t* value) {
    std::int64_t v = 0;
    while (IsDigit(*p)) {
        if (v < (std::int64_t{1} << 40)) v = v * 10 + (*p - '0');
        ++p;
    }
    *value = v;
    return p;
}

// Reads a width or a precision: '*' (taken from the arguments) or digits.
const Byte* ReadField(const Byte* p, bool* star, std::int64_t* value, bool* malformed) {
    if (*p != '*') return ReadNumber(p, value);
    *star = true;
    ++p;
    // "%*5d" means different things to different runtimes.
    if (IsDigit(*p)) *malformed = true;
    return p;
}

Kind Classify(Byte conversion, Size size) {
    switch (conversion) {
        case 'c':
        case 'C':
        case 's':
        case 'S': {
            // 'h' makes any of them narrow and 'l' wide; without either (or
            // with 'F' or 'N') the lower-case ones are narrow and the
            // upper-case ones wide.
            bool wide;
            if (size == Size::kH) {
                wide = false;
            } else if (size == Size::kL) {
                wide = true;
            } else if (size == Size::kNone || size == Size::kFarNear) {
                wide = conversion == 'C' || conversion == 'S';
            } else {
                return Kind::kUnknown;
            }
            if (conversion == 'c' || conversion == 'C') return wide ? Kind::kWideChar : Kind::kNarrowChar;
            return wide ? Kind::kWideString : Kind::kNarrowString;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            switch (size) {
                case Size::kNone:
                case Size::kH:
                case Size::kHH:
                case Size::kFarNear:
                    return Kind::kInt;
                case Size::kL:
                    return Kind::kLong;
                case Size::kLL:
                case Size::kBigL:
                case Size::kQ:
                case Size::kI64:
                    return Kind::kLongLong;
                case Size::kJ:
                    return Kind::kIntMax;
                case Size::kZ:
                    return Kind::kSizeT;
                case Size::kT:
                    return Kind::kPtrDiff;
            }
            return Kind::kUnknown;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            switch (size) {
                case Size::kNone:
                case Size::kH:
                case Size::kL:
                case Size::kFarNear:
                    return Kind::kDouble;
                case Size::kBigL:
                case Size::kLL:
                case Size::kQ:
                    return Kind::kLongDouble;
                default:
                    return Kind::kUnknown;
            }
        case 'p':
            if (size == Size::kNone || size == Size::kH || size == Size::kL || size == Size::kFarNear)
                return Kind::kPointer;
            return Kind::kUnknown;
        case 'n':
            if (size == Size::kBigL || size == Size::kQ) return Kind::kUnknown;
            return Kind::kCount;
        default:
            return Kind::kUnknown;
    }
}

// The size prefixes of one letter other than 'h' and 'l'; kNone for any
// other byte.
Size OneLetterSize(Byte b) {
    switch (b) {
        case 'L':
            return Size::kBigL;
        case 'q':
            return Size::kQ;
        case 'j':
            return Size::kJ;
        case 'z':
            return Size::kZ;
        case 't':
            return Size::kT;
        case 'F':
        case 'N':
            return Size::kFarNear;
        default:
            return Size::kNone;
    }
}

// Parses the conversion whose '%' is at p.
void ParseSpec(const Byte* p, Spec* s) {
    const Byte* q = p + 1;
    s->body = q;
    s->hashes = 0;
    s->starWidth = s->starPrecision = s->hasPrecision = s->signFlag = false;
    s->width = s->precision = 0;
    s->size = Size::kNone;
    if (*q == '%') {
        s->kind = Kind::kPercent;
        s->sizeBegin = s->sizeEnd = q;
        s->conversion = '%';
        s->end = q + 1;
        return;
    }
    bool malformed = false;
    for (;; ++q) {
        if (*q == '#') {
            ++s->hashes;
        } else if (*q == '+' || *q == ' ') {
            s->signFlag = true;
        } else if (*q != '-' && *q != '+' && *q != '0' && *q != ' ' && *q != '\'') {
            break;
        }
    }
    // A positional "%1$d" ends behind its digits with '$' as its
    // conversion: not known, so printed as text.
    q = ReadField(q, &s->starWidth, &s->width, &malformed);
    if (*q == '.') {
        s->hasPrecision = true;
        q = ReadField(q + 1, &s->starPrecision, &s->precision, &malformed);
    }
    s->sizeBegin = q;
    if (q[0] == 'I' && q[1] == '6' && q[2] == '4') {
        s->size = Size::kI64;
        q += 3;
    } else if (*q == 'h') {
        s->size = q[1] == 'h' ? Size::kHH : Size::kH;
        q += q[1] == 'h' ? 2 : 1;
    } else if (*q == 'l') {
        s->size = q[1] == 'l' ? Size::kLL : Size::kL;
        q += q[1] == 'l' ? 2 : 1;
    } else if (Size letter = OneLetterSize(*q); letter != Size::kNone) {
        s->size = letter;
        ++q;
    }
    s->sizeEnd = q;
    s->conversion = *q;
    if (*q == 0) {
        s->kind = Kind::kEnd;
        s->end = q;
        return;
    }
    s->end = q + CharBytes(q);
    s->kind = malformed ? Kind::kUnknown : Classify(*q, s->size);
}

// True when glibc reads the conversion exactly as written.
bool PassesAsWritten(const Spec& s) {
    switch (s.kind) {
        case Kind::kPercent:
            return true;
        case Kind::kEnd:
        case Kind::kUnknown:
            return false;
        case Kind::kNarrowChar:
        case Kind::kNarrowString:
            return s.conversion != 'C' && s.conversion != 'S' && s.size == Size::kNone;
        case Kind::kWideChar:
        case Kind::kWideString:
            return s.conversion != 'C' && s.conversion != 'S' && s.size == Size::kL;
        default:
            return s.size != Size::kI64 && s.size != Size::kFarNear;
    }
}

std::int64_t Max(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
std::int64_t Min(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Items of a text this long cannot be formatted anyway (vsnprintf's count
// is an int); keeping the sums below it keeps them from overflowing.
constexpr std::int64_t kTooLong = std::int64_t{1} << 40;

struct Sizing {
    std::int64_t total = 0;
    bool rewrite = false;        // glibc needs a rewritten format
    bool aliases = false;        // a string argument lies in the buffer being formatted
    bool unconvertible = false;  // a %lc character has no multibyte form in this locale
};

// Whether the C library can write the wide character `c` in the current
// locale. glibc's vsnprintf fails on one it cannot; others (mingw-w64's)
// leave it out and go on, which would hand back a text that lost a
// character without a word.
bool Convertible(wint_t c) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    return std::wcrtomb(bytes, static_cast<wchar_t>(c), &state) != static_cast<std::size_t>(-1);
}

// Tells whether a pointer lies in the storage of the buffer being formatted.
class ArgWalker {
public:
    ArgWalker(const void* lo, const void* hi)
        : m_lo(reinterpret_cast<std::uintptr_t>(lo)), m_hi(reinterpret_cast<std::uintptr_t>(hi)) {}

    bool Aliases(const void* p) const {
        auto a = reinterpret_cast<std::uintptr_t>(p);
        return m_lo != 0 && a >= m_lo && a < m_hi;
    }

private:
    std::uintptr_t m_lo;
    std::uintptr_t m_hi;
};

// Item estimates shared by both walks.

// Integers and pointers: at least 32, and never less than the digits the
// precision asks for with a sign or a "0x" in front ('#' counts its own 2).
inline std::int64_t NumberItem(std::int64_t width, std::int64_t precision) {
    return Max(Max(32, width + precision), precision + 3);
}

// %e %E %g %G %a %A: at least 128, and never less than the precision's
// digits with what can surround them: a sign, "0x", one digit, the point,
// the exponent letter, its sign and up to five exponent digits.
inline std::int64_t ExponentItem(std::int64_t width, std::int64_t precision) {
    return Max(Max(128, width + precision), precision + 12);
}

// Characters and strings: a non-zero precision cuts, the width pads.
inline std::int64_t TextItem(std::int64_t item, std::int64_t width, std::int64_t precision) {
    if (precision != 0) item = Min(item, precision);
    return Max(item, width);
}

// A negative width or precision may pull an item below zero; the text it
// stands for is never shorter than nothing.
inline std::int64_t ClampItem(std::int64_t item) { return item < 0 ? 0 : Min(item, kTooLong); }

inline std::size_t TextLength(const char* text) { return std::strlen(text); }
inline std::size_t TextLength(const wchar_t* text) { return std::wcslen(text); }
inline std::size_t TextLength(const char* text, std::size_t most) { return strnlen(text, most); }
inline std::size_t TextLength(const wchar_t* text, std::size_t most) { return wcsnlen(text, most); }

// A %s or %ls item: "(null)" for a null pointer, else the text's length.
template <typename Char>
std::int64_t StringItem(const Char* text, bool hasPrecision, std::int64_t precision, const ArgWalker& walker,
                        Sizing* sizing) {
    if (text == nullptr) return 6;
    if (walker.Aliases(text)) sizing->aliases = true;
    // With a precision the text need not be terminated: look no further
    // than vsnprintf will.
    std::size_t n = hasPrecision && precision >= 0 ? TextLength(text, static_cast<std::size_t>(precision))
                                                   : TextLength(text);
    return Max(1, static_cast<std::int64_t>(n));
}

// The length of a %f item: the value printed with six more digits of
// precision than asked for, which is what the sizing has always allowed.
template <typename T>
std::int64_t FixedLength(std::int64_t width, std::int64_t precision, T value) {
    std::int64_t trialPrecision = precision + 6;
    if (width > INT32_MAX || width < -INT32_MAX || trialPrecision > INT32_MAX) return 0;
    int n;
    if constexpr (std::is_same_v<T, double>) {
        n = std::snprintf(nullptr, 0, "%*.*f", static_cast<int>(width), static_cast<int>(trialPrecision),
                          static_cast<double>(value));
    } else {
        n = std::snprintf(nullptr, 0, "%*.*Lf", static_cast<int>(width), static_cast<int>(trialPrecision),
                          static_cast<long double>(value));
    }
    return n < 0 ? 0 : n;
}

// A floating-point item: %f as printed (the trial text has no '+' or ' '
// flag, so one more byte for the sign they add), the others by the
// exponent allowance.
template <typename T>
std::int64_t FloatItem(Byte conversion, std::int64_t width, std::int64_t precision, bool signFlag, T value) {
    if (conversion == 'f') return FixedLength(width, precision, value) + (signFlag ? 1 : 0);
    return ExponentItem(width, precision);
}

// Sizes one conversion, taking its arguments from `args`.
std::int64_t SizeItem(Spec& s, va_list& args, const ArgWalker& walker, Sizing* sizing) {
    if (s.kind == Kind::kPercent) return 1;
    if (s.kind == Kind::kEnd || s.kind == Kind::kUnknown) return 0;
    if (s.starWidth) s.width = va_arg(args, int);
    if (s.starPrecision) s.precision = va_arg(args, int);
    // As vsnprintf reads them: a negative width pads on the left by its
    // size, a negative precision is none at all.
    if (s.width < 0) s.width = -s.width;
    if (s.precision < 0) {
        s.precision = 0;
        s.hasPrecision = false;
    }
    const std::int64_t w = s.width;
    const std::int64_t p = s.precision;
    std::int64_t item = 0;
    bool textItem = false;
    switch (s.kind) {
        case Kind::kNarrowChar:
            (void)va_arg(args, int);
            item = 2;
            textItem = true;
            break;
        case Kind::kWideChar:
            // wint_t as promoted (int where it is 16 bits)
            if (!Convertible(static_cast<wint_t>(va_arg(args, decltype(+wint_t{}))))) sizing->unconvertible = true;
            item = 2;
            textItem = true;
            break;
        case Kind::kNarrowString:
            item = StringItem(va_arg(args, const char*), s.hasPrecision, p, walker, sizing);
            textItem = true;
            break;
        case Kind::kWideString:
            item = StringItem(va_arg(args, const wchar_t*), s.hasPrecision, p, walker, sizing);
            textItem = true;
            break;
        case Kind::kInt:
            (void)va_arg(args, int);
            item = NumberItem(w, p);
            break;
        case Kind::kLong:
            (void)va_arg(args, long);
            item = NumberItem(w, p);
            break;
        case Kind::kLongLong:
            (void)va_arg(args, long long);
            item = NumberItem(w, p);
            break;
        case Kind::kIntMax:
            (void)va_arg(args, std::intmax_t);
            item = NumberItem(w, p);
            break;
        case Kind::kSizeT:
            (void)va_arg(args, std::size_t);
            item = NumberItem(w, p);
            break;
        case Kind::kPtrDiff:
            (void)va_arg(args, std::ptrdiff_t);
            item = NumberItem(w, p);
            break;
        case Kind::kDouble:
            item = FloatItem(s.conversion, w, p, s.signFlag, va_arg(args, double));
            break;
        case Kind::kLongDouble:
            item = FloatItem(s.conversion, w, p, s.signFlag, va_arg(args, long double));
            break;
        case Kind::kPointer:
            (void)va_arg(args, void*);
            item = NumberItem(w, p);
            break;
        case Kind::kCount:
            (void)va_arg(args, void*);
            item = 0;
            break;
        default:
            break;
    }
    if (textItem) item = TextItem(item, w, p);
    return ClampItem(item);
}

// Plain formats: flags, digit width and precision, 'h', 'hh', 'l' or 'll' on
// integers, 'l' on floating point, and the conversions d i u x X o c s f e g
// G p, none of which glibc needs rewritten. The library's own formats are
// all plain, and so are most callers'. A plain format is compiled once into
// the constant part of its estimate (text, '#' flags, and every item that
// does not depend on its argument's value) and the list of its arguments;
// sizing a call then only walks the arguments. The totals are those of
// Measure.

constexpr int kMaxPlainArgs = 16;
constexpr std::uint32_t kMaxCachedFormat = 191;
constexpr int kCachedFormats = 4;

enum class PlainRead : std::uint8_t { kInt, kLong, kLongLong, kPointer, kDouble, kString, kFixed };

struct PlainArg {
    PlainRead read;
    bool hasPrecision;
    std::int64_t width;
    std::int64_t precision;
    Byte conversion;
    bool leftAlign;  // '-'
    bool zeroPad;    // '0'
    bool unusual;    // a flag, size or precision the direct writer leaves to vsnprintf
};

struct PlainFormat {
    const char* format;  // the format pointer it was compiled from
    std::int32_t count;  // arguments
    std::int64_t constant;
    // Every conversion is one WriteDirect makes itself, byte for byte as
    // vsnprintf would: d i u x X (plain, 'l' or 'll') and c with '-', '0'
    // and a width; s with '-' and a width.
    bool direct;
    PlainArg args[kMaxPlainArgs];
    char text[kMaxCachedFormat + 1];  // the format's bytes: the pointer may be reused for another text
};

// Widths the direct writer pads itself; wider ones go to vsnprintf.
constexpr std::int64_t kMaxDirectWidth = 4096;

// Compiles `format`; false when it is not plain or takes more arguments
// than a compiled format holds.
bool CompilePlain(const Byte* p, PlainFormat* out) {
    std::int64_t constant = 0;
    std::int32_t count = 0;
    bool direct = true;
    for (;;) {
        bool signFlag = false;
        bool leftAlign = false, zeroPad = false, unusualFlag = false;
        Byte b = *p;
        if (b == 0) break;
        if (b != '%') {
            if (IsLeadByte(b) && p[1] != 0) {
                if (p[1] == '%') return false;  // glibc would see a conversion
                constant += 2;
                p += 2;
            } else {
                ++constant;
                ++p;
            }
            continue;
        }
        const Byte* q = p + 1;
        if (*q == '%') {
            ++constant;
            p = q + 1;
            continue;
        }
        for (;; ++q) {
            switch (*q) {
                case '#':
                    constant += 2;
                    unusualFlag = true;
                    continue;
                case '+':
                case ' ':
                    signFlag = true;
                    unusualFlag = true;
                    continue;
                case '-':
                    leftAlign = true;
                    continue;
                case '0':
                    zeroPad = true;
                    continue;
                case '\'':
                    unusualFlag = true;
                    continue;
                default:
                    break;
            }
            break;
        }
        PlainArg arg{PlainRead::kInt, false, 0, 0, 0, leftAlign, zeroPad, unusualFlag};
        q = ReadNumber(q, &arg.width);
        if (*q == '.') {
            arg.hasPrecision = true;
            q = ReadNumber(q + 1, &arg.precision);
        }
        enum { kPlain, kLong, kLongLong, kShort } size = kPlain;
        if (*q == 'l') {
            ++q;
            size = kLong;
            if (*q == 'l') {
                ++q;
                size = kLongLong;
            }
        } else if (*q == 'h') {
            ++q;
            size = kShort;
            if (*q == 'h') ++q;
        }
        const std::int64_t w = arg.width;
        const std::int64_t prec = arg.precision;
        arg.conversion = *q;
        if (arg.hasPrecision || size == kShort || w > kMaxDirectWidth) arg.unusual = true;
        switch (*q) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                arg.read = size == kLong ? PlainRead::kLong : size == kLongLong ? PlainRead::kLongLong : PlainRead::kInt;
                constant += ClampItem(NumberItem(w, prec));
                break;
            case 's':
                if (size != kPlain) return false;
                arg.read = PlainRead::kString;
                if (arg.zeroPad) arg.unusual = true;
                break;
            case 'c':
                if (size != kPlain) return false;
                arg.read = PlainRead::kInt;
                constant += ClampItem(TextItem(2, w, prec));
                if (arg.zeroPad) arg.unusual = true;
                break;
            case 'p':
                if (size != kPlain && size != kLong) return false;
                arg.read = PlainRead::kPointer;
                constant += ClampItem(NumberItem(w, prec));
                break;
            case 'f':
                if (size != kPlain && size != kLong) return false;
                arg.read = PlainRead::kFixed;
                if (signFlag) ++constant;  // the trial text has no sign flag
                break;
            case 'e':
            case 'g':
            case 'G':
                if (size != kPlain && size != kLong) return false;
                arg.read = PlainRead::kDouble;
                constant += ClampItem(ExponentItem(w, prec));
                break;
            default:
                return false;
        }
        if (count == kMaxPlainArgs) return false;
        if (arg.unusual || arg.conversion == 'o' || arg.read == PlainRead::kPointer ||
            arg.read == PlainRead::kDouble || arg.read == PlainRead::kFixed)
            direct = false;
        out->args[count++] = arg;
        if (constant > kTooLong) constant = kTooLong;
        p = q + 1;
    }
    out->count = count;
    out->constant = constant;
    out->direct = direct;
    return true;
}

// The estimate of a compiled format for the arguments in `args`.
std::int64_t EvaluatePlain(const PlainFormat& f, va_list& args, const ArgWalker& walker, Sizing* sizing) {
    std::int64_t total = f.constant;
    for (std::int32_t i = 0; i < f.count; ++i) {
        const PlainArg& a = f.args[i];
        switch (a.read) {
            case PlainRead::kInt:
                (void)va_arg(args, int);
                break;
            case PlainRead::kLong:
                (void)va_arg(args, long);
                break;
            case PlainRead::kLongLong:
                (void)va_arg(args, long long);
                break;
            case PlainRead::kPointer:
                (void)va_arg(args, void*);
                break;
            case PlainRead::kDouble:
                (void)va_arg(args, double);
                break;
            case PlainRead::kString:
                total += ClampItem(TextItem(
                    StringItem(va_arg(args, const char*), a.hasPrecision, a.precision, walker, sizing),
                    a.width, a.precision));
                break;
            case PlainRead::kFixed:
                total += ClampItem(FixedLength(a.width, a.precision, va_arg(args, double)));
                break;
        }
    }
    return total < kTooLong ? total : kTooLong;
}

// The last plain formats compiled on this thread. Plain data, so that the
// thread-local needs no constructor.
struct PlainCache {
    PlainFormat entries[kCachedFormats];
    std::uint32_t next;
};

thread_local PlainCache t_plainCache;

// The compiled form of a plain format from this thread's cache, compiled
// into it on a miss; null when the format is not plain or too long for the
// cache.
const PlainFormat* CachedPlain(const char* format) {
    PlainCache& cache = t_plainCache;
    for (PlainFormat& f : cache.entries) {
        if (f.format == format && std::strcmp(f.text, format) == 0) return &f;
    }
    std::size_t size = std::strlen(format);
    if (size > kMaxCachedFormat) return nullptr;
    PlainFormat& f = cache.entries[cache.next % kCachedFormats];
    f.format = nullptr;
    if (!CompilePlain(reinterpret_cast<const Byte*>(format), &f)) return nullptr;
    std::memcpy(f.text, format, size + 1);
    f.format = format;
    ++cache.next;
    return &f;
}

// Sizes a plain format (`compiled`: its cached form, or null); false when
// the format is not plain (nothing was read from `args` then).
bool MeasurePlain(const char* format, const PlainFormat* compiled, va_list& args, const ArgWalker& walker,
                  Sizing* sizing) {
    if (compiled != nullptr) {
        sizing->total = EvaluatePlain(*compiled, args, walker, sizing);
        return true;
    }
    if (std::strlen(format) <= kMaxCachedFormat) return false;  // CachedPlain found it not plain
    PlainFormat local;
    if (!CompilePlain(reinterpret_cast<const Byte*>(format), &local)) return false;
    sizing->total = EvaluatePlain(local, args, walker, sizing);
    return true;
}

// The direct writer's view of one argument of a direct format.
struct DirectItem {
    std::uint64_t magnitude;  // integers: the value without its sign
    bool negative;
    const char* text;  // strings (and a character, in `letter`)
    std::size_t textLength;
    char letter;
    std::int32_t length;  // bytes of the item, padding included
};

// Digits of `v` in `base` (10 or 16).
inline std::int32_t DigitCount(std::uint64_t v, unsigned base) {
    std::int32_t n = 1;
    while (v >= base) {
        v /= base;
        ++n;
    }
    return n;
}

// Takes the arguments of a direct format: fills `items` and returns the
// estimate the sizing walk would give (so that a buffer grows exactly as
// with vsnprintf); -1 when a string argument lies in the buffer, which the
// ordinary path handles.
std::int64_t TakeDirect(const PlainFormat& f, va_list& args, const ArgWalker& walker, DirectItem* items) {
    std::int64_t estimate = f.constant;
    for (std::int32_t i = 0; i < f.count; ++i) {
        const PlainArg& a = f.args[i];
        DirectItem& item = items[i];
        std::int64_t body;
        switch (a.read) {
            case PlainRead::kString: {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) text = "(null)";
                else if (walker.Aliases(text)) return -1;
                item.text = text;
                item.textLength = std::strlen(text);
                body = static_cast<std::int64_t>(item.textLength);
                estimate += ClampItem(TextItem(Max(1, body), a.width, 0));
                break;
            }
            default: {
                std::int64_t value;
                bool isSigned = a.conversion == 'd' || a.conversion == 'i';
                if (a.read == PlainRead::kLongLong) {
                    long long v = va_arg(args, long long);
                    value = v;
                    item.magnitude = isSigned ? (v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v))
                                              : static_cast<unsigned long long>(v);
                } else if (a.read == PlainRead::kLong) {
                    long v = va_arg(args, long);
                    value = v;
                    item.magnitude = isSigned ? (v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v))
                                              : static_cast<unsigned long>(v);
                } else {
                    int v = va_arg(args, int);
                    value = v;
                    item.magnitude = isSigned ? (v < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                                                       : static_cast<std::uint64_t>(v))
                                              : static_cast<unsigned int>(v);
                }
                if (a.conversion == 'c') {
                    item.letter = static_cast<char>(static_cast<unsigned char>(value));
                    item.negative = false;
                    body = 1;
                } else {
                    item.negative = isSigned && value < 0;
                    body = DigitCount(item.magnitude, a.conversion == 'x' || a.conversion == 'X' ? 16 : 10) +
                           (item.negative ? 1 : 0);
                }
                break;
            }
        }
        item.length = static_cast<std::int32_t>(Max(body, a.width));
    }
    return estimate < kTooLong ? estimate : kTooLong;
}

// Writes the text of a direct format from its taken arguments at `out`
// (room for the padded items plus the format's own text); returns its end.
char* WriteDirect(const PlainFormat& f, const DirectItem* items, char* out) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    const Byte* p = reinterpret_cast<const Byte*>(f.text);
    std::int32_t i = 0;
    while (*p != 0) {
        if (*p != '%') {
            *out++ = static_cast<char>(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            *out++ = '%';
            ++p;
            continue;
        }
        // A direct conversion: flags '-' and '0', digits, 'l's, the letter.
        while (*p == '-' || *p == '0' || IsDigit(*p) || *p == 'l') ++p;
        ++p;
        const PlainArg& a = f.args[i];
        const DirectItem& item = items[i++];
        std::int32_t body;
        if (a.read == PlainRead::kString) {
            body = static_cast<std::int32_t>(item.textLength);
        } else if (a.conversion == 'c') {
            body = 1;
        } else {
            body = DigitCount(item.magnitude, a.conversion == 'x' || a.conversion == 'X' ? 16 : 10) +
                   (item.negative ? 1 : 0);
        }
        const std::int32_t pad = item.length - body;
        const bool zeros = a.zeroPad && !a.leftAlign && a.read != PlainRead::kString && a.conversion != 'c';
        if (pad > 0 && !a.leftAlign && !zeros) {
            std::memset(out, ' ', static_cast<std::size_t>(pad));
            out += pad;
        }
        if (a.read == PlainRead::kString) {
            std::memcpy(out, item.text, item.textLength);
            out += item.textLength;
        } else if (a.conversion == 'c') {
            *out++ = item.letter;
        } else {
            if (item.negative) *out++ = '-';
            if (zeros && pad > 0) {
                std::memset(out, '0', static_cast<std::size_t>(pad));
                out += pad;
            }
            const unsigned base = a.conversion == 'x' || a.conversion == 'X' ? 16 : 10;
            const char* digits = a.conversion == 'X' ? kUpper : kLower;
            const std::int32_t n = body - (item.negative ? 1 : 0);
            std::uint64_t v = item.magnitude;
            for (std::int32_t k = n - 1; k >= 0; --k) {
                out[k] = digits[v % base];
                v /= base;
            }
            out += n;
        }
        if (pad > 0 && a.leftAlign) {
            std::memset(out, ' ', static_cast<std::size_t>(pad));
            out += pad;
        }
    }
    return out;
}

// The sizing walk. `args` is the walk's own copy of the argument list.
Sizing Measure(const Byte* format, va_list& args, const ArgWalker& walker) {
    Sizing sizing;
    const Byte* p = format;
    while (*p != 0) {
        if (*p != '%') {
            int n = CharBytes(p);
            // glibc reads the format byte by byte: a trail byte '%' must be
            // doubled for it.
            if (n == 2 && p[1] == '%') sizing.rewrite = true;
            sizing.total += n;
            p += n;
            continue;
        }
        Spec spec;
        ParseSpec(p, &spec);
        sizing.total += 2 * static_cast<std::int64_t>(spec.hashes);
        if (!PassesAsWritten(spec)) sizing.rewrite = true;
        sizing.total += SizeItem(spec, args, walker, &sizing);
        if (sizing.total > kTooLong) sizing.total = kTooLong;
        if (spec.kind == Kind::kEnd) break;
        p = spec.end;
    }
    return sizing;
}

// Writes the glibc form of `format` into out (room for 2 * strlen + 1
// bytes, which the rewrite never exceeds).
void Rewrite(const Byte* format, char* out) {
    const Byte* p = format;
    while (*p != 0) {
        if (*p != '%') {
            int n = CharBytes(p);
            *out++ = static_cast<char>(p[0]);
            if (n == 2) {
                *out++ = static_cast<char>(p[1]);
                if (p[1] == '%') *out++ = '%';
            }
            p += n;
            continue;
        }
        Spec spec;
        ParseSpec(p, &spec);
        if (spec.kind == Kind::kEnd) break;
        if (spec.kind == Kind::kUnknown) {
            // Printed as it stands; every '%' in it doubled so that none of
            // it starts a conversion.
            for (const Byte* b = p; b < spec.end; ++b) {
                *out++ = static_cast<char>(*b);
                if (*b == '%') *out++ = '%';
            }
            p = spec.end;
            continue;
        }
        if (spec.kind == Kind::kPercent) {
            *out++ = '%';
            *out++ = '%';
            p = spec.end;
            continue;
        }
        *out++ = '%';
        std::size_t bodySize = static_cast<std::size_t>(spec.sizeBegin - spec.body);
        std::memcpy(out, spec.body, bodySize);
        out += bodySize;
        switch (spec.kind) {
            case Kind::kNarrowChar:
                *out++ = 'c';
                break;
            case Kind::kWideChar:
                *out++ = 'l';
                *out++ = 'c';
                break;
            case Kind::kNarrowString:
                *out++ = 's';
                break;
            case Kind::kWideString:
                *out++ = 'l';
                *out++ = 's';
                break;
            default:
                if (spec.size == Size::kI64) {
                    *out++ = 'l';
                    *out++ = 'l';
                } else if (spec.size != Size::kFarNear) {
                    std::size_t sizeBytes = static_cast<std::size_t>(spec.sizeEnd - spec.sizeBegin);
                    std::memcpy(out, spec.sizeBegin, sizeBytes);
                    out += sizeBytes;
                }
                *out++ = static_cast<char>(spec.conversion);
                break;
        }
        p = spec.end;
    }
    *out = '\0';
}

// Holds the rewritten format: on the stack for ordinary formats.
class FormatScratch {
public:
    FormatScratch() = default;
    ~FormatScratch() { std::free(m_heap); }
    FormatScratch(const FormatScratch&) = delete;
    FormatScratch& operator=(const FormatScratch&) = delete;

    char* Get(std::size_t bytes) {
        if (bytes <= sizeof m_stack) return m_stack;
        m_heap = static_cast<char*>(std::malloc(bytes));
        return m_heap;
    }

private:
    char m_stack[1024];
    char* m_heap = nullptr;
};

}  // namespace

void CStringBuf::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CStringBuf::FormatV(const char* format, va_list args) {
    if (format == nullptr) {
        Empty();
        return;
    }
    const Byte* fmt = reinterpret_cast<const Byte*>(format);
    const void* lo = m_data;
    const void* hi = m_data != nullptr ? m_data + static_cast<std::size_t>(m_capacity) + kSpareBytes : nullptr;
    ArgWalker walker(lo, hi);

    // The common formats (integers and strings only) are written here
    // directly: vsnprintf's general machinery costs more than the text.
    const PlainFormat* compiled = CachedPlain(format);
    if (compiled != nullptr && compiled->direct && !walker.Aliases(format)) {
        DirectItem items[kMaxPlainArgs];
        va_list directArgs;
        va_copy(directArgs, args);
        const std::int64_t estimate = TakeDirect(*compiled, directArgs, walker, items);
        va_end(directArgs);
        if (estimate >= 0) {
            char* out = StorageFor(estimate);
            if (out == nullptr) return;
            // The estimate covers every item's padded length and the text.
            m_length = static_cast<std::int32_t>(WriteDirect(*compiled, items, out) - out);
            m_data[m_length] = '\0';
            return;
        }
    }

    Sizing sizing;
    va_list sizingArgs;
    va_copy(sizingArgs, args);
    bool plain = MeasurePlain(format, compiled, sizingArgs, walker, &sizing);
    va_end(sizingArgs);
    if (!plain) {
        va_copy(sizingArgs, args);
        sizing = Measure(fmt, sizingArgs, walker);
        va_end(sizingArgs);
    }
    if (walker.Aliases(format)) sizing.aliases = true;
    if (sizing.unconvertible) {
        // As a format vsnprintf fails on: the storage for the estimate, no text.
        if (StorageFor(sizing.total) == nullptr) return;
        m_length = 0;
        m_data[0] = '\0';
        return;
    }

    if (!sizing.rewrite && !sizing.aliases) {
        WriteFormatted(sizing.total, format, args);
        return;
    }
    const char* glibcFormat = format;
    FormatScratch scratch;
    if (sizing.rewrite) {
        char* out = scratch.Get(2 * std::strlen(format) + 1);
        if (out == nullptr) {
            Empty();
            return;
        }
        Rewrite(fmt, out);
        glibcFormat = out;
    }
    if (!sizing.aliases) {
        WriteFormatted(sizing.total, glibcFormat, args);
        return;
    }
    // The text is made of this buffer's own content: emptying or growing the
    // storage first would change or free what is being formatted. Format
    // into a separate buffer and take its text over.
    CStringBuf text;
    text.WriteFormatted(sizing.total, glibcFormat, args);
    Empty();
    if (sizing.total <= kMaxCapacity) Reserve(static_cast<std::int32_t>(sizing.total));
    if (text.m_length > 0 && m_capacity >= text.m_length) {
        std::memcpy(m_data, text.m_data, static_cast<std::size_t>(text.m_length));
        SetLength(text.m_length);
    }
    Terminate();
}

char* CStringBuf::StorageFor(std::int64_t total) {
    if (m_data == nullptr || total > m_capacity) {
        Empty();
        if (total > kMaxCapacity) return nullptr;
        std::int32_t need = static_cast<std::int32_t>(total);
        Reserve(need);
        if (need == 0 && m_data == nullptr) Reserve(1);
        if (m_data == nullptr || m_capacity < need) {
            Terminate();
            return nullptr;
        }
    }
    return m_data;
}

void CStringBuf::WriteFormatted(std::int64_t total, const char* format, va_list args) {
    if (StorageFor(total) == nullptr) return;
    // The bound is the storage's own content room plus the terminator: a
    // text that does not fit is cut by vsnprintf and then refused here, so
    // the buffer holds the whole text or nothing.
    int n = std::vsnprintf(m_data, static_cast<std::size_t>(m_capacity) + 1, format, args);
    m_length = n >= 0 && n <= m_capacity ? n : 0;
    m_data[m_length] = '\0';
}
