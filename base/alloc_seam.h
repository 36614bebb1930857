// Test seam of the string buffer's allocator. The libraries never call it and
// never export it; tests use it to see what a failing allocation does.
//
// Thread safety: set it before the code under test runs.
#ifndef VL_BASE_ALLOC_SEAM_H_
#define VL_BASE_ALLOC_SEAM_H_

#include <cstdint>

namespace base::test {

// Makes the next `count` storage allocations of CStringBuf (and of the
// pointer arrays built on it) fail as if memory were exhausted. 0 clears.
void FailNextAllocations(std::int32_t count);

// Makes only the `nth` storage allocation from now (1 = the next one) fail;
// the ones before it succeed. 0 disarms it.
void FailNthAllocation(std::int32_t nth);
// True while the failure armed by FailNthAllocation has not come yet.
bool AllocationFailurePending();

}  // namespace base::test

#endif  // VL_BASE_ALLOC_SEAM_H_
