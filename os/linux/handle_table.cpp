#include "os/linux/handle_table.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "os/handle.h"

namespace os::detail {

namespace {

// Handle value: (generation << 24) | (index + 1), shifted left by 2 so that
// it never looks like a small integer or INVALID_HANDLE_VALUE.
constexpr std::uintptr_t kIndexBits = 24;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
constexpr std::size_t kMaxSlots = kIndexMask - 1;
// What is left of a pointer above the index and the two low zero bits.
constexpr std::uint32_t kMaxGeneration =
    sizeof(std::uintptr_t) >= 8 ? 0x3FFFFFFFu : (1u << (sizeof(std::uintptr_t) * 8 - kIndexBits - 2)) - 1;

struct Slot {
    std::shared_ptr<Object> object;
    std::uint32_t generation = 1;
};

std::mutex g_mutex;
std::vector<Slot>* g_slots = nullptr;   // never freed: handles may be used during exit
std::vector<std::uint32_t>* g_free = nullptr;

HANDLE Encode(std::size_t index, std::uint32_t generation) {
    std::uintptr_t v = (static_cast<std::uintptr_t>(generation) << kIndexBits) | (index + 1);
    return reinterpret_cast<HANDLE>(v << 2);
}

bool Decode(HANDLE handle, std::size_t* index, std::uint32_t* generation) {
    std::uintptr_t v = reinterpret_cast<std::uintptr_t>(handle);
    if (v == 0 || handle == INVALID_HANDLE_VALUE || (v & 3) != 0) return false;
    v >>= 2;
    std::uintptr_t i = v & kIndexMask;
    if (i == 0) return false;
    *index = i - 1;
    *generation = static_cast<std::uint32_t>(v >> kIndexBits);
    return true;
}

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE RegisterHandle(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_slots) {
        g_slots = new std::vector<Slot>();
        g_free = new std::vector<std::uint32_t>();
    }
    std::size_t index;
    if (!g_free->empty()) {
        index = g_free->back();
        g_free->pop_back();
    } else {
        if (g_slots->size() >= kMaxSlots) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return nullptr;
        }
        index = g_slots->size();
        g_slots->emplace_back();
    }
    Slot& slot = (*g_slots)[index];
    slot.object = std::move(object);
    return Encode(index, slot.generation);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    std::size_t index;
    std::uint32_t generation;
    if (Decode(handle, &index, &generation)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_slots && index < g_slots->size()) {
            Slot& slot = (*g_slots)[index];
            if (slot.object && slot.generation == generation) return slot.object;
        }
    }
    SetInvalidHandleError();
    return nullptr;
}

std::shared_ptr<Object> UnregisterHandle(HANDLE handle) {
    std::size_t index;
    std::uint32_t generation;
    if (Decode(handle, &index, &generation)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_slots && index < g_slots->size()) {
            Slot& slot = (*g_slots)[index];
            if (slot.object && slot.generation == generation) {
                std::shared_ptr<Object> object = std::move(slot.object);
                slot.object.reset();
                slot.generation = (slot.generation % kMaxGeneration) + 1;
                g_free->push_back(static_cast<std::uint32_t>(index));
                return object;
            }
        }
    }
    SetInvalidHandleError();
    return nullptr;
}

}  // namespace os::detail
