/*
 * Recognises http URLs and cuts them into host, port, path and query. SplitHttpUrl empties the
 * outputs, checks the scheme, then walks the text once from left to right, marking each part by
 * pointers into the URL. Copying starts only after the port has been validated.
 */
#include "util/url.h"

#include <cstring>

#include "util/text.h"

namespace util {
namespace {

constexpr char kScheme[] = "http://";
// Leaves out the literal's terminator, giving 7.
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;
constexpr int kDefaultPort = 80;

void Clear(char* buffer, int size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

// Copies [begin, end) with a terminator when it fits; false (buffer left
// empty) otherwise. A part not wanted counts as stored.
bool StorePart(const char* begin, const char* end, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return true;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    // A part as long as the buffer is refused, because its terminator would not fit: a 9-byte host
    // needs a size of 10.
    if (length >= static_cast<std::size_t>(size)) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, begin, length);
    buffer[length] = '\0';
    return true;
}

}  // namespace

int IsHttpUrl(const char* text) {
    if (text == nullptr) return 0;
    for (std::size_t i = 0; i < kSchemeLength; ++i) {
        if (FoldLower(text[i]) != kScheme[i]) return 0;  // also stops at the terminator
    }
    return text[kSchemeLength] != '\0' ? 1 : 0;
}

int SplitHttpUrl(const char* url, char* host, int hostSize, int* port, char* path, int pathSize, char* query,
                 int querySize) {
    // Clearing comes before any check, so every early return leaves the outputs empty.
    Clear(host, hostSize);
    Clear(path, pathSize);
    Clear(query, querySize);
    if (port != nullptr) *port = 0;
    if (!IsHttpUrl(url)) return 0;

    const char* hostBegin = url + kSchemeLength;
    const char* hostEnd = hostBegin + std::strcspn(hostBegin, ":/?");
    if (hostEnd == hostBegin) return 0;

    const char* rest = hostEnd;
    int portValue = kDefaultPort;
    if (*rest == ':') {
        ++rest;
        const char* digitsEnd = rest + std::strcspn(rest, "/?");
        if (digitsEnd == rest) return 0;
        long value = 0;
        for (const char* d = rest; d != digitsEnd; ++d) {
            if (*d < '0' || *d > '9') return 0;
            value = value * 10 + (*d - '0');
            // Checking after each digit keeps `value` from overflowing on a long run of digits;
            // leading zeros do no harm, so "0080" gives 80.
            if (value > 65535) return 0;
        }
        if (value == 0) return 0;
        portValue = static_cast<int>(value);
        rest = digitsEnd;
    }

    const char* pathEnd = rest + std::strcspn(rest, "?");
    // Without a '?', this points at the terminator and the query comes out empty.
    const char* queryBegin = *pathEnd == '?' ? pathEnd + 1 : pathEnd;
    const char* queryEnd = queryBegin + std::strlen(queryBegin);

    // The host goes first because only its failure rejects the URL, and path, query and port must
    // still be untouched then.
    if (!StorePart(hostBegin, hostEnd, host, hostSize)) return 0;
    StorePart(rest, pathEnd, path, pathSize);
    StorePart(queryBegin, queryEnd, query, querySize);
    if (port != nullptr) *port = portValue;
    return 1;
}

}  // namespace util
