// The sizing walk and the sizing of compiled plain formats (format_size.h).
#include "base/format_size.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace base::format {

namespace {

constexpr int kCachedFormats = 4;

// Whether the C library can write the wide character `c` in the current
// locale. glibc's vsnprintf fails on one it cannot; others (mingw-w64's)
// leave it out and go on, which would hand back a text that lost a
// character without a word.
bool Convertible(wint_t c) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    return std::wcrtomb(bytes, static_cast<wchar_t>(c), &state) != static_cast<std::size_t>(-1);
}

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
            if (!Convertible(static_cast<wint_t>(va_arg(args, decltype(+wint_t{})))))
                sizing->unconvertible = true;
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

}  // namespace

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

namespace {

// The part of a compiled format's estimate that does not depend on its
// arguments' values: its own text, the '#' flags, and every item whose
// allowance its width and precision fix. The rest (strings, %f) is
// EvaluatePlain's. Together they give Measure's total.
std::int64_t PlainConstant(const PlainFormat& f) {
    std::int64_t constant = f.literalBytes;
    for (std::int32_t i = 0; i < f.count; ++i) {
        const PlainArg& a = f.args[i];
        constant += 2 * static_cast<std::int64_t>(a.hashes);
        switch (a.read) {
            case PlainRead::kInt:
                constant += ClampItem(a.conversion == 'c' ? TextItem(2, a.width, a.precision)
                                                          : NumberItem(a.width, a.precision));
                break;
            case PlainRead::kLong:
            case PlainRead::kLongLong:
            case PlainRead::kPointer:
                constant += ClampItem(NumberItem(a.width, a.precision));
                break;
            case PlainRead::kDouble:
                constant += ClampItem(ExponentItem(a.width, a.precision));
                break;
            case PlainRead::kFixed:
                if (a.signFlag) ++constant;  // the trial text has no sign flag
                break;
            case PlainRead::kString:
                break;
        }
    }
    return constant < kTooLong ? constant : kTooLong;
}

bool Compile(const char* format, PlainFormat* f) {
    if (!CompilePlain(reinterpret_cast<const Byte*>(format), f)) return false;
    f->constant = PlainConstant(*f);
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

}  // namespace

const PlainFormat* CachedPlain(const char* format) {
    PlainCache& cache = t_plainCache;
    for (PlainFormat& f : cache.entries) {
        if (f.format == format && std::strcmp(f.text, format) == 0) return &f;
    }
    std::size_t size = std::strlen(format);
    if (size > kMaxCachedFormat) return nullptr;
    PlainFormat& f = cache.entries[cache.next % kCachedFormats];
    f.format = nullptr;
    if (!Compile(format, &f)) return nullptr;
    std::memcpy(f.text, format, size + 1);
    f.format = format;
    ++cache.next;
    return &f;
}

bool MeasurePlain(const char* format, const PlainFormat* compiled, va_list& args, const ArgWalker& walker,
                  Sizing* sizing) {
    if (compiled != nullptr) {
        sizing->total = EvaluatePlain(*compiled, args, walker, sizing);
        return true;
    }
    if (std::strlen(format) <= kMaxCachedFormat) return false;  // CachedPlain found it not plain
    PlainFormat local;
    if (!Compile(format, &local)) return false;
    sizing->total = EvaluatePlain(local, args, walker, sizing);
    return true;
}

}  // namespace base::format
