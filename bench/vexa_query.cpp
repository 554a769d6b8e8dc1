// Cost of the vendor stand-in's own work for one small call, on one thread:
// krinnMulAdd's workspace query and its launch on [1, 2, 8] float32 device
// memory and a device stream (so the launch checks every address), with the
// record off, as in the default configuration. No queue, no second thread:
// what is left of a call's host time beyond this is the library, the
// adapter and the hand-over (bench/README.md). The figure is the median of
// the rounds, in nanoseconds of this thread's CPU time per query + launch.
//
//   build/bench/zeb_bench_vexa_query [calls per round] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kri/kri_handles.h"
#include "kri/kri_runtime.h"
#include "thread_cpu.h"
#include "vexa/vexa_ops.h"

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    void* a = nullptr;
    void* c = nullptr;
    void* out = nullptr;
    if (kriMalloc(&a, 16 * sizeof(float), 0) != 0 || kriMalloc(&c, 8 * sizeof(float), 0) != 0 ||
        kriMalloc(&out, 16 * sizeof(float), 0) != 0) {
        std::fprintf(stderr, "kriMalloc failed\n");
        return 1;
    }
    std::fill_n(static_cast<float*>(a), 16, 1.0f);
    std::fill_n(static_cast<float*>(c), 8, 2.0f);
    const int64_t sizes[] = {1, 2, 8}, cSizes[] = {1, 1, 8}, storage[] = {16}, cStorage[] = {8};
    kriTensor* ta = kriCreateTensor(sizes, 3, KRI_DT_FLOAT, nullptr, 0, KRI_FORMAT_ND, storage, 1, a);
    kriTensor* tc = kriCreateTensor(cSizes, 3, KRI_DT_FLOAT, nullptr, 0, KRI_FORMAT_ND, cStorage, 1, c);
    kriTensor* to = kriCreateTensor(sizes, 3, KRI_DT_FLOAT, nullptr, 0, KRI_FORMAT_ND, storage, 1, out);
    void* stream = kriDeviceStream(0);

    std::vector<double> perCall;
    for (int r = 0; r < rounds + 1; ++r) {
        const double began = ThreadCpuNs();
        for (long i = 0; i < calls; ++i) {
            uint64_t workspace = 0;
            kriOpExecutor* executor = nullptr;
            if (krinnMulAddGetWorkspaceSize(ta, ta, tc, to, &workspace, &executor) != 0 ||
                krinnMulAdd(nullptr, 0, executor, stream) != 0) {
                std::fprintf(stderr, "call failed: %s\n", kriGetRecentErrMsg());
                return 1;
            }
        }
        if (r > 0)  // the first round warms up
            perCall.push_back((ThreadCpuNs() - began) / static_cast<double>(calls));
    }
    if (static_cast<float*>(out)[0] != 3.0f) {
        std::fprintf(stderr, "wrong result %g\n", static_cast<double>(static_cast<float*>(out)[0]));
        return 1;
    }
    std::sort(perCall.begin(), perCall.end());
    std::printf(
        "krinnMulAdd query + launch, [1, 2, 8] float32: median %.1f ns (min %.1f, max %.1f) over %d rounds of %ld\n",
        perCall[perCall.size() / 2], perCall.front(), perCall.back(), rounds, calls);
    kriDestroyTensor(ta);
    kriDestroyTensor(tc);
    kriDestroyTensor(to);
    kriFree(a);
    kriFree(c);
    kriFree(out);
    return 0;
}
