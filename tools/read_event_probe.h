// Which channels of a channel set the subscriber library must poll because
// their read events cannot be opened (somebody else made the global event
// names first and does not let us in). The library says nothing of it; the
// monitor looks for itself, through the same platform calls and names.
#ifndef VL_TOOLS_READ_EVENT_PROBE_H_
#define VL_TOOLS_READ_EVENT_PROBE_H_

#include <string>

namespace tools {

// The bits of `bits` (PIPE_LOG, PIPE_RATE, PIPE_EVENT, PIPE_DATA) whose
// channel in the set `name` exists but whose read event this process cannot
// open. Call it while the subscriber is open.
int ChannelsWithoutReadEvent(const std::string& name, int bits);

}  // namespace tools

#endif  // VL_TOOLS_READ_EVENT_PROBE_H_
