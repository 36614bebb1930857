// Makes a chosen allocation of the pipe test binary fail, so that the paths
// taken when an instance cannot be allocated (the library allocates
// instances with new (std::nothrow)) and when std::bad_alloc comes from
// anywhere inside a call can be reached.
#ifndef VL_TESTS_PIPE_NOTHROW_ALLOC_H_
#define VL_TESTS_PIPE_NOTHROW_ALLOC_H_

namespace pipetest {

// The `nth` nothrow allocation from now (1 = the next one) returns null;
// the ones before it succeed. 0 disarms it.
void FailNthNothrowAllocation(int nth);

// The `nth` allocation through operator new on the calling thread from now
// (1 = the next one) fails: a throwing one throws std::bad_alloc, a nothrow
// one returns null. Other threads are not counted. 0 disarms it.
void FailNthAllocation(int nth);
// True while the failure armed by FailNthAllocation has not come yet.
bool AllocationFailurePending();

}  // namespace pipetest

#endif  // VL_TESTS_PIPE_NOTHROW_ALLOC_H_
