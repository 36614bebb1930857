// The direct writer and the rewrite for glibc (format_write.h).
#include "base/format_write.h"

#include <cstring>

namespace base::format {

namespace {

// Digits of `v` in `base` (10 or 16).
inline std::int32_t DigitCount(std::uint64_t v, unsigned base) {
    std::int32_t n = 1;
    while (v >= base) {
        v /= base;
        ++n;
    }
    return n;
}

}  // namespace

std::int64_t TakeDirect(const PlainFormat& f, va_list& args, const ArgWalker& walker, DirectItem* items) {
    std::int64_t estimate = f.constant;
    for (std::int32_t i = 0; i < f.count; ++i) {
        const PlainArg& a = f.args[i];
        DirectItem& item = items[i];
        std::int64_t body;
        switch (a.read) {
            case PlainRead::kString: {
                const char* text = va_arg(args, const char*);
                if (text == nullptr)
                    text = "(null)";
                else if (walker.Aliases(text))
                    return -1;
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
                    item.magnitude =
                        isSigned ? (v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v))
                                 : static_cast<unsigned long long>(v);
                } else if (a.read == PlainRead::kLong) {
                    long v = va_arg(args, long);
                    value = v;
                    item.magnitude =
                        isSigned ? (v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v))
                                 : static_cast<unsigned long>(v);
                } else {
                    int v = va_arg(args, int);
                    value = v;
                    item.magnitude =
                        isSigned ? (v < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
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
        item.body = static_cast<std::int32_t>(body);
        item.length = static_cast<std::int32_t>(Max(body, a.width));
    }
    return estimate < kTooLong ? estimate : kTooLong;
}

char* WriteDirect(const PlainFormat& f, const DirectItem* items, char* out) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    std::uint32_t from = 0;  // the next byte of the literal text to copy
    for (std::int32_t i = 0; i < f.count; ++i) {
        const PlainArg& a = f.args[i];
        const DirectItem& item = items[i];
        std::memcpy(out, f.literal + from, a.at - from);
        out += a.at - from;
        from = a.at;
        const std::int32_t pad = item.length - item.body;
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
            const std::int32_t n = item.body - (item.negative ? 1 : 0);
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
    const std::size_t rest = static_cast<std::size_t>(f.literalBytes) - from;
    std::memcpy(out, f.literal + from, rest);
    return out + rest;
}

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

}  // namespace base::format
