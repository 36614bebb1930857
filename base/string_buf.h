// CStringBuf: the growable byte string of the library. Its content is always
// followed by a zero byte, so GetData() can be handed to anything that wants
// a NUL-terminated string; the content itself is bytes and may hold NULs
// (put there by AppendBytes or by writing into GetData()). The operations
// that work on C strings (find, replace, the trim scans, comparisons, ToInt)
// see the content only up to its first NUL.
//
// Storage: one zero-filled allocation of capacity + 256 bytes. The content
// lies in bytes 0..length-1, the terminator at byte `length`, bytes
// capacity+1..capacity+254 are spare, and the last byte (capacity + 255) is
// a guard that must still be zero when the storage is released; a non-zero
// guard shows the warning box "error: <memory corrupted>". A failing
// allocation shows "error: <allocation failed>" and leaves the buffer as it
// was. The spare bytes are never counted in the capacity. Capacity only
// grows, except through FreeStorage (also run by the destructor).
//
// Results are the library's integers: lengths or 1 for success, 0 when
// nothing was done, -1 where an operation says so. Nothing throws.
//
// Thread safety: none inside. A buffer must not be used by two threads at
// once; owners of shared buffers serialise access themselves.
#ifndef VL_BASE_STRING_BUF_H_
#define VL_BASE_STRING_BUF_H_

#include <climits>
#include <cstdarg>
#include <cstdint>

class CStringBuf {
public:
    // Bytes allocated behind the capacity (terminator, spare bytes, guard).
    static constexpr std::int32_t kSpareBytes = 256;
    // The largest capacity: the allocation must stay within a 32-bit size.
    static constexpr std::int32_t kMaxCapacity = INT32_MAX - kSpareBytes;

    // Empty, without storage.
    CStringBuf();
    // Holds `text` with capacity exactly strlen(text); null or empty text
    // gives an empty buffer without storage.
    explicit CStringBuf(const char* text);
    // Reserve(capacity); no storage when capacity <= 0.
    explicit CStringBuf(std::int32_t capacity);
    // A copy of the other's content (all `length` bytes, NULs included).
    CStringBuf(const CStringBuf& other);
    virtual ~CStringBuf();

    // ---- storage and length ----

    // Makes room for n bytes of content. 1 when nothing had to be done
    // (n <= 0 or n <= capacity), n when storage of capacity n was made (the
    // content and length are kept), 0 when the allocation failed (warning
    // box; the buffer is unchanged).
    std::int32_t Reserve(std::int32_t n);
    // -1 when n < 0 or n > capacity (nothing changes); else length := n,
    // terminator written when storage exists, result n. Used after writing
    // into GetData() directly (at most capacity bytes).
    std::int32_t SetLength(std::int32_t n) {
        if (n < 0 || n > m_capacity) return -1;
        m_length = n;
        Terminate();
        return n;
    }
    // length := 0; the storage stays. Result 1.
    std::int32_t Empty();
    // length := 0 and bytes 0..capacity set to zero; the storage stays.
    void ZeroFill();
    // Checks the guard byte (warning box when it was overwritten), releases
    // the storage; afterwards no storage, length 0, capacity 0.
    void FreeStorage();
    // Writes the terminator at byte `length` when storage exists.
    void Terminate() {
        if (m_data != nullptr) m_data[m_length] = '\0';
    }

    char* GetData() { return m_data; }
    const char* GetData() const { return m_data; }
    std::int32_t GetLength() const { return m_length; }
    std::int32_t GetCapacity() const { return m_capacity; }
    // 1 when the length is 0, else 0.
    std::int32_t IsEmpty() const { return m_length == 0 ? 1 : 0; }

    // ---- append and assign (results: the new length, 0 when refused) ----

    // Appends n bytes. 0 when source is null, n <= 0, the capacity is above
    // 256 MiB (such a buffer takes no more appends), or growing failed.
    // Growing to `needed` bytes reserves 2 * needed + 64 below 4096 bytes,
    // needed + 64 from there on. The source may lie inside this buffer.
    std::int32_t AppendBytes(const void* source, std::int32_t n);
    // Null text: 0 and nothing changes. Else AppendBytes(text, strlen(text)).
    std::int32_t Append(const char* text);
    // Appends one byte (a NUL byte too).
    std::int32_t AppendChar(char c);
    // Appends the decimal text of value (minus sign first when negative).
    std::int32_t AppendInt(std::int32_t value);
    // Appends the other buffer's content (which may be this buffer).
    std::int32_t AppendBuf(const CStringBuf& other);
    // Empty, then appends text when it is non-null and non-empty. The
    // storage stays, so assigning "" to a buffer with storage leaves it empty
    // with storage. The text may lie inside this buffer.
    std::int32_t Assign(const char* text);
    // Empty, Reserve(other length + 1), then the other's content. Assigning
    // a buffer to itself changes nothing and returns its length.
    std::int32_t AssignBuf(const CStringBuf& other);

    // Chainable forms of the above, returning the buffer itself.
    CStringBuf& operator+=(const char* text);   // skips null and empty text
    CStringBuf& operator+=(char c);             // AppendChar
    CStringBuf& operator+=(std::int32_t value);  // AppendInt
    CStringBuf& operator+=(const CStringBuf& other);
    CStringBuf& operator=(const char* text);         // Assign
    CStringBuf& operator=(const CStringBuf& other);  // as AssignBuf, without reserving first

    // ---- search and edit ----

    // Offset (from the start of the content) of the first byte c at or after
    // start; -1 without storage, when start < 0 or start >= length, or when
    // not found. Searching for the byte 0 finds the first NUL.
    std::int32_t FindChar(std::int32_t start, char c) const;
    // Offset of the first occurrence of pattern; -1 without storage, for a
    // null pattern, or when not found.
    std::int32_t Find(const char* pattern) const;
    // As Find, searching from start (counted from the start of the content);
    // -1 also when start < 0 or start >= length.
    std::int32_t Find(std::int32_t start, const char* pattern) const;
    // Replaces every occurrence of oldText by newText (null newText removes
    // them), scanning left to right behind each replacement. 0 when nothing
    // was attempted (no storage, oldText null or empty, or newText equal to
    // oldText); else the new length.
    std::int32_t Replace(const char* oldText, const char* newText);
    // Every content byte a becomes b. Result: the length.
    std::int32_t ReplaceChar(char a, char b);
    // ASCII letters only, byte by byte (a trail byte that is an ASCII letter
    // is changed too). Result: the length.
    std::int32_t ToLower();
    std::int32_t ToUpper();
    // Remove the leading / trailing run of c, or for c == 0 of space, tab,
    // '"' and '\''. Result: the storage (null without storage, then nothing
    // changes).
    char* TrimStart(char c);
    char* TrimEnd(char c);
    // Removes count bytes at position (everything from position when
    // position + count reaches the length). The new length; 0 when nothing
    // was done (empty buffer, count <= 0, position outside 0..length).
    std::int32_t Delete(std::int32_t position, std::int32_t count);
    // Copies count bytes over the content at position; the length stays.
    // position, or -1 (nothing changes) when position < 0, count < 0,
    // position + count > length, or source is null with count > 0.
    std::int32_t Overwrite(std::int32_t position, const void* source, std::int32_t count);

    // ---- comparison and conversion ----

    // 1 when text is non-null, the buffer has storage and strcmp finds them
    // equal; else 0.
    std::int32_t Equals(const char* text) const;
    std::int32_t NotEquals(const char* text) const;
    // 1 when the buffer has storage, text is non-null, n equals the length
    // and the first n bytes are equal (case-sensitive / ignoring ASCII case).
    std::int32_t EqualsN(const char* text, std::int32_t n) const;
    std::int32_t EqualsNoCaseN(const char* text, std::int32_t n) const;
    // -1 without storage; else the decimal number at the start of the
    // content (leading white space and a sign allowed, 0 when there is none),
    // held to the 32-bit range.
    std::int32_t ToInt() const;

    // ---- formatted output (base/format.cpp) ----

    // Replaces the content with the printf-style text of format and its
    // arguments. A sizing pass over the format and the arguments estimates
    // the length, the storage is reserved once (no allocation when it is
    // already large enough), and one bounded formatting call writes the
    // text. Afterwards the buffer holds either the whole text or nothing
    // (length 0, storage kept); nothing is ever written past the storage.
    //
    // Formats are glibc's, plus these: "I64" before d, i, u, x, X, o takes a
    // 64-bit integer; 'S' is a wide string and 'C' a wide character; 'h'
    // before c, C, s, S forces narrow and 'l' wide; 'F' and 'N' size
    // prefixes are ignored. The format is read in the GBK code page: a lead
    // byte and its trail byte are one character, so a trail byte that
    // equals '%' never starts a conversion. Conversions the formatter does
    // not know are copied as text and take no argument. Wide text is
    // converted to multibyte as glibc does in the current locale; when that
    // fails the buffer is left empty. A null format leaves the buffer empty.
    // An argument string may point into this buffer.
    void Format(const char* format, ...);
    // As Format; `args` is consumed.
    void FormatV(const char* format, va_list args);

private:
    // Makes storage of capacity n (n > capacity) and moves the content over;
    // returns the old storage (the caller releases it with ReleaseRaw) or
    // null when there was none. *ok is false when the allocation failed.
    char* Grow(std::int32_t n, bool* ok);
    // The bounded write of the formatter into this buffer's storage, sized
    // for `total` bytes.
    void WriteFormatted(std::int64_t total, const char* format, va_list args);
    // Storage for a formatted text estimated at `total` bytes: the buffer's
    // own when it holds that much, else new storage of that capacity; the
    // content is not kept. Null (the buffer left empty) when there is none.
    char* StorageFor(std::int64_t total);

    std::int32_t m_length;
    char* m_data;
    std::int32_t m_capacity;
};

#endif  // VL_BASE_STRING_BUF_H_
