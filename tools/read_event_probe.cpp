/*
 * Probes which requested channels exist without an openable read event. For each one it finds the
 * mapping, local before global, and derives the event name from the very mapping name that opened,
 * so both belong to the same channel. Handles are closed at once; only the names and the outcome
 * matter.
 */
#include "tools/read_event_probe.h"

#include "os/handle.h"
#include "os/mapping.h"
#include "os/sync.h"
#include "pipe/channel_table.h"
#include "shm/shm_channel.h"

namespace tools {

namespace {

// The mapping the subscriber opened for `row`: the local name when it
// exists, else the global one; empty when neither does.
std::string OpenedMapping(channels::Row row, const std::string& name) {
    for (int global = 0; global < 2; ++global) {
        const std::string mapping = channels::PrefixOf(row, global) + name;
        os::HANDLE handle = os::OpenFileMappingA(os::FILE_MAP_READ, os::FALSE_, mapping.c_str());
        if (handle == nullptr) continue;
        os::CloseHandle(handle);
        return mapping;
    }
    return std::string();
}

}  // namespace

int ChannelsWithoutReadEvent(const std::string& name, int bits) {
    int without = 0;
    for (int row = 0; row < channels::kRowCount; ++row) {
        const int bit = channels::kChannels[row].bit;
        // PIPE_CMD is left out even when its bit is requested.
        if ((bits & bit) == 0 || bit == PIPE_CMD) continue;
        const std::string mapping = OpenedMapping(static_cast<channels::Row>(row), name);
        // A channel that does not exist is not reported as lacking its event.
        if (mapping.empty()) continue;
        os::HANDLE event = os::OpenEventA(os::SYNCHRONIZE, os::FALSE_, shm::ReadEventName(mapping.c_str()).c_str());
        if (event == nullptr) {
            without |= bit;
        } else {
            os::CloseHandle(event);
        }
    }
    return without;
}

}  // namespace tools
