// The subscriber's side of pipe/record_format.h: the lines of a chunk read
// from a ring, taken one by one in place, and the event records of the shape
// a publisher writes read in one pass.
//
// Both sit on the reader thread's path for every record, so they are inline
// and touch each byte about once: a line is found when it is taken (not all
// lines of a chunk up front), where it lies in the ring (no copy of the
// chunk), and an event line of the publisher's shape is read straight into
// the PIPE_EVENT_RECORD in the same scan that finds its end, without a copy
// of the line, key and value tables or look-ups by name. Whatever the
// fast reading does not recognise goes the general way (CKeyValueRecord),
// so every line gives exactly what the key/value rules give it.
//
// Thread safety: no state beyond the cursor's; a cursor belongs to one
// object that serialises its users.
#ifndef VL_PIPE_RECORD_READ_H_
#define VL_PIPE_RECORD_READ_H_

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pipe/key_value_record.h"
#include "pipe/pipe_api.h"
#include "pipe/string_funcs.h"

namespace pipes {

// The lines of one chunk, cut at each "\r\n" as CLineQueue cuts them (an
// empty line for each separator with nothing before it, a last line for an
// unterminated tail, the chunk ending at its first zero byte), but found
// only as they are taken, and left where they lie: nothing is written into
// the chunk, so it may be a ring's bytes in place. A line is handed out as
// its first byte and its length; no zero follows it.
class CLineCursor {
public:
    // Makes the `length` bytes at `buffer` the chunk; they must stay mapped
    // until the next SetBuffer or Clear. Lines left from the previous chunk
    // are dropped. False when a zero byte ended the chunk early.
    bool SetBuffer(const char* buffer, std::int32_t length) {
        m_next = buffer;
        m_end = buffer;
        if (buffer == nullptr || length <= 0) return true;
        const void* zero = std::memchr(buffer, '\0', static_cast<std::size_t>(length));
        m_end = zero != nullptr ? static_cast<const char*>(zero) : buffer + length;
        return zero == nullptr;
    }

    void Clear() { m_next = m_end = nullptr; }

    // True while a line is left.
    bool HasLine() const { return m_next < m_end; }
    // The first byte not taken yet.
    const char* Position() const { return m_next; }

    // Passes over the next byte, if any.
    void SkipByte() {
        if (m_next < m_end) ++m_next;
    }

    // Takes the next line: its first byte and, through `length`, its bytes;
    // null when none is left. `terminated`, when not null, tells whether a
    // separator ended it (false for the tail of the chunk).
    const char* Take(std::int32_t* length, bool* terminated = nullptr) {
        if (m_next >= m_end) return nullptr;
        const char* const line = m_next;
        const char* const at = FindSeparator(line);
        if (terminated != nullptr) *terminated = at != nullptr;
        if (at == nullptr) {
            m_next = m_end;
            *length = static_cast<std::int32_t>(m_end - line);
            return line;
        }
        m_next = at + 2;
        *length = static_cast<std::int32_t>(at - line);
        return line;
    }

    // Takes the next line when it is an event of the shape a publisher
    // writes ended by a separator, reading it in the same pass that finds
    // its end: as ReadPublishedEvent would read the line. False, with
    // nothing taken and `out` untouched, for any other line (and when none
    // is left).
    inline bool TakePublishedEvent(PIPE_EVENT_RECORD* out);

private:
    // The first "\r\n" at or after `from`, or null.
    const char* FindSeparator(const char* from) const {
        for (const char* at = from;;) {
            // The last byte cannot start a separator.
            const std::size_t room = static_cast<std::size_t>(m_end - at);
            at = room >= 2 ? static_cast<const char*>(std::memchr(at, '\r', room - 1)) : nullptr;
            if (at == nullptr || at[1] == '\n') return at;
            ++at;
        }
    }

    const char* m_next = nullptr;
    const char* m_end = nullptr;
};

namespace detail {

// A number of the publisher's shape, "-?[0-9]{1,10}", followed by `stop`
// (taken too), stored as ToLong reads it: clamped to the 32-bit range.
// False, and `p` somewhere inside, when the bytes have another shape.
inline bool TakeNumberByBytes(const char*& p, const char* end, char stop, int* value) {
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

inline std::uint64_t Load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// TakeNumberByBytes for the common case of at most seven digits with eight
// bytes to look at: the digits are found and added up a word at a time
// (the bytes are little-endian, the first digit in the lowest byte), the
// longer or shorter cases byte by byte.
inline bool TakeNumber(const char*& p, const char* end, char stop, int* value) {
    const char* q = p + (p < end && *p == '-' ? 1 : 0);
    if (end - q < 8) return TakeNumberByBytes(p, end, stop, value);
    const std::uint64_t word = Load8(q);
    // A byte is a digit when its high half is 3 and its low half below 10.
    const std::uint64_t notDigit = ((word & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u) |
                                   (((word & 0x0F0F0F0F0F0F0F0Fu) + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u);
    if (notDigit == 0) return TakeNumberByBytes(p, end, stop, value);
    const int digits = __builtin_ctzll(notDigit) >> 3;
    if (digits == 0 || q[digits] != stop) return false;
    // The digits moved up to the top bytes, zeros below them stand for
    // leading zeros; then pairs, fours and eights are added up in place.
    std::uint64_t v = (word & 0x0F0F0F0F0F0F0F0Fu) << (8 * (8 - digits));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
    *value = q != p ? -static_cast<int>(v) : static_cast<int>(v);
    p = q + digits + 1;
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

namespace detail {

// The head of a publisher's event, "et:E|eh:H|rt:T|pm:P|dt:", at `p`
// (nothing of it beyond `end`): the four numbers, and `p` moved to the
// text. False for bytes of any other shape. The head holds no '\r', so it
// lies inside the line whatever `end` bounds, the line or its chunk.
inline bool TakeEventHeadInTurn(const char*& p, const char* end, int* numbers) {
    static constexpr const char* kKeys[4] = {"et:", "eh:", "rt:", "pm:"};
    for (int i = 0; i < 4; ++i) {
        if (!TakeKey(p, end, kKeys[i]) || !TakeNumber(p, end, '|', &numbers[i])) return false;
    }
    return TakeKey(p, end, "dt:");
}

// The three bytes of a key, read as the low bytes of a word.
constexpr std::uint32_t KeyWord(const char* key) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(key[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(key[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(key[2])) << 16;
}

inline bool KeyAt(const char* p, std::uint32_t key) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0xFFFFFFu) == key;
}

// The number of `length` bytes at `p`, "-?[0-9]{1,7}" (eight bytes readable
// from `p`), as TakeNumber reads it. False for any other bytes.
inline bool NumberAt(const char* p, int length, int* value) {
    const bool negative = *p == '-';
    const int digits = length - (negative ? 1 : 0);
    if (digits < 1 || digits > 7) return false;
    const std::uint64_t word = Load8(p + (negative ? 1 : 0));
    const std::uint64_t notDigit = ((word & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u) |
                                   (((word & 0x0F0F0F0F0F0F0F0Fu) + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u);
    if ((notDigit & ((std::uint64_t{1} << (8 * digits)) - 1)) != 0) return false;
    std::uint64_t v = (word & 0x0F0F0F0F0F0F0F0Fu) << (8 * (8 - digits));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
    *value = negative ? -static_cast<int>(v) : static_cast<int>(v);
    return true;
}

// TakeEventHeadInTurn for a head within the first 32 of at least 48 bytes
// and numbers of at most seven digits, which is what a publisher writes:
// one look finds the four '|' behind the numbers, and the keys and numbers
// between them are then read side by side instead of each after the last.
// A number's '|' is the first one behind its key (keys and numbers hold
// none), so the pieces are the ones the field-by-field reading takes.
inline bool TakeEventHeadAtOnce(const char*& p, const char* end, int* numbers) {
#if defined(__SSE2__)
    if (end - p < 48) return false;
    const __m128i bar = _mm_set1_epi8('|');
    std::uint32_t bars =
        static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bar))) |
        static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), bar)))
            << 16;
    int at[4];
    for (int i = 0; i < 4; ++i) {
        if (bars == 0) return false;
        at[i] = __builtin_ctz(bars);
        bars &= bars - 1;
    }
    const int from[4] = {0, at[0] + 1, at[1] + 1, at[2] + 1};
    static constexpr std::uint32_t kKeys[4] = {KeyWord("et:"), KeyWord("eh:"), KeyWord("rt:"), KeyWord("pm:")};
    bool ok = KeyAt(p + at[3] + 1, KeyWord("dt:"));
    for (int i = 0; i < 4; ++i) {
        ok = ok && KeyAt(p + from[i], kKeys[i]) && NumberAt(p + from[i] + 3, at[i] - from[i] - 3, &numbers[i]);
    }
    if (!ok) return false;
    p += at[3] + 4;
    return true;
#else
    (void)p;
    (void)end;
    (void)numbers;
    return false;
#endif
}

inline bool TakeEventHead(const char*& p, const char* end, int* numbers) {
    return TakeEventHeadAtOnce(p, end, numbers) || TakeEventHeadInTurn(p, end, numbers);
}

// The text [p, textEnd) (already cut at its first "|") trimmed of blanks,
// at most 599 bytes and a zero, and the numbers into `out`.
inline void FillEvent(const int* numbers, const char* p, const char* textEnd, PIPE_EVENT_RECORD* out) {
    while (textEnd > p && IsBlank(textEnd[-1])) --textEnd;
    while (p < textEnd && IsBlank(*p)) ++p;
    constexpr std::size_t kKept = sizeof out->dt - 1;
    std::size_t n = static_cast<std::size_t>(textEnd - p);
    if (n > kKept) n = kKept;
    out->et = numbers[0];
    out->eh = numbers[1];
    out->rt = numbers[2];
    out->pm = numbers[3];
    CopyShort(out->dt, p, n);
    out->dt[n] = '\0';
}

// The first byte in [p, end) that is `a` or `b`, else `end`: sixteen bytes
// a step where the processor has the instructions for it.
inline const char* FindEither(const char* p, const char* end, char a, char b) {
#if defined(__SSE2__)
    const __m128i wantA = _mm_set1_epi8(a);
    const __m128i wantB = _mm_set1_epi8(b);
    for (; end - p >= 32; p += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const unsigned hits =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(low, wantA), _mm_cmpeq_epi8(low, wantB)))) |
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(high, wantA), _mm_cmpeq_epi8(high, wantB))))
                << 16;
        if (hits != 0) return p + __builtin_ctz(hits);
    }
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, wantA), _mm_cmpeq_epi8(bytes, wantB)));
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
#endif
    for (; p < end; ++p) {
        if (*p == a || *p == b) return p;
    }
    return end;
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
    const char* p = line;
    const char* const end = line + length;
    int numbers[4];
    if (!detail::TakeEventHead(p, end, numbers)) return false;
    const char* textEnd = static_cast<const char*>(std::memchr(p, '|', static_cast<std::size_t>(end - p)));
    if (textEnd == nullptr) textEnd = end;
    detail::FillEvent(numbers, p, textEnd, out);
    return true;
}

// One scan from the text on finds both the text's end (its first '|') and
// the line's ("\r\n"); a line whose separator is not in the chunk is left
// to Take, as is a line of another shape.
inline bool CLineCursor::TakePublishedEvent(PIPE_EVENT_RECORD* out) {
    const char* p = m_next;
    int numbers[4];
    if (!detail::TakeEventHead(p, m_end, numbers)) return false;
    const char* bar = nullptr;
    const char* at = p;
    for (;;) {
        at = bar == nullptr ? detail::FindEither(at, m_end, '|', '\r') : detail::FindEither(at, m_end, '\r', '\r');
        if (m_end - at < 2) return false;  // no separator: the tail of the chunk
        if (*at == '|') {
            bar = at++;
            continue;
        }
        if (at[1] == '\n') break;
        ++at;
    }
    detail::FillEvent(numbers, p, bar != nullptr ? bar : at, out);
    m_next = at + 2;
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

// The lines of a ring's waiting bytes read in place (CShmChannel::Peek): a
// chunk in two pieces, the bytes up to the ring's end and those from its
// start, cut into exactly the lines CLineCursor cuts their concatenation
// into (the chunk ends at its first zero byte, in either piece). Lines lie
// where they are; the one that runs from the first piece into the second is
// joined in the scratch buffer, and so is a line of another shape than a
// publisher's event, which is read through a zero-terminated copy. A line
// longer than the scratch buffer holds (only a ring larger than the one the
// buffer was sized for has such lines) is cut to what it holds.
//
// Thread safety: none; the owner serialises its users.
class CRingLines {
public:
    // `scratch` of `scratchSize` bytes (at least 1) stays the caller's and
    // must outlive the lines.
    void SetScratch(char* scratch, std::int32_t scratchSize) {
        m_scratch = scratch;
        m_scratchSize = scratch != nullptr ? scratchSize : 0;
    }

    // Makes the view's two pieces the chunk (either may be empty); they must
    // stay mapped until the next SetView or Clear.
    void SetView(const char* first, std::uint32_t firstLength, const char* second, std::uint32_t secondLength) {
        m_viewLength = firstLength + secondLength;
        m_pieceStart = first;
        m_pieceBase = 0;
        const bool whole = m_cursor.SetBuffer(first, static_cast<std::int32_t>(firstLength));
        m_second = whole && secondLength > 0 ? second : nullptr;
        m_secondLength = m_second != nullptr ? secondLength : 0;
    }

    void Clear() {
        m_cursor.Clear();
        m_second = nullptr;
        m_secondLength = 0;
        m_viewLength = 0;
    }

    // True while a line is left.
    bool HasLine() const { return m_cursor.HasLine() || m_second != nullptr; }

    // Bytes of the view that lie behind the lines taken so far: all of it
    // once no line is left (the bytes behind a zero are never lines).
    std::uint32_t Taken() const {
        if (!HasLine()) return m_viewLength;
        return m_pieceBase + static_cast<std::uint32_t>(m_cursor.Position() - m_pieceStart);
    }

    // Takes the next line: its first byte (no zero follows it) and, through
    // `length`, its bytes; null when none is left. Valid until the next take.
    const char* Take(std::int32_t* length) {
        for (;;) {
            bool terminated = false;
            const char* line = m_cursor.Take(length, &terminated);
            if (line == nullptr) {
                if (m_second == nullptr) return nullptr;
                NextPiece();
                continue;
            }
            if (terminated || m_second == nullptr) return line;
            return Join(line, *length, length);
        }
    }

    // Takes the next line as an event into `out`, as ReadEvent reads it;
    // false when no line is left.
    bool TakeEvent(CKeyValueRecord& record, PIPE_EVENT_RECORD* out) {
        if (m_cursor.TakePublishedEvent(out)) return true;
        std::int32_t length;
        const char* line = Take(&length);
        if (line == nullptr) return false;
        if (ReadPublishedEvent(line, length, out)) return true;
        if (m_scratchSize <= 0) {
            ReadEventGenerally("", record, out);
            return true;
        }
        if (length > m_scratchSize - 1) length = m_scratchSize - 1;
        if (line != m_scratch) std::memcpy(m_scratch, line, static_cast<std::size_t>(length));
        m_scratch[length] = '\0';
        ReadEventGenerally(m_scratch, record, out);
        return true;
    }

private:
    void NextPiece() {
        m_pieceBase = static_cast<std::uint32_t>(m_viewLength - m_secondLength);
        m_pieceStart = m_second;
        m_cursor.SetBuffer(m_second, static_cast<std::int32_t>(m_secondLength));
        m_second = nullptr;
        m_secondLength = 0;
    }

    // `rest`, the first piece's unterminated last line, continues in the
    // second piece up to its first separator.
    const char* Join(const char* rest, std::int32_t restLength, std::int32_t* length) {
        NextPiece();
        *length = restLength;
        if (!m_cursor.HasLine()) return rest;
        if (restLength > 0 && rest[restLength - 1] == '\r' && *m_cursor.Position() == '\n') {
            // The separator itself straddles the ring's end.
            m_cursor.SkipByte();
            *length = restLength - 1;
            return rest;
        }
        std::int32_t headLength;
        const char* head = m_cursor.Take(&headLength);
        if (m_scratchSize <= 1) return rest;
        const std::int32_t room = m_scratchSize - 1;
        const std::int32_t fromRest = restLength < room ? restLength : room;
        const std::int32_t fromHead = headLength < room - fromRest ? headLength : room - fromRest;
        std::memcpy(m_scratch, rest, static_cast<std::size_t>(fromRest));
        std::memcpy(m_scratch + fromRest, head, static_cast<std::size_t>(fromHead));
        *length = fromRest + fromHead;
        return m_scratch;
    }

    CLineCursor m_cursor;
    // The second piece while the cursor is still in the first, else null.
    const char* m_second = nullptr;
    std::uint32_t m_secondLength = 0;
    // The cursor's piece: its first byte and the view's bytes before it.
    const char* m_pieceStart = nullptr;
    std::uint32_t m_pieceBase = 0;
    std::uint32_t m_viewLength = 0;
    char* m_scratch = nullptr;
    std::int32_t m_scratchSize = 0;
};

}  // namespace pipes

#endif  // VL_PIPE_RECORD_READ_H_
