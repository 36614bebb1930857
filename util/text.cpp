/*
 * Edits and searches zero-terminated byte texts by plain scans, with no allocation and no shared
 * state. Blank trimming and skipping rest on one blank test, and case-insensitive work rests on
 * FoldLower, so each rule has a single home. Search and skip routines return pointers into the
 * caller's text, valid only while that text is.
 */
#include "util/text.h"

#include <cstring>

namespace util {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A zero `extra` must not match, or skipping forward would take the terminator for a blank and run
// past the end of the text.
bool IsBlankOr(char c, char extra) { return IsBlank(c) || (extra != '\0' && c == extra); }

}  // namespace

int KeepDigits(char* text) {
    if (text == nullptr) return 0;
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (*in >= '0' && *in <= '9') *out++ = *in;
    }
    *out = '\0';
    return static_cast<int>(out - text);
}

int ReplaceOutsideAToD(char* text, char with) {
    if (text == nullptr) return 0;
    // Counted during the scan, because a zero `with` would make a later strlen stop early.
    int length = 0;
    for (char* p = text; *p != '\0'; ++p, ++length) {
        if (*p < 'A' || *p > 'D') *p = with;
    }
    return length;
}

int UpperAscii(char* text, int n) {
    if (text == nullptr || n < 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
    return n;
}

int LowerAscii(char* text, int n) {
    if (text == nullptr || n < 0) return 0;
    for (int i = 0; i < n; ++i) text[i] = FoldLower(text[i]);
    return n;
}

char FoldLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char* FindNoCase(const char* text, const char* what) {
    if (text == nullptr || what == nullptr) return nullptr;
    for (const char* start = text;; ++start) {
        std::size_t i = 0;
        while (what[i] != '\0' && FoldLower(start[i]) == FoldLower(what[i])) ++i;
        // Tested before the end of `text`, so a match that finishes exactly at the terminator
        // counts, as does an empty `what` in an empty text.
        if (what[i] == '\0') return start;
        if (*start == '\0') return nullptr;
    }
}

int ReplaceCharN(char* text, char from, char to, int n) {
    if (text == nullptr || n < 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (text[i] == from) text[i] = to;
    }
    return n;
}

const char* SkipSpaces(const char* text) {
    if (text == nullptr) return nullptr;
    while (*text == ' ') ++text;
    return text;
}

const char* SkipBlanks(const char* text, char extra) {
    if (text == nullptr) return nullptr;
    while (IsBlankOr(*text, extra)) ++text;
    return text;
}

int TrimEndBlanks(char* text, char extra) {
    if (text == nullptr) return 0;
    std::size_t length = std::strlen(text);
    while (length > 0 && IsBlankOr(text[length - 1], extra)) --length;
    text[length] = '\0';
    return static_cast<int>(length);
}

char* TrimBlanks(char* text, char extra) {
    if (text == nullptr) return nullptr;
    // Trimming the end first turns an all-blank text into an empty one, and the skip below then
    // stops at once.
    TrimEndBlanks(text, extra);
    while (IsBlankOr(*text, extra)) ++text;
    return text;
}

const char* StripPrefix(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) return nullptr;
    const std::size_t length = std::strlen(prefix);
    // strncmp stops at the terminator, so a text shorter than the prefix is simply a mismatch.
    if (std::strncmp(text, prefix, length) != 0) return nullptr;
    return text + length;
}

int StripSuffix(char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return 0;
    const std::size_t length = std::strlen(text);
    const std::size_t cut = std::strlen(suffix);
    // The length test must come first: `length - cut` is unsigned and would wrap for a suffix
    // longer than the text. An empty suffix matches and returns 1.
    if (cut > length || std::memcmp(text + length - cut, suffix, cut) != 0) return 0;
    text[length - cut] = '\0';
    return 1;
}

char* AppendBounded(char* buffer, int size, const char* text) {
    if (buffer == nullptr || text == nullptr || size <= 0) return nullptr;
    const std::size_t capacity = static_cast<std::size_t>(size);
    const std::size_t used = strnlen(buffer, capacity);
    if (used == capacity) return nullptr;  // no terminator inside the buffer
    const std::size_t extra = std::strlen(text);
    // Equality fails too, since the terminator needs a byte: with size 8 holding "abc", 5 bytes
    // are left, so 4 characters fit and 5 do not.
    if (extra >= capacity - used) return nullptr;
    std::memcpy(buffer + used, text, extra + 1);
    return buffer;
}

int FindOffset(const char* text, const char* what) {
    if (text == nullptr || what == nullptr) return -1;
    const char* found = std::strstr(text, what);
    return found == nullptr ? -1 : static_cast<int>(found - text);
}

}  // namespace util
