// Replaces the non-throwing allocation functions of the test binary; they
// forward to the throwing ones, so every block is released by the matching
// delete.
#include "tests/pipe/nothrow_alloc.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace pipetest {
namespace {

std::atomic<int> g_countdown{0};

bool ShouldFail() {
    int left = g_countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
    }
    return false;
}

}  // namespace

void FailNthNothrowAllocation(int nth) { g_countdown.store(nth > 0 ? nth : 0); }

}  // namespace pipetest

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (pipetest::ShouldFail()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (pipetest::ShouldFail()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
