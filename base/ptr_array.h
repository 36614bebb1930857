// CPtrArray: an ordered, growable row of untyped pointers (see CPtrSlots for
// the slots themselves). The array never owns what its slots point to:
// removing a slot, clearing or destroying the array frees nothing it points
// to.
//
// Owners give it room up front with Reserve(slots * kSlotSize); growth beyond
// that at least doubles the room, so Add is amortised constant time.
//
// Thread safety: none inside; an array belongs to one object used by one
// thread at a time.
#ifndef VL_BASE_PTR_ARRAY_H_
#define VL_BASE_PTR_ARRAY_H_

#include <cstdint>

#include "base/ptr_slots.h"

class CPtrArray : public CPtrSlots {
public:
    CPtrArray();
    ~CPtrArray() override;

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
};

#endif  // VL_BASE_PTR_ARRAY_H_
