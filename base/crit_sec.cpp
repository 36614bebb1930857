#include "base/crit_sec.h"

#include "os/ui.h"

namespace {

void Warn(const char* text) { os::MessageBoxA(nullptr, text, "ok", os::MB_ICONWARNING); }

}  // namespace

CCritSec::~CCritSec() {
    if (m_initialised.load(std::memory_order_relaxed) != 0) {
        os::DeleteCriticalSection(&m_section);
        m_initialised.store(0, std::memory_order_relaxed);
    }
}

void CCritSec::Init() {
    if (IsInitialised()) return;
    // Two first users may arrive together (the log file initialises on first
    // use): the second waits here and then finds the section ready.
    std::lock_guard<std::mutex> guard(m_initLock);
    if (m_initialised.load(std::memory_order_relaxed) != 0) return;
    try {
        os::InitializeCriticalSection(&m_section);
    } catch (...) {
        Warn(" InitializeCriticalSection error");
        return;
    }
    m_initialised.store(1, std::memory_order_release);
}

std::int32_t CCritSec::Lock() {
    if (!IsInitialised()) {
        Warn(" lock error");
        return 0;
    }
    os::EnterCriticalSection(&m_section);
    return 1;
}

std::int32_t CCritSec::Unlock() {
    if (!IsInitialised()) return 0;
    os::LeaveCriticalSection(&m_section);
    return 1;
}

CAutoLock::CAutoLock(CCritSec* section) : m_section(section), m_locked(0) {
    if (m_section != nullptr && m_section->IsInitialised()) m_locked = m_section->Lock();
}

CAutoLock::~CAutoLock() {
    if (m_section != nullptr && m_locked != 0) m_section->Unlock();
    m_section = nullptr;
    m_locked = 0;
}
