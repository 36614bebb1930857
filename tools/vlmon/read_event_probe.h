// Which channels of an open subscriber the library looks at by polling,
// because their read events cannot be opened (somebody else made the global
// event names first and does not let us in): the library says so through
// PIPEC_GetPolled, and the monitor tells its user.
#ifndef VL_TOOLS_VLMON_READ_EVENT_PROBE_H_
#define VL_TOOLS_VLMON_READ_EVENT_PROBE_H_

namespace vlmon {

// The bits (PIPE_LOG, PIPE_RATE, PIPE_EVENT, PIPE_DATA) of the subscriber
// `handle`'s channels that have no read event; 0 for none or a handle that
// is not open.
int ChannelsWithoutReadEvent(int handle);

}  // namespace vlmon

#endif  // VL_TOOLS_VLMON_READ_EVENT_PROBE_H_
