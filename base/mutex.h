// CMutex: the owner of one mutex handle, and CMutexLock, its scoped hold.
// The duplex channel serialises both of its ends, across processes, with a
// named CMutex.
//
// Thread safety: one thread at a time creates, opens and closes a CMutex.
// Once a handle is held, Wait and Release may be called from several threads
// at once, as long as nobody closes it meanwhile. The mutex is recursive for
// the thread that owns it, and a wait that finds its owner's process dead
// gets it abandoned (WAIT_ABANDONED) and owns it.
#ifndef VL_BASE_MUTEX_H_
#define VL_BASE_MUTEX_H_

#include <atomic>
#include <cstdint>

#include "os/types.h"

namespace base {

// Creates a mutex with the security attributes for new objects
// (base::CreateWithObjectAcl). A named mutex that already exists is joined:
// the layer hands it back when the caller may open it with full rights, and
// when it refuses (ERROR_ACCESS_DENIED) the mutex is opened with SYNCHRONIZE
// | MUTEX_MODIFY_STATE instead. initialOwner takes effect only for a mutex
// that is new; `owned` (when not null) then tells whether the caller owns
// it. Null on failure, with the last error set.
os::HANDLE CreateMutexForObjects(bool initialOwner, const char* name, bool* owned = nullptr);

// The rights asked for when opening a mutex someone else created.
inline constexpr os::DWORD kMutexOpenRights = os::SYNCHRONIZE | os::MUTEX_MODIFY_STATE;

}  // namespace base

class CMutex {
public:
    CMutex() = default;
    virtual ~CMutex();  // Close

    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // 0 when a handle is held; otherwise creates the mutex (see
    // base::CreateMutexForObjects): 1 when a handle came back, else 0.
    std::int32_t Create(bool initiallyOwned, const char* name);

    // 0 when a handle is held; otherwise opens the named mutex with
    // SYNCHRONIZE | MUTEX_MODIFY_STATE: 1 when it opened, else 0.
    std::int32_t Open(bool inherit, const char* name);

    // WaitForSingleObject's result (WAIT_ABANDONED too means the caller owns
    // it now); 0 at once without a handle.
    os::DWORD Wait(os::DWORD milliseconds);

    // Releases one level of ownership: 1 whenever a handle is held, also
    // when the caller did not own the mutex (the release then does nothing);
    // 0 without a handle.
    std::int32_t Release();

    // When a handle is held: releases one level of ownership if this object
    // took one (by Create with initial ownership or a successful Wait) that
    // was not released yet and the caller owns the mutex, then closes the
    // handle and forgets it. A level the caller holds through another
    // handle of the same mutex stays held.
    void Close();

    bool IsValid() const { return m_handle != nullptr; }
    os::HANDLE GetHandle() const { return m_handle; }

private:
    void DropLevel();

    os::HANDLE m_handle = nullptr;
    // Levels of ownership taken through this object and not released yet.
    std::atomic<std::int32_t> m_levels{0};
};

// Holds a CMutex for its own lifetime: the constructor waits without a time
// limit, the destructor releases. The wait's result is not examined, so an
// abandoned mutex counts as taken; on a CMutex without a handle both do
// nothing.
class CMutexLock {
public:
    explicit CMutexLock(CMutex* mutex);
    virtual ~CMutexLock();

    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    CMutex* m_mutex;
};

#endif  // VL_BASE_MUTEX_H_
