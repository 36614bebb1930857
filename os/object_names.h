// What the layer tells about the names of kernel objects beyond the Win32
// calls: how long a name may be, and which named objects exist (so that a
// monitor can find what there is to watch).
//
// Not Win32 (Win32 offers neither through the calls the libraries make).
// Thread safety: both may be called from any thread.
#ifndef VL_OS_OBJECT_NAMES_H_
#define VL_OS_OBJECT_NAMES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "os/types.h"

namespace os {

// The longest rest of an object name (what follows "Global\" or "Local\",
// or the whole of a name without prefix) that every name of the namespace
// can have, counting each byte outside [A-Za-z0-9._-] three times. Linux
// keeps each object as one file of at most 255 bytes named "vl.g." + rest
// or "vl.u<uid>." + rest with those bytes written as %XX: 250 in the global
// namespace, 240 in a user's (room for any uid of up to ten digits, so that
// the figure does not depend on who asks). Windows limits a whole name to
// MAX_PATH - 1 characters, each byte one: 252 and 259.
std::size_t ObjectNameRoom(bool global);

// A named object that somebody holds.
struct NamedObjectEntry {
    std::string name;  // as the caller spells it: "Global\" + rest, or the rest alone for the caller's own namespace
    int holders;       // the open handles on it in all processes, 1 or more
};

// Appends every file mapping whose name begins with `prefix` (after its
// namespace prefix) in the global namespace and in the caller's own, and
// that at least one handle holds. Leftovers of killed processes are left
// out, as every open treats them as absent. The list is a snapshot: objects
// come and go meanwhile. FALSE with the last error set when the system
// cannot tell (ERROR_NOT_SUPPORTED on Windows, which offers no way to
// enumerate named objects through these calls).
BOOL ListFileMappings(const char* prefix, std::vector<NamedObjectEntry>* out);

}  // namespace os

#endif  // VL_OS_OBJECT_NAMES_H_
