// The monitors' calls of pipe/pipe_ext.h. The name budget and the listing
// come from the platform layer, which owns how object names are stored
// (os/object_names.h); the channel table says which objects a set has.
#include "pipe/pipe_ext.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "os/handle.h"
#include "os/object_names.h"
#include "pipe/channel_table.h"
#include "pipe/guarded.h"
#include "pipe/instance_table.h"
#include "pipe/pipe_client.h"
#include "shm/shm_channel.h"

namespace {

constexpr std::string_view kGlobal = "Global\\";

bool IsGlobal(std::string_view name) { return name.substr(0, kGlobal.size()) == kGlobal; }

// The bytes of the name budget that `bytes` take: three for each byte that
// is stored escaped.
std::size_t Cost(std::string_view bytes) {
    std::size_t cost = 0;
    for (const char c : bytes) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        cost += plain ? 1 : 3;
    }
    return cost;
}

// What is left for the channel-set name in the object `fixed` + name.
std::size_t RoomAfter(const std::string& fixed) {
    const bool global = IsGlobal(fixed);
    const std::size_t room = os::ObjectNameRoom(global);
    const std::size_t used = Cost(std::string_view(fixed).substr(global ? kGlobal.size() : 0));
    return room > used ? room - used : 0;
}

// Every object of a set: each channel's mapping under both prefixes, and
// its read event.
int NameMax() {
    std::size_t best = static_cast<std::size_t>(-1);
    for (int row = 0; row < pipes::kRowCount; ++row) {
        for (int global = 0; global < 2; ++global) {
            const std::string mapping = pipes::PrefixOf(static_cast<pipes::Row>(row), global);
            best = std::min({best, RoomAfter(mapping), RoomAfter(shm::ReadEventName(mapping.c_str()))});
        }
    }
    return static_cast<int>(best);
}

// The set and channel of a mapping's name, when it is one of a set's.
bool SetOfMapping(const std::string& mapping, std::string* name, int* global, int* bit) {
    *global = IsGlobal(mapping) ? 1 : 0;
    for (int row = 0; row < pipes::kRowCount; ++row) {
        const std::string_view prefix = pipes::PrefixOf(static_cast<pipes::Row>(row), *global);
        if (mapping.compare(0, prefix.size(), prefix) != 0) continue;
        *name = mapping.substr(prefix.size());
        *bit = pipes::kChannels[row].bit;
        return true;
    }
    return false;
}

bool ListSets(std::vector<PIPE_SET_INFO>* sets) {
    // Every channel prefix, without its namespace, starts with this.
    const std::string common = "qel_softswitch_";
    std::vector<os::NamedObjectEntry> objects;
    if (!os::ListFileMappings(common.c_str(), &objects)) return false;
    for (const os::NamedObjectEntry& object : objects) {
        std::string name;
        int global = 0;
        int bit = 0;
        if (!SetOfMapping(object.name, &name, &global, &bit)) continue;
        if (name.size() >= PIPE_SET_NAME_SIZE || name.find('\0') != std::string::npos) continue;
        auto same = [&](const PIPE_SET_INFO& s) { return s.global == global && name == s.name; };
        auto found = std::find_if(sets->begin(), sets->end(), same);
        if (found == sets->end()) {
            PIPE_SET_INFO info{};
            std::memcpy(info.name, name.data(), name.size());
            info.global = global;
            found = sets->insert(sets->end(), info);
        }
        found->bits |= bit;
        found->ends = std::max(found->ends, object.holders);
    }
    std::sort(sets->begin(), sets->end(), [](const PIPE_SET_INFO& a, const PIPE_SET_INFO& b) {
        const int order = std::strcmp(a.name, b.name);
        return order != 0 ? order < 0 : a.global < b.global;
    });
    return true;
}

using pipes::Guarded;

}  // namespace

extern "C" {

// The figure never changes while the process runs: worked out once.
int PIPE_GetNameMax(void) {
    static const int most = Guarded(0, [] { return NameMax(); });
    return most;
}

int PIPE_ListSets(PIPE_SET_INFO* sets, int count) {
    return Guarded(-1, [&] {
        std::vector<PIPE_SET_INFO> found;
        if (!ListSets(&found)) {
            errno = os::GetLastError() == os::ERROR_NOT_SUPPORTED ? ENOSYS : errno != 0 ? errno : EIO;
            return -1;
        }
        const std::size_t room = sets != nullptr && count > 0 ? static_cast<std::size_t>(count) : 0;
        std::copy_n(found.begin(), std::min(room, found.size()), sets);
        return static_cast<int>(found.size());
    });
}

int PIPEC_GetPolled(int handle) {
    return Guarded(-1, [&] {
        CPipeClient* client = pipes::Clients().Find(handle);
        return client != nullptr ? client->PolledChannels() : -1;
    });
}

}  // extern "C"
