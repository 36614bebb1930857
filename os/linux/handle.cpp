// CloseHandle for every kind of handle. Each object's destructor releases
// what it holds (descriptor, lock, name, mapping), and it runs once the last
// reference is gone: the table entry, a call still in flight on another
// thread, or a view of a file mapping.
#include "os/handle.h"

#include "os/linux/handle_table.h"
#include "os/linux/seam.h"

namespace os {

BOOL CloseHandle(HANDLE handle) {
    if (detail::ShouldFail("CloseHandle")) return FALSE_;
    std::shared_ptr<detail::Object> object = detail::UnregisterHandle(handle);
    if (!object) return FALSE_;
    object.reset();
    return TRUE_;
}

}  // namespace os
