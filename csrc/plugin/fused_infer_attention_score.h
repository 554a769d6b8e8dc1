// Layout inference of fused_infer_attention_score_v2: the accepted input
// layouts, the query and value size rules, and the allocation of the
// attention and LSE outputs. Each check reports the function it sits in.
// Sizes are c10::SymInt, so that the Meta kernel runs the same rules on
// symbolic sizes; the functions that allocate take the OutputTarget.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <ATen/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/core/SymInt.h>
#include <c10/core/SymIntArrayRef.h>
#include <c10/util/ArrayRef.h>

#include "shape_infer.h"

namespace zeb {

struct FiaLayoutInfo {
    std::string queryLayout;
    std::string outLayout;
    int64_t queryDim;
};

// Input layout -> (query layout, output layout, query rank); built at load.
extern const std::map<std::string, FiaLayoutInfo> FIA_LAYOUT_MAP;

using FiaBnsd = std::tuple<c10::SymInt, c10::SymInt, c10::SymInt, c10::SymInt>;  // B, N, S, D
using FiaTnd = std::tuple<c10::SymInt, c10::SymInt, c10::SymInt>;                // T, N, D

std::pair<std::string, std::string> GetFiaLayouts(const at::Tensor& query, const std::string& inputLayout);

FiaBnsd GetQueryBnsd(const at::Tensor& query, const std::string& layout, int64_t numHeads);

FiaTnd GetQueryTnd(const at::Tensor& query, const std::string& layout);

c10::SymInt GetValueD(const std::optional<at::Tensor>& blockTable, const at::Tensor& query, const at::Tensor& value,
                      const std::string& queryLayout, int64_t numKeyValueHeads);

c10::ScalarType InferOutputDtype(const at::Tensor& query, const std::optional<at::Tensor>& queryRope,
                                 const std::optional<at::Tensor>& quantScaleOut,
                                 const std::optional<c10::ScalarType>& outDtype);

at::Tensor InferAttentionOut(const at::Tensor& query, const std::string& queryLayout, const std::string& outLayout,
                             int64_t numHeads, const c10::SymInt& valueD, c10::ScalarType dtype,
                             OutputTarget target = OutputTarget::Npu);

at::Tensor InferLseOut(const at::Tensor& query, const std::string& inputLayout, const std::string& queryLayout,
                       int64_t numHeads, bool returnLse, OutputTarget target = OutputTarget::Npu);

at::Tensor EmptyLikeFiaOutput(const at::Tensor& query, c10::SymIntArrayRef sizes, c10::ScalarType dtype,
                              OutputTarget target = OutputTarget::Npu);

}  // namespace zeb
