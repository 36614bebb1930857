// Events, named mutexes and the wait calls.
//
// Names: "Global\" + rest is the machine-wide namespace; "Local\" + rest or a
// name without prefix is the namespace of the current user. File mappings,
// events and mutexes share one namespace: a name that exists as another kind
// fails with ERROR_INVALID_HANDLE. Any byte string is a valid name; a name too
// long to be stored fails with ERROR_FILENAME_EXCED_RANGE. A null name makes an
// unnamed object, private to the process.
//
// A named object lives while any handle to it is open in any process, also
// when holders are killed: after the last holder is gone (closed or dead), an
// open fails with ERROR_FILE_NOT_FOUND and a create makes a fresh object.
//
// Permissions come from the security attributes (os/security.h): objects in
// the user namespace are the owner's only; objects in the global namespace
// are open to the owner and, when the descriptor grants authenticated users
// read/write, to members of the creating process's group. Others get
// ERROR_ACCESS_DENIED.
//
// Thread safety: every call may be made from any thread.
#ifndef VL_OS_SYNC_H_
#define VL_OS_SYNC_H_

#include <atomic>

#include "os/types.h"

namespace os {

// One turn of a busy wait: tells the processor that this is a spin (it
// saves power and gives a sibling hyper-thread the core) without giving the
// processor up.
inline void SpinPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// A full fence: the stores before it are seen by everyone before the loads
// after it (the store-then-look of a sleeper and its waker). ThreadSanitizer
// does not model fences, so in its builds a sequentially consistent
// read-modify-write of one word shared by every caller stands in for it:
// the same order between the threads that meet here, and one that the
// sanitizer understands.
inline void FullFence() {
#if defined(__SANITIZE_THREAD__)
    static std::atomic<unsigned> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Creates or opens an event. On an existing name (that the caller may open)
// returns a handle to the existing event and sets ERROR_ALREADY_EXISTS; the
// manual/initial arguments are then ignored. Null on failure.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);

// Opens an existing named event. access is checked against what an opener
// may ask for: SYNCHRONIZE | EVENT_MODIFY_STATE is granted to whoever may open
// the object; EVENT_ALL_ACCESS only to the object's owner.
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name);

// Signals the event: wakes exactly one waiter of an auto-reset event (or
// leaves it set until one comes), every waiter of a manual-reset event. No
// system call when nobody waits or the event is already set.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Creates or opens a named (or unnamed) mutex: recursive for the owning
// thread, abandoned when the owning thread's process dies. initialOwner makes
// the calling thread its owner when the mutex is new.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name);

// Releases one level of ownership. FALSE_ with ERROR_NOT_OWNER when the caller
// does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// Waits on an event, a mutex or a thread handle. Results: WAIT_OBJECT_0;
// WAIT_ABANDONED when a mutex's owner died holding it (the caller now owns
// it, and it is consistent again); WAIT_TIMEOUT; WAIT_FAILED with the last
// error set for a bad handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Waits until any of `count` events (1..MAXIMUM_WAIT_OBJECTS) is signalled.
// Returns WAIT_OBJECT_0 + the lowest signalled index (consuming that one
// auto-reset event only), WAIT_TIMEOUT, or WAIT_FAILED. waitAll must be
// FALSE_ (the libraries never wait for all); TRUE_ fails with
// ERROR_NOT_SUPPORTED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Not Win32: TRUE once the shared file of the named event or mutex behind
// `handle` was cut short by somebody (a peer with write access may ftruncate
// it). The object is then gone: waits on it fail (WAIT_FAILED) and SetEvent,
// ResetEvent and ReleaseMutex return FALSE_, all with ERROR_FILE_INVALID;
// the owner should close the handle. FALSE_ for any other handle.
BOOL ObjectBroken(HANDLE handle);

}  // namespace os

#endif  // VL_OS_SYNC_H_
