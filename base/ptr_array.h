// CPtrArray: an ordered, growable row of untyped pointers kept in the storage
// of a CStringBuf. The array never owns what its slots point to: removing a
// slot, clearing or destroying the array frees nothing it points to. A slot is
// one pointer; the base's length is always count * slot size, and new slots
// read as null until they are set.
//
// Owners give it room up front with Reserve(slots * kSlotSize); growth beyond
// that at least doubles the room, so Add is amortised constant time.
//
// Thread safety: none inside; an array belongs to one object used by one
// thread at a time.
#ifndef VL_BASE_PTR_ARRAY_H_
#define VL_BASE_PTR_ARRAY_H_

#include <cstdint>

#include "base/string_buf.h"

class CPtrArray : private CStringBuf {
public:
    static constexpr std::int32_t kSlotSize = static_cast<std::int32_t>(sizeof(void*));

    CPtrArray();
    // Releases the storage (never what the slots point to).
    virtual ~CPtrArray();

    CPtrArray(const CPtrArray&) = delete;
    CPtrArray& operator=(const CPtrArray&) = delete;

    // Room, counted in bytes, as on CStringBuf.
    using CStringBuf::GetCapacity;
    using CStringBuf::Reserve;

    std::int32_t GetCount() const { return m_count; }
    // The pointer in slot index; null for an index outside 0..count-1.
    void* GetAt(std::int32_t index) const;
    // 1 and the slot is set when the index lies in 0..count-1; else 0.
    std::int32_t SetAt(std::int32_t index, void* pointer);
    // Grows the array to index + 1 slots first when index >= count (the new
    // slots in between read as null), then SetAt. 0 when growing failed
    // (warning box) or index < 0.
    std::int32_t SetAtGrow(std::int32_t index, void* pointer);
    // Appends; the count afterwards (unchanged when growing failed).
    std::int32_t Add(void* pointer);
    // Removes slot index and moves the later slots down. Result: the number
    // of slots that were at or behind index (count - index, at least 1); 0
    // and no change when index < 0 or index >= count.
    std::int32_t RemoveAt(std::int32_t index);
    // Index of the first slot equal to pointer, or -1.
    std::int32_t Find(const void* pointer) const;
    // count := 0 and the storage is released. Result 0.
    std::int32_t Clear();

private:
    std::int32_t m_count;
};

#endif  // VL_BASE_PTR_ARRAY_H_
