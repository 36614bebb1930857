// The worker thread: a thread that calls a routine again and again, waiting
// on a wake event for at most a wait timeout before each call, until it is
// stopped or the routine returns -1. Its state is a plain record,
// WorkerThreadRec, handled by free functions, with an event record, EventRec,
// inside it. The timer engine embeds a WorkerThreadRec; CWorkerThread (the
// base of the subscriber) wraps one and calls its virtual Run as the routine.
//
// How the record and its thread share state. Everything the running thread
// reads or writes (running flag, wait timeout, routine, wake event, the
// record's address to hand to the routine) lives in a small reference-counted
// control block, base::WorkerShared, allocated by WorkerStart: the thread
// holds one reference for its whole life, the record the other. The thread's
// loop never touches the record itself. So when WorkerStop gives up after its
// stop wait while the routine is still running, and the owner then destroys
// the record (WorkerDestroy, then free), the late thread finds the running
// flag clear in the block when the routine returns, calls nothing more, drops
// its reference and ends; whichever side lets go last frees the block.
// The routine itself runs owner code: a routine that may still be running
// when its owner goes away must not use the owner once WorkerIsRunning has
// turned false (for CWorkerThread: a derived class stops the thread in its own
// destructor and its Run does not outlast the stop wait).
//
// Who owns the thread handle. The record does, from WorkerStart until it is
// closed by WorkerStop (once the thread has ended within the stop wait), by
// WorkerStart (when it finds the previous thread's loop finished) or by
// WorkerDestroy. The thread never closes it, so WorkerStop never waits on a
// closed handle, and a record whose thread ended on its own (routine -1)
// accepts a new WorkerStart. While a thread that outlived WorkerStop is still
// inside its routine, WorkerStart returns -1: two threads never run one
// record's routine.
//
// Thread safety: one controlling thread calls WorkerInit, WorkerStart,
// WorkerStop, WorkerDestroy, WorkerSetRoutine, WorkerSetPriority and
// WorkerSetWaitTimeout, never the worker thread itself (WorkerStop from the
// worker would wait on itself for the whole stop wait). WorkerSignal,
// WorkerResetSignal and WorkerIsRunning may be called from any thread,
// including from inside the routine, while the record exists. The routine
// guards whatever owner data it shares with other threads.
#ifndef VL_BASE_WORKER_THREAD_H_
#define VL_BASE_WORKER_THREAD_H_

#include <cstdint>

#include "os/types.h"

// An event handle with the flags it was made with. The name is not owned; an
// empty or null name makes the event unnamed.
struct EventRec {
    os::HANDLE handle = nullptr;
    std::uint8_t manualReset = 0;
    const char* name = nullptr;
};

// Stores both fields, then creates the event (initially not signalled) with
// the security attributes for new objects; a named event that exists is
// joined (see base::CreateEventForObjects). 1 when a handle came back, else 0.
// An event already held is closed first, so nothing leaks.
std::int32_t EventCreate(EventRec* event, std::uint8_t manualReset, const char* name);
// Closes and forgets the handle: 1; 0 without a handle.
std::int32_t EventClose(EventRec* event);
// SetEvent / ResetEvent: 1; 0 without a handle.
std::int32_t EventSet(EventRec* event);
std::int32_t EventReset(EventRec* event);
// WaitForSingleObject's result; 0 (WAIT_OBJECT_0) at once without a handle.
os::DWORD EventWait(EventRec* event, os::DWORD milliseconds);

struct WorkerThreadRec;

// Called once per wake-up on the worker thread with the record; -1 ends the
// thread, any other result continues.
typedef std::int32_t (*WorkerRoutine)(WorkerThreadRec* record);

namespace base {
struct WorkerShared;  // the control block described above (worker_thread.cpp)
}

// Fields are read by the functions below. `context`, `routine` and
// `waitTimeout` may be written directly while no thread runs; the thread
// takes `routine` and `waitTimeout` at WorkerStart, so on a running worker
// change them with WorkerSetRoutine and WorkerSetWaitTimeout. `stopWait` is
// read only by WorkerStop and may be written at any time by the controlling
// thread. `thread`, `shared` and `event` belong to the functions.
struct WorkerThreadRec {
    os::HANDLE thread = nullptr;           // null when no thread is held
    base::WorkerShared* shared = nullptr;  // holds the running flag; null before the first start
    void* context = nullptr;               // the owner's value; the record never uses it
    EventRec event;                        // the wake event: unnamed, auto-reset
    WorkerRoutine routine = nullptr;       // while null the loop does not run
    std::int32_t waitTimeout = -1;         // ms before each call; -1 is INFINITE
    std::int32_t stopWait = 3000;          // ms WorkerStop waits for the thread
};

// Resets the record (running flag clear, no thread, no context, no routine,
// wait timeout -1, stop wait 3000) and creates the wake event (auto-reset,
// unnamed). Always 1; a failure to make the event is not reported (every wait
// then returns at once). On a record that still holds a thread or an event,
// those are let go first (the thread is told to stop, not waited for).
std::int32_t WorkerInit(WorkerThreadRec* record);

// Stores routine and context; also for a running thread, from its next call.
// 1.
std::int32_t WorkerSetRoutine(WorkerThreadRec* record, WorkerRoutine routine, void* context);

// Starts the thread: -1 when the record holds a thread whose loop has not
// finished; 0 when the thread (or its control block) cannot be made; 1 when
// it runs. The wake event is signalled once, so the routine is called at once
// whatever the wait timeout. A record whose wake event was closed by
// WorkerStop gets a new one first, so a restarted worker keeps its wait
// timeout instead of calling the routine back to back.
std::int32_t WorkerStart(WorkerThreadRec* record);

// Clears the running flag, signals the wake event, waits for the thread at
// most `stopWait` ms, closes the wake event; 1. A thread that ended within the
// wait has its handle closed; one that is still inside its routine keeps it
// (WorkerStart returns -1 until it has finished) and ends as soon as the
// routine returns, without calling it again. Stopping twice is harmless.
std::int32_t WorkerStop(WorkerThreadRec* record);

// WorkerStop, then lets go of everything the record holds (thread handle,
// control block, wake event); the thread, should it still run, ends on its
// own without touching the record. 1. After it the record may be freed.
std::int32_t WorkerDestroy(WorkerThreadRec* record);

// EventSet / EventReset on the wake event: 1, or 0 without an event.
std::int32_t WorkerSignal(WorkerThreadRec* record);
std::int32_t WorkerResetSignal(WorkerThreadRec* record);

// SetThreadPriority on the thread (Win32 levels); its outcome is not
// reported. 1.
std::int32_t WorkerSetPriority(WorkerThreadRec* record, std::int32_t priority);

// Sets the wait timeout (ms, -1 INFINITE); a running thread uses it from its
// next wait. 1.
std::int32_t WorkerSetWaitTimeout(WorkerThreadRec* record, std::int32_t milliseconds);

// The running flag is set and a routine is present. False once the routine
// has ended the thread by returning -1, and after WorkerStop.
bool WorkerIsRunning(const WorkerThreadRec* record);

// A class around one WorkerThreadRec whose routine calls the object's virtual
// Run. Run is called once after Start and then once per Signal (the wait
// timeout stays INFINITE unless a derived class changes it); a Run that loops
// by itself tests IsRunning. A derived class calls Stop in its own destructor,
// so that Run has ended before the derived members go away.
class CWorkerThread {
public:
    CWorkerThread();           // WorkerInit
    virtual ~CWorkerThread();  // WorkerDestroy (stopping twice is harmless)

    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // The routine of the worker thread; -1 ends the thread. The base version
    // returns 0.
    virtual std::int32_t Run();

    // Makes Run the routine and starts the thread. Always 1: a thread that
    // could not be started shows only as IsRunning being false.
    std::int32_t Start();
    std::int32_t Stop();  // WorkerStop; 1
    std::int32_t SetPriority(std::int32_t priority);  // WorkerSetPriority; 1
    std::int32_t Signal();  // WorkerSignal
    bool IsRunning() const;  // WorkerIsRunning

protected:
    WorkerThreadRec m_worker;

private:
    static std::int32_t RunRoutine(WorkerThreadRec* record);
};

#endif  // VL_BASE_WORKER_THREAD_H_
