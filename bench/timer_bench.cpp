// Timer engine against two hand-written loops, side by side in one run:
//
//   engine   CTimerEngine as TMM_Init (1 ms passes) or TIM_Init (50 ms) sets it up
//   futex    the same design written plainly: a thread that waits the pass
//            interval on a futex with a relative time-out, reads the
//            millisecond tick once and checks the same timers
//   timerfd  reference: a periodic timerfd on the millisecond boundaries
//            wakes the same check
//
// All three threads run at the same nice level with a timer slack of 1 ns.
// Figures, each as the median over the repetitions with the min..max spread:
//   - firing lateness (actual - due) p50/p99/max of 100 timers with periods
//     1-20 ms on 1 ms passes, and of 20 timers with periods 100-1000 ms on
//     50 ms passes; a timer's n-th due time is the millisecond boundary of
//     its registration tick + n x period;
//   - passes per second against the nominal rate (drift);
//   - CPU time per second with no timers and with 256 timers of period
//     1000 ms (256 firings a second), on 1 ms and on 50 ms passes.
//
// Usage: timer_bench [--seconds N] [--idle-seconds N] [--reps N] [--only lateness|tmm|tim|idle]
// Defaults: 10 s per lateness run, 2 s per idle run, 5 repetitions.
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "timer/timer_engine.h"

namespace {

std::int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t CpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the engine's thread gets: the lowest nice level the process may set
// and a minimal timer slack.
void PrepareLoopThread() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    for (int nice = -20; nice <= 0; ++nice)
        if (setpriority(PRIO_PROCESS, tid, nice) == 0) break;
}

struct Run;

struct Timer {
    Run* run;
    std::uint32_t period;
    std::int64_t registeredMs;  // the millisecond of CLOCK_MONOTONIC at registration
    std::uint64_t fired = 0;
    std::uint32_t due = 0;      // loops only: tick from which the next period counts
};

// One measurement: its timers and the lateness of every firing. Written by
// the loop thread only, read after it has ended.
struct Run {
    std::vector<Timer> timers;
    std::vector<std::int64_t> lateness;
    std::vector<bool> catchable;  // the timer's period is above the pass interval
    std::size_t samples = 0;
    std::size_t dropped = 0;
    std::uint32_t interval = 1;

    void Fire(Timer& t, std::int64_t nowNs) {
        ++t.fired;
        const std::int64_t dueNs = (t.registeredMs + static_cast<std::int64_t>(t.fired) * t.period) * 1000000;
        if (samples < lateness.size()) {
            catchable[samples] = t.period > interval;
            lateness[samples++] = nowNs - dueNs;
        } else {
            ++dropped;
        }
    }
};

void EngineCallback(unsigned int, unsigned int, unsigned long user, unsigned long, unsigned long) {
    Timer* t = reinterpret_cast<Timer*>(user);
    t->run->Fire(*t, NowNs());
}

std::int64_t WaitForMsBoundary() {
    const std::int64_t ms = NowNs() / 1000000;
    std::int64_t now;
    while ((now = NowNs() / 1000000) == ms) {
    }
    return now;
}

void MakeTimers(Run& run, const std::vector<std::uint32_t>& periods, int interval, double seconds) {
    run.timers.clear();
    run.interval = static_cast<std::uint32_t>(interval);
    std::size_t bound = 1024;
    for (std::uint32_t p : periods) {
        run.timers.push_back(Timer{&run, p, 0});
        bound += static_cast<std::size_t>(seconds * 1000.0 / std::max<std::uint32_t>(p, 1)) + 16;
    }
    run.lateness.assign(bound, 0);
    run.catchable.assign(bound, false);
    run.samples = 0;
    run.dropped = 0;
}

struct Result {
    double p50us = 0, p99us = 0, maxus = 0;
    // Only timers whose period is above the pass interval: a timer of one
    // pass interval falls behind by design whenever passes come less often
    // than nominal, and its growing lateness measures the pass rate instead.
    double catchP50us = 0, catchP99us = 0, catchMaxus = 0;
    double passesPerSecond = 0;
    double cpuMsPerSecond = 0;
    std::size_t samples = 0;
};

void Percentiles(std::vector<std::int64_t> v, double* p50, double* p99, double* max) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1)))] / 1000.0; };
    *p50 = at(0.50);
    *p99 = at(0.99);
    *max = v.back() / 1000.0;
}

void Summarise(Run& run, Result& r) {
    std::vector<std::int64_t> all(run.lateness.begin(), run.lateness.begin() + static_cast<long>(run.samples));
    std::vector<std::int64_t> catchable;
    for (std::size_t i = 0; i < run.samples; ++i)
        if (run.catchable[i]) catchable.push_back(run.lateness[i]);
    r.samples = all.size();
    Percentiles(all, &r.p50us, &r.p99us, &r.maxus);
    Percentiles(catchable, &r.catchP50us, &r.catchP99us, &r.catchMaxus);
}

// --- the engine -------------------------------------------------------------

// Sets the engine up as TMM_Init (1 ms) or TIM_Init (50 ms) does, registers
// the timers within one millisecond and runs for `seconds`.
Result RunEngine(const std::vector<std::uint32_t>& periods, int interval, double seconds) {
    Run run;
    Result r;
    for (;;) {
        MakeTimers(run, periods, interval, seconds);
        CTimerEngine engine;
        if (engine.Start(256, interval) != 1) {
            std::fprintf(stderr, "engine did not start\n");
            std::exit(1);
        }
        engine.SetMinPeriod(interval);
        engine.SetPriority(CTimerEngine::kTimeCritical);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::int64_t ms = WaitForMsBoundary();
        for (Timer& t : run.timers) {
            t.registeredMs = ms;
            engine.SetTimer(t.period, &EngineCallback, reinterpret_cast<unsigned long>(&t));
        }
        if (NowNs() / 1000000 != ms) continue;  // registration crossed a tick: again
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // as the loops: measure from here
        const std::uint64_t passes0 = engine.PassCount();
        const std::int64_t cpu0 = CpuNs(), t0 = NowNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
        const std::int64_t cpu1 = CpuNs(), t1 = NowNs();
        const std::uint64_t passes1 = engine.PassCount();
        engine.Stop();
        const double elapsed = (t1 - t0) / 1e9;
        r.passesPerSecond = (passes1 - passes0) / elapsed;
        r.cpuMsPerSecond = (cpu1 - cpu0) / 1e6 / elapsed;
        break;
    }
    Summarise(run, r);
    return r;
}

// --- the plain loops ----------------------------------------------------------

// One pass over the timers, newest registration first, against one tick
// reading, firing each due timer at most once: the engine's rule.
inline void CheckTimers(Run& run) {
    const std::uint32_t now = static_cast<std::uint32_t>(NowNs() / 1000000);
    for (std::size_t i = run.timers.size(); i-- > 0;) {
        Timer& t = run.timers[i];
        if (now - t.due >= t.period) {
            run.Fire(t, NowNs());
            t.due += t.period;
        }
    }
}

struct LoopThread {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> passes{0};
    std::uint32_t futexWord = 0;
    std::thread thread;
};

void FutexLoop(LoopThread& lt, Run& run, int interval) {
    PrepareLoopThread();
    timespec relative{interval / 1000, (interval % 1000) * 1000000L};
    while (!lt.stop.load(std::memory_order_relaxed)) {
        syscall(SYS_futex, &lt.futexWord, FUTEX_WAIT_PRIVATE, 0, &relative, nullptr, 0);
        if (lt.stop.load(std::memory_order_relaxed)) break;
        CheckTimers(run);
        lt.passes.fetch_add(1, std::memory_order_relaxed);
    }
}

void TimerfdLoop(LoopThread& lt, Run& run, int interval) {
    PrepareLoopThread();
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
        std::perror("timerfd_create");
        std::exit(1);
    }
    // Expirations on the millisecond boundaries, where timers fall due.
    const std::int64_t first = (NowNs() / 1000000 + 1) * 1000000;
    itimerspec timing{};
    timing.it_interval = {interval / 1000, (interval % 1000) * 1000000L};
    timing.it_value = {static_cast<time_t>(first / 1000000000), static_cast<long>(first % 1000000000)};
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &timing, nullptr);
    std::uint64_t expirations;
    while (!lt.stop.load(std::memory_order_relaxed)) {
        if (read(fd, &expirations, sizeof expirations) != sizeof expirations) continue;
        CheckTimers(run);
        lt.passes.fetch_add(1, std::memory_order_relaxed);
    }
    close(fd);
}

Result RunLoop(bool timerfd, const std::vector<std::uint32_t>& periods, int interval, double seconds) {
    Run run;
    MakeTimers(run, periods, interval, seconds);
    Result r;
    LoopThread lt;
    // The timers are registered before the thread starts; their schedule
    // begins at the next millisecond, as the engine's do at registration.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::int64_t ms = WaitForMsBoundary();
    for (Timer& t : run.timers) {
        t.registeredMs = ms;
        t.due = static_cast<std::uint32_t>(ms);
    }
    lt.thread = std::thread(timerfd ? &TimerfdLoop : &FutexLoop, std::ref(lt), std::ref(run), interval);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t passes0 = lt.passes.load();
    const std::int64_t cpu0 = CpuNs(), t0 = NowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    const std::int64_t cpu1 = CpuNs(), t1 = NowNs();
    const std::uint64_t passes1 = lt.passes.load();
    lt.stop = true;
    syscall(SYS_futex, &lt.futexWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    lt.thread.join();
    const double elapsed = (t1 - t0) / 1e9;
    r.passesPerSecond = (passes1 - passes0) / elapsed;
    r.cpuMsPerSecond = (cpu1 - cpu0) / 1e6 / elapsed;
    Summarise(run, r);
    return r;
}

// --- reporting ---------------------------------------------------------------

const char* const kImpls[] = {"engine", "futex", "timerfd"};

Result RunImpl(int impl, const std::vector<std::uint32_t>& periods, int interval, double seconds) {
    if (impl == 0) return RunEngine(periods, interval, seconds);
    return RunLoop(impl == 2, periods, interval, seconds);
}

struct Spread {
    double median, min, max;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

void PrintRow(const char* what, const char* impl, const std::vector<double>& values, const char* unit) {
    const Spread s = SpreadOf(values);
    std::printf("  %-22s %-8s %10.1f %-4s [%.1f .. %.1f]\n", what, impl, s.median, unit, s.min, s.max);
}

void LatenessSuite(const char* title, const std::vector<std::uint32_t>& periods, int interval, double seconds,
                   int reps) {
    std::printf("\n%s: %zu timers, %d ms passes, %.0f s per run, %d runs each (interleaved)\n", title,
                periods.size(), interval, seconds, reps);
    std::map<int, std::vector<Result>> results;
    for (int rep = 0; rep < reps; ++rep) {
        for (int k = 0; k < 3; ++k) {
            const int impl = (rep + k) % 3;  // rotate the order between repetitions
            results[impl].push_back(RunImpl(impl, periods, interval, seconds));
            std::fprintf(stderr, ".");
        }
    }
    std::fprintf(stderr, "\n");
    const double nominal = 1000.0 / interval;
    struct Metric {
        const char* name;
        const char* unit;
        std::function<double(const Result&)> get;
    };
    const Metric metrics[] = {
        {"lateness p50", "us", [](const Result& r) { return r.p50us; }},
        {"lateness p99", "us", [](const Result& r) { return r.p99us; }},
        {"lateness max", "us", [](const Result& r) { return r.maxus; }},
        {"p50, period > pass", "us", [](const Result& r) { return r.catchP50us; }},
        {"p99, period > pass", "us", [](const Result& r) { return r.catchP99us; }},
        {"max, period > pass", "us", [](const Result& r) { return r.catchMaxus; }},
        {"passes/s", "", [](const Result& r) { return r.passesPerSecond; }},
        {"passes/s vs nominal", "%",
         [nominal](const Result& r) { return 100.0 * (r.passesPerSecond - nominal) / nominal; }},
        {"CPU", "ms/s", [](const Result& r) { return r.cpuMsPerSecond; }},
        {"firings", "", [](const Result& r) { return static_cast<double>(r.samples); }},
    };
    for (const Metric& m : metrics) {
        for (int impl = 0; impl < 3; ++impl) {
            std::vector<double> v;
            for (const Result& r : results[impl]) v.push_back(m.get(r));
            PrintRow(m.name, kImpls[impl], v, m.unit);
        }
    }
    auto ratios = [&](const char* what, double Result::*p50, double Result::*p99) {
        std::vector<double> ratio50, ratio99;
        for (int rep = 0; rep < reps; ++rep) {
            ratio50.push_back(results[0][rep].*p50 / results[1][rep].*p50);
            ratio99.push_back(results[0][rep].*p99 / results[1][rep].*p99);
        }
        const Spread r50 = SpreadOf(ratio50), r99 = SpreadOf(ratio99);
        std::printf("  engine/futex %-18s p50 %.2fx [%.2f .. %.2f], p99 %.2fx [%.2f .. %.2f]\n", what, r50.median,
                    r50.min, r50.max, r99.median, r99.min, r99.max);
    };
    ratios("all timers", &Result::p50us, &Result::p99us);
    ratios("period > pass", &Result::catchP50us, &Result::catchP99us);
}

void IdleSuite(double seconds, int reps) {
    std::printf("\nIdle CPU: %.0f s per run, %d runs each (interleaved); 256 timers have period 1000 ms\n",
                seconds, reps);
    const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t> many(256, 1000);
    for (int interval : {1, 50}) {
        for (const auto* periods : {&none, &many}) {
            std::map<int, std::vector<double>> cpu;
            for (int rep = 0; rep < reps; ++rep) {
                for (int k = 0; k < 3; ++k) {
                    const int impl = (rep + k) % 3;
                    cpu[impl].push_back(RunImpl(impl, *periods, interval, seconds).cpuMsPerSecond);
                    std::fprintf(stderr, ".");
                }
            }
            std::fprintf(stderr, "\n");
            char what[64];
            std::snprintf(what, sizeof what, "%d ms, %zu timers", interval, periods->size());
            for (int impl = 0; impl < 3; ++impl) PrintRow(what, kImpls[impl], cpu[impl], "ms/s");
            std::vector<double> ratio;
            for (int rep = 0; rep < reps; ++rep) ratio.push_back(cpu[0][rep] / cpu[1][rep]);
            const Spread s = SpreadOf(ratio);
            std::printf("  %-22s engine/futex %.2fx [%.2f .. %.2f]\n", what, s.median, s.min, s.max);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10, idleSeconds = 2;
    int reps = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--idle-seconds")) idleSeconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    std::printf("timer_bench: engine against a plain futex loop and a timerfd loop (pid %d)\n", getpid());
    if (only.empty() || only == "lateness" || only == "tmm" || only == "tim") {
        std::vector<std::uint32_t> fast, slow;
        for (int i = 0; i < 100; ++i) fast.push_back(1 + i % 20);
        for (int i = 0; i < 20; ++i) slow.push_back(100 + static_cast<std::uint32_t>(i * 900 / 19));
        if (only != "tim") LatenessSuite("TMM set-up", fast, 1, seconds, reps);
        if (only != "tmm") LatenessSuite("TIM set-up", slow, 50, seconds, reps);
    }
    if (only.empty() || only == "idle") IdleSuite(idleSeconds, reps);
    return 0;
}
