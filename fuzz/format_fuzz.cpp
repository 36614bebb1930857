// CStringBuf::Format against vsnprintf over the same arguments.
//
// The input describes up to six conversions with literal text between them:
// flags, width and precision (digits or '*'), a size prefix and the
// conversion, plus the values. The reference format spells the formatter's
// own prefixes (I64, h on c and s) in glibc's terms. A fresh buffer and one
// that already holds text (and is itself an argument) must both end up with
// exactly vsnprintf's text.
//
// How the arguments are passed: on x86-64 integers and pointers travel in
// general registers and then on the stack, doubles in vector registers, long
// doubles always on the stack, and va_arg takes each class from its own
// sequence. So one fixed call with twelve integer words and eight doubles
// serves every format without long doubles (the stack holds integer words
// only), and one with four integer words, eight doubles and four long
// doubles serves those with long doubles (the stack then holds long doubles
// only). Both the formatter and the reference get the same call.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/string_buf.h"

namespace {

constexpr int kMaxConversions = 6;
constexpr std::size_t kWords = 12;
constexpr std::size_t kWordsWithLongDoubles = 4;
constexpr std::size_t kDoubles = 8;
constexpr std::size_t kLongDoubles = 4;

struct Arguments {
    long long words[kWords] = {};
    double doubles[kDoubles] = {};
    long double longDoubles[kLongDoubles] = {};
    std::size_t wordCount = 0, doubleCount = 0, longDoubleCount = 0;
    bool AddWord(long long v) {
        if (wordCount == (longDoubleCount > 0 ? kWordsWithLongDoubles : kWords)) return false;
        words[wordCount++] = v;
        return true;
    }
};

struct ReferenceOut {
    char* buffer;
    std::size_t size;
};

// vsnprintf behind two fixed arguments, as CStringBuf::Format has (the
// object and the format): with as many integer registers taken, the
// variadic arguments land in the same registers and stack slots for both.
int Reference(const ReferenceOut* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out->buffer, out->size, format, args);
    va_end(args);
    return n;
}

// Calls `f(format, arguments...)` in the shape that fits the arguments.
template <class F>
void CallWith(const Arguments& a, const char* format, F f) {
    const long long* w = a.words;
    const double* d = a.doubles;
    if (a.longDoubleCount == 0) {
        f(format, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], d[0], d[1], d[2],
          d[3], d[4], d[5], d[6], d[7]);
    } else {
        const long double* l = a.longDoubles;
        f(format, w[0], w[1], w[2], w[3], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], l[0], l[1], l[2], l[3]);
    }
}

std::string LiteralText(FuzzedDataProvider& in) {
    std::string text = in.ConsumeRandomLengthString(8);
    std::string out;
    // Plain ASCII without '%': a lead byte of a double-byte character would
    // make the formatter read the next byte as its trail, which glibc does not.
    for (char c : text)
        if (c > 0 && c != '%') out += c;
    return out;
}

long long SmallInt(FuzzedDataProvider& in, int low, int high) { return in.ConsumeIntegralInRange<int>(low, high); }

struct Built {
    std::string format;     // for the formatter
    std::string reference;  // for vsnprintf
    Arguments args;
};

bool Build(FuzzedDataProvider& in, const std::vector<std::string>& strings, const char* own, Built* b) {
    const int conversions = in.ConsumeIntegralInRange<int>(0, kMaxConversions);
    auto both = [&](const std::string& s) {
        b->format += s;
        b->reference += s;
    };
    for (int i = 0; i < conversions; ++i) {
        both(LiteralText(in));
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            both("%%");
            continue;
        }
        std::string spec = "%";
        const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
        for (int f = 0; f < 5; ++f)
            if ((flags >> f) & 1) spec += "-+ #0"[f];
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 1: spec += std::to_string(in.ConsumeIntegralInRange<int>(0, 400)); break;
            case 2:
                spec += '*';
                if (!b->args.AddWord(SmallInt(in, -400, 400))) return false;
                break;
            default: break;
        }
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 1: spec += '.'; break;
            case 2: spec += "." + std::to_string(in.ConsumeIntegralInRange<int>(0, 400)); break;
            case 3:
                spec += ".*";
                if (!b->args.AddWord(SmallInt(in, -100, 400))) return false;
                break;
            default: break;
        }
        both(spec);
        const int kind = in.ConsumeIntegralInRange<int>(0, 6);
        if (kind <= 1) {
            // Integers: the size prefix decides int or a 64-bit word.
            static const char* const kPrefixes[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "I64"};
            const int p = in.ConsumeIntegralInRange<int>(0, 8);
            const char conversion = "diuxXo"[in.ConsumeIntegralInRange<int>(0, 5)];
            b->format += std::string(kPrefixes[p]) + conversion;
            b->reference += std::string(p == 8 ? "ll" : kPrefixes[p]) + conversion;
            const long long value = in.ConsumeIntegral<long long>();
            if (!b->args.AddWord(p <= 2 ? static_cast<int>(value) : value)) return false;
        } else if (kind == 2) {
            const bool forced = in.ConsumeBool();
            b->format += forced ? "hc" : "c";
            b->reference += "c";
            if (!b->args.AddWord(in.ConsumeIntegral<unsigned char>())) return false;
        } else if (kind == 3) {
            const bool forced = in.ConsumeBool();
            b->format += forced ? "hs" : "s";
            b->reference += "s";
            const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, strings.size());
            const char* s = pick < strings.size() ? strings[pick].c_str() : own;
            if (!b->args.AddWord(reinterpret_cast<long long>(s))) return false;
        } else if (kind == 4) {
            both("p");
            if (!b->args.AddWord(in.ConsumeIntegral<long long>())) return false;
        } else {
            const char conversion = "feEgGaA"[in.ConsumeIntegralInRange<int>(0, 6)];
            if (kind == 6 && b->args.longDoubleCount < kLongDoubles &&
                b->args.wordCount <= kWordsWithLongDoubles) {
                both(std::string("L") + conversion);
                b->args.longDoubles[b->args.longDoubleCount++] = in.ConsumeFloatingPoint<long double>();
            } else {
                if (b->args.doubleCount == kDoubles) return false;
                both(std::string(1, conversion));
                b->args.doubles[b->args.doubleCount++] = in.ConsumeFloatingPoint<double>();
            }
        }
    }
    both(LiteralText(in));
    return true;
}

void Check(const CStringBuf& buffer, const std::string& expected, const std::string& format, const char* what) {
    const std::int32_t length = buffer.GetLength();
    const char* data = buffer.GetData();
    const bool same = length == static_cast<std::int32_t>(expected.size()) &&
                      (length == 0 || std::memcmp(data, expected.data(), expected.size()) == 0);
    if (same) return;
    // Neither a different text nor a lost one: every text here is small.
    std::fprintf(stderr, "%s: formatter gave %d bytes, vsnprintf %zu, for the format \"%s\"\n", what, length,
                 expected.size(), format.c_str());
    if (std::getenv("VL_FUZZ_TRACE") != nullptr)
        std::fprintf(stderr, "formatter: [%.*s]\nvsnprintf: [%s]\n", static_cast<int>(length), data != nullptr ? data : "",
                     expected.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> strings;
    for (int i = 0; i < 3; ++i) strings.push_back(in.ConsumeRandomLengthString(40));
    const std::string before = in.ConsumeRandomLengthString(64);

    CStringBuf reused;
    reused.Append(before.c_str());
    const std::string ownText = reused.GetData() != nullptr ? reused.GetData() : "";
    Built built;
    // The reused buffer's own text may be an argument of its own Format.
    const char* own = reused.GetData() != nullptr ? reused.GetData() : "";
    if (!Build(in, strings, own, &built)) return 0;

    // The reference reads a copy of the buffer's text, which the formatter's
    // own call must see unchanged too.
    Arguments referenceArgs = built.args;
    for (std::size_t i = 0; i < referenceArgs.wordCount; ++i)
        if (referenceArgs.words[i] == reinterpret_cast<long long>(own))
            referenceArgs.words[i] = reinterpret_cast<long long>(ownText.c_str());
    std::string expected;
    CallWith(referenceArgs, built.reference.c_str(), [&](const char* format, auto... args) {
        const ReferenceOut measure = {nullptr, 0};
        const int n = Reference(&measure, format, args...);
        if (n < 0) return;
        expected.resize(static_cast<std::size_t>(n) + 1);
        const ReferenceOut write = {expected.data(), expected.size()};
        Reference(&write, format, args...);
        expected.resize(static_cast<std::size_t>(n));
    });

    CStringBuf fresh;
    CallWith(referenceArgs, built.format.c_str(),
             [&](const char* format, auto... args) { fresh.Format(format, args...); });
    Check(fresh, expected, built.format, "fresh buffer");
    CallWith(built.args, built.format.c_str(),
             [&](const char* format, auto... args) { reused.Format(format, args...); });
    Check(reused, expected, built.format, "reused buffer");
    return 0;
}
