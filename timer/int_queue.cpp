/*
 * Values sit in a circular buffer: m_head indexes the oldest and m_tail the slot for the next
 * push. Both indexes are equal when the ring is empty and when it is full, so m_count tells the
 * two apart. Resize and Push both grow the storage through ResizeLocked, which expects the lock to
 * be held already.
 */
#include "timer/int_queue.h"

#include <new>

CIntQueue::CIntQueue() { m_lock.InitDirect(); }

CIntQueue::~CIntQueue() { Free(); }

int CIntQueue::Reserve(int n) {
    if (n <= 0) n = kDefaultCapacity;
    m_lock.InitDirect();
    return Resize(n);
}

int CIntQueue::Resize(int n) {
    CAutoLock hold(&m_lock);
    return ResizeLocked(n);
}

int CIntQueue::ResizeLocked(int n) {
    if (n <= m_count) return -1;
    if (n > m_maxEntries) n = m_maxEntries;
    std::int32_t* storage = new (std::nothrow) std::int32_t[static_cast<std::size_t>(n)];
    if (storage == nullptr) return -2;
    // Oldest first from index 0: the part from head to the end of the old
    // storage, then the part that had wrapped to its start.
    for (std::int32_t i = 0, at = m_head; i < m_count; ++i) {
        storage[i] = m_buffer[at];
        if (++at == m_capacity) at = 0;
    }
    delete[] m_buffer;
    m_buffer = storage;
    m_head = 0;
    // The two are equal only when the limit cut n down to the count; the ring is then full and the
    // tail wraps to 0.
    m_tail = (m_count == n) ? 0 : m_count;
    m_capacity = n;
    return n;
}

int CIntQueue::Push(int v) {
    CAutoLock hold(&m_lock);
    if (m_count >= m_maxEntries) return -1;
    if (m_count == m_capacity) {
        // Capacities run 64, 128 and so on to 1024, then 2048, 3072; ResizeLocked cuts a step past
        // the limit.
        std::int32_t grown = m_capacity == 0 ? kDefaultCapacity
                             : m_capacity < 1024 ? m_capacity * 2
                                                 : m_capacity + 1024;
        if (ResizeLocked(grown) < 0) return -1;
    }
    m_buffer[m_tail] = v;
    ++m_count;
    if (++m_tail == m_capacity) m_tail = 0;
    return m_count;
}

int CIntQueue::Pop() {
    CAutoLock hold(&m_lock);
    if (m_count == 0) return -1;
    const int v = m_buffer[m_head];
    if (++m_head == m_capacity) m_head = 0;
    --m_count;
    return v;
}

void CIntQueue::Clear() {
    CAutoLock hold(&m_lock);
    m_count = 0;
    m_head = 0;
    m_tail = 0;
}

void CIntQueue::Free() {
    CAutoLock hold(&m_lock);
    delete[] m_buffer;
    m_buffer = nullptr;
    m_capacity = 0;
    m_count = 0;
    m_head = 0;
    m_tail = 0;
}

int CIntQueue::Count() {
    CAutoLock hold(&m_lock);
    return m_count;
}

int CIntQueue::Capacity() {
    CAutoLock hold(&m_lock);
    return m_capacity;
}
