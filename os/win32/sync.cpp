// Events, named mutexes and the waits: Windows' own objects. Lifetime, the
// one namespace of all kinds, abandoned mutexes (WAIT_ABANDONED) and the
// error codes are the kernel's.
#include "os/win32/win32.h"

#include "os/seam.h"
#include "os/win32/thread_table.h"

namespace os {

using detail::win32::Native;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (detail::ShouldFail("CreateEventA")) return nullptr;
    return ::CreateEventA(Native(attributes), manualReset, initialState, name);
}

HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name) {
    if (detail::ShouldFail("OpenEventA")) return nullptr;
    return ::OpenEventA(access, inheritHandle, name);
}

BOOL SetEvent(HANDLE event) {
    if (detail::ShouldFail("SetEvent")) return FALSE_;
    return ::SetEvent(event) ? TRUE_ : FALSE_;
}

BOOL ResetEvent(HANDLE event) {
    if (detail::ShouldFail("ResetEvent")) return FALSE_;
    return ::ResetEvent(event) ? TRUE_ : FALSE_;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    if (detail::ShouldFail("CreateMutexA")) return nullptr;
    return ::CreateMutexA(Native(attributes), initialOwner, name);
}

HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name) {
    if (detail::ShouldFail("OpenMutexA")) return nullptr;
    return ::OpenMutexA(access, inheritHandle, name);
}

BOOL ReleaseMutex(HANDLE mutex) {
    if (detail::ShouldFail("ReleaseMutex")) return FALSE_;
    return ::ReleaseMutex(mutex) ? TRUE_ : FALSE_;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (detail::ShouldFail("WaitForSingleObject")) return WAIT_FAILED;
    // One of our threads counts as ended once its routine has returned;
    // outside an unload its real end is waited for too, within the time
    // left (see os/win32/thread.cpp).
    if (::HANDLE finished = detail::FinishedEventOf(handle)) {
        const ::HANDLE either[2] = {finished, handle};
        const ::DWORD start = ::GetTickCount();
        const DWORD result = ::WaitForMultipleObjects(2, either, FALSE, milliseconds);
        if (result == WAIT_OBJECT_0 && detail::MayWaitForThreadEnd()) {
            const ::DWORD spent = ::GetTickCount() - start;
            ::DWORD left = INFINITE;
            if (milliseconds != INFINITE) left = spent < milliseconds ? milliseconds - spent : 0;
            ::WaitForSingleObject(handle, left);
        }
        return result == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : result;
    }
    return ::WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (detail::ShouldFail("WaitForMultipleObjects")) return WAIT_FAILED;
    // Windows reads through a null list (an access violation); refuse it,
    // as the Linux layer does.
    if (handles == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

// Windows keeps kernel objects in its own memory: no peer can damage them.
BOOL ObjectBroken(HANDLE /*handle*/) { return FALSE_; }

}  // namespace os
