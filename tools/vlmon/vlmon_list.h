// vlmon --list: the channel sets of this machine, one line each, from the
// library's listing (pipe/pipe_ext.h) and the monitors' reader locks
// (tools/common/reader_lock.h).
//
// Thread safety: call from the tool's main thread.
#ifndef VL_TOOLS_VLMON_VLMON_LIST_H_
#define VL_TOOLS_VLMON_VLMON_LIST_H_

#include <functional>
#include <string>

namespace tools {
class CTextView;
}  // namespace tools

namespace vlmon {

// Writes one line per channel set to standard output, plain or JSON, and
// returns the exit code: 0 (also for no set at all), 1 when the system
// cannot list them or the output fails, after telling `say`.
int ListChannelSets(bool json, tools::CTextView& view, const std::function<void(const std::string&)>& say);

}  // namespace vlmon

#endif  // VL_TOOLS_VLMON_VLMON_LIST_H_
