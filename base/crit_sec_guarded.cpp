// The parts of CCritSec that warn through a message box: the guarded set-up
// and the checked Lock. See base/crit_sec.h for why they stand apart.
#include "base/crit_sec.h"
#include "os/ui.h"

namespace {

void Warn(const char* text) { os::MessageBoxA(nullptr, text, "ok", os::MB_ICONWARNING); }

}  // namespace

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
    return LockDirect();
}
