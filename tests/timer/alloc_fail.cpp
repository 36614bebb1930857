// Replaces the non-throwing allocation functions of the test binary; the
// throwing ones stay the runtime's, and these forward to them so that every
// block is released by the matching delete.
#include "tests/timer/alloc_fail.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace timer_test {
namespace {

std::atomic<int> g_countdown{0};
std::atomic<long> g_allocations{0};

bool ShouldFail() {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    int left = g_countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
    }
    return false;
}

}  // namespace

void FailNthAllocation(int nth) { g_countdown.store(nth > 0 ? nth : 0); }

long NothrowAllocations() { return g_allocations.load(); }

}  // namespace timer_test

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (timer_test::ShouldFail()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (timer_test::ShouldFail()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
