// Executors: what a successful workspace query hands to its launch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexa_op.h"

namespace vexa::detail {

struct Executor {
    int64_t id = 0;
    std::string op;
    uint64_t workspace = 0;  // bytes the launch requires
    LaunchFn launch;
    std::vector<View> reads;   // the query's tensors, kept only for launch digests
    std::vector<Reach> reach;  // memory of the tensors read, checked at the launch
    std::string names;         // their names, NUL-separated
};

// Keeps the executor in this library's registry until a launch takes it or
// the library unloads; returns its handle and id.
std::pair<kriOpExecutor*, int64_t> RegisterExecutor(std::string op, uint64_t workspace, LaunchFn launch,
                                                    std::vector<View> reads, std::vector<Reach> reach,
                                                    std::string names);

}  // namespace vexa::detail
