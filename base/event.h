// CEvent: the owner of one event handle (channel read events, the
// subscriber's exit event, the duplex channel's events).
//
// Thread safety: one thread at a time creates, opens and closes a CEvent.
// Once a handle is held, Set, Reset and Wait may be called from several
// threads at once, as long as nobody closes it meanwhile.
#ifndef VL_BASE_EVENT_H_
#define VL_BASE_EVENT_H_

#include <cstdint>

#include "os/types.h"

namespace base {

// Creates an event with the security attributes for new objects
// (base::CreateWithObjectAcl). A named event that already exists is joined:
// the layer hands it back when the caller may open it with full rights, and
// when it refuses (ERROR_ACCESS_DENIED: the list grants full rights to
// nobody but the owner) the event is opened with SYNCHRONIZE |
// EVENT_MODIFY_STATE instead. Null on failure, with the last error set.
os::HANDLE CreateEventForObjects(bool manualReset, bool initialState, const char* name);

// The rights asked for when opening an event someone else created.
inline constexpr os::DWORD kEventOpenRights = os::SYNCHRONIZE | os::EVENT_MODIFY_STATE;

}  // namespace base

class CEvent {
public:
    CEvent() = default;
    // Signals the event, then closes it: a waiter on the same event (through
    // any handle, in any process) is released once when its owner goes away.
    ~CEvent();

    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Does nothing when a handle is held. Otherwise creates the event (see
    // base::CreateEventForObjects; name may be null for an unnamed event);
    // the outcome is seen through IsValid.
    void Create(bool manualReset, bool initialState, const char* name);

    // 0 when a handle is held (the first stays); otherwise opens the named
    // event with SYNCHRONIZE | EVENT_MODIFY_STATE: 1 when it opened, else 0.
    std::int32_t Open(bool inherit, const char* name);

    // SetEvent / ResetEvent when a handle is held; nothing otherwise.
    void Set();
    void Reset();

    // WaitForSingleObject's result; 0 (WAIT_OBJECT_0) at once without a handle.
    os::DWORD Wait(os::DWORD milliseconds);

    bool IsValid() const { return m_handle != nullptr; }
    os::HANDLE GetHandle() const { return m_handle; }

    // Closes and forgets the handle, when one is held.
    void Close();

private:
    os::HANDLE m_handle = nullptr;
};

#endif  // VL_BASE_EVENT_H_
