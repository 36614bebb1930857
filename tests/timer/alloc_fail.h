// Makes a chosen non-throwing allocation of this test binary fail, so that
// the out-of-memory paths of the timer code (which allocate with
// new (std::nothrow)) can be reached without exhausting memory.
#ifndef VL_TESTS_TIMER_ALLOC_FAIL_H_
#define VL_TESTS_TIMER_ALLOC_FAIL_H_

namespace timer_test {

// The `nth` nothrow allocation from now (1 = the next one) returns null;
// the ones before it succeed. 0 disarms it.
void FailNthAllocation(int nth);

// Nothrow allocations made since the binary started (for "allocates
// nothing" checks).
long NothrowAllocations();

}  // namespace timer_test

#endif  // VL_TESTS_TIMER_ALLOC_FAIL_H_
