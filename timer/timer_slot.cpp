/*
 * Defines the slot's virtual destructor out of line; it releases nothing itself.
 */
#include "timer/timer_slot.h"

CTimerSlot::~CTimerSlot() = default;
