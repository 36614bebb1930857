#include "util/convert.h"

#include <cstring>

#include "os/text.h"

namespace util {

int AnsiToUtf8(const char* text, char* out, int outSize) {
    return os::ConvertCodePage(os::CP_GBK, os::CP_UTF8_, text, out, outSize);
}

int Utf8ToAnsi(const char* text, char* out, int outSize) {
    return os::ConvertCodePage(os::CP_UTF8_, os::CP_GBK, text, out, outSize);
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
