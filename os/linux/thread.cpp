// Threads: detached pthreads that share their state with their handle.
//
// Priorities become nice values of the thread (Linux schedules threads by
// their own nice value), relative to the nice value the process had when it
// first set one, never a real-time policy: as root a spinning real-time
// thread would starve a small machine.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>

#include "os/handle.h"
#include "os/linux/error.h"
#include "os/linux/futex.h"
#include "os/linux/handle_table.h"
#include "os/linux/seam.h"
#include "os/linux/thread_object.h"
#include "os/thread.h"

namespace os {

namespace detail {
namespace {

constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;

thread_local pid_t t_tid = 0;

// A forked child's only thread keeps the parent thread's cached id.
void ForgetTidInChild() { t_tid = 0; }

pid_t CurrentTid() {
    if (t_tid == 0) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetTidInChild); });
        t_tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return t_tid;
}

void* ThreadMain(void* arg) {
    std::shared_ptr<ThreadState>* owned = static_cast<std::shared_ptr<ThreadState>*>(arg);
    std::shared_ptr<ThreadState> state = std::move(*owned);
    delete owned;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->tid = CurrentTid();
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->suspendCount == 0; });
        state->started = true;
    }
    DWORD code = state->routine(state->parameter);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->exitCode = code;
        state->finished = true;
    }
    std::atomic_ref<std::uint32_t>(state->ended.signalled).store(1);
    if (std::atomic_ref<std::uint32_t>(state->ended.waiters).load() != 0)
        FutexWake(&state->ended.signalled, INT_MAX, false);
    return nullptr;
}

int BaseNice() {
    static const int base = [] {
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno == 0 ? nice : 0;
    }();
    return base;
}

int Clamp(int nice) { return nice < kNiceMin ? kNiceMin : (nice > kNiceMax ? kNiceMax : nice); }

// The nice value for a Win32 level, or false for a level that is not one.
bool NiceFor(int level, int* nice) {
    int base = BaseNice();
    switch (level) {
        case THREAD_PRIORITY_IDLE: *nice = kNiceMax; return true;
        case THREAD_PRIORITY_LOWEST: *nice = Clamp(base + 10); return true;
        case THREAD_PRIORITY_BELOW_NORMAL: *nice = Clamp(base + 5); return true;
        case THREAD_PRIORITY_NORMAL: *nice = base; return true;
        case THREAD_PRIORITY_ABOVE_NORMAL: *nice = Clamp(base - 5); return true;
        case THREAD_PRIORITY_HIGHEST: *nice = Clamp(base - 10); return true;
        case THREAD_PRIORITY_TIME_CRITICAL: *nice = kNiceMin; return true;
        default: return false;
    }
}

// The lowest nice value an unprivileged process may set (RLIMIT_NICE).
int LowestPermittedNice() {
    rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return kNiceMax;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) return kNiceMin;
    return Clamp(20 - static_cast<int>(limit.rlim_cur));
}

// Applies the level to the thread with id `tid` (which is alive: its
// state's mutex is held and it has not finished). Returns 0 or an errno.
int ApplyPriority(pid_t tid, int level) {
    int nice;
    NiceFor(level, &nice);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return 0;
    int error = errno;
    if (level != THREAD_PRIORITY_TIME_CRITICAL || (error != EACCES && error != EPERM)) return error;
    // Time-critical is the lowest nice value the process may set.
    errno = 0;
    int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return errno;
    int lowest = LowestPermittedNice();
    if (lowest < current) return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), lowest) == 0 ? 0 : errno;
    return current <= BaseNice() ? 0 : EACCES;
}

}  // namespace
}  // namespace detail

using namespace detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags,
                    LPDWORD threadId) {
    if (ShouldFail("CreateThread")) return nullptr;
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    state->routine = routine;
    state->parameter = parameter;
    state->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
    HANDLE handle = RegisterHandle(std::make_shared<ThreadObject>(state));
    if (!handle) return nullptr;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        auto* arg = new (std::nothrow) std::shared_ptr<ThreadState>(state);
        pthread_t thread;
        rc = arg ? pthread_create(&thread, &attr, ThreadMain, arg) : ENOMEM;
        if (rc != 0) delete arg;
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        UnregisterHandle(handle);
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrnoToWin32(rc));
        return nullptr;
    }
    // The id is known before the caller can use it, also for a suspended
    // thread (a priority set before ResumeThread applies to it).
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return state->tid != 0; });
    if (threadId) *threadId = static_cast<DWORD>(state->tid);
    return handle;
}

DWORD ResumeThread(HANDLE handle) {
    if (ShouldFail("ResumeThread")) return static_cast<DWORD>(-1);
    std::shared_ptr<ThreadObject> thread = LookupAs<ThreadObject>(handle, Kind::Thread);
    if (!thread) return static_cast<DWORD>(-1);
    ThreadState& state = thread->state();
    std::lock_guard<std::mutex> lock(state.mutex);
    DWORD previous = state.suspendCount;
    if (previous > 0 && --state.suspendCount == 0) state.changed.notify_all();
    return previous;
}

DWORD SuspendThread(HANDLE handle) {
    if (ShouldFail("SuspendThread")) return static_cast<DWORD>(-1);
    std::shared_ptr<ThreadObject> thread = LookupAs<ThreadObject>(handle, Kind::Thread);
    if (!thread) return static_cast<DWORD>(-1);
    ThreadState& state = thread->state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Only a thread that has not begun its routine can be held; stopping a
    // running thread at an arbitrary point is not offered on Linux.
    if (state.started || state.suspendCount == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return static_cast<DWORD>(-1);
    }
    return state.suspendCount++;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
    if (ShouldFail("SetThreadPriority")) return FALSE_;
    std::shared_ptr<ThreadObject> thread = LookupAs<ThreadObject>(handle, Kind::Thread);
    if (!thread) return FALSE_;
    int nice;
    if (!NiceFor(priority, &nice)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    ThreadState& state = thread->state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A finished thread's id may already belong to another thread.
    if (!state.finished) {
        int rc = ApplyPriority(state.tid, priority);
        if (rc != 0) {
            SetLastErrorFromErrno(rc);
            return FALSE_;
        }
    }
    state.priority = priority;
    return TRUE_;
}

int GetThreadPriority(HANDLE handle) {
    if (ShouldFail("GetThreadPriority")) return THREAD_PRIORITY_ERROR_RETURN;
    std::shared_ptr<ThreadObject> thread = LookupAs<ThreadObject>(handle, Kind::Thread);
    if (!thread) return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard<std::mutex> lock(thread->state().mutex);
    return thread->state().priority;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    if (ShouldFail("GetExitCodeThread")) return FALSE_;
    std::shared_ptr<ThreadObject> thread = LookupAs<ThreadObject>(handle, Kind::Thread);
    if (!thread) return FALSE_;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    std::lock_guard<std::mutex> lock(thread->state().mutex);
    *exitCode = thread->state().finished ? thread->state().exitCode : STILL_ACTIVE;
    return TRUE_;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(CurrentTid()); }

bool ProcessEnding() { return false; }

}  // namespace os
