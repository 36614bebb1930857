// CMMTimer: timers of the TMM engine delivered as calls of the object's
// virtual onTimer. The object's address travels as the timer's user value.
#include "timer/timer_api.h"

CMMTimer::CMMTimer() = default;

CMMTimer::CMMTimer(const CMMTimer&) {}

CMMTimer& CMMTimer::operator=(const CMMTimer&) { return *this; }

// Kills no timer: the host kills them before it destroys the object.
CMMTimer::~CMMTimer() {}

int CMMTimer::SetTimer(unsigned int period) {
    return TMM_SetTimer(period, &CMMTimer::funcTimer, reinterpret_cast<unsigned long>(this));
}

int CMMTimer::KillTimer(unsigned int& id) {
    if (id == 0) return 0;
    TMM_KillTimer(id);
    id = 0;
    return 1;
}

unsigned int CMMTimer::onTimer(unsigned int) { return 0; }

void TIMER_CALLCONV CMMTimer::funcTimer(unsigned int id, unsigned int, unsigned long user, unsigned long, unsigned long) {
    reinterpret_cast<CMMTimer*>(user)->onTimer(id);
}
