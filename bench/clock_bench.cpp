// Cost of reading the local wall clock, the way a log line's time stamp does.
//
// Compares, interleaved in one run: GetLocalTime (per-thread minute cache),
// the vDSO clock reading alone (the floor), clock_gettime + localtime_r (what
// an uncached version would do) and clock_gettime + glibc localtime().
// Prints ns per call: median and min..max over the rounds.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "os/clock.h"

namespace {

volatile unsigned g_sink;

double NsPerCall(void (*fn)(), int calls) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

void OurGetLocalTime() {
    os::SYSTEMTIME st;
    os::GetLocalTime(&st);
    g_sink = st.wMilliseconds + st.wSecond;
}

void ClockOnly() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    g_sink = static_cast<unsigned>(ts.tv_nsec);
}

void ClockAndLocaltimeR() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm;
    localtime_r(&ts.tv_sec, &tm);
    g_sink = static_cast<unsigned>(tm.tm_sec + ts.tv_nsec);
}

void ClockAndLocaltime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm* tm = ::localtime(&ts.tv_sec);
    g_sink = static_cast<unsigned>(tm->tm_sec + ts.tv_nsec);
}

struct Variant {
    const char* name;
    void (*fn)();
    int calls;
    std::vector<double> results;
};

}  // namespace

int main() {
    const int kRounds = 7;
    std::vector<Variant> variants = {
        {"GetLocalTime (cached minute)", OurGetLocalTime, 2000000, {}},
        {"clock_gettime only", ClockOnly, 2000000, {}},
        {"clock_gettime + localtime_r", ClockAndLocaltimeR, 1000000, {}},
        {"clock_gettime + localtime", ClockAndLocaltime, 100000, {}},
    };
    for (Variant& v : variants) NsPerCall(v.fn, v.calls / 10);  // warm up
    for (int round = 0; round < kRounds; ++round)
        for (Variant& v : variants) v.results.push_back(NsPerCall(v.fn, v.calls));
    std::printf("%-32s %10s %22s\n", "ns per call", "median", "min..max");
    for (Variant& v : variants) {
        std::sort(v.results.begin(), v.results.end());
        std::printf("%-32s %10.1f %10.1f..%-10.1f\n", v.name, v.results[v.results.size() / 2], v.results.front(),
                    v.results.back());
    }
    return 0;
}
