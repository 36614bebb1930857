// The sizing of CStringBuf::Format: an estimate of the text's length from
// the format and the arguments, never below what vsnprintf will write, and
// whether glibc can take the format as it is.
//
// The walk takes every argument exactly as vsnprintf will take it for the
// format it is given, so that the sizing never reads an argument as a
// pointer that vsnprintf reads as something else. Conversions the walk does
// not know are escaped in the rewritten format (format_write.h): vsnprintf
// prints them as text and takes no argument for them, as the walk does.
//
// Thread safety: the compiled plain formats are cached per thread; every
// call may run on any thread.
#ifndef VL_BASE_FORMAT_SIZE_H_
#define VL_BASE_FORMAT_SIZE_H_

#include <cstdarg>
#include <cstdint>

#include "base/format_spec.h"

namespace base::format {

inline std::int64_t Max(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
inline std::int64_t Min(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

struct Sizing {
    std::int64_t total = 0;
    bool rewrite = false;        // glibc needs a rewritten format
    bool aliases = false;        // a string argument lies in the buffer being formatted
    bool unconvertible = false;  // a %lc character has no multibyte form in this locale
};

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

// The sizing walk over any format. `args` is the walk's own copy of the
// argument list.
Sizing Measure(const Byte* format, va_list& args, const ArgWalker& walker);

// The compiled form of a plain format from this thread's cache, compiled
// into it on a miss; null when the format is not plain or too long for the
// cache. Valid until this thread compiles other formats into the cache.
const PlainFormat* CachedPlain(const char* format);

// Sizes a plain format (`compiled`: its cached form, or null); false when
// the format is not plain (nothing was read from `args` then).
bool MeasurePlain(const char* format, const PlainFormat* compiled, va_list& args, const ArgWalker& walker,
                  Sizing* sizing);

}  // namespace base::format

#endif  // VL_BASE_FORMAT_SIZE_H_
