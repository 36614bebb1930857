// CPtrSlots: the row of untyped pointers that CPtrArray and CPtrVector share,
// kept in the storage of a CStringBuf. A slot is one pointer; slot i lies at
// byte i * kSlotSize; the base's length is always count * slot size, and new
// slots read as null until they are set. The row never owns what its slots
// point to. The two classes built on it differ in how they grow and empty.
//
// Thread safety: none inside; a row belongs to one object used by one thread
// at a time.
#ifndef VL_BASE_PTR_SLOTS_H_
#define VL_BASE_PTR_SLOTS_H_

#include <cstdint>

#include "base/string_buf.h"

class CPtrSlots : protected CStringBuf {
public:
    static constexpr std::int32_t kSlotSize = static_cast<std::int32_t>(sizeof(void*));

    // Releases the storage (never what the slots point to).
    virtual ~CPtrSlots();

    CPtrSlots(const CPtrSlots&) = delete;
    CPtrSlots& operator=(const CPtrSlots&) = delete;

    // Room, counted in bytes, as on CStringBuf.
    using CStringBuf::GetCapacity;
    using CStringBuf::Reserve;

    std::int32_t GetCount() const { return m_count; }
    // The pointer in slot index; null for any index outside 0..count-1.
    void* GetAt(std::int32_t index) const;
    // 1 and the slot is set when the index lies in 0..count-1; else 0.
    std::int32_t SetAt(std::int32_t index, void* pointer);

protected:
    // How a row makes room for more slots than it has: at least double the
    // room, or exactly the slots asked for.
    enum class Growth { kDoubling, kExact };

    CPtrSlots();

    // Grows the row to index + 1 slots first when index >= count (the new
    // slots in between read as null), then SetAt. 0 when growing failed
    // (warning box) or index < 0.
    std::int32_t SetAtGrow(std::int32_t index, void* pointer, Growth growth);

    std::int32_t m_count;
};

#endif  // VL_BASE_PTR_SLOTS_H_
