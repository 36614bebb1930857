// The channels of a channel set: the bit that asks for each, the prefixes of
// their object names, the publisher's ring sizes and access. Publisher and
// subscriber build their object names from the same prefixes, so the two
// ends meet; the names are an external interface and never change.
//
// An object name is the prefix followed directly by the channel-set name.
// The local prefix of the data channel has no trailing underscore, unlike
// every other prefix: peers already rely on that spelling.
#ifndef VL_PIPE_CHANNEL_TABLE_H_
#define VL_PIPE_CHANNEL_TABLE_H_

#include <cstdint>

#include "os/types.h"
#include "pipe/pipe_api.h"

namespace pipes {

// Rows of kChannels, in the order in which a publisher opens them: the data
// channel first, so that the start-up notices of the others land in it.
enum Row : int { kData = 0, kLog = 1, kEvent = 2, kRate = 3, kCommand = 4, kRowCount = 5 };

struct Channel {
    std::int32_t bit;              // PIPE_DATA, PIPE_LOG, ...
    const char* localPrefix;       // names in the namespace of the current user
    const char* globalPrefix;      // names in the machine-wide namespace
    std::int32_t capacity;         // ring bytes of a channel the publisher creates
    std::uint32_t publisherAccess;  // how the publisher opens it
};

inline constexpr Channel kChannels[kRowCount] = {
    {PIPE_DATA, "qel_softswitch_datapipe", "Global\\qel_softswitch_datapipe_", 0x100000, os::GENERIC_WRITE},
    {PIPE_LOG, "qel_softswitch_logpipe_", "Global\\qel_softswitch_logpipe_", 0x80000, os::GENERIC_WRITE},
    {PIPE_EVENT, "qel_softswitch_eventpipe_", "Global\\qel_softswitch_eventpipe_", 0x100000, os::GENERIC_WRITE},
    {PIPE_RATE, "qel_softswitch_ratepipe_", "Global\\qel_softswitch_ratepipe_", 0x100000, os::GENERIC_WRITE},
    // Nothing writes commands yet; the publisher only holds the channel open.
    {PIPE_CMD, "qel_softswitch_cmdpipe_", "Global\\qel_softswitch_cmdpipe_", 0x100000, os::GENERIC_READ},
};

// The prefix of `row`'s object names: the "Global\" one when `global` is
// non-zero.
inline const char* PrefixOf(Row row, std::int32_t global) {
    return global != 0 ? kChannels[row].globalPrefix : kChannels[row].localPrefix;
}

}  // namespace pipes

#endif  // VL_PIPE_CHANNEL_TABLE_H_
