/* Compiled, never run: the publisher/subscriber header and its monitors'
   extension are valid C. */
#include "pipe/pipe_api.h"
#include "pipe/pipe_ext.h"

int vl_c_host_probe(void) {
    PIPE_EVENT_RECORD event;
    PIPE_DATA_RECORD data;
    event.et = 1;
    data.tp = 2;
    data.dt = "x";
    PIPE_SET_INFO set;
    set.name[0] = '\0';
    return event.et + data.tp + (PIPES_GetHandle(data.dt) < 0 ? 0 : 1) + PIPE_ListSets(&set, 1) +
           PIPE_GetNameMax() + PIPEC_GetPolled(1);
}
