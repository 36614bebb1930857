// Replaces the allocation functions of the test binary: the throwing ones
// allocate with malloc (and the deletes free), the non-throwing ones
// forward to the throwing ones, so every block is released by the matching
// delete.
#include "tests/pipe/nothrow_alloc.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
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

namespace {

// Plain data, so that reading it needs no constructor on any thread.
thread_local int t_throwingCountdown = 0;

bool ShouldThrow() {
    if (t_throwingCountdown <= 0) return false;
    return --t_throwingCountdown == 0;
}

void* Allocate(std::size_t size) {
    if (ShouldThrow()) throw std::bad_alloc();
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void FailNthAllocation(int nth) { t_throwingCountdown = nth > 0 ? nth : 0; }

bool AllocationFailurePending() { return t_throwingCountdown > 0; }

}  // namespace pipetest

void* operator new(std::size_t size) { return pipetest::Allocate(size); }
void* operator new[](std::size_t size) { return pipetest::Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
