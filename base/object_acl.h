// The access-control list given to every kernel object the libraries create
// (file mappings, events, mutexes, named or not), and the helpers that wrap a
// create call in it.
//
// The list holds one allow entry for the authenticated-users group (S-1-5-11)
// with GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, so that processes of
// other users may open the objects for reading and writing while nobody else
// gets full control. On Linux the platform layer turns that entry into the
// group bits of objects in the global namespace (see os/security.h).
//
// Thread safety: every routine here may be called from any thread; each call
// works only on the descriptor and list it is given or builds.
#ifndef VL_BASE_OBJECT_ACL_H_
#define VL_BASE_OBJECT_ACL_H_

#include <utility>

#include "os/handle.h"
#include "os/security.h"
#include "os/types.h"

// Fills `descriptor` (an os::SECURITY_DESCRIPTOR) with a DACL holding the
// single authenticated-users entry and returns that DACL, which the caller
// releases with FreeObjectAcl once the create call that uses the descriptor
// has returned (whatever its outcome). Returns null when a step fails; the
// failing step's message, e.g. "InitializeAcl() failed with error 87\n", is
// then printed to standard output with the last error's value, and nothing
// is left allocated.
os::PACL BuildObjectAcl(os::PSECURITY_DESCRIPTOR descriptor);

// Frees a list returned by BuildObjectAcl. Null is ignored.
void FreeObjectAcl(os::PACL acl);

namespace base {

// Calls create(attributes) with the security attributes for new objects: not
// inheritable, pointing to a descriptor prepared by BuildObjectAcl; when that
// fails, with null attributes (the object then gets the creating process's
// default security). The list is freed after the call whatever its outcome
// (an exception included), and the last error the create call left
// (ERROR_ALREADY_EXISTS among others) is kept across that, so the caller can
// still read it. Returns what create returned.
//
//   HANDLE h = base::CreateWithObjectAcl([&](os::LPSECURITY_ATTRIBUTES sa) {
//       return os::CreateFileMappingA(os::INVALID_HANDLE_VALUE, sa, os::PAGE_READWRITE, 0, size, name);
//   });
template <class Create>
os::HANDLE CreateWithObjectAcl(Create&& create) {
    os::SECURITY_DESCRIPTOR descriptor{};
    os::PACL acl = BuildObjectAcl(&descriptor);
    os::SECURITY_ATTRIBUTES attributes{sizeof(os::SECURITY_ATTRIBUTES), &descriptor, os::FALSE_};
    os::HANDLE handle;
    try {
        handle = create(acl != nullptr ? &attributes : nullptr);
    } catch (...) {
        FreeObjectAcl(acl);  // the layer's std::bad_alloc takes nothing with it
        throw;
    }
    os::DWORD error = os::GetLastError();
    FreeObjectAcl(acl);
    os::SetLastError(error);
    return handle;
}

// CreateWithObjectAcl(create); when that is refused with ERROR_ACCESS_DENIED
// for a named object, somebody else made the object and its list grants
// full rights to nobody else: join(), which opens it with the rights an
// opener gets, gives the handle instead. When that fails too, the last error
// is ERROR_ACCESS_DENIED again.
template <class Create, class Join>
os::HANDLE CreateOrJoinWithObjectAcl(const char* name, Create&& create, Join&& join) {
    os::HANDLE handle = CreateWithObjectAcl(std::forward<Create>(create));
    if (handle == nullptr && name != nullptr && os::GetLastError() == os::ERROR_ACCESS_DENIED) {
        os::HANDLE opened = join();
        if (opened != nullptr) return opened;
        os::SetLastError(os::ERROR_ACCESS_DENIED);
    }
    return handle;
}

}  // namespace base

#endif  // VL_BASE_OBJECT_ACL_H_
