// Object names on Windows: the name-length limit of the A calls, and no
// listing (the Win32 calls the libraries make cannot enumerate a
// namespace's objects).
#include "os/object_names.h"

#include "os/file.h"
#include "os/win32/win32.h"

namespace os {

namespace {

// The A calls take a name of at most MAX_PATH characters, the terminating
// zero included.
constexpr std::size_t kMaxName = MAX_PATH - 1;
constexpr std::size_t kGlobalPrefixBytes = sizeof "Global\\" - 1;

}  // namespace

std::size_t ObjectNameRoom(bool global) { return global ? kMaxName - kGlobalPrefixBytes : kMaxName; }

BOOL ListFileMappings(const char*, std::vector<NamedObjectEntry>*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE_;
}

}  // namespace os
