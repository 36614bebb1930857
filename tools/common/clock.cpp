#include "tools/common/clock.h"

#include <chrono>

#include "tools/common/platform.h"

namespace tools {

namespace {

class CSteadyClock : public CClock {
public:
    int64_t NowMs() override { return tools::NowMs(); }

    // The condition variable waits on std::chrono::steady_clock, which is
    // the same monotonic clock as NowMs (CLOCK_MONOTONIC).
    void WaitFor(std::unique_lock<std::mutex>& hold, std::condition_variable& wake, int64_t ms,
                 const std::function<bool()>& done) override {
        wake.wait_for(hold, std::chrono::milliseconds(ms), done);
    }
};

}  // namespace

CClock& SteadyClock() {
    static CSteadyClock clock;
    return clock;
}

}  // namespace tools
