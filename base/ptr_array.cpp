/*
 * Gives the shared slot row a doubling growth policy, plus search, removal and release of the
 * storage.
 */
#include "base/ptr_array.h"

CPtrArray::CPtrArray() = default;

CPtrArray::~CPtrArray() = default;

std::int32_t CPtrArray::SetAtGrow(std::int32_t index, void* pointer) {
    return CPtrSlots::SetAtGrow(index, pointer, Growth::kDoubling);
}

std::int32_t CPtrArray::Add(void* pointer) {
    SetAtGrow(m_count, pointer);
    return m_count;
}

std::int32_t CPtrArray::RemoveAt(std::int32_t index) {
    if (index < 0 || index >= m_count) return 0;
    // Taken before the count drops: removing index 3 of 5 slots returns 2.
    std::int32_t behind = m_count - index;
    // Shortens the byte length by one slot, so the count must drop with it.
    Delete(index * kSlotSize, kSlotSize);
    --m_count;
    return behind;
}

std::int32_t CPtrArray::Find(const void* pointer) const {
    for (std::int32_t i = 0; i < m_count; ++i)
        if (GetAt(i) == pointer) return i;
    return -1;
}

std::int32_t CPtrArray::Clear() {
    m_count = 0;
    FreeStorage();
    return 0;
}
