// CStringBuf::Format of the publisher's log-line layout into a reused buffer,
// against snprintf of the same layout into a fixed array, interleaved in one
// run. Also counts heap allocations made inside the Format batches.
//
//   build/bin/format_bench [repetitions] [calls-per-batch]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/string_buf.h"

// ---- allocation counter: every malloc-family call and operator new ----

extern "C" void* __libc_malloc(std::size_t);
// The double-underscore names are glibc's own entry points to its allocator. Calling them reaches
// the real heap without passing through the counting functions below.
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
// A plain integer with no atomics: the counts are exact only while a single thread allocates, as
// in this program.
std::uint64_t g_allocations = 0;
}

// Defining malloc in the executable replaces the library's for the whole process, so allocations
// made inside snprintf or the string class are counted too. The memory still comes from glibc's
// heap, which lets the unreplaced free release it.
extern "C" void* malloc(std::size_t n) {
    ++g_allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    ++g_allocations;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
    ++g_allocations;
    return __libc_realloc(p, n);
}
// Goes straight to __libc_malloc instead of malloc, so one new adds one to the counter and not
// two. A request for 0 bytes is raised to 1 because operator new must not return null; real
// exhaustion throws as the standard requires.
void* operator new(std::size_t n) {
    ++g_allocations;
    void* p = __libc_malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The prefix takes 15 bytes and the line end 2, so with the 60-byte text each line is 77 bytes
// long.
const char kLayout[] = "[%02d:%02d:%02d %03d] %s\r\n";
// 60 bytes of text, as a typical log line.
const char kText[] = "channel 3 opened, 1048576 byte ring, reader attached at 0x1f";
static_assert(sizeof kText - 1 == 60);

using Clock = std::chrono::steady_clock;

// Volatile, so the compiler must carry out the store and cannot discard the loops whose lengths
// are summed into it.
volatile std::uint64_t g_sink = 0;

// Returns calls per second, not time per call. Allocations made by the batch are added to the
// caller's total, which can therefore run over several batches.
double RunFormat(CStringBuf& b, int calls, std::uint64_t* allocations) {
    std::uint64_t before = g_allocations;
    std::uint64_t sum = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        // The arguments change with i but keep their printed width. For i = 100 the prefix is
        // [04:40:01 100], since 100 % 24 = 4, 100 % 60 = 40 and 100 >> 6 = 1.
        b.Format(kLayout, i % 24, i % 60, (i >> 6) % 60, i % 1000, kText);
        sum += static_cast<std::uint64_t>(b.GetLength());
    }
    auto t1 = Clock::now();
    *allocations += g_allocations - before;
    g_sink = g_sink + sum;
    return calls / std::chrono::duration<double>(t1 - t0).count();
}

double RunSnprintf(char* out, std::size_t size, int calls) {
    std::uint64_t sum = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        // snprintf returns the length the full line needs, which equals what was written as long
        // as the array holds it; 77 bytes fit easily in main's 512.
        int n = std::snprintf(out, size, kLayout, i % 24, i % 60, (i >> 6) % 60, i % 1000, kText);
        sum += static_cast<std::uint64_t>(n);
    }
    auto t1 = Clock::now();
    g_sink = g_sink + sum;
    return calls / std::chrono::duration<double>(t1 - t0).count();
}

// Sorts its own copy, so the caller's order survives. An even count averages the two middle
// values: 1, 2, 4, 9 gives 3. The vector must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 11;
    int calls = argc > 2 ? std::atoi(argv[2]) : 2000000;
    // atoi yields 0 for text that is not a number, so such arguments end here as well.
    if (repetitions < 1 || calls < 1) {
        std::fprintf(stderr, "usage: %s [repetitions] [calls-per-batch]\n", argv[0]);
        return 2;
    }

    CStringBuf buffer;
    buffer.Format(kLayout, 0, 0, 0, 0, kText);  // grows once, here
    char array[512];

    // Warm-up allocations go to a separate total and stay out of the reported count. The + 1 keeps
    // at least one warm-up call when calls is below 10.
    std::uint64_t warmAllocations = 0;
    RunFormat(buffer, calls / 10 + 1, &warmAllocations);
    RunSnprintf(array, sizeof array, calls / 10 + 1);

    std::vector<double> ours, theirs, ratio;
    std::uint64_t allocations = 0;
    for (int r = 0; r < repetitions; ++r) {
        double a = RunFormat(buffer, calls, &allocations);
        double b = RunSnprintf(array, sizeof array, calls);
        ours.push_back(a);
        theirs.push_back(b);
        // Both figures are rates, so dividing them this way round gives a ratio of times: 10 M/s
        // for Format against 15 M/s for snprintf is 1.5.
        ratio.push_back(b / a);  // time ratio: >1 means Format is slower
    }

    auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    std::printf("layout \"[%%02d:%%02d:%%02d %%03d] %%s\\r\\n\", 60-byte text, %d calls x %d repetitions\n",
                calls, repetitions);
    auto [oMin, oMax] = range(ours);
    auto [tMin, tMax] = range(theirs);
    auto [rMin, rMax] = range(ratio);
    std::printf("CStringBuf::Format  %7.2f M calls/s (median)  %7.2f .. %7.2f\n", Median(ours) / 1e6, oMin / 1e6,
                oMax / 1e6);
    std::printf("snprintf, fixed     %7.2f M calls/s (median)  %7.2f .. %7.2f\n", Median(theirs) / 1e6,
                tMin / 1e6, tMax / 1e6);
    // This is the median of the per-round ratios, which can differ from the ratio of the two
    // medians printed above.
    std::printf("time per call, Format / snprintf: %.3f (median)  %.3f .. %.3f\n", Median(ratio), rMin, rMax);
    std::printf("heap allocations during the Format batches: %llu (%.6f per call)\n",
                static_cast<unsigned long long>(allocations),
                static_cast<double>(allocations) / (static_cast<double>(calls) * repetitions));
    std::printf("buffer capacity after the run: %d\n", buffer.GetCapacity());
    return 0;
}
