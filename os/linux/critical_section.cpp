// Critical sections as recursive, process-private pthread mutexes.
#include <pthread.h>

#include <new>

#include "os/linux/seam.h"
#include "os/thread.h"

namespace os {

// Win32 raises an exception when the section cannot be set up; the Linux
// form of that is std::bad_alloc, which callers that guard the call catch.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (detail::ShouldFail("InitializeCriticalSection")) throw std::bad_alloc();
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) throw std::bad_alloc();
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw std::bad_alloc();
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }

}  // namespace os
