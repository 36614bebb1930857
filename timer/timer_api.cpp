// The TIM_* and TMM_* families: one engine each, created by Init and
// destroyed by UnInit, independent of each other.
#include "timer/timer_api.h"

#include <atomic>
#include <new>

#include "timer/timer_engine.h"

namespace {

// The host serialises Init and UnInit with the other calls of a family; the
// pointers are atomic all the same, so that a callback still running while
// UnInit stops its engine finds the family gone (-1) rather than a
// half-stopped engine.
std::atomic<CTimerEngine*> g_tim{nullptr};
std::atomic<CTimerEngine*> g_tmm{nullptr};

constexpr int kTmmPassInterval = 1;
constexpr int kTmmLastId = 0x40000000;  // so that the first TMM timer is 0x40000001

// 0 when the family's engine exists; otherwise the result of Start (1, or
// CTimerEngine::kNoStorage / kNoThread), and on a failure the family stays
// uninitialised so that the host may try again.
int InitFamily(std::atomic<CTimerEngine*>& family, int slotCount, int passInterval) {
    if (family.load(std::memory_order_acquire) != nullptr) return 0;
    CTimerEngine* engine;
    try {
        engine = new (std::nothrow) CTimerEngine;
    } catch (const std::bad_alloc&) {
        // The engine lock is set up directly, without a guard of its own:
        // a lock the layer cannot make ends the construction here.
        return CTimerEngine::kNoStorage;
    }
    if (engine == nullptr) return CTimerEngine::kNoStorage;
    const int result = engine->Start(slotCount, passInterval);
    if (result <= 0) {
        CTimerEngine::Destroy(engine);
        return result;
    }
    family.store(engine, std::memory_order_release);
    return result;
}

int UnInitFamily(std::atomic<CTimerEngine*>& family) {
    CTimerEngine* engine = family.exchange(nullptr, std::memory_order_acq_rel);
    if (engine == nullptr) return 0;
    CTimerEngine::Destroy(engine);
    return 1;
}

CTimerEngine* Engine(const std::atomic<CTimerEngine*>& family) { return family.load(std::memory_order_acquire); }

}  // namespace

extern "C" {

int TIM_Init(int slotCount) {
    return InitFamily(g_tim, slotCount, CTimerEngine::kDefaultPassInterval);
}

int TIM_UnInit(void) { return UnInitFamily(g_tim); }

int TIM_SetTimer(unsigned int period, TIMER_CALLBACK callback, unsigned long user) {
    CTimerEngine* engine = Engine(g_tim);
    return engine ? engine->SetTimer(period, callback, user) : -1;
}

int TIM_KillTimer(unsigned int id) {
    CTimerEngine* engine = Engine(g_tim);
    return engine ? engine->KillTimer(id) : -1;
}

int TIM_SetMinPeriod(int milliseconds) {
    CTimerEngine* engine = Engine(g_tim);
    return engine ? engine->SetMinPeriod(milliseconds) : -1;
}

int TIM_SetPriority(int priority) {
    CTimerEngine* engine = Engine(g_tim);
    return engine ? engine->SetPriority(priority) : -1;
}

int TMM_Init(int slotCount) {
    // The 1 ms interval is already the first wait's, so that the first
    // timers are not held back by one 50 ms wait.
    const int result = InitFamily(g_tmm, slotCount, kTmmPassInterval);
    if (result > 0) {
        CTimerEngine* engine = Engine(g_tmm);
        engine->SetMinPeriod(kTmmPassInterval);
        engine->SetPriority(CTimerEngine::kTimeCritical);
        engine->SetNextId(kTmmLastId);
    }
    return result;
}

int TMM_UnInit(void) { return UnInitFamily(g_tmm); }

int TMM_SetTimer(unsigned int period, TIMER_CALLBACK callback, unsigned long user) {
    CTimerEngine* engine = Engine(g_tmm);
    return engine ? engine->SetTimer(period, callback, user) : -1;
}

int TMM_KillTimer(unsigned int id) {
    CTimerEngine* engine = Engine(g_tmm);
    return engine ? engine->KillTimer(id) : -1;
}

}  // extern "C"
