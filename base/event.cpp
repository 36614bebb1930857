/*
 * Holds one event handle, null meaning none: Create and Open fill it only while it is null, and
 * Close makes it null again so that either can be used once more.
 */
#include "base/event.h"

#include "base/object_acl.h"
#include "os/handle.h"
#include "os/sync.h"

namespace base {

os::HANDLE CreateEventForObjects(bool manualReset, bool initialState, const char* name) {
    return CreateOrJoinWithObjectAcl(
        name,
        [&](os::LPSECURITY_ATTRIBUTES attributes) {
            return os::CreateEventA(attributes, manualReset ? os::TRUE_ : os::FALSE_,
                                    initialState ? os::TRUE_ : os::FALSE_, name);
        },
        [&] { return os::OpenEventA(kEventOpenRights, os::FALSE_, name); });
}

}  // namespace base

CEvent::~CEvent() {
    if (m_handle != nullptr) {
        // Must come before Close, which nulls the handle and would turn Set into a no-op.
        Set();
        Close();
    }
}

void CEvent::Create(bool manualReset, bool initialState, const char* name) {
    if (m_handle != nullptr) return;
    m_handle = base::CreateEventForObjects(manualReset, initialState, name);
}

std::int32_t CEvent::Open(bool inherit, const char* name) {
    if (m_handle != nullptr) return 0;
    m_handle = os::OpenEventA(base::kEventOpenRights, inherit ? os::TRUE_ : os::FALSE_, name);
    return m_handle != nullptr ? 1 : 0;
}

void CEvent::Set() {
    if (m_handle != nullptr) os::SetEvent(m_handle);
}

void CEvent::Reset() {
    if (m_handle != nullptr) os::ResetEvent(m_handle);
}

os::DWORD CEvent::Wait(os::DWORD milliseconds) {
    // A missing event looks just like a signalled one, so a caller that must tell them apart
    // checks IsValid first.
    if (m_handle == nullptr) return os::WAIT_OBJECT_0;
    return os::WaitForSingleObject(m_handle, milliseconds);
}

void CEvent::Close() {
    if (m_handle == nullptr) return;
    os::CloseHandle(m_handle);
    // Keeps the destructor from signalling and closing a handle already closed.
    m_handle = nullptr;
}
