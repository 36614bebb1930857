// A byte ring of fixed capacity laid over a memory region.
//
// The ring keeps four counters: the written and read totals (running byte
// counts that wrap modulo 2^32) and the read and write positions (offsets in
// [0, capacity)). Bytes waiting = written total - read total in unsigned
// 32-bit arithmetic, so the wrap of the totals never matters; full and empty
// are told apart by the totals alone, and all `capacity` bytes are usable.
//
// The ring never overwrites unread bytes and never blocks: Write stores what
// fits and says how much that was. Every operation is at most two block
// copies.
//
// The counters may be set from outside (the shared-memory channel copies the
// other end's counters in from memory that another process writes). Whatever
// they hold, Write and Read keep every copy inside the region: the free space
// used by Write never exceeds the capacity, Read never copies more than the
// capacity, and a position at or beyond capacity - 1 is used as capacity - 1.
//
// Thread safety: none. A ring object is used by one thread at a time; two
// processes share the bytes of one region only through the channel's
// protocol (each side changes only its own total and position).
#ifndef VL_SHM_RING_BUFFER_H_
#define VL_SHM_RING_BUFFER_H_

#include <cstdint>

class CRingBuffer {
public:
    // No region, capacity 0, counters 0.
    CRingBuffer();
    // Frees the region if the ring allocated it.
    virtual ~CRingBuffer();

    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // Releases the current region (freeing it if the ring allocated it) and
    // takes `region` of `capacity` bytes, which stays the caller's. With a
    // null region the ring allocates capacity + 321 bytes itself (a zero byte
    // follows the ring bytes) and frees them later. The counters start at 0.
    // A negative capacity is taken as 0; a failed allocation leaves a ring of
    // capacity 0. Always returns 1.
    std::int32_t Attach(std::int32_t capacity, void* region);

    // Sets the four counters to 0; the bytes are not touched.
    void Clear();

    // Stores the first min(length, free space) bytes of `data` and returns
    // how many that was; 0 when the ring is full or length <= 0.
    std::int32_t Write(const void* data, std::int32_t length);

    // Moves up to `length` of the oldest waiting bytes into `buffer` and
    // returns how many; 0 when the ring is empty. Nothing is added to the
    // buffer (no terminating zero).
    std::uint32_t Read(void* buffer, std::uint32_t length);

    // Points `first` and `second` at the waiting bytes Read would move
    // next, in place: `firstLength` from the read position on, then
    // `secondLength` from the region's start when they wrap (0 and null
    // otherwise). The same bounds as Read: at most the capacity, never
    // outside the region. Returns firstLength + secondLength (0 when empty).
    std::uint32_t Peek(const std::uint8_t** first, std::uint32_t* firstLength, const std::uint8_t** second,
                       std::uint32_t* secondLength) const;

    // Takes up to `length` of the oldest waiting bytes as Read does, without
    // copying them; returns how many.
    std::uint32_t Skip(std::uint32_t length);

    // Reads two bytes and returns them as a little-endian value when both
    // were delivered, else 0 (a single delivered byte is consumed all the
    // same).
    std::uint16_t ReadWord();

    // capacity - (written total - read total), as a signed 32-bit value.
    std::int32_t GetFreeSize() const {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(m_capacity) - (m_writtenTotal - m_readTotal));
    }
    // written total - read total.
    std::uint32_t GetDataSize() const { return m_writtenTotal - m_readTotal; }

    std::uint32_t GetWrittenTotal() const { return m_writtenTotal; }
    std::uint32_t GetReadTotal() const { return m_readTotal; }
    std::uint32_t GetReadPos() const { return m_readPos; }
    std::uint32_t GetWritePos() const { return m_writePos; }
    void SetWrittenTotal(std::uint32_t value) { m_writtenTotal = value; }
    void SetReadTotal(std::uint32_t value) { m_readTotal = value; }
    void SetReadPos(std::uint32_t value) { m_readPos = value; }
    void SetWritePos(std::uint32_t value) { m_writePos = value; }
    std::int32_t GetCapacity() const { return m_capacity; }

private:
    void Release();

    std::uint32_t m_writtenTotal;
    std::uint32_t m_readTotal;
    std::uint32_t m_readPos;
    std::uint32_t m_writePos;
    std::int32_t m_ownsRegion;
    std::int32_t m_capacity;
    std::uint8_t* m_region;
};

#endif  // VL_SHM_RING_BUFFER_H_
