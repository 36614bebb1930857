#include "base/mutex.h"

#include "base/object_acl.h"
#include "os/handle.h"
#include "os/sync.h"

namespace base {

os::HANDLE CreateMutexForObjects(bool initialOwner, const char* name, bool* owned) {
    if (owned != nullptr) *owned = false;
    return CreateOrJoinWithObjectAcl(
        name,
        [&](os::LPSECURITY_ATTRIBUTES attributes) {
            os::HANDLE handle = os::CreateMutexA(attributes, initialOwner ? os::TRUE_ : os::FALSE_, name);
            if (owned != nullptr)
                *owned = handle != nullptr && initialOwner && os::GetLastError() != os::ERROR_ALREADY_EXISTS;
            return handle;
        },
        // A joined mutex is not new, so there is no initial ownership to take.
        [&] { return os::OpenMutexA(kMutexOpenRights, os::FALSE_, name); });
}

}  // namespace base

CMutex::~CMutex() { Close(); }

std::int32_t CMutex::Create(bool initiallyOwned, const char* name) {
    if (m_handle != nullptr) return 0;
    bool owned = false;
    m_handle = base::CreateMutexForObjects(initiallyOwned, name, &owned);
    m_levels.store(owned ? 1 : 0, std::memory_order_relaxed);
    return m_handle != nullptr ? 1 : 0;
}

std::int32_t CMutex::Open(bool inherit, const char* name) {
    if (m_handle != nullptr) return 0;
    m_handle = os::OpenMutexA(base::kMutexOpenRights, inherit ? os::TRUE_ : os::FALSE_, name);
    return m_handle != nullptr ? 1 : 0;
}

os::DWORD CMutex::Wait(os::DWORD milliseconds) {
    if (m_handle == nullptr) return os::WAIT_OBJECT_0;
    const os::DWORD result = os::WaitForSingleObject(m_handle, milliseconds);
    if (result == os::WAIT_OBJECT_0 || result == os::WAIT_ABANDONED) m_levels.fetch_add(1, std::memory_order_relaxed);
    return result;
}

std::int32_t CMutex::Release() {
    if (m_handle == nullptr) return 0;
    // Refused (not the owner) changes nothing.
    if (os::ReleaseMutex(m_handle)) DropLevel();
    return 1;
}

void CMutex::DropLevel() {
    std::int32_t levels = m_levels.load(std::memory_order_relaxed);
    while (levels > 0 && !m_levels.compare_exchange_weak(levels, levels - 1, std::memory_order_relaxed)) {
    }
}

void CMutex::Close() {
    if (m_handle == nullptr) return;
    // Only a level this object took, and only by the thread that owns the
    // mutex (the release is refused otherwise): a level the caller holds
    // through another handle of the same mutex is not this object's to give.
    if (m_levels.load(std::memory_order_relaxed) > 0 && os::ReleaseMutex(m_handle)) DropLevel();
    m_levels.store(0, std::memory_order_relaxed);
    os::CloseHandle(m_handle);
    m_handle = nullptr;
}

CMutexLock::CMutexLock(CMutex* mutex) : m_mutex(mutex) {
    if (m_mutex != nullptr) m_mutex->Wait(os::INFINITE);
}

CMutexLock::~CMutexLock() {
    if (m_mutex != nullptr) m_mutex->Release();
}
