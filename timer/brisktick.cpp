// CBrisktick: timers of the TIM engine delivered as calls of the object's
// virtual onTimer. The object's address travels as the timer's user value.
#include "timer/timer_api.h"

CBrisktick::CBrisktick() = default;

CBrisktick::CBrisktick(const CBrisktick&) {}

CBrisktick& CBrisktick::operator=(const CBrisktick&) { return *this; }

// Kills no timer: the host kills them before it destroys the object.
CBrisktick::~CBrisktick() {}

int CBrisktick::SetTimer(unsigned int period) {
    return TIM_SetTimer(period, &CBrisktick::funcTimer, reinterpret_cast<unsigned long>(this));
}

int CBrisktick::KillTimer(unsigned int& id) {
    if (id == 0) return 0;
    TIM_KillTimer(id);
    id = 0;
    return 1;
}

unsigned int CBrisktick::onTimer(unsigned int) { return 0; }

void TIMER_CALLCONV CBrisktick::funcTimer(unsigned int id, unsigned int, unsigned long user, unsigned long, unsigned long) {
    reinterpret_cast<CBrisktick*>(user)->onTimer(id);
}
