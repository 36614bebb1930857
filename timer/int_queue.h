// CIntQueue: a growable first-in first-out ring of 32-bit integers with its
// own recursive lock. The timer engine keeps its free slot numbers here and
// uses the queue's lock as its engine lock.
//
// Thread safety: every operation takes the queue's lock, so any thread may
// call any operation. The lock is recursive: a thread that already holds it
// (through GetLock) may still call the queue.
#ifndef VL_TIMER_INT_QUEUE_H_
#define VL_TIMER_INT_QUEUE_H_

#include <cstdint>

#include "base/crit_sec.h"

class CIntQueue {
public:
    // The queue never holds more entries than this.
    static constexpr std::int32_t kMaxEntries = 0xFFFFF;
    // The capacity Reserve gives for a non-positive request, and the first
    // capacity of a queue that has no storage.
    static constexpr std::int32_t kDefaultCapacity = 64;

    // Initialises the lock directly (no guard, no message box: a lock the
    // layer cannot set up throws std::bad_alloc); no storage yet.
    CIntQueue();
    virtual ~CIntQueue();
    CIntQueue(const CIntQueue&) = delete;
    CIntQueue& operator=(const CIntQueue&) = delete;

    // Resize(n), with 64 for a non-positive n.
    int Reserve(int n);

    // Moves the entries, oldest first, into new storage of n entries (at
    // most kMaxEntries). n, or -1 when n is not larger than the count, or
    // -2 when the storage cannot be obtained; on a failure nothing changes.
    int Resize(int n);

    // Appends v, growing a full ring (doubling below 1024 entries, then by
    // 1024). The new count, or -1 when the queue holds kMaxEntries entries
    // or cannot grow; nothing is stored then.
    int Push(int v);

    // Takes the oldest value; -1 when empty (so -1 is not worth pushing).
    int Pop();

    // Forgets every entry; the storage stays.
    void Clear();

    // Releases the storage; the queue is empty with capacity 0 (a later
    // Push or Reserve obtains new storage).
    void Free();

    int Count();
    int Capacity();

    // The queue's lock, for an owner that serialises its own state with it.
    CCritSec& GetLock() { return m_lock; }

private:
    int ResizeLocked(int n);

    CCritSec m_lock;
    std::int32_t* m_buffer = nullptr;
    std::int32_t m_maxEntries = kMaxEntries;
    std::int32_t m_capacity = 0;
    std::int32_t m_count = 0;
    std::int32_t m_head = 0;
    std::int32_t m_tail = 0;
};

#endif  // VL_TIMER_INT_QUEUE_H_
