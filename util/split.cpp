/*
 * Cuts a caller's mutable buffer into pieces by writing zero bytes into it and recording where
 * each piece starts. Nothing is allocated, so the pieces live only as long as the buffer. The four
 * routines share no state; they differ in how they treat empty pieces, quotes and the end of
 * input.
 */
#include "util/split.h"

namespace util {

int SplitUntil(char* text, char separator, char end, char** pieces, int maxPieces) {
    if (text == nullptr || pieces == nullptr || maxPieces < 1) return 0;
    auto stops = [end](char c) { return c == '\0' || (end != '\0' && c == end); };
    int count = 0;
    char* p = text;
    while (!stops(*p)) {
        if (*p == separator) {
            ++p;
            continue;
        }
        pieces[count++] = p;
        // With the last slot taken, separators are ignored: "a,b,c" with room for 2 gives "a" and
        // "b,c". That piece runs to a stop byte, which ends the outer loop before `count` can pass
        // maxPieces.
        const bool last = count == maxPieces;
        while (!stops(*p) && (last || *p != separator)) ++p;
        if (stops(*p)) break;
        *p++ = '\0';
    }
    *p = '\0';  // cuts the end byte; rewrites the terminator otherwise
    return count;
}

int SplitZeros(char* buffer, int length, bool dropEmpty, char** pieces, int maxPieces) {
    if (buffer == nullptr || pieces == nullptr || maxPieces < 1 || length <= 0) return 0;
    int count = 0;
    int start = 0;
    for (int i = 0; i < length && count < maxPieces; ++i) {
        if (buffer[i] != '\0') continue;
        // `i` equals `start` only for an empty piece.
        if (!dropEmpty || i > start) pieces[count++] = buffer + start;
        start = i + 1;
    }
    return count;
}

int SplitAt(char* text, char separator, char** pieces, int maxPieces) {
    if (text == nullptr || pieces == nullptr || maxPieces < 1) return 0;
    int count = 0;
    pieces[count++] = text;
    for (char* p = text; *p != '\0' && count < maxPieces; ++p) {
        if (*p == separator) {
            *p = '\0';
            // At worst this points at the terminator, so a trailing separator yields an empty last
            // piece.
            pieces[count++] = p + 1;
        }
    }
    return count;
}

int SplitAtQuoted(char* text, char separator, char** pieces, int maxPieces) {
    if (text == nullptr || pieces == nullptr || maxPieces < 1) return 0;
    int count = 0;
    bool quoted = false;
    char* out = text;  // never ahead of `in`: removing quotes only shortens
    pieces[count++] = out;
    for (const char* in = text; *in != '\0'; ++in) {
        if (*in == '"') {
            quoted = !quoted;
        } else if (*in == separator && !quoted && count < maxPieces) {
            *out++ = '\0';
            pieces[count++] = out;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return count;
}

}  // namespace util
