/*
 * Gives the shared slot row exact growth, and empties it by zeroing its bytes instead of freeing
 * them.
 */
#include "base/ptr_vector.h"

CPtrVector::CPtrVector() = default;

CPtrVector::~CPtrVector() = default;

std::int32_t CPtrVector::SetAtGrow(std::int32_t index, void* pointer) {
    return CPtrSlots::SetAtGrow(index, pointer, Growth::kExact);
}

std::int32_t CPtrVector::Add(void* pointer) {
    SetAtGrow(m_count, pointer);
    return m_count;
}

void CPtrVector::Reset() {
    m_count = 0;
    ZeroFill();
}
