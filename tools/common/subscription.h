// Opening a channel set's subscriber for a command-line tool: the record
// type names of --types and the open that can wait for a publisher
// (--wait) until a stop request (tools/common/platform.h). Shared by the
// tools that subscribe, on the exported functions only.
//
// Thread safety: call these from the tool's main thread, before or after
// the subscriber's reader thread runs; they keep no state of their own.
#ifndef VL_TOOLS_COMMON_SUBSCRIPTION_H_
#define VL_TOOLS_COMMON_SUBSCRIPTION_H_

#include <functional>
#include <string>
#include <string_view>

#include "tools/common/command_line.h"
#include "tools/common/platform.h"

namespace tools {

class CTextView;

// The exit code of a subscribing tool that finds no publisher (beside
// those of tools/common/command_line.h).
constexpr int kExitNoPublisher = 3;

// Every record type a subscriber can receive.
constexpr int kAllTypes = 0x01 | 0x02 | 0x04 | 0x08;

struct TypeName {
    int bit;
    const char* name;
};

// log, rate, event and data with their channel bits, in this order.
extern const TypeName kTypes[4];

// The names of the types in `bits`, in the order of kTypes, joined by
// `separator`.
std::string TypeList(int bits, const char* separator = ", ");

// The name of the one type `bit` ("log"), or "?" for anything else.
const char* TypeNameOf(int bit);

// Parses "log,rate,..." into channel bits; 0 for an empty or unknown item,
// which is then stored into `bad`.
int ParseTypes(std::string_view list, std::string* bad);

// `name` in double quotes, in the terminal form of `view`, for messages.
std::string Quoted(CTextView& view, const std::string& name);

// The record types among `bits` whose channels the channel set `name` does
// not offer right now (each channel opened alone and closed again): all of
// `bits` when no publisher runs. Needs a free subscriber slot.
int MissingTypes(const std::string& name, int bits);

// Opens a subscriber of `name` for those of `bits` that its publisher
// offers (a publisher may create fewer than the four record channels), for
// a tool that takes whatever there is, and stores them in `*opened`.
// Returns the handle (> 0); 0 when none of them is offered (or the channels
// came and went meanwhile); -1 when the process has no free subscriber
// slot. `*opened` is 0 unless a handle is returned. After 0, errno is
// EBUSY when another process holds one of the set's objects locked.
int OpenOffered(const std::string& name, int bits, int* opened);

// Opens a subscriber of channel set `name` for the record types `bits`.
// Returns the handle (> 0); otherwise 0 with the exit code to end with in
// *exitCode: kExitOk when a stop signal came while waiting, kExitFailure,
// or kExitNoPublisher when no publisher offers the types and `wait` is
// false. With `wait` it tries again every `pollNs` until a publisher comes
// or a signal of `stops` does. Every message for the user goes to `say`;
// `shownName` is the name as the messages show it.
int OpenSubscriber(const std::string& name, int bits, bool wait, const StopSignals& stops, long pollNs,
                   const std::string& shownName, const std::function<void(const std::string&)>& say,
                   int* exitCode);

}  // namespace tools

#endif  // VL_TOOLS_COMMON_SUBSCRIPTION_H_
