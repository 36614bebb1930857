#include "base/mutex.h"

#include "base/object_acl.h"
#include "os/handle.h"
#include "os/sync.h"

namespace base {

os::HANDLE CreateMutexForObjects(bool initialOwner, const char* name) {
    return CreateOrJoinWithObjectAcl(
        name,
        [&](os::LPSECURITY_ATTRIBUTES attributes) {
            return os::CreateMutexA(attributes, initialOwner ? os::TRUE_ : os::FALSE_, name);
        },
        // A joined mutex is not new, so there is no initial ownership to take.
        [&] { return os::OpenMutexA(kMutexOpenRights, os::FALSE_, name); });
}

}  // namespace base

CMutex::~CMutex() { Close(); }

std::int32_t CMutex::Create(bool initiallyOwned, const char* name) {
    if (m_handle != nullptr) return 0;
    m_handle = base::CreateMutexForObjects(initiallyOwned, name);
    return m_handle != nullptr ? 1 : 0;
}

std::int32_t CMutex::Open(bool inherit, const char* name) {
    if (m_handle != nullptr) return 0;
    m_handle = os::OpenMutexA(base::kMutexOpenRights, inherit ? os::TRUE_ : os::FALSE_, name);
    return m_handle != nullptr ? 1 : 0;
}

os::DWORD CMutex::Wait(os::DWORD milliseconds) {
    if (m_handle == nullptr) return os::WAIT_OBJECT_0;
    return os::WaitForSingleObject(m_handle, milliseconds);
}

std::int32_t CMutex::Release() {
    if (m_handle == nullptr) return 0;
    os::ReleaseMutex(m_handle);  // refused (not the owner) changes nothing
    return 1;
}

void CMutex::Close() {
    if (m_handle == nullptr) return;
    os::ReleaseMutex(m_handle);
    os::CloseHandle(m_handle);
    m_handle = nullptr;
}

CMutexLock::CMutexLock(CMutex* mutex) : m_mutex(mutex) {
    if (m_mutex != nullptr) m_mutex->Wait(os::INFINITE);
}

CMutexLock::~CMutexLock() {
    if (m_mutex != nullptr) m_mutex->Release();
}
