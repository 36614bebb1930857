// The subscriber's side of pipe/record_format.h: the lines of a chunk read
// from a ring, taken one by one in place, and the event records of the shape
// a publisher writes read in one pass.
//
// Both sit on the reader thread's path for every record, so they are inline
// and touch each byte once: a line is found with one scan for its "\r\n"
// when it is taken (not all lines of a chunk up front), and an event line of
// the publisher's shape is read straight into the PIPE_EVENT_RECORD, without
// a copy of the line, key and value tables or look-ups by name. Whatever the
// fast reading does not recognise goes the general way (CKeyValueRecord),
// so every line gives exactly what the key/value rules give it.
//
// Thread safety: no state beyond the cursor's; a cursor belongs to one
// object that serialises its users.
#ifndef VL_PIPE_RECORD_READ_H_
#define VL_PIPE_RECORD_READ_H_

#include <cstdint>
#include <cstring>

#include "pipe/key_value_record.h"
#include "pipe/pipe_api.h"
#include "pipe/string_funcs.h"

namespace pipes {

// The lines of one chunk, cut at each "\r\n" as CLineQueue cuts them (an
// empty line for each separator with nothing before it, a last line for an
// unterminated tail, the chunk ending at its first zero byte), but found
// only as they are taken: the first byte of each separator becomes a zero.
class CLineCursor {
public:
    // Makes the `length` bytes at `buffer`, which a zero must follow, the
    // chunk; the bytes must stay unchanged until the next SetBuffer or
    // Clear. Lines left from the previous chunk are dropped.
    void SetBuffer(char* buffer, std::int32_t length) {
        m_next = buffer;
        m_end = buffer;
        if (buffer == nullptr || length <= 0) return;
        const void* zero = std::memchr(buffer, '\0', static_cast<std::size_t>(length));
        m_end = zero != nullptr ? static_cast<char*>(const_cast<void*>(zero)) : buffer + length;
    }

    void Clear() { m_next = m_end = nullptr; }

    // True while a line is left.
    bool HasLine() const { return m_next < m_end; }

    // Takes the next line: its first byte (zero-terminated) and, through
    // `length`, its bytes; null when none is left.
    char* Take(std::int32_t* length) {
        if (m_next >= m_end) return nullptr;
        char* const line = m_next;
        char* at = line;
        for (;;) {
            // The last byte cannot start a separator.
            const std::size_t room = static_cast<std::size_t>(m_end - at);
            at = room >= 2 ? static_cast<char*>(std::memchr(at, '\r', room - 1)) : nullptr;
            if (at == nullptr) {
                // The unterminated tail, ended by the zero behind the chunk.
                m_next = m_end;
                *length = static_cast<std::int32_t>(m_end - line);
                return line;
            }
            if (at[1] == '\n') break;
            ++at;
        }
        *at = '\0';
        m_next = at + 2;
        *length = static_cast<std::int32_t>(at - line);
        return line;
    }

private:
    char* m_next = nullptr;
    char* m_end = nullptr;
};

namespace detail {

// A number of the publisher's shape, "-?[0-9]{1,10}", followed by `stop`
// (taken too), stored as ToLong reads it: clamped to the 32-bit range.
// False, and `p` somewhere inside, when the bytes have another shape.
inline bool TakeNumber(const char*& p, const char* end, char stop, int* value) {
    const char* q = p;
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    const char* const digits = q;
    const char* const last = end - q > 10 ? q + 10 : end;
    std::uint64_t magnitude = 0;
    for (unsigned digit; q < last && (digit = static_cast<unsigned char>(*q) - 48u) <= 9u; ++q)
        magnitude = magnitude * 10 + digit;
    if (q == digits || q >= end || *q != stop) return false;
    p = q + 1;
    constexpr std::uint64_t kHighest = 2147483647u;
    if (negative) {
        *value = magnitude > kHighest ? static_cast<int>(-kHighest - 1) : -static_cast<int>(magnitude);
    } else {
        *value = magnitude > kHighest ? static_cast<int>(kHighest) : static_cast<int>(magnitude);
    }
    return true;
}

inline bool TakeKey(const char*& p, const char* end, const char* key) {
    if (end - p < 3 || p[0] != key[0] || p[1] != key[1] || p[2] != key[2]) return false;
    p += 3;
    return true;
}

// Copies `n` bytes in a few wide moves, none outside [0, n) of either side.
// (A plain memcpy of a size known to be small is expanded by the compiler
// into a string instruction that costs more than the whole parse.)
inline void CopyShort(char* to, const char* from, std::size_t n) {
    if (n >= 16) {
        std::size_t i = 0;
        for (; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

}  // namespace detail

// Reads an event line of `length` bytes (no zero inside) of the shape the
// publisher writes, "et:E|eh:H|rt:T|pm:P|dt:text", into et, eh, rt, pm and
// dt of `out` exactly as the key/value record reads it (the text cut at its
// first "|", trimmed of blanks, at most 599 bytes and a zero; no byte of dt
// behind the zero is written). False, with `out` untouched, for a line of
// any other shape (other keys or their order, blanks, signs, more digits):
// the caller then reads it the general way.
inline bool ReadPublishedEvent(const char* line, std::int32_t length, PIPE_EVENT_RECORD* out) {
    static constexpr const char* kKeys[4] = {"et:", "eh:", "rt:", "pm:"};
    const char* p = line;
    const char* const end = line + length;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        if (!detail::TakeKey(p, end, kKeys[i]) || !detail::TakeNumber(p, end, '|', &numbers[i])) return false;
    }
    if (!detail::TakeKey(p, end, "dt:")) return false;
    const char* textEnd = static_cast<const char*>(std::memchr(p, '|', static_cast<std::size_t>(end - p)));
    if (textEnd == nullptr) textEnd = end;
    while (textEnd > p && IsBlank(textEnd[-1])) --textEnd;
    while (p < textEnd && IsBlank(*p)) ++p;
    constexpr std::size_t kKept = sizeof out->dt - 1;
    std::size_t n = static_cast<std::size_t>(textEnd - p);
    if (n > kKept) n = kKept;
    out->et = numbers[0];
    out->eh = numbers[1];
    out->rt = numbers[2];
    out->pm = numbers[3];
    detail::CopyShort(out->dt, p, n);
    out->dt[n] = '\0';
    return true;
}

// Reads an event line of any shape the general way: `record` (separators
// "|" and ":") takes a copy of the zero-terminated `line`, and et, eh, rt,
// pm and dt of `out` are looked up in it (0 and an empty text for what is
// missing).
void ReadEventGenerally(const char* line, CKeyValueRecord& record, PIPE_EVENT_RECORD* out);

// Any event line of `length` bytes (no zero inside, a zero behind) into
// `out`: in one pass when it has the publisher's shape, otherwise through
// `record`; either way as the key/value rules read it.
inline void ReadEvent(const char* line, std::int32_t length, CKeyValueRecord& record, PIPE_EVENT_RECORD* out) {
    if (!ReadPublishedEvent(line, length, out)) ReadEventGenerally(line, record, out);
}

}  // namespace pipes

#endif  // VL_PIPE_RECORD_READ_H_
