// The guard against shared files cut short under our mappings.
//
// Anyone who may write a named object's file can shrink it with ftruncate
// while we have it mapped; touching a page past the new end then raises
// SIGBUS, which would kill the process. Every mapping of a shared file is
// registered here. A SIGBUS handler (installed with the first registration,
// chaining to whatever handler the process had) recognises a fault inside a
// registered range, maps anonymous zero pages over the whole range
// (MAP_FIXED) so that the faulting access completes, and marks the range
// broken; its owner (view, event, mutex) then reports the object as gone.
// A fault anywhere else goes to the previous handler, or gets the default
// action, unchanged.
//
// Thread safety: all calls may run on any thread at once. The registry is a
// fixed array of slots changed with atomic operations only, so that the
// handler (which takes no lock and calls nothing but mmap) may run at any
// moment, also while a slot is being filled or emptied.
#ifndef VL_OS_LINUX_BUS_GUARD_H_
#define VL_OS_LINUX_BUS_GUARD_H_

#include <atomic>
#include <cstddef>

namespace os::detail {

// mmap of a shared file's pages (MAP_SHARED), registered, with its token
// in *token. As mmap, with MAP_FAILED and errno on failure; a full
// registry is such a failure (ENOMEM, nothing left mapped): an unguarded
// mapping of a file a peer may cut would let that peer kill the process.
void* MapGuarded(std::size_t bytes, int prot, int fd, long long offset, int* token);
// Forgets `token` and unmaps the range MapGuarded gave with it.
void UnmapGuarded(void* start, std::size_t bytes, int token);

// True once a fault replaced the token's range with zero pages.
bool MappingBroken(int token);

// True once any guarded range of this process broke: a cheap first look
// for callers on a hot path (SetEvent).
extern std::atomic<bool> g_anyMappingBroken;
inline bool AnyMappingBroken() { return g_anyMappingBroken.load(std::memory_order_relaxed); }

}  // namespace os::detail

#endif  // VL_OS_LINUX_BUS_GUARD_H_
