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
