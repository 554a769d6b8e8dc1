// Cost of the runtime's device-memory lookup (kriMemoryDevice), which the
// vendor stand-in's launch makes once per tensor it read. Blocks of mixed
// sizes on two devices, lookups of random ranges inside them; the figure is
// the median of several rounds, in nanoseconds of this thread's CPU time per
// lookup (CPU time, so that a busy machine's preemption does not count).
//
//   build/bench/zeb_bench_runtime [blocks] [lookups per round]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kri/kri_handles.h"
#include "kri/kri_runtime.h"
#include "thread_cpu.h"

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 4096;
    const int lookups = argc > 2 ? std::atoi(argv[2]) : 1000000;
    std::mt19937_64 rng(42);
    struct Block {
        void* ptr;
        uint64_t size;
        int device;
    };
    std::vector<Block> live;
    for (int i = 0; i < blocks; ++i) {
        const uint64_t size = 512u << (rng() % 8);
        void* p = nullptr;
        if (kriMalloc(&p, size, i % 2) != 0)
            return 1;
        live.push_back({p, size, i % 2});
    }
    std::vector<std::pair<const char*, uint64_t>> queries;
    std::vector<int> expected;
    for (int i = 0; i < lookups; ++i) {
        const Block& b = live[rng() % live.size()];
        const uint64_t offset = rng() % (b.size / 2);
        queries.emplace_back(static_cast<const char*>(b.ptr) + offset, b.size / 2);
        expected.push_back(b.device);
    }
    std::vector<double> rounds;
    for (int r = 0; r < 7; ++r) {
        int wrong = 0;
        const double start = ThreadCpuNs();
        for (int i = 0; i < lookups; ++i) {
            wrong += kriMemoryDevice(queries[i].first, queries[i].second) != expected[i];
        }
        const double ns = ThreadCpuNs() - start;
        if (wrong != 0) {
            std::printf("wrong answers: %d\n", wrong);
            return 1;
        }
        rounds.push_back(ns / lookups);
    }
    std::sort(rounds.begin(), rounds.end());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "kriMemoryDevice: %d live blocks, %d lookups per round, median %.1f ns per lookup "
        "(min %.1f, max %.1f), load %.2f %.2f %.2f\n",
        blocks, lookups, rounds[3], rounds.front(), rounds.back(), load[0], load[1], load[2]);
    for (const Block& b : live)
        kriFree(b.ptr);
    return 0;
}
