// The process-wide handle table behind every os::HANDLE.
//
// A handle value encodes a slot index and that slot's generation, so a
// closed handle (or a stale copy of one) is never mistaken for the object now
// in its slot. Lookups hand out a counted reference: an object stays alive
// while any call is still using it, even after CloseHandle removed it from
// the table.
#ifndef VL_OS_LINUX_HANDLE_TABLE_H_
#define VL_OS_LINUX_HANDLE_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#if !defined(__x86_64__) && !defined(__aarch64__)
#include <pthread.h>
#endif

#include "os/types.h"

namespace os::detail {

enum class Kind : unsigned char { Event, Mutex, Mapping, Thread, File, Find };

// Base of every object a handle refers to. The destructor releases the
// object's resources (descriptor, lock, mapping); it runs when the last
// handle is closed and the last in-flight call has returned.
class Object {
public:
    explicit Object(Kind kind) : m_kind(kind) {}
    virtual ~Object() = default;
    Kind kind() const { return m_kind; }

    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

private:
    Kind m_kind;
};

// Enters `object` in the table. Null with the last error set when the table
// is full.
HANDLE RegisterHandle(std::shared_ptr<Object> object);

// The object behind `handle`, or null with ERROR_INVALID_HANDLE when the
// handle is null, INVALID_HANDLE_VALUE, closed, or (when `kind` is given) of
// another kind.
std::shared_ptr<Object> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle, Kind kind);

// Removes `handle` from the table and returns its object (so that the caller
// may act on the close), or null with ERROR_INVALID_HANDLE.
std::shared_ptr<Object> UnregisterHandle(HANDLE handle);

void SetInvalidHandleError();

// A reference to the object behind a handle, taken without a lock and
// without touching the object's shared_ptr count: for the calls on the hot
// path (SetEvent, ResetEvent), where a lookup must cost about one atomic
// instruction. Like a LookupHandle result, it keeps the object alive (a
// CloseHandle meanwhile defers the destruction until the pin is dropped).
// Hold it only for the duration of one call; never across a wait, and never
// while closing a handle.
//
// A pin is normally a hazard mark: the calling thread claims one of a small
// set of shared marks (one locked exchange), names the slot in it and then
// checks that the handle is still live; dropping it is a plain store. A
// destruction waits until no mark names its slot. When the thread's marks
// are all busy, the pin counts itself in the slot's state instead (one
// locked instruction to take, one to drop).
class HandlePin {
public:
    HandlePin() = default;
    ~HandlePin();
    HandlePin(HandlePin&& other) noexcept;
    HandlePin& operator=(HandlePin&& other) noexcept;
    HandlePin(const HandlePin&) = delete;
    HandlePin& operator=(const HandlePin&) = delete;

    Object* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    friend HandlePin PinHandle(HANDLE handle, Kind kind);
    // The pin of a slot taken (by `hazard`, or counted when it is null),
    // dropped again when its object is of another kind than `kind`.
    static HandlePin Holding(void* slot, void* hazard, std::size_t index, Object* object, Kind kind);
    void Drop();
    void* m_slot = nullptr;
    void* m_hazard = nullptr;  // the mark held, or null for a counted pin
    std::uint32_t m_index = 0;
    Object* m_object = nullptr;
};

// The table's layout, here for the lookups that are inline (MarkHandleFast,
// PinSlot and CountedPin).
//
// Handle value: (generation << 24) | (index + 1), shifted left by 2 so that
// it never looks like a small integer or INVALID_HANDLE_VALUE.
inline constexpr std::uintptr_t kIndexBits = 24;
inline constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
inline constexpr std::size_t kMaxSlots = kIndexMask - 1;

// A slot's state word: generation in the high 32 bits, the number of pins
// (lookups in flight) in bits 1..31, "holds a registered object" in bit 0.
// Lookups pin with one compare-and-swap; the object is released by whoever
// drops the count to zero after the slot stopped being live, so a lookup
// never takes a lock and never sees a freed object.
inline constexpr std::uint64_t kLive = 1;
inline constexpr std::uint64_t StateOf(std::uint32_t generation) {
    return static_cast<std::uint64_t>(generation) << 32;
}
inline constexpr std::uint32_t GenerationOf(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }

inline constexpr std::uint64_t kPin = 2;
inline constexpr std::uint64_t kPinMask = 0xFFFFFFFEull;

struct Slot {
    std::atomic<std::uint64_t> state{StateOf(1)};
    std::shared_ptr<Object> object;  // written only while no pin can exist
};

// Slots live in chunks that are never freed or moved (handles may be used
// during exit, and a lookup holds a bare slot pointer).
inline constexpr std::size_t kChunkBits = 10;
inline constexpr std::size_t kChunkSlots = std::size_t{1} << kChunkBits;
inline constexpr std::size_t kChunkCount = (kMaxSlots + kChunkSlots - 1) / kChunkSlots;
extern std::atomic<Slot*> g_chunks[kChunkCount];

inline Slot* SlotAt(std::size_t index) {
    Slot* chunk = g_chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (kChunkSlots - 1)] : nullptr;
}

inline bool Decode(HANDLE handle, std::size_t* index, std::uint32_t* generation) {
    std::uintptr_t v = reinterpret_cast<std::uintptr_t>(handle);
    if (v == 0 || handle == INVALID_HANDLE_VALUE || (v & 3) != 0) return false;
    v >>= 2;
    std::uintptr_t i = v & kIndexMask;
    if (i == 0 || i - 1 >= kMaxSlots) return false;
    *index = i - 1;
    *generation = static_cast<std::uint32_t>(v >> kIndexBits);
    return true;
}

// Counts a pin in the live slot of `handle` (one locked instruction) and
// returns the slot; null when the handle is not registered, or when 2^31
// pins are in flight.
inline Slot* PinSlot(HANDLE handle, std::size_t* index) {
    std::uint32_t generation;
    if (!Decode(handle, index, &generation)) return nullptr;
    Slot* slot = SlotAt(*index);
    if (!slot) return nullptr;
    std::uint64_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & kLive) == 0 || GenerationOf(state) != generation) return nullptr;
        if ((state & kPinMask) == kPinMask) return nullptr;  // 2^31 lookups in flight: refuse
        if (slot->state.compare_exchange_weak(state, state + kPin, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) [[likely]]
            return slot;
    }
}

// Releases the slot of a closed handle whose last pin has just been
// dropped (`state` is its state after that drop).
void ReclaimUnpinned(Slot* slot, std::size_t index, std::uint64_t state);

// Drops a pin that PinSlot counted.
inline void UnpinSlot(Slot* slot, std::size_t index) {
    const std::uint64_t old = slot->state.fetch_sub(kPin, std::memory_order_acq_rel);
    if ((old & kLive) == 0 && (old & kPinMask) == kPin) [[unlikely]]
        ReclaimUnpinned(slot, index, old - kPin);
}

// One hazard mark: names the slot of a pin in progress (a HandlePin's, or a
// MarkHandle caller's). Marks sit on cache lines of their own. A thread
// starts its search at a place of its own, so that threads seldom share a
// mark's cache line.
struct alignas(64) HazardMark {
    std::atomic<void*> slot{nullptr};
};
inline constexpr std::size_t kHazards = 64;
extern HazardMark g_hazards[kHazards];

// The thread's own starting place. The thread pointer is what pthread_self
// returns, read without a call.
inline std::size_t HazardStart() {
#if defined(__x86_64__) || defined(__aarch64__)
    std::uint64_t t = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    std::uint64_t t = static_cast<std::uint64_t>(pthread_self());
#endif
    t *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(t >> 58) % kHazards;
}

// The lightest pin, for the call that runs once per record a channel
// writes (SetEvent), handed back in registers. With `object` set: the live
// object of `kind` behind the handle, kept alive by the hazard `mark` until
// DropMark; no HandlePin is made and nothing is counted, and, like a pin,
// the mark was claimed with a locked read-modify-write. Both null: as an
// empty pin (ERROR_INVALID_HANDLE). Only `object` null: every mark this
// thread may use is taken; nothing is held, and the caller takes
// PinHandle, which counts itself.
struct Marked {
    Object* object;
    HazardMark* mark;
};
// Every case but the common one: the thread's own first mark free and the
// handle live and of `kind`.
Marked MarkHandleSlow(HANDLE handle, Kind kind);
inline void DropMark(HazardMark* mark);
// The common case alone: the live object of `kind` behind the handle, held
// by the thread's own first mark (in `*mark`) until DropMark. Null, with
// nothing held and no error set, in every other case; the caller then takes
// MarkHandleSlow. Makes no call, so that a caller whose other ways are all
// tail calls needs no stack frame: a store to the stack just before the
// claim would have to drain ahead of its locked instruction.
inline Object* MarkHandleFast(HANDLE handle, Kind kind, HazardMark** mark) {
    std::size_t index;
    std::uint32_t generation;
    Slot* slot;
    if (!Decode(handle, &index, &generation) || (slot = SlotAt(index)) == nullptr) [[unlikely]]
        return nullptr;
    HazardMark& own = g_hazards[HazardStart()];
    void* expected = nullptr;
    if (!own.slot.compare_exchange_strong(expected, slot, std::memory_order_seq_cst)) [[unlikely]]
        return nullptr;
    // After the claim, in one order with the destruction's look at the
    // marks: either this load sees the slot no longer live, or the
    // destruction sees the mark and waits for it.
    const std::uint64_t state = slot->state.load(std::memory_order_seq_cst);
    if ((state & kLive) != 0 && GenerationOf(state) == generation) [[likely]] {
        Object* object = slot->object.get();
        if (object->kind() == kind) [[likely]] {
            *mark = &own;
            return object;
        }
    }
    DropMark(&own);
    return nullptr;
}
inline Marked MarkHandle(HANDLE handle, Kind kind) {
    HazardMark* mark;
    if (Object* object = MarkHandleFast(handle, kind, &mark)) [[likely]]
        return Marked{object, mark};
    return MarkHandleSlow(handle, kind);
}
inline void DropMark(HazardMark* mark) { mark->slot.store(nullptr, std::memory_order_release); }

// The object behind `handle` when it is of `kind`; an empty pin with
// ERROR_INVALID_HANDLE otherwise. A pin that is taken has executed a
// locked read-modify-write (the claim of its mark, or its count).
HandlePin PinHandle(HANDLE handle, Kind kind);

// A pin always counted in the slot's state (one locked instruction to
// take, one to drop; no shared_ptr copy), held for its own lifetime: for a
// call that may block in the kernel (a file's write), which may hold it
// throughout, since a CloseHandle meanwhile never waits for a counted pin
// (the last drop destroys the object). The object behind `handle` when it
// is of `kind`, else empty with ERROR_INVALID_HANDLE. Taken and dropped
// inline: the write of every log line takes one.
class CountedPin {
public:
    CountedPin(HANDLE handle, Kind kind) {
        m_slot = PinSlot(handle, &m_index);
        if (m_slot != nullptr) [[likely]] {
            m_object = m_slot->object.get();
            if (m_object->kind() == kind) [[likely]]
                return;
            UnpinSlot(m_slot, m_index);
            m_slot = nullptr;
            m_object = nullptr;
        }
        SetInvalidHandleError();
    }
    ~CountedPin() {
        if (m_slot != nullptr) UnpinSlot(m_slot, m_index);
    }
    CountedPin(const CountedPin&) = delete;
    CountedPin& operator=(const CountedPin&) = delete;

    Object* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    Slot* m_slot;
    std::size_t m_index = 0;
    Object* m_object = nullptr;
};

// A full fence (earlier stores before later loads) for a caller that has
// just taken a pin. On x86 the pin's locked instruction already is
// one, so only the compiler must be kept from moving accesses across this
// point; elsewhere it is a real fence. Saves a second locked instruction on
// SetEvent's path, which runs once per record a channel writes.
inline void FenceAfterPin() {
#if defined(__x86_64__) || defined(__i386__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle, Kind kind) {
    std::shared_ptr<Object> object = LookupHandle(handle);
    if (!object) return nullptr;
    if (object->kind() != kind) {
        SetInvalidHandleError();
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

}  // namespace os::detail

#endif  // VL_OS_LINUX_HANDLE_TABLE_H_
