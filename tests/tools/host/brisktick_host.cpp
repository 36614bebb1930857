// A C++ host of an installed libbrisktick.so: a class derived from the
// exported CMMTimer and a plain callback on the 50 ms engine both fire.
// Exits 0 when they did.
#include <timer/timer_api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

class Ticks : public CMMTimer {
public:
    unsigned int onTimer(unsigned int) override {
        ++count;
        return 0;
    }
    std::atomic<int> count{0};
};

std::atomic<int> g_plain{0};

// TIMER_CALLCONV: __stdcall on Windows, nothing on Linux.
void TIMER_CALLCONV OnPlain(unsigned int, unsigned int, unsigned long, unsigned long, unsigned long) { ++g_plain; }

bool WaitFor(const std::atomic<int>& counter, int atLeast) {
    for (int i = 0; i < 500 && counter.load() < atLeast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counter.load() >= atLeast;
}

}  // namespace

int main() {
    if (TMM_Init(0) != 1 || TIM_Init(0) != 1) {
        std::fprintf(stderr, "brisktick_host: the engines did not start\n");
        return 1;
    }
    Ticks ticks;
    unsigned int id = static_cast<unsigned int>(ticks.SetTimer(2));
    const int plain = TIM_SetTimer(50, OnPlain, 0);
    const bool fired = static_cast<int>(id) > 0 && plain > 0 && WaitFor(ticks.count, 3) && WaitFor(g_plain, 2);
    ticks.KillTimer(id);
    TIM_KillTimer(static_cast<unsigned int>(plain));
    TMM_UnInit();
    TIM_UnInit();
    if (!fired) {
        std::fprintf(stderr, "brisktick_host: %d and %d firings\n", ticks.count.load(), g_plain.load());
        return 1;
    }
    std::printf("brisktick_host: ok\n");
    return 0;
}
