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

}  // namespace shm

#endif  // VL_SHM_CHANNEL_MAPPING_H_
