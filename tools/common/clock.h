// CClock: the time a tool goes by and its waits on that time, so that a
// test can hold the clock still or move it at will and see time-outs,
// back-offs and deadlines without waiting for them. SteadyClock() is the
// monotonic clock of the platform (NowMs in tools/common/platform.h), the
// one every tool reads unless a test gives it another.
//
// Thread safety: NowMs from any thread; WaitFor from any thread, each call
// with a lock and condition variable of its caller's.
#ifndef VL_TOOLS_COMMON_CLOCK_H_
#define VL_TOOLS_COMMON_CLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tools {

class CClock {
public:
    virtual ~CClock() = default;

    // Milliseconds from an arbitrary start; never goes back.
    virtual int64_t NowMs() = 0;

    // With `hold` locked: returns once `done` holds (checked first, and
    // whenever `wake` is notified) or once `ms` have passed on this clock.
    virtual void WaitFor(std::unique_lock<std::mutex>& hold, std::condition_variable& wake, int64_t ms,
                         const std::function<bool()>& done) = 0;
};

CClock& SteadyClock();

}  // namespace tools

#endif  // VL_TOOLS_COMMON_CLOCK_H_
