// Layout inference of fused_infer_attention_score_v2: the accepted input
// layouts, the query and value size rules, and the allocation of the
// attention and LSE outputs. Each check reports the function it sits in.
// The rules are templates over an output policy of outputs.h: the device
// kernel runs them on int64_t sizes (NpuOutputs, the default), the Meta
// kernel on c10::SymInt sizes that may be symbolic (MetaOutputs). Both
// instantiations are made in fused_infer_attention_score.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <ATen/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>

#include "frame/outputs.h"

namespace zeb {

struct FiaLayoutInfo {
    std::string queryLayout;
    std::string outLayout;
    int64_t queryDim;
};

// Input layout -> (query layout, output layout, query rank); built at load.
extern const std::map<std::string, FiaLayoutInfo> FIA_LAYOUT_MAP;

template <class Outputs>
using FiaBnsd = std::tuple<typename Outputs::Size, typename Outputs::Size, typename Outputs::Size,
                           typename Outputs::Size>;  // B, N, S, D
template <class Outputs>
using FiaTnd = std::tuple<typename Outputs::Size, typename Outputs::Size, typename Outputs::Size>;  // T, N, D

// The query and output layouts of an input layout: views of FIA_LAYOUT_MAP's
// entries, which live as long as the library.
std::pair<std::string_view, std::string_view> GetFiaLayouts(const at::Tensor& query, const std::string& inputLayout);

template <class Outputs = NpuOutputs>
FiaBnsd<Outputs> GetQueryBnsd(const at::Tensor& query, std::string_view layout, int64_t numHeads);

template <class Outputs = NpuOutputs>
FiaTnd<Outputs> GetQueryTnd(const at::Tensor& query, std::string_view layout);

template <class Outputs = NpuOutputs>
typename Outputs::Size GetValueD(const std::optional<at::Tensor>& blockTable, const at::Tensor& query,
                                 const at::Tensor& value, std::string_view queryLayout, int64_t numKeyValueHeads);

c10::ScalarType InferOutputDtype(const at::Tensor& query, const std::optional<at::Tensor>& queryRope,
                                 const std::optional<at::Tensor>& quantScaleOut,
                                 const std::optional<c10::ScalarType>& outDtype);

template <class Outputs = NpuOutputs>
at::Tensor InferAttentionOut(const at::Tensor& query, std::string_view queryLayout, std::string_view outLayout,
                             int64_t numHeads, const typename Outputs::Size& valueD, c10::ScalarType dtype);

template <class Outputs = NpuOutputs>
at::Tensor InferLseOut(const at::Tensor& query, std::string_view inputLayout, std::string_view queryLayout,
                       int64_t numHeads, bool returnLse);

template <class Outputs = NpuOutputs>
at::Tensor EmptyLikeFiaOutput(const at::Tensor& query, c10::ArrayRef<typename Outputs::Size> sizes,
                              c10::ScalarType dtype);

}  // namespace zeb
