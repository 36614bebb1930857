// Benchmarks of the platform layer's events.
//
// 1. The cost of SetEvent when nobody waits and when the event is already
//    set, per call, next to an atomic store and an empty system call, in the
//    same run, interleaved. A SetEvent that made a system call could not be
//    cheaper than the empty system call. `os_bench --set-only` runs only
//    these loops, for `strace -c -f build/bin/os_bench --set-only`, which
//    counts the system calls directly.
// 2. Cross-process wake latency: one process sets, the other returns from
//    WaitForMultipleObjects (two named events); next to a pipe ping and a
//    plain futex ping, interleaved, each wake measured from just before the
//    set to just after the waiter's return on CLOCK_MONOTONIC. The setter
//    lets the waiter fall asleep first (60 us), so every wake is a real one.
//
// Figures: medians over the repetitions with the min..max spread.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/sync.h"

namespace {

using os::DWORD;
using os::HANDLE;

constexpr int kRepetitions = 7;
constexpr long kSetCalls = 5000000;
constexpr int kWakes = 2000;
constexpr long kSleepFirstNs = 60000;

// CLOCK_MONOTONIC is common to all processes on the machine, so a reading taken in the child can
// be subtracted from one taken in the parent.
std::int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Burns processor time instead of sleeping, so the setter is still running when it goes on to take
// its time stamp and set.
void SpinFor(long ns) {
    std::int64_t until = NowNs() + ns;
    while (NowNs() < until) {
    }
}

struct Spread {
    double median, min, max;
};

// With kRepetitions = 7 the index is 3, the true middle. An even count would give the upper of the
// two middle values, and an empty vector is not allowed.
Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Spread{v[v.size() / 2], v.front(), v.back()};
}

// ---- 1. SetEvent cost ----

std::atomic<std::uint32_t> g_word{0};

// The clock is read only twice per batch, so its cost vanishes over the calls. The loop's own
// overhead stays in the figure, which is why the bare atomic stores are useful as a baseline.
template <class F>
double NsPerCall(long calls, F f) {
    std::int64_t start = NowNs();
    for (long i = 0; i < calls; ++i) f();
    return static_cast<double>(NowNs() - start) / static_cast<double>(calls);
}

// With print false all the loops still run and only the report is left out, so a system call trace
// sees the same work as a normal run.
void SetEventCost(bool print) {
    // Created in the set state and never waited on, so this event and the named one stay set
    // throughout and each SetEvent finds nothing to change.
    HANDLE unnamedSet = os::CreateEventA(nullptr, os::FALSE_, os::TRUE_, nullptr);
    // The process id in the name keeps two benchmarks running at once from sharing an event.
    std::string name = "vl_bench_set_" + std::to_string(getpid());
    HANDLE namedSet = os::CreateEventA(nullptr, os::FALSE_, os::TRUE_, name.c_str());
    HANDLE unnamedClear = os::CreateEventA(nullptr, os::TRUE_, os::FALSE_, nullptr);
    struct Row {
        const char* what;
        long calls;
        std::vector<double> ns;
    };
    // The loops below address these rows by index, so the order here and there must change
    // together. The system call row makes a tenth of the calls, and its figure is divided by that
    // smaller count.
    std::vector<Row> rows = {
        {"atomic store (seq_cst)", kSetCalls, {}},
        {"atomic store (relaxed)", kSetCalls, {}},
        {"SetEvent, already set (unnamed)", kSetCalls, {}},
        {"SetEvent, already set (named, shared memory)", kSetCalls, {}},
        {"SetEvent + ResetEvent, nobody waits (pair)", kSetCalls, {}},
        {"empty system call (getppid)", kSetCalls / 10, {}},
    };
    for (int rep = 0; rep < kRepetitions; ++rep) {
        rows[0].ns.push_back(NsPerCall(rows[0].calls, [] { g_word.store(1); }));
        rows[1].ns.push_back(NsPerCall(rows[1].calls, [] { g_word.store(1, std::memory_order_relaxed); }));
        rows[2].ns.push_back(NsPerCall(rows[2].calls, [&] { os::SetEvent(unnamedSet); }));
        rows[3].ns.push_back(NsPerCall(rows[3].calls, [&] { os::SetEvent(namedSet); }));
        // ResetEvent clears the event again, so the next SetEvent really changes its state. The
        // figure covers both calls together.
        rows[4].ns.push_back(NsPerCall(rows[4].calls, [&] {
            os::SetEvent(unnamedClear);
            os::ResetEvent(unnamedClear);
        }));
        rows[5].ns.push_back(NsPerCall(rows[5].calls, [] { syscall(SYS_getppid); }));
    }
    if (print) {
        std::printf("SetEvent cost per call (%d repetitions, interleaved)\n", kRepetitions);
        std::printf("  %-46s %9s %20s\n", "", "median", "min..max");
        for (const Row& r : rows) {
            Spread s = SpreadOf(r.ns);
            std::printf("  %-46s %7.1f ns %9.1f..%.1f ns\n", r.what, s.median, s.min, s.max);
        }
    }
    os::CloseHandle(unnamedSet);
    os::CloseHandle(namedSet);
    os::CloseHandle(unnamedClear);
}

// ---- 2. Cross-process wake latency ----

enum Method { kOurs, kPipe, kFutex, kMethods };
// Indexed by Method, so the order must follow the enum. kMethods is the count and sizes the
// arrays.
const char* const kMethodNames[kMethods] = {"SetEvent -> WaitForMultipleObjects", "pipe ping (write -> read)",
                                            "plain futex ping (wake -> wait)"};

// Lives in memory mapped by both processes. The child raises ready once, then for each wake writes
// woke[i] before storing i + 1 in done; the parent waits for that value, so it never reads a slot
// before it is filled.
struct Shared {
    std::atomic<std::uint32_t> futexWord;
    std::atomic<int> done;
    std::atomic<int> ready;
    std::int64_t woke[kWakes];
};

// The operations are passed without FUTEX_PRIVATE_FLAG because the word is shared between two
// processes; a private futex would match waiters only within one address space. The null timeout
// means a wait has no time limit.
long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Runs in the child, and its return value becomes the exit status: 0 after all kWakes wakes,
// otherwise a number telling which step failed.
int Waiter(Method method, Shared* shared, int pipeRead, const std::string& names) {
    HANDLE list[2] = {nullptr, nullptr};
    if (method == kOurs) {
        list[0] = os::OpenEventA(os::SYNCHRONIZE | os::EVENT_MODIFY_STATE, os::FALSE_, (names + "_quit").c_str());
        list[1] = os::OpenEventA(os::SYNCHRONIZE | os::EVENT_MODIFY_STATE, os::FALSE_, (names + "_wake").c_str());
        if (!list[0] || !list[1]) return 1;
    }
    shared->ready.store(1);
    for (int i = 0; i < kWakes; ++i) {
        switch (method) {
            case kOurs:
                // The wake event sits at index 1, so only WAIT_OBJECT_0 + 1 counts as success. A
                // timeout after 5000 ms ends the child with status 2.
                if (os::WaitForMultipleObjects(2, list, os::FALSE_, 5000) != os::WAIT_OBJECT_0 + 1) return 2;
                break;
            case kPipe: {
                char c;
                if (read(pipeRead, &c, 1) != 1) return 3;
                break;
            }
            // The exchange takes the signal and clears it in one step. If the setter stores 1
            // between the exchange and the wait, the kernel sees that the word is no longer 0 and
            // returns at once, so no wake is lost; a spurious return just goes round the loop
            // again.
            case kFutex:
                while (shared->futexWord.exchange(0) == 0) Futex(&shared->futexWord, FUTEX_WAIT, 0);
                break;
            default: return 4;
        }
        // The time is taken first thing after the wait returns and stored before done moves on, so
        // the bookkeeping is not part of the latency.
        shared->woke[i] = NowNs();
        shared->done.store(i + 1);
    }
    return 0;
}

// One run of kWakes wakes; fills the one-way latencies in ns.
bool RunWakes(Method method, std::vector<double>* latencies) {
    // MAP_SHARED and mapping before the fork are both needed: a private mapping would give the
    // child its own copy, and the parent would never see done change.
    Shared* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return false;
    std::memset(static_cast<void*>(shared), 0, sizeof(Shared));
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) return false;
    // Built before the fork, so parent and child use the same names although their process ids
    // differ.
    std::string names = "vl_bench_wake_" + std::to_string(getpid());
    HANDLE quit = nullptr, wake = nullptr;
    if (method == kOurs) {
        quit = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, (names + "_quit").c_str());
        // Auto-reset, so each successful wait consumes the set and the next round blocks again.
        wake = os::CreateEventA(nullptr, os::FALSE_, os::FALSE_, (names + "_wake").c_str());
    }
    std::fflush(nullptr);
    pid_t child = fork();
    // _exit ends the child without running the exit handlers and static destructors it inherited
    // from the parent.
    if (child == 0) _exit(Waiter(method, shared, fds[0], names));
    while (shared->ready.load() == 0) {
    }
    std::vector<std::int64_t> set(kWakes);
    bool ok = true;
    for (int i = 0; i < kWakes && ok; ++i) {
        SpinFor(kSleepFirstNs);
        set[i] = NowNs();
        switch (method) {
            case kOurs: os::SetEvent(wake); break;
            case kPipe: ok = write(fds[1], "x", 1) == 1; break;
            case kFutex:
                // The word must be 1 before the wake is sent. A waiter woken first would find 0,
                // go back to sleep and miss its signal.
                shared->futexWord.store(1);
                Futex(&shared->futexWord, FUTEX_WAKE, 1);
                break;
            default: break;
        }
        // Parent and child move in lock step: the next set waits until this wake is acknowledged,
        // so two signals can never merge into one. After 5 seconds without an answer the run is
        // given up.
        std::int64_t giveUp = NowNs() + 5000000000LL;
        while (shared->done.load() != i + 1) {
            if (NowNs() > giveUp) {
                ok = false;
                break;
            }
        }
    }
    int status = 0;
    // A child that missed its wake may be blocked for good, and waitpid would then never return.
    if (!ok) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    latencies->clear();
    // Stays empty when the run failed, so a partial series cannot reach the percentiles.
    for (int i = 0; ok && i < kWakes; ++i) latencies->push_back(static_cast<double>(shared->woke[i] - set[i]));
    if (quit) os::CloseHandle(quit);
    if (wake) os::CloseHandle(wake);
    close(fds[0]);
    close(fds[1]);
    munmap(shared, sizeof(Shared));
    return ok;
}

// Picks an existing sample without interpolation. For 2000 wakes p = 0.99 gives 0.99 * 1999 =
// 1979.01, hence index 1979.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// Percentiles are taken within each run, and the report then shows the median and spread of those
// figures over the repetitions. One failed run ends the benchmark with status 1 and no table.
int WakeLatency() {
    std::vector<double> p50[kMethods], p99[kMethods];
    for (int rep = 0; rep < kRepetitions; ++rep) {
        for (int m = 0; m < kMethods; ++m) {
            std::vector<double> lat;
            if (!RunWakes(static_cast<Method>(m), &lat)) {
                std::fprintf(stderr, "run of %s failed\n", kMethodNames[m]);
                return 1;
            }
            p50[m].push_back(Percentile(lat, 0.50) / 1000.0);
            p99[m].push_back(Percentile(lat, 0.99) / 1000.0);
        }
    }
    std::printf("\nCross-process wake latency, %d wakes x %d repetitions, interleaved\n", kWakes, kRepetitions);
    std::printf("  %-36s %24s %24s\n", "", "p50 median (min..max)", "p99 median (min..max)");
    for (int m = 0; m < kMethods; ++m) {
        Spread a = SpreadOf(p50[m]), b = SpreadOf(p99[m]);
        std::printf("  %-36s %6.1f us (%5.1f..%5.1f) %6.1f us (%5.1f..%5.1f)\n", kMethodNames[m], a.median, a.min,
                    a.max, b.median, b.min, b.max);
    }
    // The ratio compares medians over the runs: 6 us against 5 us prints as 1.20x.
    Spread ours50 = SpreadOf(p50[kOurs]), futex50 = SpreadOf(p50[kFutex]);
    Spread ours99 = SpreadOf(p99[kOurs]), futex99 = SpreadOf(p99[kFutex]);
    std::printf("  ours / plain futex: p50 %.2fx, p99 %.2fx (goal: within 1.5x)\n", ours50.median / futex50.median,
                ours99.median / futex99.median);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument. Returning before WakeLatency means no child is
    // forked, so a trace holds just the SetEvent loops and their setup.
    bool setOnly = argc > 1 && std::strcmp(argv[1], "--set-only") == 0;
    SetEventCost(!setOnly);
    if (setOnly) return 0;
    return WakeLatency();
}
