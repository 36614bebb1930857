// Waiting for what the timer thread does, bounded loosely so that a hang
// fails the test instead of stopping the run.
#ifndef VL_TESTS_TIMER_WAIT_UNTIL_H_
#define VL_TESTS_TIMER_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace timertest {

// Polls `condition` every millisecond until it holds (true) or `limit` has
// passed (false).
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace timertest

#endif  // VL_TESTS_TIMER_WAIT_UNTIL_H_
