#include "base/thread.h"

#include "os/handle.h"
#include "os/sync.h"
#include "os/thread.h"

CThread::~CThread() { CThread::Stop(2000); }

std::int32_t CThread::Start() {
    if (m_running.load(std::memory_order_acquire) == 1) return 1;
    if (m_thread != nullptr) {
        // A derived class cleared the flag and its Run may not have ended:
        // never put a second thread on the object.
        if (os::WaitForSingleObject(m_thread, 0) != os::WAIT_OBJECT_0) return 1;
        os::CloseHandle(m_thread);
        m_thread = nullptr;
        m_threadId = 0;
    }
    m_running.store(1, std::memory_order_release);
    os::DWORD id = 0;
    os::HANDLE thread = os::CreateThread(nullptr, 0, &CThread::ThreadBody, this, os::CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        m_running.store(0, std::memory_order_release);
        return 0;
    }
    m_thread = thread;
    m_threadId = id;
    os::ResumeThread(m_thread);
    return 1;
}

void CThread::Stop(os::DWORD milliseconds) {
    m_running.store(0, std::memory_order_release);
    if (m_thread == nullptr) return;
    // A suspended thread would never see the flag.
    os::ResumeThread(m_thread);
    Wait(milliseconds);
    os::CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
}

std::int32_t CThread::Wait(os::DWORD milliseconds) {
    if (m_thread == nullptr) return 0;
    return os::WaitForSingleObject(m_thread, milliseconds) == os::WAIT_OBJECT_0 ? 1 : 0;
}

os::DWORD CThread::Run() { return 0; }

bool CThread::SetPriority(std::int32_t priority) {
    return os::SetThreadPriority(m_thread, priority) != os::FALSE_;
}

os::DWORD CThread::Suspend() { return os::SuspendThread(m_thread); }

os::DWORD CThread::Resume() { return os::ResumeThread(m_thread); }

os::DWORD CThread::ThreadBody(void* parameter) {
    // Nothing of the object is touched once Run has returned: the object
    // may be gone by then if Stop gave up waiting.
    return static_cast<CThread*>(parameter)->Run();
}
