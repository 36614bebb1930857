#include "base/string_buf.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/alloc_seam.h"
#include "os/types.h"
#include "os/ui.h"

namespace {

// Bytes behind the capacity: the terminator of a full buffer, spare room,
// and the guard byte at the very end.
constexpr std::size_t kSpare = CStringBuf::kSpareBytes;
// A buffer whose capacity is above this takes no more appends.
constexpr std::int32_t kAppendLimit = 268435456;  // 256 MiB
// Below this many bytes a growing buffer doubles.
constexpr std::int64_t kDoublingLimit = 4096;
constexpr std::int64_t kGrowthSlack = 64;

// "error"
constexpr const char kCaption[] = "error";
// "分配内存失败" (allocation failed): enlarging existing storage.
constexpr const char kGrowFailed[] = "\xb7\xd6\xc5\xe4\xc4\xda\xb4\xe6\xca\xa7\xb0\xdc";
// "分配内存失败-1": the first storage of a buffer.
constexpr const char kFirstAllocFailed[] = "\xb7\xd6\xc5\xe4\xc4\xda\xb4\xe6\xca\xa7\xb0\xdc-1";
// "内存异常" (memory corrupted): the guard byte was overwritten.
constexpr const char kGuardDamaged[] = "\xc4\xda\xb4\xe6\xd2\xec\xb3\xa3";

// Number of coming allocations that are made to fail; AllocateStorage counts it down.
std::atomic<std::int32_t> g_failAllocations{0};
// Which coming allocation fails, counted from 1; 0 means none. Only that one fails, and attempts
// already failed by the counter above are not counted here.
std::atomic<std::int32_t> g_failNthAllocation{0};

void Warn(const char* text) { os::MessageBoxA(nullptr, text, kCaption, os::MB_OK | os::MB_ICONWARNING); }

// n + 256 zeroed bytes, or null.
char* AllocateStorage(std::int32_t n) {
    // The plain load spares the usual case a write. The value from fetch_sub is tested again
    // because another thread may have used up the last failure in between.
    if (g_failAllocations.load(std::memory_order_relaxed) > 0) {
        if (g_failAllocations.fetch_sub(1, std::memory_order_relaxed) > 0) return nullptr;
    }
    if (g_failNthAllocation.load(std::memory_order_relaxed) > 0) {
        // With 3 armed, two calls see 3 and 2 and go on; the next sees 1 and fails, leaving 0.
        if (g_failNthAllocation.fetch_sub(1, std::memory_order_relaxed) == 1) return nullptr;
    }
    // The zeroing is relied upon: FreeStorage expects the last byte to be 0 still, and Grow does
    // not write a terminator.
    return static_cast<char*>(std::calloc(static_cast<std::size_t>(n) + kSpare, 1));
}

void ReleaseRaw(char* storage) { std::free(storage); }

// True when p lies inside the allocation [data, data + capacity + 256).
bool Inside(const void* p, const char* data, std::int32_t capacity) {
    if (data == nullptr || p == nullptr) return false;
    auto a = reinterpret_cast<std::uintptr_t>(p);
    auto lo = reinterpret_cast<std::uintptr_t>(data);
    // Addresses are compared as integers because the language does not specify an order between
    // pointers into different objects.
    return a >= lo && a < lo + static_cast<std::uintptr_t>(capacity) + kSpare;
}

// A c of 0 selects the default set of space, tab and both quotes; any other value trims just that
// byte. The cast lets bytes from 0x80 up match where char is signed.
bool IsTrimByte(unsigned char b, char c) {
    if (c != 0) return b == static_cast<unsigned char>(c);
    return b == ' ' || b == '\t' || b == '"' || b == '\'';
}

}  // namespace

namespace base::test {

void FailNextAllocations(std::int32_t count) { g_failAllocations.store(count, std::memory_order_relaxed); }

void FailNthAllocation(std::int32_t nth) {
    g_failNthAllocation.store(nth > 0 ? nth : 0, std::memory_order_relaxed);
}

bool AllocationFailurePending() { return g_failNthAllocation.load(std::memory_order_relaxed) > 0; }

}  // namespace base::test

CStringBuf::CStringBuf() : m_length(0), m_data(nullptr), m_capacity(0) {}

CStringBuf::CStringBuf(const char* text) : CStringBuf() {
    if (text != nullptr && text[0] != '\0') {
        std::size_t n = std::strlen(text);
        if (n > static_cast<std::size_t>(kMaxCapacity)) return;
        // Reserving first makes the capacity exactly n. Append alone would apply the growth
        // formula and give "abc" 70 bytes instead of 3.
        if (Reserve(static_cast<std::int32_t>(n)) != 0) Append(text);
    }
}

CStringBuf::CStringBuf(std::int32_t capacity) : CStringBuf() { Reserve(capacity); }

// An empty source allocates nothing, since AppendBytes turns away null data and zero lengths.
CStringBuf::CStringBuf(const CStringBuf& other) : CStringBuf() { AppendBytes(other.m_data, other.m_length); }

CStringBuf::~CStringBuf() { FreeStorage(); }

// Installs a block of capacity n and returns the former one, still allocated, for the caller to
// release. Null is also the result when there was no former block, so success is told by *ok
// alone. On failure the buffer is left as it was.
char* CStringBuf::Grow(std::int32_t n, bool* ok) {
    char* storage = AllocateStorage(n);
    if (storage == nullptr) {
        Warn(m_data != nullptr ? kGrowFailed : kFirstAllocFailed);
        *ok = false;
        return nullptr;
    }
    char* old = m_data;
    if (old != nullptr) {
        std::int32_t keep = m_length < n ? m_length : n;
        std::memcpy(storage, old, static_cast<std::size_t>(keep));
    }
    m_data = storage;
    m_capacity = n;
    *ok = true;
    return old;
}

std::int32_t CStringBuf::Reserve(std::int32_t n) {
    // Returns 1 when no growth is needed, n after growing and 0 on failure, so callers should test
    // only for zero. A smaller n never shrinks the storage.
    if (n <= 0 || n <= m_capacity) return 1;
    // The allocation is n + 256 bytes; keep it within what the 32-bit sizes
    // of the buffer can describe.
    if (n > kMaxCapacity) {
        Warn(m_data != nullptr ? kGrowFailed : kFirstAllocFailed);
        return 0;
    }
    bool ok = false;
    char* old = Grow(n, &ok);
    if (!ok) return 0;
    // Released without a guard check: only FreeStorage checks the guard.
    ReleaseRaw(old);
    return n;
}

std::int32_t CStringBuf::Empty() {
    m_length = 0;
    Terminate();
    return 1;
}

void CStringBuf::ZeroFill() {
    m_length = 0;
    // The extra byte is the terminator position of a full buffer.
    if (m_data != nullptr) std::memset(m_data, 0, static_cast<std::size_t>(m_capacity) + 1);
}

void CStringBuf::FreeStorage() {
    if (m_data != nullptr) {
        // With a capacity of 100 and 256 spare bytes this looks at byte 355. A damaged guard is
        // only reported; the block is released all the same.
        if (m_data[static_cast<std::size_t>(m_capacity) + kSpare - 1] != 0) Warn(kGuardDamaged);
        ReleaseRaw(m_data);
    }
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

std::int32_t CStringBuf::AppendBytes(const void* source, std::int32_t n) {
    if (source == nullptr || n <= 0 || m_capacity > kAppendLimit) return 0;
    // Summed in 64 bits because two 32-bit lengths can overflow.
    std::int64_t needed = static_cast<std::int64_t>(m_length) + n;
    if (needed <= m_capacity) {
        std::memmove(m_data + m_length, source, static_cast<std::size_t>(n));
        m_length = static_cast<std::int32_t>(needed);
        Terminate();
        return m_length;
    }
    // Needing 10 bytes gives a capacity of 84 (2 * 10 + 64), needing 5000 gives 5064. A result
    // above the maximum is refused without a message, leaving the content unchanged.
    std::int64_t grown = needed < kDoublingLimit ? 2 * needed + kGrowthSlack : needed + kGrowthSlack;
    if (grown > kMaxCapacity) return 0;
    // The old storage stays alive until the bytes are copied: the source may
    // be this buffer's own content.
    bool ok = false;
    char* old = Grow(static_cast<std::int32_t>(grown), &ok);
    if (!ok) return 0;
    std::memcpy(m_data + m_length, source, static_cast<std::size_t>(n));
    ReleaseRaw(old);
    m_length = static_cast<std::int32_t>(needed);
    Terminate();
    return m_length;
}

std::int32_t CStringBuf::Append(const char* text) {
    if (text == nullptr) return 0;
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(INT32_MAX)) return 0;
    return AppendBytes(text, static_cast<std::int32_t>(n));
}

std::int32_t CStringBuf::AppendChar(char c) { return AppendBytes(&c, 1); }

std::int32_t CStringBuf::AppendInt(std::int32_t value) {
    // Room for the longest value, "-2147483648", which has 11 characters. No terminator is needed
    // because the length is passed along.
    char text[12];
    char* end = text + sizeof text;
    char* p = end;
    // Work on the magnitude as unsigned so that the smallest value has one.
    std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    // Digits are produced last to first, hence the filling from the end. The test comes after the
    // body so that 0 still yields one digit.
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    return AppendBytes(p, static_cast<std::int32_t>(end - p));
}

std::int32_t CStringBuf::AppendBuf(const CStringBuf& other) { return AppendBytes(other.m_data, other.m_length); }

std::int32_t CStringBuf::Assign(const char* text) {
    if (Inside(text, m_data, m_capacity)) {
        // Emptying first would cut the text it is about to copy.
        std::size_t n = std::strlen(text);
        // The text may start inside the content: with "hello" and a pointer to its third
        // character, "llo" moves to the front, possibly overlapping itself.
        std::memmove(m_data, text, n);
        m_length = static_cast<std::int32_t>(n);
        Terminate();
        return m_length;
    }
    Empty();
    if (text != nullptr && text[0] != '\0') Append(text);
    return m_length;
}

std::int32_t CStringBuf::AssignBuf(const CStringBuf& other) {
    // Emptying first would destroy the content when both are the same object.
    if (&other == this) return m_length;
    Empty();
    // The extra byte makes even an empty source leave this buffer with storage if the allocation
    // succeeds, so Equals can match empty text afterwards. The assignment operator does not do
    // this.
    Reserve(other.m_length + 1);
    AppendBytes(other.m_data, other.m_length);
    return m_length;
}

CStringBuf& CStringBuf::operator+=(const char* text) {
    if (text != nullptr && text[0] != '\0') Append(text);
    return *this;
}

CStringBuf& CStringBuf::operator+=(char c) {
    AppendChar(c);
    return *this;
}

CStringBuf& CStringBuf::operator+=(std::int32_t value) {
    AppendInt(value);
    return *this;
}

CStringBuf& CStringBuf::operator+=(const CStringBuf& other) {
    // Appending a buffer to itself works, since AppendBytes keeps the old block until the copy is
    // done.
    AppendBuf(other);
    return *this;
}

CStringBuf& CStringBuf::operator=(const char* text) {
    Assign(text);
    return *this;
}

CStringBuf& CStringBuf::operator=(const CStringBuf& other) {
    if (&other != this) {
        Empty();
        AppendBytes(other.m_data, other.m_length);
    }
    return *this;
}

std::int32_t CStringBuf::FindChar(std::int32_t start, char c) const {
    if (m_data == nullptr || start < 0 || start >= m_length) return -1;
    // Searching for the zero byte can hit the terminator and then returns the length.
    const char* hit = std::strchr(m_data + start, c);
    return hit == nullptr ? -1 : static_cast<std::int32_t>(hit - m_data);
}

std::int32_t CStringBuf::Find(const char* pattern) const {
    if (m_data == nullptr || pattern == nullptr) return -1;
    const char* hit = std::strstr(m_data, pattern);
    return hit == nullptr ? -1 : static_cast<std::int32_t>(hit - m_data);
}

std::int32_t CStringBuf::Find(std::int32_t start, const char* pattern) const {
    if (m_data == nullptr || pattern == nullptr || start < 0 || start >= m_length) return -1;
    const char* hit = std::strstr(m_data + start, pattern);
    // The index counts from the beginning of the content, not from start.
    return hit == nullptr ? -1 : static_cast<std::int32_t>(hit - m_data);
}

// Builds the result in a second buffer, so inserted text is not searched again: replacing "a" by
// "ab" in "aa" gives "abab" and ends. A null newText removes the matches. Returns the new length
// even when nothing matched, but 0 when the arguments rule out any change.
std::int32_t CStringBuf::Replace(const char* oldText, const char* newText) {
    if (m_data == nullptr || oldText == nullptr || oldText[0] == '\0') return 0;
    if (newText != nullptr && std::strcmp(newText, oldText) == 0) return 0;
    std::size_t oldSize = std::strlen(oldText);
    CStringBuf result;
    result.Reserve(m_length);
    const char* from = m_data;
    for (const char* hit = std::strstr(from, oldText); hit != nullptr; hit = std::strstr(from, oldText)) {
        result.AppendBytes(from, static_cast<std::int32_t>(hit - from));
        result.Append(newText);
        from = hit + oldSize;
    }
    // The rest is measured by the stored length, so bytes behind an embedded zero are carried over
    // too.
    result.AppendBytes(from, static_cast<std::int32_t>(m_data + m_length - from));
    return AssignBuf(result);
}

std::int32_t CStringBuf::ReplaceChar(char a, char b) {
    for (std::int32_t i = 0; i < m_length; ++i)
        if (m_data[i] == a) m_data[i] = b;
    return m_length;
}

std::int32_t CStringBuf::ToLower() {
    for (std::int32_t i = 0; i < m_length; ++i) {
        unsigned char b = static_cast<unsigned char>(m_data[i]);
        // Only the 26 ASCII capitals change, whatever the locale: 0x41 becomes 0x61.
        if (b >= 0x41 && b <= 0x5A) m_data[i] = static_cast<char>(b + 0x20);
    }
    return m_length;
}

std::int32_t CStringBuf::ToUpper() {
    for (std::int32_t i = 0; i < m_length; ++i) {
        unsigned char b = static_cast<unsigned char>(m_data[i]);
        if (b >= 0x61 && b <= 0x7A) m_data[i] = static_cast<char>(b - 0x20);
    }
    return m_length;
}

char* CStringBuf::TrimStart(char c) {
    if (m_data == nullptr) return nullptr;
    std::size_t size = std::strlen(m_data);
    std::size_t run = 0;
    while (run < size && IsTrimByte(static_cast<unsigned char>(m_data[run]), c)) ++run;
    // The remaining content moves down to the front, so the returned pointer is still the start of
    // the storage. It is valid until the storage is replaced or freed.
    if (run > 0) Delete(0, static_cast<std::int32_t>(run));
    return m_data;
}

char* CStringBuf::TrimEnd(char c) {
    if (m_data == nullptr) return nullptr;
    std::size_t first = std::strlen(m_data);
    std::size_t size = first;
    while (first > 0 && IsTrimByte(static_cast<unsigned char>(m_data[first - 1]), c)) --first;
    // The count runs to the stored length, so anything behind an embedded zero goes as well. For
    // "ab" and two spaces, first is 2, and Delete(2, 2) leaves a length of 2.
    if (first < size) Delete(static_cast<std::int32_t>(first), m_length - static_cast<std::int32_t>(first));
    return m_data;
}

std::int32_t CStringBuf::Delete(std::int32_t position, std::int32_t count) {
    if (m_length <= 0 || count <= 0) return 0;
    // Outside the content there is nothing to delete, and moving from there
    // would reach outside the storage.
    if (position < 0 || position > m_length) return 0;
    // The 64-bit sum lets an oversized count simply cut to the end: with length 10, Delete(7, 100)
    // leaves 7, while Delete(2, 3) moves five bytes down and also leaves 7.
    if (static_cast<std::int64_t>(position) + count >= m_length) {
        m_length = position;
    } else {
        std::memmove(m_data + position, m_data + position + count,
                     static_cast<std::size_t>(m_length - position - count));
        m_length -= count;
    }
    Terminate();
    return m_length;
}

std::int32_t CStringBuf::Overwrite(std::int32_t position, const void* source, std::int32_t count) {
    // The range must lie wholly within the present content, as this never changes the length. A
    // count of 0 succeeds even with a null source.
    if (position < 0 || count < 0 || static_cast<std::int64_t>(position) + count > m_length) return -1;
    if (count > 0) {
        if (source == nullptr) return -1;
        std::memmove(m_data + position, source, static_cast<std::size_t>(count));
    }
    return position;
}

std::int32_t CStringBuf::Equals(const char* text) const {
    // A buffer without storage equals nothing, not even empty text, and NotEquals then returns 1.
    return text != nullptr && m_data != nullptr && std::strcmp(m_data, text) == 0 ? 1 : 0;
}

std::int32_t CStringBuf::NotEquals(const char* text) const { return Equals(text) ? 0 : 1; }

std::int32_t CStringBuf::EqualsN(const char* text, std::int32_t n) const {
    // Not a prefix test: content "abc" with n = 2 gives 0.
    if (m_data == nullptr || text == nullptr || n != m_length) return 0;
    return std::strncmp(m_data, text, static_cast<std::size_t>(n)) == 0 ? 1 : 0;
}

std::int32_t CStringBuf::EqualsNoCaseN(const char* text, std::int32_t n) const {
    if (m_data == nullptr || text == nullptr || n != m_length) return 0;
    return strncasecmp(m_data, text, static_cast<std::size_t>(n)) == 0 ? 1 : 0;
}

std::int32_t CStringBuf::ToInt() const {
    if (m_data == nullptr) return -1;
    // A 32-bit long saturates on overflow; glibc's is 64 bits wide.
    int savedErrno = errno;
    // Parsing stops at the first character that does not fit: "12ab" gives 12, and text without
    // leading digits gives 0.
    long long value = std::strtoll(m_data, nullptr, 10);
    // strtoll may set errno on overflow; restoring it hides that from the caller, who sees only
    // the clamped value, such as 2147483647 for "3000000000".
    errno = savedErrno;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}
