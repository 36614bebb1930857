#include "util/convert.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace util {
namespace {

// glibc's name of the Windows form of GBK (it includes the euro sign 0x80).
constexpr char kAnsiCodeSet[] = "CP936";
constexpr char kUtf8CodeSet[] = "UTF-8";

int Convert(const char* fromCode, const char* toCode, const char* text, char* out, int outSize) {
    if (out == nullptr || outSize < 1) return -1;
    out[0] = '\0';
    if (text == nullptr) return -1;

    iconv_t cd = iconv_open(toCode, fromCode);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;

    char* in = const_cast<char*>(text);  // iconv's interface is not const-correct; it only reads
    std::size_t inLeft = std::strlen(text);
    char* next = out;
    std::size_t outLeft = static_cast<std::size_t>(outSize) - 1;  // room for the terminator
    bool ok = iconv(cd, &in, &inLeft, &next, &outLeft) != static_cast<std::size_t>(-1);
    // Ends any shift state; GBK and UTF-8 have none, but a converter may
    // still hold bytes back.
    if (ok) ok = iconv(cd, nullptr, nullptr, &next, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);

    if (!ok) {
        out[0] = '\0';
        return -1;
    }
    *next = '\0';
    return static_cast<int>(next - out);
}

}  // namespace

int AnsiToUtf8(const char* text, char* out, int outSize) {
    return Convert(kAnsiCodeSet, kUtf8CodeSet, text, out, outSize);
}

int Utf8ToAnsi(const char* text, char* out, int outSize) {
    return Convert(kUtf8CodeSet, kAnsiCodeSet, text, out, outSize);
}

int NarrowUtf16(void* text) {
    if (text == nullptr) return 0;
    auto* bytes = static_cast<unsigned char*>(text);
    int length = 0;
    // Byte 2i is the low byte of unit i; byte i is written only after bytes
    // 2i and 2i + 1 were read, so the in-place copy never overtakes the reads.
    for (;; ++length) {
        const unsigned char low = bytes[2 * length];
        const unsigned char high = bytes[2 * length + 1];
        if (low == 0 && high == 0) break;
        bytes[length] = low;
    }
    bytes[length] = '\0';
    return length;
}

int PeakAbs16(int start, const std::int16_t* samples, int n) {
    int peak = start;
    if (samples == nullptr) return peak;
    for (int i = 0; i < n; ++i) {
        const int magnitude = samples[i] < 0 ? -static_cast<int>(samples[i]) : samples[i];
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

int Saturate16(const std::int32_t* in, std::int16_t* out, int n) {
    if (in == nullptr || out == nullptr || n < 1) return 0;
    for (int i = 0; i < n; ++i) {
        const std::int32_t v = in[i];
        out[i] = static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    return n;
}

}  // namespace util
