#include "os/text.h"

#include <iconv.h>

#include <cstring>

namespace os {

namespace {

// glibc's names of the code pages.
const char* CodeSetName(UINT codePage) {
    switch (codePage) {
        case CP_GBK: return "CP936";
        case CP_UTF8_: return "UTF-8";
        default: return nullptr;
    }
}

}  // namespace

int ConvertCodePage(UINT from, UINT to, const char* text, char* out, int outSize) {
    if (out == nullptr || outSize < 1) return -1;
    out[0] = '\0';
    const char* fromCode = CodeSetName(from);
    const char* toCode = CodeSetName(to);
    if (text == nullptr || fromCode == nullptr || toCode == nullptr) return -1;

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

}  // namespace os
