// Makes a chosen non-throwing allocation of the pipe test binary fail, so
// that the paths taken when an instance cannot be allocated (the library
// allocates instances with new (std::nothrow)) can be reached.
#ifndef VL_TESTS_PIPE_NOTHROW_ALLOC_H_
#define VL_TESTS_PIPE_NOTHROW_ALLOC_H_

namespace pipetest {

// The `nth` nothrow allocation from now (1 = the next one) returns null;
// the ones before it succeed. 0 disarms it.
void FailNthNothrowAllocation(int nth);

}  // namespace pipetest

#endif  // VL_TESTS_PIPE_NOTHROW_ALLOC_H_
