// Executors: what a successful workspace query hands to its launch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexa_op.h"

namespace vexa::detail {

struct Executor {
    int64_t id = 0;
    std::string_view op;       // the pair's name: a literal of this library
    uint64_t workspace = 0;    // bytes the launch requires
    std::vector<Reach> reach;  // memory of the tensors read, checked at the launch
    std::string names;         // their names, NUL-separated
    std::vector<View> reads;   // the query's tensors, kept only for launch digests
    Closure launch;
    // Idle, live (handed out by a query, not yet launched) or running
    // (taken by a launch): see launch.cpp.
    std::atomic<int> state{0};
};

// Makes a pooled executor live: a launch can now take it.
void PublishExecutor(Executor* ex);

}  // namespace vexa::detail
