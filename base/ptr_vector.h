// CPtrVector: an ordered, growable row of untyped pointers (see CPtrSlots for
// the slots themselves), made for being filled and emptied over and over:
// Reset keeps (and zero-fills) the storage, so refilling allocates nothing
// once the largest fill has been seen. Growth makes exactly the room asked for, so
// owners reserve their usual size up front with Reserve(slots * kSlotSize).
// The vector never owns what its slots point to. New slots read as null.
//
// Thread safety: none inside; a vector belongs to one object used by one
// thread at a time.
#ifndef VL_BASE_PTR_VECTOR_H_
#define VL_BASE_PTR_VECTOR_H_

#include <cstdint>

#include "base/ptr_slots.h"

class CPtrVector : public CPtrSlots {
public:
    CPtrVector();
    ~CPtrVector() override;

    // Grows the vector to exactly index + 1 slots first when index >= count
    // (the new slots in between read as null), then SetAt. 0 when growing
    // failed (warning box) or index < 0.
    std::int32_t SetAtGrow(std::int32_t index, void* pointer);
    // Appends; the count afterwards (unchanged when growing failed).
    std::int32_t Add(void* pointer);
    // count := 0; the storage stays and every slot reads null again.
    void Reset();
};

#endif  // VL_BASE_PTR_VECTOR_H_
