// CPtrVector: an ordered, growable row of untyped pointers kept in the storage
// of a CStringBuf, made for being filled and emptied over and over: Reset
// keeps (and zero-fills) the storage, so refilling allocates nothing once the
// largest fill has been seen. Growth makes exactly the room asked for, so
// owners reserve their usual size up front with Reserve(slots * kSlotSize).
// The vector never owns what its slots point to. New slots read as null.
//
// Thread safety: none inside; a vector belongs to one object used by one
// thread at a time.
#ifndef VL_BASE_PTR_VECTOR_H_
#define VL_BASE_PTR_VECTOR_H_

#include <cstdint>

#include "base/string_buf.h"

class CPtrVector : private CStringBuf {
public:
    static constexpr std::int32_t kSlotSize = static_cast<std::int32_t>(sizeof(void*));

    CPtrVector();
    // Releases the storage (never what the slots point to).
    virtual ~CPtrVector();

    CPtrVector(const CPtrVector&) = delete;
    CPtrVector& operator=(const CPtrVector&) = delete;

    // Room, counted in bytes, as on CStringBuf.
    using CStringBuf::GetCapacity;
    using CStringBuf::Reserve;

    std::int32_t GetCount() const { return m_count; }
    // The pointer in slot index; null for any index outside 0..count-1.
    void* GetAt(std::int32_t index) const;
    // 1 and the slot is set when the index lies in 0..count-1; else 0.
    std::int32_t SetAt(std::int32_t index, void* pointer);
    // Grows the vector to exactly index + 1 slots first when index >= count
    // (the new slots in between read as null), then SetAt. 0 when growing
    // failed (warning box) or index < 0.
    std::int32_t SetAtGrow(std::int32_t index, void* pointer);
    // Appends; the count afterwards (unchanged when growing failed).
    std::int32_t Add(void* pointer);
    // count := 0; the storage stays and every slot reads null again.
    void Reset();

private:
    std::int32_t m_count;
};

#endif  // VL_BASE_PTR_VECTOR_H_
