// The body of an exported call, kept from letting an exception out.
//
// Nothing the library calls throws; should a runtime routine ever do so,
// the caller gets the call's failure result instead of an exception
// crossing into a host that may not be C++.
#ifndef VL_PIPE_GUARDED_H_
#define VL_PIPE_GUARDED_H_

namespace pipes {

template <class F>
int Guarded(int failure, F&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return failure;
    }
}

}  // namespace pipes

#endif  // VL_PIPE_GUARDED_H_
