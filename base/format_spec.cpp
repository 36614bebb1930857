// The format grammar's parser: one conversion (ParseSpec) and a whole plain
// format (CompilePlain), see format_spec.h.
#include "base/format_spec.h"

namespace base::format {

namespace {

// Reads decimal digits; the value is held below kTooLong.
const Byte* ReadNumber(const Byte* p, std::int64_t* value) {
    std::int64_t v = 0;
    while (IsDigit(*p)) {
        if (v < kTooLong) v = v * 10 + (*p - '0');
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

}  // namespace

void ParseSpec(const Byte* p, Spec* s) {
    const Byte* q = p + 1;
    s->body = q;
    s->hashes = 0;
    s->starWidth = s->starPrecision = s->hasPrecision = s->signFlag = false;
    s->leftAlign = s->zeroPad = s->quoteFlag = false;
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
        } else if (*q == '-') {
            s->leftAlign = true;
        } else if (*q == '0') {
            s->zeroPad = true;
        } else if (*q == '\'') {
            s->quoteFlag = true;
        } else {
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

namespace {

// The compiled argument of a plain conversion; false when `s` is not one.
bool ToPlainArg(const Spec& s, PlainArg* arg) {
    if (s.starWidth || s.starPrecision) return false;
    const bool noSize = s.size == Size::kNone;
    const bool longOrNone = noSize || s.size == Size::kL;
    const bool shortSize = s.size == Size::kH || s.size == Size::kHH;
    switch (s.conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (!longOrNone && !shortSize && s.size != Size::kLL) return false;
            arg->read = s.size == Size::kL    ? PlainRead::kLong
                        : s.size == Size::kLL ? PlainRead::kLongLong
                                              : PlainRead::kInt;
            break;
        case 's':
            if (!noSize) return false;
            arg->read = PlainRead::kString;
            break;
        case 'c':
            if (!noSize) return false;
            arg->read = PlainRead::kInt;
            break;
        case 'p':
            if (!longOrNone) return false;
            arg->read = PlainRead::kPointer;
            break;
        case 'f':
            if (!longOrNone) return false;
            arg->read = PlainRead::kFixed;
            break;
        case 'e':
        case 'g':
        case 'G':
            if (!longOrNone) return false;
            arg->read = PlainRead::kDouble;
            break;
        default:
            return false;
    }
    arg->conversion = s.conversion;
    arg->hasPrecision = s.hasPrecision;
    arg->signFlag = s.signFlag;
    arg->leftAlign = s.leftAlign;
    arg->zeroPad = s.zeroPad;
    arg->hashes = s.hashes;
    arg->width = s.width;
    arg->precision = s.precision;
    arg->unusual = s.hashes > 0 || s.signFlag || s.quoteFlag || s.hasPrecision || shortSize ||
                   s.width > kMaxDirectWidth ||
                   (s.zeroPad && (arg->read == PlainRead::kString || s.conversion == 'c'));
    return true;
}

}  // namespace

bool CompilePlain(const Byte* p, PlainFormat* out) {
    std::int64_t literalBytes = 0;
    std::uint32_t kept = 0;  // bytes of `literal` filled
    bool fits = true;
    auto keep = [&](Byte b) {
        ++literalBytes;
        if (kept < kMaxCachedFormat) {
            out->literal[kept++] = static_cast<char>(b);
        } else {
            fits = false;
        }
    };
    std::int32_t count = 0;
    bool direct = true;
    while (*p != 0) {
        if (*p != '%') {
            if (CharBytes(p) == 2) {
                if (p[1] == '%') return false;  // glibc would see a conversion
                keep(p[0]);
                keep(p[1]);
                p += 2;
            } else {
                keep(*p++);
            }
            continue;
        }
        Spec spec;
        ParseSpec(p, &spec);
        if (spec.kind == Kind::kPercent) {
            keep('%');
            p = spec.end;
            continue;
        }
        PlainArg arg;
        if (!ToPlainArg(spec, &arg)) return false;
        if (count == kMaxPlainArgs) return false;
        if (arg.unusual || arg.conversion == 'o' || arg.read == PlainRead::kPointer ||
            arg.read == PlainRead::kDouble || arg.read == PlainRead::kFixed)
            direct = false;
        arg.at = kept;
        out->args[count++] = arg;
        p = spec.end;
    }
    out->literal[kept] = '\0';
    out->count = count;
    out->literalBytes = literalBytes;
    out->direct = direct && fits;
    return true;
}

}  // namespace base::format
