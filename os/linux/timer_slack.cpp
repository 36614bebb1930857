#include <sys/prctl.h>

#include "os/thread.h"

namespace os {

void SetTimerSlackMinimal() {
    // The slack is per thread and is inherited by threads this one creates.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace os
