#include "pipe/string_funcs.h"

#include <cstring>

namespace pipes {

char* TrimLeft(char* text) {
    if (text == nullptr) return nullptr;
    while (IsBlank(*text)) ++text;
    return text;
}

char* TrimRight(char* text) {
    if (text == nullptr) return nullptr;
    std::size_t end = std::strlen(text);
    while (end > 0 && IsBlank(text[end - 1])) text[--end] = '\0';
    return text;
}

// The result can point past the start of the buffer, so a caller that has to release the buffer
// must keep its own pointer.
char* Trim(char* text) { return TrimLeft(TrimRight(text)); }

std::int32_t ReplaceChar(char* buffer, std::int32_t length, char from, char to) {
    if (buffer == nullptr || length <= 0 || from == to) return length;
    char* const end = buffer + length;
    for (char* at = buffer; at < end; ++at) {
        at = static_cast<char*>(std::memchr(at, from, static_cast<std::size_t>(end - at)));
        if (at == nullptr) break;
        *at = to;
    }
    return length;
}

void CopyBounded(char* destination, std::int32_t size, const char* source) {
    if (destination == nullptr || size <= 0) return;
    const std::size_t room = static_cast<std::size_t>(size);
    if (source == nullptr) {
        std::memset(destination, 0, room);
        return;
    }
    const std::size_t length = strnlen(source, room);
    if (length < room) {
        std::memcpy(destination, source, length + 1);
        return;
    }
    // A source as long as the field loses its last byte: with size 4, "abc" is copied whole while
    // "abcd" becomes "abc".
    std::memcpy(destination, source, room - 1);
    destination[room - 1] = '\0';
}

std::int32_t ToLong(const char* text) {
    if (text == nullptr) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Accumulated as a negative number, which reaches the lowest limit too.
    constexpr std::int64_t kLowest = -2147483648LL;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Digits stop counting at the limit, so long input cannot overflow the 64-bit value;
        // "2147483648" reaches kLowest and, without a minus, comes out as 2147483647.
        if (value > kLowest) value = value * 10 - (*p - '0');
        if (value < kLowest) value = kLowest;
    }
    if (!negative) value = value == kLowest ? 2147483647LL : -value;
    return static_cast<std::int32_t>(value);
}

}  // namespace pipes
