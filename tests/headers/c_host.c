/* Compiled, never run: the publisher/subscriber header is valid C. */
#include "pipe/pipe_api.h"

int vl_c_host_probe(void) {
    PIPE_EVENT_RECORD event;
    PIPE_DATA_RECORD data;
    event.et = 1;
    data.tp = 2;
    data.dt = "x";
    return event.et + data.tp + (PIPES_GetHandle(data.dt) < 0 ? 0 : 1);
}
