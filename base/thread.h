// CThread: a class whose virtual Run is the body of one thread. The duplex
// channel derives from it.
//
// Ownership of the thread handle: the object owns it from Start until Stop
// (or a later Start that finds the previous thread ended) closes it. The
// thread itself never closes it, so Stop never waits on a closed handle; a
// Run that ends on its own leaves the handle to the object.
//
// A thread that outlives its stop wait: after Run returns, the thread body
// touches nothing of the object, so an object destroyed after Stop gave up is
// only a problem for the Run still executing. A derived class must therefore
// not let Run use members once the running flag is clear, or must stop its
// thread before its own members go away (its destructor runs before this
// one's). Stop never ends a thread by force.
//
// Thread safety: Start, Stop, Wait, SetPriority, Suspend, Resume and the
// destructor are called by one controlling thread, never by the thread
// itself (Stop from the thread would wait on itself for the whole time).
// IsRunning may be called from any thread; Run polls it.
#ifndef VL_BASE_THREAD_H_
#define VL_BASE_THREAD_H_

#include <atomic>
#include <cstdint>

#include "os/types.h"

class CThread {
public:
    CThread() = default;  // no handle, id 0, not running
    // Stop(2000). Derived classes stop their thread in their own destructor:
    // by the time this one runs, a Run of theirs would use a half-destroyed
    // object.
    virtual ~CThread();

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // 1 when the thread runs, also when it already ran (no second thread is
    // made); 0 when the thread could not be created (the running flag is
    // then clear again). The thread is created suspended and resumed once
    // handle and id are stored, so both are set before Run begins.
    virtual std::int32_t Start();

    // Clears the running flag, resumes the thread should it be suspended,
    // waits for it at most `milliseconds` through Wait, then closes the
    // handle and forgets handle and id, whether or not the thread ended.
    virtual void Stop(os::DWORD milliseconds);

    // 1 when the thread has ended within `milliseconds`, else 0 (also
    // without a thread).
    virtual std::int32_t Wait(os::DWORD milliseconds);

    // The thread body; its result is the thread's exit code. The base
    // version returns 0 at once. Must return soon after IsRunning turns false.
    virtual os::DWORD Run();

    bool IsRunning() const { return m_running.load(std::memory_order_acquire) == 1; }

    // SetThreadPriority on the thread (Win32 levels); false when it fails.
    bool SetPriority(std::int32_t priority);
    // SuspendThread / ResumeThread: the previous suspend count, or
    // 0xFFFFFFFF when it failed (a running thread cannot be suspended here).
    os::DWORD Suspend();
    os::DWORD Resume();

    os::HANDLE GetHandle() const { return m_thread; }
    os::DWORD GetThreadId() const { return m_threadId; }

protected:
    os::HANDLE m_thread = nullptr;
    os::DWORD m_threadId = 0;
    // 1 from Start until Stop (or a failed Start). A derived class may clear
    // it to tell its own Run to end before it calls Stop.
    std::atomic<std::int32_t> m_running{0};

private:
    static os::DWORD ThreadBody(void* parameter);
};

#endif  // VL_BASE_THREAD_H_
