#include "base/ptr_vector.h"

#include <climits>
#include <cstring>

namespace {

// The most slots whose bytes (plus the buffer's spare area) a 32-bit
// capacity can describe.
constexpr std::int32_t kMaxSlots = (INT32_MAX - 256) / CPtrVector::kSlotSize;

}  // namespace

CPtrVector::CPtrVector() : m_count(0) {}

CPtrVector::~CPtrVector() = default;

void* CPtrVector::GetAt(std::int32_t index) const {
    if (index < 0 || index >= m_count) return nullptr;
    void* pointer;
    std::memcpy(&pointer, GetData() + static_cast<std::size_t>(index) * kSlotSize, sizeof pointer);
    return pointer;
}

std::int32_t CPtrVector::SetAt(std::int32_t index, void* pointer) {
    if (GetData() == nullptr || index < 0 || index >= m_count) return 0;
    std::memcpy(GetData() + static_cast<std::size_t>(index) * kSlotSize, &pointer, sizeof pointer);
    return 1;
}

std::int32_t CPtrVector::SetAtGrow(std::int32_t index, void* pointer) {
    if (index >= m_count && index < kMaxSlots) {
        std::int32_t slots = index + 1;
        Reserve(slots * kSlotSize);
        if (GetCapacity() / kSlotSize >= slots) {
            std::memset(GetData() + static_cast<std::size_t>(m_count) * kSlotSize, 0,
                        static_cast<std::size_t>(slots - m_count) * kSlotSize);
            SetLength(slots * kSlotSize);
            m_count = slots;
        }
    }
    return SetAt(index, pointer);
}

std::int32_t CPtrVector::Add(void* pointer) {
    SetAtGrow(m_count, pointer);
    return m_count;
}

void CPtrVector::Reset() {
    m_count = 0;
    ZeroFill();
}
