// Critical sections as recursive, process-private pthread mutexes.
#include <pthread.h>

#include <new>

#include "os/linux/seam.h"
#include "os/thread.h"

namespace os {

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::storage) &&
                  alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
              "a critical section holds one pthread mutex");

pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->storage));
}

}  // namespace

// Win32 raises an exception when the section cannot be set up; the Linux
// form of that is std::bad_alloc, which callers that guard the call catch.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (detail::ShouldFail("InitializeCriticalSection")) throw std::bad_alloc();
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) throw std::bad_alloc();
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(new (section->storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw std::bad_alloc();
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(MutexOf(section)); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(MutexOf(section)); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(MutexOf(section)); }

}  // namespace os
