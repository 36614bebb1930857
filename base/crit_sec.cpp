/*
 * An atomic flag gates the section: it is set with release order only once the OS object is built,
 * so a thread reading 1 with acquire order finds it ready.
 */
#include "base/crit_sec.h"

CCritSec::~CCritSec() {
    if (m_initialised.load(std::memory_order_relaxed) != 0) {
        os::DeleteCriticalSection(&m_section);
        m_initialised.store(0, std::memory_order_relaxed);
    }
}

void CCritSec::InitDirect() {
    if (IsInitialised()) return;
    std::lock_guard<std::mutex> guard(m_initLock);
    // Relaxed is enough: the mutex orders this read after another caller's store.
    if (m_initialised.load(std::memory_order_relaxed) != 0) return;
    os::InitializeCriticalSection(&m_section);
    m_initialised.store(1, std::memory_order_release);
}

std::int32_t CCritSec::LockDirect() {
    if (!IsInitialised()) return 0;
    os::EnterCriticalSection(&m_section);
    return 1;
}

std::int32_t CCritSec::Unlock() {
    if (!IsInitialised()) return 0;
    os::LeaveCriticalSection(&m_section);
    return 1;
}

CAutoLock::CAutoLock(CCritSec* section) : m_section(section), m_locked(0) {
    if (m_section != nullptr) m_locked = m_section->LockDirect();
}

CAutoLock::~CAutoLock() {
    // A section initialised after the constructor ran was never entered here, so it must not be
    // left.
    if (m_section != nullptr && m_locked != 0) m_section->Unlock();
    m_section = nullptr;
    m_locked = 0;
}
