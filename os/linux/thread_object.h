// The object behind a thread handle.
//
// The state is shared between the handle (ThreadObject) and the running
// thread, so that the thread never depends on its handle staying open and
// the handle stays valid (exit code, waits) after the thread has ended.
//
// Thread safety: `ended` is accessed atomically (it is a manual-reset event
// word, set once when the routine has returned); the rest under `mutex`.
#ifndef VL_OS_LINUX_THREAD_OBJECT_H_
#define VL_OS_LINUX_THREAD_OBJECT_H_

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "os/linux/handle_table.h"
#include "os/linux/object_layout.h"
#include "os/thread.h"

namespace os::detail {

struct ThreadState {
    EventWords ended{0, 0, 1, 0};
    std::mutex mutex;
    std::condition_variable changed;
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;
    pid_t tid = 0;           // known before CreateThread returns
    DWORD suspendCount = 0;  // the routine starts when it is 0
    bool started = false;    // the routine has been called
    bool finished = false;   // the routine has returned; tid may be reused soon
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
};

class ThreadObject : public Object {
public:
    explicit ThreadObject(std::shared_ptr<ThreadState> state) : Object(Kind::Thread), m_state(std::move(state)) {}
    ThreadState& state() const { return *m_state; }

private:
    std::shared_ptr<ThreadState> m_state;
};

}  // namespace os::detail

#endif  // VL_OS_LINUX_THREAD_OBJECT_H_
