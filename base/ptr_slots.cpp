#include "base/ptr_slots.h"

#include <cstring>

namespace {

// The most slots whose bytes fit the largest capacity of the buffer.
constexpr std::int32_t kMaxSlots = CStringBuf::kMaxCapacity / CPtrSlots::kSlotSize;

}  // namespace

CPtrSlots::CPtrSlots() : m_count(0) {}

CPtrSlots::~CPtrSlots() = default;

void* CPtrSlots::GetAt(std::int32_t index) const {
    if (index < 0 || index >= m_count) return nullptr;
    void* pointer;
    std::memcpy(&pointer, GetData() + static_cast<std::size_t>(index) * kSlotSize, sizeof pointer);
    return pointer;
}

std::int32_t CPtrSlots::SetAt(std::int32_t index, void* pointer) {
    if (GetData() == nullptr || index < 0 || index >= m_count) return 0;
    std::memcpy(GetData() + static_cast<std::size_t>(index) * kSlotSize, &pointer, sizeof pointer);
    return 1;
}

std::int32_t CPtrSlots::SetAtGrow(std::int32_t index, void* pointer, Growth growth) {
    if (index >= m_count && index < kMaxSlots) {
        std::int32_t slots = index + 1;
        std::int32_t room = GetCapacity() / kSlotSize;
        if (room < slots) {
            std::int64_t wanted = slots;
            if (growth == Growth::kDoubling) {
                // At least double, so that a run of Adds reallocates rarely.
                wanted = room > 0 ? 2 * static_cast<std::int64_t>(room) : 16;
                if (wanted < slots) wanted = slots;
                if (wanted > kMaxSlots) wanted = kMaxSlots;
            }
            Reserve(static_cast<std::int32_t>(wanted) * kSlotSize);
        }
        if (GetCapacity() / kSlotSize >= slots) {
            // Slots behind the count may still hold what an earlier fill or
            // removal left there; the new ones must read as null.
            std::memset(GetData() + static_cast<std::size_t>(m_count) * kSlotSize, 0,
                        static_cast<std::size_t>(slots - m_count) * kSlotSize);
            SetLength(slots * kSlotSize);
            m_count = slots;
        }
    }
    return SetAt(index, pointer);
}
