// CCritSec: one critical section (a recursive, process-private lock) with an
// initialised flag, and CAutoLock, its scoped hold. The log file serialises
// its writers with one; the timer engine's queue uses one as the engine lock.
// Init and Lock, which warn through a message box, live in a unit of their
// own (crit_sec_guarded.cpp): a library that sets its sections up with
// InitDirect and takes them with LockDirect or CAutoLock links no box.
//
// Thread safety: Init may be called from several threads at once (the first
// call initialises, the others wait for it and then do nothing). Lock and
// Unlock may be called from any thread once the section is initialised; the
// owning thread may lock again (each Lock needs its Unlock). Destruction
// must not race with any other use.
#ifndef VL_BASE_CRIT_SEC_H_
#define VL_BASE_CRIT_SEC_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "os/thread.h"

class CCritSec {
public:
    CCritSec() = default;  // not initialised
    // Deletes the section when it was initialised.
    virtual ~CCritSec();

    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    // Initialises the section unless it already is. When the layer cannot
    // set it up, shows the warning box " InitializeCriticalSection error"
    // (caption "ok") and leaves it uninitialised, so a later Init tries again.
    void Init();

    // As Init, but directly: no exception guard and no warning box. When the
    // layer cannot set the section up, its std::bad_alloc reaches the caller
    // and the section stays uninitialised. For the timer engine's queue,
    // whose library shows no message boxes at all.
    void InitDirect();

    bool IsInitialised() const { return m_initialised.load(std::memory_order_acquire) != 0; }

    // Initialised: enters the section and returns 1. Otherwise shows the
    // warning box " lock error" (caption "ok") and returns 0.
    std::int32_t Lock();

    // Initialised: leaves the section, 1. Otherwise 0.
    std::int32_t Unlock() {
        if (!IsInitialised()) return 0;
        os::LeaveCriticalSection(&m_section);
        return 1;
    }

    // As Lock, but without the warning box: 0 when not initialised.
    std::int32_t LockDirect() {
        if (!IsInitialised()) return 0;
        os::EnterCriticalSection(&m_section);
        return 1;
    }

private:
    os::CRITICAL_SECTION m_section;
    std::atomic<std::int32_t> m_initialised{0};
    std::mutex m_initLock;  // makes the first Init of concurrent callers the only one
};

// Holds a CCritSec for its own lifetime. Given a section that is initialised,
// it locks it; given null or an uninitialised section, it locks nothing and
// shows nothing, and the guarded block runs without the lock.
//
// Inline, as the section's Lock and Unlock: the log file takes one for every
// line it writes.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* section) : m_section(section), m_locked(0) {
        if (m_section != nullptr) m_locked = m_section->LockDirect();
    }
    // Unlocks only what this lock locked.
    virtual ~CAutoLock() {
        if (m_section != nullptr && m_locked != 0) m_section->Unlock();
        m_section = nullptr;
        m_locked = 0;
    }

    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_section;
    std::int32_t m_locked;
};

#endif  // VL_BASE_CRIT_SEC_H_
