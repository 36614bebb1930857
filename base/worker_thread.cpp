#include "base/worker_thread.h"

#include <atomic>
#include <new>

#include "base/event.h"
#include "os/handle.h"
#include "os/sync.h"
#include "os/thread.h"

namespace base {

// What the record and its thread share; see the header. One block serves a
// record from its first start to WorkerDestroy (a finished thread's block is
// reused by the next start), unless a thread outlives WorkerDestroy or
// WorkerInit, which then leaves the block to that thread.
struct WorkerShared {
    std::atomic<int> refs{1};  // the record's; each thread adds its own
    std::atomic<bool> running{false};
    // Set by the thread as its last act but dropping its reference: from then
    // on it reads nothing of the block, so the block may be set up again.
    std::atomic<bool> finished{true};
    std::atomic<std::int32_t> waitTimeout{-1};
    std::atomic<WorkerRoutine> routine{nullptr};
    os::HANDLE wake = nullptr;          // the record's wake event at start
    WorkerThreadRec* record = nullptr;  // only handed to the routine
};

namespace {

void ReleaseShared(WorkerShared* shared) {
    if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
}

os::DWORD WorkerLoop(void* parameter) {
    WorkerShared* shared = static_cast<WorkerShared*>(parameter);
    while (shared->running.load(std::memory_order_acquire)) {
        WorkerRoutine routine = shared->routine.load(std::memory_order_acquire);
        if (routine == nullptr) break;
        // Without an event (it could not be made) the wait returns at once.
        if (shared->wake != nullptr)
            os::WaitForSingleObject(shared->wake,
                                    static_cast<os::DWORD>(shared->waitTimeout.load(std::memory_order_relaxed)));
        // Stopped while waiting: the record may already be gone, so it is not
        // handed to the routine again.
        if (!shared->running.load(std::memory_order_acquire)) break;
        if (routine(shared->record) == -1) break;
    }
    shared->running.store(false, std::memory_order_release);
    shared->finished.store(true, std::memory_order_release);
    ReleaseShared(shared);
    return 1;
}

// Lets go of the thread and the block without waiting: the thread is told to
// stop and keeps the block alive for itself.
void LetGo(WorkerThreadRec* record) {
    WorkerShared* shared = record->shared;
    if (shared != nullptr) shared->running.store(false, std::memory_order_release);
    EventSet(&record->event);
    if (record->thread != nullptr) {
        os::CloseHandle(record->thread);
        record->thread = nullptr;
    }
    if (shared != nullptr) {
        record->shared = nullptr;
        ReleaseShared(shared);
    }
    EventClose(&record->event);
}

}  // namespace

}  // namespace base

std::int32_t EventCreate(EventRec* event, std::uint8_t manualReset, const char* name) {
    if (event == nullptr) return 0;
    EventClose(event);
    event->manualReset = manualReset;
    event->name = name;
    const char* objectName = (name != nullptr && name[0] != '\0') ? name : nullptr;
    event->handle = base::CreateEventForObjects(manualReset != 0, false, objectName);
    return event->handle != nullptr ? 1 : 0;
}

std::int32_t EventClose(EventRec* event) {
    if (event == nullptr || event->handle == nullptr) return 0;
    os::CloseHandle(event->handle);
    event->handle = nullptr;
    return 1;
}

std::int32_t EventSet(EventRec* event) {
    if (event == nullptr || event->handle == nullptr) return 0;
    os::SetEvent(event->handle);
    return 1;
}

std::int32_t EventReset(EventRec* event) {
    if (event == nullptr || event->handle == nullptr) return 0;
    os::ResetEvent(event->handle);
    return 1;
}

os::DWORD EventWait(EventRec* event, os::DWORD milliseconds) {
    if (event == nullptr || event->handle == nullptr) return os::WAIT_OBJECT_0;
    return os::WaitForSingleObject(event->handle, milliseconds);
}

std::int32_t WorkerInit(WorkerThreadRec* record) {
    if (record == nullptr) return 1;
    base::LetGo(record);
    record->context = nullptr;
    record->routine = nullptr;
    record->waitTimeout = -1;
    record->stopWait = 3000;
    EventCreate(&record->event, 0, "");
    return 1;
}

std::int32_t WorkerSetRoutine(WorkerThreadRec* record, WorkerRoutine routine, void* context) {
    if (record == nullptr) return 1;
    record->routine = routine;
    record->context = context;
    if (record->shared != nullptr) record->shared->routine.store(routine, std::memory_order_release);
    return 1;
}

std::int32_t WorkerStart(WorkerThreadRec* record) {
    if (record == nullptr) return 0;
    base::WorkerShared* shared = record->shared;
    if (record->thread != nullptr) {
        if (shared != nullptr && !shared->finished.load(std::memory_order_acquire)) return -1;
        // The previous thread's loop is over: its handle is stale.
        os::CloseHandle(record->thread);
        record->thread = nullptr;
    }
    if (shared == nullptr) {
        shared = new (std::nothrow) base::WorkerShared;
        if (shared == nullptr) return 0;
        record->shared = shared;
    }
    // WorkerStop closed the wake event; without one the routine would be
    // called back to back whatever the wait timeout.
    if (record->event.handle == nullptr) EventCreate(&record->event, 0, "");

    shared->waitTimeout.store(record->waitTimeout, std::memory_order_relaxed);
    shared->routine.store(record->routine, std::memory_order_relaxed);
    shared->wake = record->event.handle;
    shared->record = record;
    shared->finished.store(false, std::memory_order_relaxed);
    shared->running.store(true, std::memory_order_release);
    shared->refs.fetch_add(1, std::memory_order_relaxed);  // the thread's

    os::HANDLE thread;
    try {
        thread = os::CreateThread(nullptr, 0, &base::WorkerLoop, shared, 0, nullptr);
    } catch (const std::bad_alloc&) {
        // The layer ran out of memory: no thread, as when it says so.
        thread = nullptr;
    }
    if (thread == nullptr) {
        shared->running.store(false, std::memory_order_release);
        shared->finished.store(true, std::memory_order_release);
        shared->refs.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }
    record->thread = thread;
    EventSet(&record->event);
    return 1;
}

std::int32_t WorkerStop(WorkerThreadRec* record) {
    if (record == nullptr) return 1;
    base::WorkerShared* shared = record->shared;
    if (shared != nullptr) shared->running.store(false, std::memory_order_release);
    EventSet(&record->event);
    if (record->thread != nullptr) {
        os::DWORD result = os::WaitForSingleObject(record->thread, static_cast<os::DWORD>(record->stopWait));
        bool ended = result == os::WAIT_OBJECT_0 ||
                     (shared != nullptr && shared->finished.load(std::memory_order_acquire));
        // A thread still inside its routine keeps its handle, so that no
        // second thread is started on the record before it has finished.
        if (ended) {
            os::CloseHandle(record->thread);
            record->thread = nullptr;
        }
    }
    EventClose(&record->event);
    return 1;
}

std::int32_t WorkerDestroy(WorkerThreadRec* record) {
    if (record == nullptr) return 1;
    WorkerStop(record);
    base::LetGo(record);
    return 1;
}

std::int32_t WorkerSignal(WorkerThreadRec* record) { return record != nullptr ? EventSet(&record->event) : 0; }

std::int32_t WorkerResetSignal(WorkerThreadRec* record) {
    return record != nullptr ? EventReset(&record->event) : 0;
}

std::int32_t WorkerSetPriority(WorkerThreadRec* record, std::int32_t priority) {
    if (record != nullptr && record->thread != nullptr) os::SetThreadPriority(record->thread, priority);
    return 1;
}

std::int32_t WorkerSetWaitTimeout(WorkerThreadRec* record, std::int32_t milliseconds) {
    if (record == nullptr) return 1;
    record->waitTimeout = milliseconds;
    if (record->shared != nullptr) record->shared->waitTimeout.store(milliseconds, std::memory_order_relaxed);
    return 1;
}

bool WorkerIsRunning(const WorkerThreadRec* record) {
    if (record == nullptr || record->shared == nullptr) return false;
    return record->shared->running.load(std::memory_order_acquire) &&
           record->shared->routine.load(std::memory_order_acquire) != nullptr;
}

CWorkerThread::CWorkerThread() { WorkerInit(&m_worker); }

CWorkerThread::~CWorkerThread() { WorkerDestroy(&m_worker); }

std::int32_t CWorkerThread::Run() { return 0; }

std::int32_t CWorkerThread::Start() {
    WorkerSetRoutine(&m_worker, &CWorkerThread::RunRoutine, this);
    WorkerStart(&m_worker);
    return 1;
}

std::int32_t CWorkerThread::Stop() { return WorkerStop(&m_worker); }

std::int32_t CWorkerThread::SetPriority(std::int32_t priority) { return WorkerSetPriority(&m_worker, priority); }

std::int32_t CWorkerThread::Signal() { return WorkerSignal(&m_worker); }

bool CWorkerThread::IsRunning() const { return WorkerIsRunning(&m_worker); }

std::int32_t CWorkerThread::RunRoutine(WorkerThreadRec* record) {
    return static_cast<CWorkerThread*>(record->context)->Run();
}
