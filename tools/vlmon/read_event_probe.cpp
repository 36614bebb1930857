/*
 * Turns negative PIPEC_GetPolled results into 0, because Main tests only for nonzero.
 */
#include "tools/vlmon/read_event_probe.h"

#include "pipe/pipe_ext.h"

namespace vlmon {

int ChannelsWithoutReadEvent(int handle) {
    const int polled = PIPEC_GetPolled(handle);
    return polled > 0 ? polled : 0;
}

}  // namespace vlmon
