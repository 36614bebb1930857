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
    friend HandlePin PinHandleCounted(HANDLE handle, Kind kind);
    void Drop();
    void* m_slot = nullptr;
    void* m_hazard = nullptr;  // the mark held, or null for a counted pin
    std::uint32_t m_index = 0;
    Object* m_object = nullptr;
};

// One hazard mark: names the slot of a pin in progress (a HandlePin's, or a
// MarkHandle caller's). Marks sit on cache lines of their own.
struct alignas(64) HazardMark {
    std::atomic<void*> slot{nullptr};
};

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
Marked MarkHandle(HANDLE handle, Kind kind);
inline void DropMark(HazardMark* mark) { mark->slot.store(nullptr, std::memory_order_release); }

// The object behind `handle` when it is of `kind`; an empty pin with
// ERROR_INVALID_HANDLE otherwise. A pin that is taken has executed a
// locked read-modify-write (the claim of its mark, or its count).
HandlePin PinHandle(HANDLE handle, Kind kind);

// As PinHandle, always counted in the slot's state (one locked instruction
// to take, one to drop; no shared_ptr copy): for a call that may block in
// the kernel (a file's write), which may hold it throughout, since a
// CloseHandle meanwhile never waits for a counted pin (the last drop
// destroys the object).
HandlePin PinHandleCounted(HANDLE handle, Kind kind);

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
