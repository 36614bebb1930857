#include "os/linux/handle_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "os/sync.h"

namespace os::detail {

std::atomic<Slot*> g_chunks[kChunkCount];
HazardMark g_hazards[kHazards];

namespace {

// What is left of a pointer above the index and the two low zero bits.
constexpr std::uint32_t kMaxGeneration =
    sizeof(std::uintptr_t) >= 8 ? 0x3FFFFFFFu : (1u << (sizeof(std::uintptr_t) * 8 - kIndexBits - 2)) - 1;

std::mutex g_mutex;  // guards allocation and the free list only
std::size_t g_used = 0;
std::vector<std::uint32_t>* g_free = nullptr;  // never freed, see above

HANDLE Encode(std::size_t index, std::uint32_t generation) {
    std::uintptr_t v = (static_cast<std::uintptr_t>(generation) << kIndexBits) | (index + 1);
    return reinterpret_cast<HANDLE>(v << 2);
}

constexpr std::size_t kHazardProbes = 4;

enum class HazardPin { kPinned, kNotLive, kBusy };

// Claims a mark for `slot` and checks the handle's generation behind it.
HazardPin PinByHazard(Slot* slot, std::uint32_t generation, HazardMark** out) {
    const std::size_t start = HazardStart();
    for (std::size_t probe = 0; probe < kHazardProbes; ++probe) {
        HazardMark& h = g_hazards[(start + probe) % kHazards];
        // The thread's own first mark is claimed at once (it is nearly always
        // free, and a look first would wait for the store that dropped it);
        // the others are looked at first, so that a busy one's line stays
        // with its holder.
        void* expected = nullptr;
        if ((probe != 0 && h.slot.load(std::memory_order_relaxed) != nullptr) ||
            !h.slot.compare_exchange_strong(expected, slot, std::memory_order_seq_cst))
            continue;
        // After the claim, in one order with the destruction's look at the
        // marks (see Reclaim): either this load sees the slot no longer
        // live, or the destruction sees the mark and waits for it.
        const std::uint64_t state = slot->state.load(std::memory_order_seq_cst);
        if ((state & kLive) == 0 || GenerationOf(state) != generation) {
            h.slot.store(nullptr, std::memory_order_release);
            return HazardPin::kNotLive;
        }
        *out = &h;
        return HazardPin::kPinned;
    }
    return HazardPin::kBusy;
}

// Waits until no mark names `slot`. Marks are held for one short call.
void WaitForHazards(Slot* slot) {
    FullFence();
    for (HazardMark& h : g_hazards) {
        while (h.slot.load(std::memory_order_seq_cst) == static_cast<void*>(slot)) std::this_thread::yield();
    }
}

void Reclaim(Slot* slot, std::size_t index, std::uint64_t state) {
    // The slot stopped being live before the count that called us dropped
    // to zero; a hazard pin taken before that may still be in its call.
    WaitForHazards(slot);
    std::shared_ptr<Object> object = std::move(slot->object);
    std::uint32_t next = (GenerationOf(state) % kMaxGeneration) + 1;
    slot->state.store(StateOf(next), std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_free->push_back(static_cast<std::uint32_t>(index));
    }
    // The destructor (which may close descriptors and unlink names) runs
    // outside every lock.
    object.reset();
}

}  // namespace

void ReclaimUnpinned(Slot* slot, std::size_t index, std::uint64_t state) { Reclaim(slot, index, state); }

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE RegisterHandle(std::shared_ptr<Object> object) {
    std::size_t index;
    Slot* slot;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_free) g_free = new std::vector<std::uint32_t>();
        if (!g_free->empty()) {
            index = g_free->back();
            g_free->pop_back();
        } else {
            if (g_used >= kMaxSlots) {
                SetLastError(ERROR_TOO_MANY_OPEN_FILES);
                return nullptr;
            }
            // Room in the free list for this slot's return is made now, so
            // that closing a handle never allocates (and never throws).
            if (g_free->capacity() < g_used + 1) {
                try {
                    g_free->reserve(2 * (g_used + 1));
                } catch (const std::bad_alloc&) {
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return nullptr;
                }
            }
            index = g_used;
            std::atomic<Slot*>& chunk = g_chunks[index >> kChunkBits];
            if (!chunk.load(std::memory_order_relaxed)) {
                Slot* fresh = new (std::nothrow) Slot[kChunkSlots];
                if (!fresh) {
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return nullptr;
                }
                chunk.store(fresh, std::memory_order_release);
            }
            ++g_used;
        }
        slot = SlotAt(index);
    }
    // The slot is free: no pin can exist until the live bit is published.
    slot->object = std::move(object);
    std::uint64_t state = slot->state.load(std::memory_order_relaxed);
    slot->state.store(state | kLive, std::memory_order_release);
    return Encode(index, GenerationOf(state));
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    std::size_t index;
    Slot* slot = PinSlot(handle, &index);
    if (!slot) {
        SetInvalidHandleError();
        return nullptr;
    }
    std::shared_ptr<Object> object = slot->object;
    UnpinSlot(slot, index);
    return object;
}

std::shared_ptr<Object> UnregisterHandle(HANDLE handle) {
    std::size_t index;
    Slot* slot = PinSlot(handle, &index);
    if (!slot) {
        SetInvalidHandleError();
        return nullptr;
    }
    std::uint64_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & kLive) == 0) {  // another thread closed it first
            UnpinSlot(slot, index);
            SetInvalidHandleError();
            return nullptr;
        }
        if (slot->state.compare_exchange_weak(state, state & ~kLive, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            break;
    }
    std::shared_ptr<Object> object = slot->object;  // our own pin keeps it in place
    UnpinSlot(slot, index);
    return object;
}

void HandlePin::Drop() {
    if (m_hazard) {
        static_cast<HazardMark*>(m_hazard)->slot.store(nullptr, std::memory_order_release);
    } else if (m_slot) {
        UnpinSlot(static_cast<Slot*>(m_slot), m_index);
    }
    m_slot = nullptr;
    m_hazard = nullptr;
    m_object = nullptr;
}

HandlePin::~HandlePin() { Drop(); }

HandlePin::HandlePin(HandlePin&& other) noexcept
    : m_slot(other.m_slot), m_hazard(other.m_hazard), m_index(other.m_index), m_object(other.m_object) {
    other.m_slot = nullptr;
    other.m_hazard = nullptr;
    other.m_object = nullptr;
}

HandlePin& HandlePin::operator=(HandlePin&& other) noexcept {
    if (this != &other) {
        Drop();
        m_slot = other.m_slot;
        m_hazard = other.m_hazard;
        m_index = other.m_index;
        m_object = other.m_object;
        other.m_slot = nullptr;
        other.m_hazard = nullptr;
        other.m_object = nullptr;
    }
    return *this;
}

Marked MarkHandleSlow(HANDLE handle, Kind kind) {
    // What a busy result holds in `mark`: any non-null value that is no mark.
    static HazardMark s_busy;
    std::size_t index;
    std::uint32_t generation;
    Slot* slot = nullptr;
    HazardMark* mark = nullptr;
    if (Decode(handle, &index, &generation) && (slot = SlotAt(index)) != nullptr) {
        switch (PinByHazard(slot, generation, &mark)) {
            case HazardPin::kPinned: {
                Object* object = slot->object.get();
                if (object->kind() == kind) return Marked{object, mark};
                DropMark(mark);
                break;
            }
            case HazardPin::kNotLive: break;
            case HazardPin::kBusy: return Marked{nullptr, &s_busy};
        }
    }
    SetInvalidHandleError();
    return Marked{nullptr, nullptr};
}

HandlePin PinHandle(HANDLE handle, Kind kind) {
    std::size_t index;
    std::uint32_t generation;
    Slot* slot = nullptr;
    HazardMark* hazard = nullptr;
    if (Decode(handle, &index, &generation) && (slot = SlotAt(index)) != nullptr) {
        switch (PinByHazard(slot, generation, &hazard)) {
            case HazardPin::kPinned: break;
            case HazardPin::kNotLive: slot = nullptr; break;
            case HazardPin::kBusy: slot = PinSlot(handle, &index); break;
        }
    }
    if (!slot) {
        SetInvalidHandleError();
        return HandlePin();
    }
    return HandlePin::Holding(slot, hazard, index, slot->object.get(), kind);
}

HandlePin HandlePin::Holding(void* slot, void* hazard, std::size_t index, Object* object, Kind kind) {
    HandlePin pin;
    pin.m_slot = slot;
    pin.m_hazard = hazard;
    pin.m_index = static_cast<std::uint32_t>(index);
    pin.m_object = object;
    if (object->kind() != kind) {
        pin.Drop();
        SetInvalidHandleError();
    }
    return pin;
}

}  // namespace os::detail
