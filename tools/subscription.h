// Opening a subscriber of a channel set through the exported calls, for the
// tools that wait for a publisher or keep a channel set open for a long time.
//
// A subscriber opens only when every requested channel exists, and a
// publisher may create fewer than the four record channels; these helpers
// tell the two apart by opening each channel alone.
//
// Thread safety: each call opens and closes subscribers of its own, so it
// needs a free subscriber slot of the process and must not race with other
// opens of the same process.
#ifndef VL_TOOLS_SUBSCRIPTION_H_
#define VL_TOOLS_SUBSCRIPTION_H_

#include <string>

namespace tools {

// The record types among `bits` (PIPE_LOG | PIPE_RATE | PIPE_EVENT |
// PIPE_DATA) whose channels the channel set `name` does not offer right
// now: all of `bits` when no publisher runs.
int MissingTypes(const std::string& name, int bits);

// Opens a subscriber of `name` for those of `bits` that its publisher
// offers, and stores them in `*opened`. Returns the handle (> 0); 0 when
// none of them is offered (or the channels came and went meanwhile); -1
// when the process has no free subscriber slot. `*opened` is 0 unless a
// handle is returned.
int OpenOffered(const std::string& name, int bits, int* opened);

}  // namespace tools

#endif  // VL_TOOLS_SUBSCRIPTION_H_
