// Pinning the calling thread to one CPU, so that a writer and a reader in
// a benchmark run on the cores asked for and the figures compare.
#ifndef VL_BENCH_PIN_CPU_H_
#define VL_BENCH_PIN_CPU_H_

#include <sched.h>

namespace bench {

// Pins the calling thread to `cpu`; a negative `cpu` leaves it unpinned.
inline void PinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace bench

#endif  // VL_BENCH_PIN_CPU_H_
