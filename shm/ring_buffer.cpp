/*
 * Stores and hands back bytes in a region that Attach must supply first; until then the transfers
 * all return 0. Write moves the written total and write position forward, Read and Skip move the
 * read pair, and Peek makes Read's calculation without moving anything. Each takes the used count
 * from the totals, bounds the position, splits the span at the ring's end and then updates its own
 * pair. Totals and positions are not checked against each other here, so code that sets them from
 * outside has to keep them in step.
 */
#include "shm/ring_buffer.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Slack allocated after the ring bytes when the ring owns its region; the
// byte right after the ring is kept 0 so that text stored up to the end of
// the ring reads as terminated.
constexpr std::size_t kOwnSlack = 321;

}  // namespace

CRingBuffer::CRingBuffer()
    : m_writtenTotal(0),
      m_readTotal(0),
      m_readPos(0),
      m_writePos(0),
      m_ownsRegion(1),
      m_capacity(0),
      m_region(nullptr) {}

CRingBuffer::~CRingBuffer() { Release(); }

// A borrowed region is only forgotten, never deleted. Nulling the pointer makes a second call
// harmless.
void CRingBuffer::Release() {
    if (m_region != nullptr && m_ownsRegion != 0) delete[] m_region;
    m_region = nullptr;
    Clear();
    m_capacity = 0;
}

std::int32_t CRingBuffer::Attach(std::int32_t capacity, void* region) {
    Release();
    if (capacity < 0) capacity = 0;
    m_capacity = capacity;
    if (region != nullptr) {
        // No zero byte is put after a borrowed region, since it may end right at `capacity`.
        m_region = static_cast<std::uint8_t*>(region);
        m_ownsRegion = 0;
    } else {
        // A failed allocation shows only as GetCapacity() == 0, because the return value is 1
        // either way.
        m_region = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity) + kOwnSlack];
        m_ownsRegion = 1;
        if (m_region == nullptr)
            m_capacity = 0;
        else
            m_region[capacity] = 0;
    }
    Clear();
    return 1;
}

void CRingBuffer::Clear() {
    m_writtenTotal = 0;
    m_readTotal = 0;
    m_readPos = 0;
    m_writePos = 0;
}

std::int32_t CRingBuffer::Write(const void* data, std::int32_t length) {
    if (length <= 0 || data == nullptr || m_capacity <= 0 || m_region == nullptr) return 0;
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_capacity);
    // Unsigned subtraction survives the wrap: written 5 and read 0xFFFFFFFB give 10.
    const std::uint32_t used = m_writtenTotal - m_readTotal;
    // A used count above the capacity can only come from damaged counters;
    // computed as a signed difference it could even look like more free
    // space than the ring has. Treat it as a full ring.
    if (used >= capacity) return 0;
    const std::uint32_t free = capacity - used;
    const std::uint32_t n =
        static_cast<std::uint32_t>(length) < free ? static_cast<std::uint32_t>(length) : free;

    std::uint32_t p = m_writePos;
    // Keeps `head` at least 1 and the copies inside the region; with capacity 8, a position of 200
    // becomes 7.
    if (p >= capacity - 1) p = capacity - 1;
    const std::uint8_t* src = static_cast<const std::uint8_t*>(data);
    const std::uint32_t head = capacity - p;
    // With capacity 8, position 6 and n 5, two bytes go to offsets 6 and 7, three to 0..2, and the
    // next position is 3.
    if (n > head) {
        std::memcpy(m_region + p, src, head);
        std::memcpy(m_region, src + head, n - head);
        m_writePos = n - head;
    } else {
        std::memcpy(m_region + p, src, n);
        // An end position must be stored as 0: left at `capacity`, the next call would bound it to
        // the last byte and overwrite that.
        m_writePos = (p + n == capacity) ? 0 : p + n;
    }
    m_writtenTotal += n;
    return static_cast<std::int32_t>(n);
}

std::uint32_t CRingBuffer::Read(void* buffer, std::uint32_t length) {
    const std::uint32_t used = m_writtenTotal - m_readTotal;
    if (used == 0) return 0;
    if (length == 0 || buffer == nullptr || m_capacity <= 0 || m_region == nullptr) return 0;
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_capacity);

    std::uint32_t p = m_readPos;
    if (p >= capacity - 1) p = capacity - 1;
    std::uint32_t n = used < length ? used : length;
    // Only damaged totals reach this limit; with capacity 8, used 20 and length 50, 8 bytes are
    // copied and 12 still count as waiting.
    if (n > capacity) n = capacity;

    std::uint8_t* dst = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t head = capacity - p;
    if (n > head) {
        std::memcpy(dst, m_region + p, head);
        std::memcpy(dst + head, m_region, n - head);
        m_readPos = n - head;
    } else {
        std::memcpy(dst, m_region + p, n);
        m_readPos = (p + n == capacity) ? 0 : p + n;
    }
    m_readTotal += n;
    return n;
}

// The pointers lead into the region itself, so they hold only until the bytes are consumed and
// overwritten or the region is released.
std::uint32_t CRingBuffer::Peek(const std::uint8_t** first, std::uint32_t* firstLength, const std::uint8_t** second,
                                std::uint32_t* secondLength) const {
    *first = *second = nullptr;
    *firstLength = *secondLength = 0;
    const std::uint32_t used = m_writtenTotal - m_readTotal;
    if (used == 0 || m_capacity <= 0 || m_region == nullptr) return 0;
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_capacity);
    std::uint32_t p = m_readPos;
    if (p >= capacity - 1) p = capacity - 1;
    const std::uint32_t n = used < capacity ? used : capacity;
    const std::uint32_t head = capacity - p;
    *first = m_region + p;
    if (n > head) {
        *firstLength = head;
        *second = m_region;
        *secondLength = n - head;
    } else {
        *firstLength = n;
    }
    return n;
}

std::uint32_t CRingBuffer::Skip(std::uint32_t length) {
    const std::uint32_t used = m_writtenTotal - m_readTotal;
    if (used == 0 || length == 0 || m_capacity <= 0 || m_region == nullptr) return 0;
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_capacity);
    std::uint32_t p = m_readPos;
    if (p >= capacity - 1) p = capacity - 1;
    std::uint32_t n = used < length ? used : length;
    if (n > capacity) n = capacity;
    const std::uint32_t head = capacity - p;
    // Equality belongs here, as it yields position 0 without a separate test.
    if (n >= head) {
        m_readPos = n - head;
    } else {
        m_readPos = p + n;
    }
    m_readTotal += n;
    return n;
}

std::uint16_t CRingBuffer::ReadWord() {
    std::uint8_t bytes[2] = {0, 0};
    // A result of 0 can mean a stored zero word or too few bytes; check GetDataSize first where
    // that matters.
    if (Read(bytes, 2) != 2) return 0;
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
