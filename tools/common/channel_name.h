// What the tools check of a channel-set name before they hand it to the
// library, so that a name the library cannot use is refused up front with a
// clear message instead of failing channel by channel inside the library.
//
// How long a name may be is the library's to say (PIPE_GetNameMax, from
// the platform's limit on object names): a set is a handful of named
// objects, its channel mappings and their read events, each holding the
// name behind a prefix, and on Linux every byte outside [A-Za-z0-9._-] is
// stored as three. A backslash inside the name would make it a namespace
// separator, and would give all channels of the set one read event.
#ifndef VL_TOOLS_COMMON_CHANNEL_NAME_H_
#define VL_TOOLS_COMMON_CHANNEL_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "pipe/pipe_ext.h"

namespace tools {

// The bytes `name` takes in an object's file name.
inline std::size_t ChannelNameCost(std::string_view name) {
    std::size_t cost = 0;
    for (const char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        cost += plain ? 1 : 3;
    }
    return cost;
}

// Empty when `name` can name a channel set; otherwise why not, as a
// message for the user.
inline std::string ChannelNameProblem(std::string_view name) {
    if (name.empty()) return "the channel-set NAME must not be empty";
    if (name.find('\\') != std::string_view::npos) {
        return "the channel-set NAME must not hold a backslash ('\\' separates a namespace from a name)";
    }
    const std::size_t cost = ChannelNameCost(name);
    const std::size_t most = static_cast<std::size_t>(PIPE_GetNameMax());
    if (cost > most) {
        return "the channel-set NAME is too long: it takes " + std::to_string(cost) + " of at most " +
               std::to_string(most) + " bytes (a byte other than A-Z a-z 0-9 . _ - counts three)";
    }
    return {};
}

}  // namespace tools

#endif  // VL_TOOLS_COMMON_CHANNEL_NAME_H_
