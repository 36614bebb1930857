// CTimerSlot: one timer of a timer engine. Slots are built by the engine's
// Start, never move while the engine runs and are handed out and taken back
// by number.
//
// Thread safety: the fields are read and written under the owning engine's
// lock only.
#ifndef VL_TIMER_TIMER_SLOT_H_
#define VL_TIMER_TIMER_SLOT_H_

#include <cstdint>

#include "timer/timer_api.h"

class CTimerSlot {
public:
    CTimerSlot() = default;
    virtual ~CTimerSlot();

    std::int32_t slot = -1;            // own index in the engine's array; -1 until numbered
    std::uint32_t period = 0;          // ms between firings
    TIMER_CALLBACK callback = nullptr;  // none: never fires, collected by the next pass
    unsigned long user = 0;            // handed back to the callback (pointer-sized)
    std::uint32_t id = 0;              // the timer's identifier; 0 once killed, and before first use
    std::uint32_t due = 0;             // tick from which the next period is measured
};

#endif  // VL_TIMER_TIMER_SLOT_H_
