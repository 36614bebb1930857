// The named file mapping under a shared-memory channel: how an end makes a
// new one and how it joins an existing one. Both kinds of channel (the ring
// channel and the duplex channel) lay their mapping out the same way: a
// 36-byte header whose second word is the capacity, the capacity's bytes,
// and one spare byte.
//
// The creating end fills the header itself and stores the capacity word
// last (release): until then an attaching end reads 0 there and is refused,
// so nobody works on a half-written header. An attaching end trusts the
// capacity word only after checking it against the real size of the view,
// so a header written by another process can never size an access beyond
// the mapping.
//
// Thread safety: the functions work only on the ChannelMapping they are
// given; any thread may call them.
#ifndef VL_SHM_CHANNEL_MAPPING_H_
#define VL_SHM_CHANNEL_MAPPING_H_

#include <cstdint>

#include "os/types.h"

namespace shm {

struct ChannelMapping {
    os::HANDLE handle = nullptr;
    std::uint8_t* view = nullptr;  // the header; the channel's bytes follow it
    std::uint32_t capacity = 0;    // as created, or as checked on attach
};

// Creates the mapping `name` for `capacity` bytes (12..536870911) with the
// security attributes for new objects, capacity + 37 bytes long, and maps
// all of it read/write. The new mapping is zero-filled. Results:
//    1 made (`out` holds handle, view and capacity);
//    0 made but it could not be mapped (nothing is kept);
//   -1 capacity out of range, null name, or a mapping of that name already
//      exists (creating never joins someone else's mapping; no handle kept);
//   -2 the mapping could not be created.
std::int32_t CreateChannelMapping(const char* name, std::int32_t capacity, ChannelMapping* out);

// Opens the existing mapping `name` read/write and maps it. Results:
//    1 attached (`out` holds handle, view and the checked capacity);
//    0 it could not be mapped;
//   -2 no mapping of that name, no access to it, or a null name;
//   -3 its header is not usable: the mapping is too small for a header
//      (nothing of it is read), capacity 0 (the creator has not finished)
//      or a capacity that does not fit the mapping.
// Nothing is kept unless the result is 1.
std::int32_t AttachChannelMapping(const char* name, ChannelMapping* out);

// Unmaps the view and closes the handle of a mapping made by one of the
// calls above; an empty one is left alone. Afterwards `mapping` is empty.
void CloseChannelMapping(ChannelMapping* mapping);

// Open-or-create waits at most this long, in total, for a mapping that
// another end is still making: a creator that died half-way leaves its
// mapping uninitialised, and the attaching end then gives up with -3.
inline constexpr std::uint32_t kInitWaitMs = 500;

// Between the tries of open-or-create: false once kInitWaitMs have passed
// since `startTick` (GetTickCount when the first try began), else pauses
// 1 ms and returns true.
bool PauseBeforeRetry(std::uint32_t startTick);
std::uint32_t RetryStartTick();
// True when a create with these arguments failed with -1 only because the
// name exists (the arguments themselves are valid).
bool CreateMayFindTheName(const char* name, std::int32_t capacity);
// After an attach refused the mapping `name` (-3): true when that may have
// been its creator still initialising it (capacity 0 then) and another try
// can tell more: the capacity word is 0 or fits the mapping by now, or the
// name is gone. False for a mapping too small for a header or whose
// capacity does not fit: waiting will not make it better.
bool MayBecomeUsable(const char* name);

// Open-or-create (mode 4) of either kind of channel, safe when two ends do
// it at once: `attach()` and `create()` are the end's own modes 3 and 1.
// An attach that finds no mapping creates one; a create that finds the name
// made meanwhile by another end attaches after all; an attach that finds
// the mapping still being initialised (-3 with a capacity of 0) pauses and
// tries again, all within kInitWaitMs. Any other result is returned as it
// is.
template <class Attach, class Create>
std::int32_t OpenOrCreate(const char* name, std::int32_t capacity, Attach attach, Create create) {
    const std::uint32_t start = RetryStartTick();
    for (;;) {
        std::int32_t result = attach();
        if (result == -2) {
            result = create();
            if (result != -1 || !CreateMayFindTheName(name, capacity)) return result;
        } else if (result != -3 || !MayBecomeUsable(name)) {
            return result;
        }
        if (!PauseBeforeRetry(start)) return result;
    }
}

}  // namespace shm

#endif  // VL_SHM_CHANNEL_MAPPING_H_
