// Events, mutexes and the wait calls.
//
// An event is a pair of words (os/linux/object_layout.h): the futex word
// `signalled` and a count of threads that may be about to sleep on it.
// SetEvent exchanges `signalled` to 1 and wakes only when the count is not
// 0, so a set with nobody waiting, or of an event already set, makes no
// system call. A waiter raises the count, looks at the words again, then
// sleeps on all of them at once (futex_waitv) until an absolute
// CLOCK_MONOTONIC deadline. Both sides use sequentially consistent
// operations, so either the setter sees the count or the waiter sees the
// word.
//
// A mutex is a robust, recursive pthread mutex: process-shared in the
// object's header page when named, in process memory when not.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#define VL_UNDER_TSAN 1
#else
#define VL_UNDER_TSAN 0
#endif

#include "os/handle.h"
#include "os/linux/error.h"
#include "os/linux/futex.h"
#include "os/linux/handle_table.h"
#include "os/linux/named_object.h"
#include "os/linux/seam.h"
#include "os/linux/thread_object.h"
#include "os/sync.h"

namespace os {

namespace detail {
namespace {

class EventObject : public Object {
public:
    EventObject() : Object(Kind::Event) {}
    EventWords* words = nullptr;
    bool shared = false;
    // Fixed when the handle is made: a named event's shared kind word is
    // read once, on open, and never again, so that a peer writing it cannot
    // turn our waits into manual-reset ones that never consume a set.
    bool manualReset = false;
    DWORD access = EVENT_ALL_ACCESS;
    std::unique_ptr<NamedObject> named;
    EventWords local{};
    // Its file was cut short under the header page (os/linux/bus_guard.h).
    bool broken() const { return named && named->headerBroken(); }
};

// TRUE, or FALSE with ERROR_FILE_INVALID for an object whose file was cut
// short: after the access that ran into it, so that this call's own fault
// is seen too.
BOOL SucceededUnlessBroken(bool broken) {
    if (!broken) return TRUE_;
    SetLastError(ERROR_FILE_INVALID);
    return FALSE_;
}

// glibc keeps the owner's kernel thread id in the mutex (with the
// owner-died flag in the high bits for robust mutexes).
int MutexOwnerTid(pthread_mutex_t* m) {
    return __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) & FUTEX_TID_MASK;
}

bool OwnedByCallingThread(pthread_mutex_t* m) { return MutexOwnerTid(m) == static_cast<int>(gettid()); }

class MutexObject : public Object {
public:
    MutexObject() : Object(Kind::Mutex) {}
    ~MutexObject() override {
        // Owned by a live thread of ours: the mutex may sit in that
        // thread's robust list, which the kernel walks when the thread ends,
        // so its memory must stay.
        bool owned = mutex && OwnedByALiveThreadHere(mutex);
        if (named) {
            // A page that now reads zeros no longer shows its owner: keep it
            // too, for the robust list of a thread that may still hold it.
            if (owned || named->headerBroken()) named->KeepHeaderMapped();
        } else if (local) {
            if (owned)
                local.release();
            else
                pthread_mutex_destroy(local.get());
        }
    }
    bool broken() const { return named && named->headerBroken(); }
    pthread_mutex_t* mutex = nullptr;
    DWORD access = MUTEX_ALL_ACCESS;
    std::unique_ptr<NamedObject> named;
    std::unique_ptr<pthread_mutex_t> local;

private:
    static bool OwnedByALiveThreadHere(pthread_mutex_t* m) {
        int owner = MutexOwnerTid(m);
        return owner != 0 && syscall(SYS_tgkill, getpid(), owner, 0) == 0;
    }
};

// One entry of a wait: an event's words or a thread's "ended" words.
struct WaitWords {
    EventWords* words;
    bool shared;
    bool autoReset;
    const NamedObject* named;  // the event's file, when shared
};

// An event in the list lost its file: the wait fails rather than work on
// zeros.
bool AnyBroken(const WaitWords* w, int count) {
    if (!AnyMappingBroken()) return false;
    for (int i = 0; i < count; ++i) {
        if (w[i].named != nullptr && w[i].named->headerBroken()) return true;
    }
    return false;
}

DWORD FailBroken() {
    SetLastError(ERROR_FILE_INVALID);
    return WAIT_FAILED;
}

// Any value but 0 counts as set, so that a word scribbled by a peer can
// neither be missed nor make a waiter spin.
bool TryTake(const WaitWords& w) {
    std::atomic_ref<std::uint32_t> signalled(w.words->signalled);
    std::uint32_t seen = signalled.load();
    if (seen == 0) return false;
    if (!w.autoReset) return true;
    return signalled.compare_exchange_strong(seen, 0);
}

int TakeFirst(const WaitWords* w, int count) {
    for (int i = 0; i < count; ++i) {
        if (TryTake(w[i])) return i;
    }
    return -1;
}

// A wake meant for another of our auto-reset events may have ended our
// sleep (futex_waitv returns on the first wake; a second one to the same
// waiter is spent), and we took another event, or none. Hand such wakes on
// to whoever else sleeps there, so that a set event never stays set with
// sleepers on it.
void PassOnWakes(const WaitWords* w, int count, int taken) {
    for (int i = 0; i < count; ++i) {
        if (i == taken || !w[i].autoReset) continue;
        if (std::atomic_ref<std::uint32_t>(w[i].words->signalled).load() != 0 &&
            std::atomic_ref<std::uint32_t>(w[i].words->waiters).load() != 0)
            FutexWake(&w[i].words->signalled, 1, w[i].shared);
    }
}

// Without futex_waitv: look at every word, then sleep a little longer each
// round, up to 1 ms, so that a wake is seen within about a millisecond.
DWORD PollAny(const WaitWords* w, int count, const Deadline& deadline) {
    long pauseNs = 20000;
    for (;;) {
        int i = TakeFirst(w, count);
        if (AnyBroken(w, count)) return FailBroken();
        if (i >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        if (DeadlinePassed(deadline)) return WAIT_TIMEOUT;
        timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < 1000000) pauseNs = pauseNs * 2 > 1000000 ? 1000000 : pauseNs * 2;
    }
}

DWORD WaitAny(const WaitWords* w, int count, DWORD milliseconds) {
    int i = TakeFirst(w, count);
    if (AnyBroken(w, count)) return FailBroken();
    if (i >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    if (milliseconds == 0) return WAIT_TIMEOUT;
    Deadline deadline = DeadlineAfter(milliseconds);
    if (count > 1 && (WaitFallbackForced() || !WaitvAvailable())) return PollAny(w, count, deadline);
    std::uint32_t* words[MAXIMUM_WAIT_OBJECTS];
    bool shared[MAXIMUM_WAIT_OBJECTS];
    for (int k = 0; k < count; ++k) {
        words[k] = &w[k].words->signalled;
        shared[k] = w[k].shared;
    }
    for (;;) {
        for (int k = 0; k < count; ++k) std::atomic_ref<std::uint32_t>(w[k].words->waiters).fetch_add(1);
        i = TakeFirst(w, count);
        int rc = 0;
        if (i < 0) {
            if (count == 1) {
                rc = FutexWait(words[0], 0, shared[0], deadline);
            } else {
                int r = FutexWaitAny(words, shared, count, 0, deadline);
                rc = (r >= 0 || r == -EAGAIN) ? 0 : -r;
            }
        }
        for (int k = 0; k < count; ++k) std::atomic_ref<std::uint32_t>(w[k].words->waiters).fetch_sub(1);
        if (i < 0) i = TakeFirst(w, count);
        if (AnyBroken(w, count)) return FailBroken();
        if (i >= 0) {
            if (count > 1) PassOnWakes(w, count, i);
            return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        if (rc == ETIMEDOUT || DeadlinePassed(deadline)) {
            if (count > 1) PassOnWakes(w, count, -1);
            return WAIT_TIMEOUT;
        }
        if (rc != 0 && rc != EINTR) {
            SetLastErrorFromErrno(rc);
            return WAIT_FAILED;
        }
    }
}

int InitMutex(pthread_mutex_t* mutex, bool processShared) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0 && processShared) rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

struct EventInit {
    bool manualReset;
    bool initialState;
};

int InitEventHeader(ObjectHeader* header, void* context) {
    const EventInit* init = static_cast<const EventInit*>(context);
    header->u.event = EventWords{init->initialState ? 1u : 0u, 0, init->manualReset ? 1u : 0u, 0};
    return 0;
}

int InitMutexHeader(ObjectHeader* header, void*) { return InitMutex(&header->u.mutex, true); }

// The kind of an existing named event, taken once from its header. False
// (ERROR_ACCESS_DENIED, as for any header that is not ours) when the word
// holds neither kind.
bool TakeKind(EventObject* event) {
    const std::uint32_t kind = std::atomic_ref<std::uint32_t>(event->words->manualReset).load();
    if (kind > 1) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    event->manualReset = kind != 0;
    return true;
}

// pthread_mutex_clocklock on the monotonic clock. ThreadSanitizer's runtime
// (as shipped with GCC 12) does not intercept that call, so it would miss
// these locks (and report the owner's unlock as one of a mutex nobody
// holds) and never learn that an abandoned mutex changed hands. Under it the
// same wait is made of try-locks, which it does follow, one per millisecond
// until the deadline.
int ClockLock(pthread_mutex_t* mutex, const timespec* deadline) {
#if VL_UNDER_TSAN
    for (;;) {
        const int rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY) return rc;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return ETIMEDOUT;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
#endif
}

// How many times a wait that may sleep looks for the mutex to come free
// before it sleeps: about a microsecond or two. The mutexes here are held
// for a few stores and a copy, far less than a futex sleep and the owner's
// wake-up of it; an owner that keeps it longer (or was put off its
// processor) is slept on as before.
constexpr int kLockLooks = 64;

// pthread_mutex_trylock at once (which also takes a level of a mutex the
// caller owns), then again whenever the lock word looks free, for up to
// kLockLooks looks; EBUSY when it never came free. A look only reads the
// word, so that the owner's release does not have to win its line back
// first.
int TryLockAWhile(pthread_mutex_t* mutex) {
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    for (int look = 0; look < kLockLooks; ++look) {
        if (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) == 0) {
            rc = pthread_mutex_trylock(mutex);
            if (rc != EBUSY) return rc;
        }
        SpinPause();
    }
    return EBUSY;
}

DWORD LockMutex(MutexObject* m, DWORD milliseconds) {
    if (m->broken()) return FailBroken();
    int rc = milliseconds == 0 ? pthread_mutex_trylock(m->mutex) : TryLockAWhile(m->mutex);
    if (rc == EBUSY && milliseconds == INFINITE) {
        rc = pthread_mutex_lock(m->mutex);
    } else if (rc == EBUSY && milliseconds != 0) {
        Deadline deadline = DeadlineAfter(milliseconds);
        rc = ClockLock(m->mutex, &deadline.at);
    }
    // Whatever the call did, it did on zeros: nobody else sees that lock.
    if (m->broken()) return FailBroken();
    switch (rc) {
        case 0: return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // Without this the next unlock would make the mutex unusable
            // for everyone (ENOTRECOVERABLE).
            pthread_mutex_consistent(m->mutex);
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT: return WAIT_TIMEOUT;
        case EAGAIN: SetLastErrorInternal(ERROR_TOO_MANY_POSTS); return WAIT_FAILED;  // recursion limit
        default: SetLastErrorFromErrno(rc); return WAIT_FAILED;
    }
}

bool IsUnnamed(LPCSTR name) { return name == nullptr || name[0] == '\0'; }

// True when the handle's rights hold `right`; else false with
// ERROR_ACCESS_DENIED.
bool Allowed(DWORD granted, DWORD right) {
    if ((granted & right) != 0) return true;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// SetEvent on an event in hand (kept by a pin or a mark). An event that is
// already set needs nothing: look before writing, so that a writer
// signalling a busy reader on every record does not pull the event's cache
// line away from it each time. The fence keeps the caller's earlier stores
// (a channel's new total) ahead of the look: a waiter that consumes the set
// afterwards re-reads those words and sees them; without it the store could
// pass the look and a wake-up be lost. The pin or mark taken just before
// already was one where locked instructions are.
inline BOOL SetHeldEvent(EventObject* event) {
    if (!Allowed(event->access, EVENT_MODIFY_STATE)) return FALSE_;
    EventWords* w = event->words;
    std::atomic_ref<std::uint32_t> signalled(w->signalled);
    FenceAfterPin();
    if (signalled.load(std::memory_order_relaxed) == 0 && signalled.exchange(1) == 0 &&
        std::atomic_ref<std::uint32_t>(w->waiters).load() != 0)
        FutexWake(&w->signalled, event->manualReset ? INT_MAX : 1, event->shared);
    return SucceededUnlessBroken(event->broken());
}

}  // namespace
}  // namespace detail

using namespace detail;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (ShouldFail("CreateEventA")) return nullptr;
    auto event = std::make_shared<EventObject>();
    bool existed = false;
    if (IsUnnamed(name)) {
        event->local = EventWords{initialState ? 1u : 0u, 0, manualReset ? 1u : 0u, 0};
        event->words = &event->local;
        event->manualReset = manualReset != FALSE_;
    } else {
        EventInit init{manualReset != FALSE_, initialState != FALSE_};
        event->named = NamedObject::Create(Kind::Event, name, attributes, 0, InitEventHeader, &init, &existed);
        if (!event->named) return nullptr;
        event->words = &event->named->header()->u.event;
        event->shared = true;
        if (!existed) {
            event->manualReset = manualReset != FALSE_;
        } else if (!TakeKind(event.get())) {
            return nullptr;
        }
    }
    HANDLE handle = RegisterHandle(std::move(event));
    if (!handle) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenEventA(DWORD access, BOOL, LPCSTR name) {
    if (ShouldFail("OpenEventA")) return nullptr;
    auto event = std::make_shared<EventObject>();
    event->named = NamedObject::OpenFor(Kind::Event, name, access, SYNCHRONIZE | EVENT_MODIFY_STATE);
    if (!event->named) return nullptr;
    event->words = &event->named->header()->u.event;
    event->shared = true;
    event->access = access;
    if (!TakeKind(event.get())) return nullptr;
    return RegisterHandle(std::move(event));
}

namespace detail {
namespace {

// SetEvent's way when every hazard mark of the thread was busy: kept out of
// line, so that the common way needs no stack frame of its own.
[[gnu::noinline]] BOOL SetEventPinned(HANDLE handle) {
    HandlePin pin = PinHandle(handle, Kind::Event);
    if (!pin) return FALSE_;
    return SetHeldEvent(static_cast<EventObject*>(pin.get()));
}

// Every SetEvent but one of a live event that is set or merely needs its
// word exchanged: a failure asked for by a test, a handle that is not a
// live event, a busy mark, a right missing.
[[gnu::noinline]] BOOL SetEventSlow(HANDLE handle) {
    if (ShouldFail("SetEvent")) return FALSE_;
    const Marked marked = MarkHandle(handle, Kind::Event);
    if (marked.object != nullptr) {
        const BOOL result = SetHeldEvent(static_cast<EventObject*>(marked.object));
        DropMark(marked.mark);
        return result;
    }
    if (marked.mark == nullptr) return FALSE_;
    return SetEventPinned(handle);
}

// The end of a set on the common way, when a waiter may sleep (`wake`) or
// some mapping of the process lost its file: the wake-up, the check of this
// event's own file, then the mark's release.
[[gnu::noinline]] BOOL FinishMarked(EventObject* event, HazardMark* mark, bool wake) {
    if (wake) FutexWake(&event->words->signalled, event->manualReset ? INT_MAX : 1, event->shared);
    const BOOL result = SucceededUnlessBroken(event->broken());
    DropMark(mark);
    return result;
}

}  // namespace
}  // namespace detail

// The hot path holds a bare hazard mark rather than a HandlePin: SetEvent
// runs once per record a channel writes. It is SetHeldEvent's common case
// written out with every other way a tail call, so that it needs no stack
// frame: the return address is then the only store ahead of the mark's
// locked claim, which waits for every earlier store to drain. The claim is
// the fence SetHeldEvent describes.
BOOL SetEvent(HANDLE handle) {
    if (g_anyFailure.load(std::memory_order_relaxed)) [[unlikely]]
        return SetEventSlow(handle);
    HazardMark* mark;
    EventObject* event = static_cast<EventObject*>(MarkHandleFast(handle, Kind::Event, &mark));
    if (event == nullptr) [[unlikely]]
        return SetEventSlow(handle);
    if ((event->access & EVENT_MODIFY_STATE) == 0) [[unlikely]] {
        DropMark(mark);
        return SetEventSlow(handle);  // denies it, setting nothing
    }
    FenceAfterPin();
    EventWords* w = event->words;
    std::atomic_ref<std::uint32_t> signalled(w->signalled);
    const bool wake = signalled.load(std::memory_order_relaxed) == 0 && signalled.exchange(1) == 0 &&
                      std::atomic_ref<std::uint32_t>(w->waiters).load() != 0;
    if (wake || AnyMappingBroken()) [[unlikely]]
        return FinishMarked(event, mark, wake);
    DropMark(mark);
    return TRUE_;
}

BOOL ResetEvent(HANDLE handle) {
    if (ShouldFail("ResetEvent")) return FALSE_;
    HandlePin pin = PinHandle(handle, Kind::Event);
    if (!pin) return FALSE_;
    EventObject* event = static_cast<EventObject*>(pin.get());
    if (!Allowed(event->access, EVENT_MODIFY_STATE)) return FALSE_;
    std::atomic_ref<std::uint32_t>(event->words->signalled).store(0, std::memory_order_release);
    return SucceededUnlessBroken(event->broken());
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    if (ShouldFail("CreateMutexA")) return nullptr;
    auto mutex = std::make_shared<MutexObject>();
    bool existed = false;
    if (IsUnnamed(name)) {
        mutex->local.reset(new pthread_mutex_t);
        int rc = InitMutex(mutex->local.get(), false);
        if (rc != 0) {
            mutex->local.reset();
            SetLastErrorFromErrno(rc);
            return nullptr;
        }
        mutex->mutex = mutex->local.get();
    } else {
        mutex->named = NamedObject::Create(Kind::Mutex, name, attributes, 0, InitMutexHeader, nullptr, &existed);
        if (!mutex->named) return nullptr;
        mutex->mutex = &mutex->named->header()->u.mutex;
    }
    // A new mutex is taken after it has been published, through the page
    // this handle keeps mapped: a mutex locked through a mapping that is
    // then dropped (a create that lost a race) would leave a dangling entry
    // in the thread's robust list.
    if (initialOwner && !existed) LockMutex(mutex.get(), INFINITE);
    HANDLE handle = RegisterHandle(mutex);
    if (!handle) {
        if (initialOwner && !existed) pthread_mutex_unlock(mutex->mutex);
        return nullptr;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenMutexA(DWORD access, BOOL, LPCSTR name) {
    if (ShouldFail("OpenMutexA")) return nullptr;
    auto mutex = std::make_shared<MutexObject>();
    mutex->named = NamedObject::OpenFor(Kind::Mutex, name, access, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (!mutex->named) return nullptr;
    mutex->mutex = &mutex->named->header()->u.mutex;
    mutex->access = access;
    return RegisterHandle(std::move(mutex));
}

BOOL ReleaseMutex(HANDLE handle) {
    if (ShouldFail("ReleaseMutex")) return FALSE_;
    std::shared_ptr<MutexObject> mutex = LookupAs<MutexObject>(handle, Kind::Mutex);
    if (!mutex) return FALSE_;
    if (!Allowed(mutex->access, MUTEX_MODIFY_STATE)) return FALSE_;
    if (!SucceededUnlessBroken(mutex->broken())) return FALSE_;

    // Only the owner unlocks. glibc would refuse anyone else too (EPERM for
    // these recursive, robust mutexes), but an unlock attempt by a thread
    // that does not hold the lock is a misuse of the pthread mutex itself.
    if (!OwnedByCallingThread(mutex->mutex)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE_;
    }
    int rc = pthread_mutex_unlock(mutex->mutex);
    if (!SucceededUnlessBroken(mutex->broken())) return FALSE_;
    if (rc != 0) {
        SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ErrnoToWin32(rc));
        return FALSE_;
    }
    return TRUE_;
}

namespace {

// The words to wait on for an event or thread handle; false with the last
// error set for anything else.
bool WaitWordsOf(const std::shared_ptr<Object>& object, WaitWords* out) {
    if (object->kind() == Kind::Event) {
        EventObject* event = static_cast<EventObject*>(object.get());
        if (!Allowed(event->access, SYNCHRONIZE)) return false;
        *out = WaitWords{event->words, event->shared, !event->manualReset, event->named.get()};
        return true;
    }
    if (object->kind() == Kind::Thread) {
        *out = WaitWords{&static_cast<ThreadObject*>(object.get())->state().ended, false, false, nullptr};
        return true;
    }
    SetLastError(object->kind() == Kind::Mutex ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

BOOL ObjectBroken(HANDLE handle) {
    if (!AnyMappingBroken()) return FALSE_;
    std::shared_ptr<Object> object = LookupHandle(handle);
    if (!object) return FALSE_;
    if (object->kind() == Kind::Event) return static_cast<EventObject*>(object.get())->broken() ? TRUE_ : FALSE_;
    if (object->kind() == Kind::Mutex) return static_cast<MutexObject*>(object.get())->broken() ? TRUE_ : FALSE_;
    return FALSE_;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (ShouldFail("WaitForSingleObject")) return WAIT_FAILED;
    // A counted reference: the object outlives a CloseHandle during the wait.
    std::shared_ptr<Object> object = LookupHandle(handle);
    if (!object) return WAIT_FAILED;
    if (object->kind() == Kind::Mutex) {
        MutexObject* mutex = static_cast<MutexObject*>(object.get());
        if (!Allowed(mutex->access, SYNCHRONIZE)) return WAIT_FAILED;
        return LockMutex(mutex, milliseconds);
    }
    WaitWords w;
    if (!WaitWordsOf(object, &w)) return WAIT_FAILED;
    return WaitAny(&w, 1, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (ShouldFail("WaitForMultipleObjects")) return WAIT_FAILED;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::shared_ptr<Object> keep[MAXIMUM_WAIT_OBJECTS];
    WaitWords w[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        keep[i] = LookupHandle(handles[i]);
        if (!keep[i] || !WaitWordsOf(keep[i], &w[i])) return WAIT_FAILED;
    }
    return WaitAny(w, static_cast<int>(count), milliseconds);
}

}  // namespace os
