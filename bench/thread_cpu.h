// This thread's CPU time, for the C++ benchmarks that report it (a busy
// machine's preemption does not count).
#pragma once

#include <ctime>

inline double ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
