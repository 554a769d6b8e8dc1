// fused_infer_attention_score_v2: attention for inference in one vendor
// operator, with its layout inference (accepted layouts, value head size,
// output and LSE shapes and dtypes).
#include "fused_infer_attention_score.h"

#include <string_view>

#include <torch/library.h>

#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
// Works out the shapes and dtypes of the attention and LSE outputs from the query, the value and a
// layout name, allocates both, and on the device kernel queues the vendor launch that fills them.
// The device and Meta kernels share one inference function, told apart by an OutputTarget, so fake
// and real outputs follow the same rules. The layout lookup comes first, because it checks the
// query's rank and yields the query and output layouts that the later steps branch on. The head
// size read from the value then feeds the attention shape. Only the device kernel goes on to
// convert arguments and launch.
constexpr char FUSED_INFER_ATTENTION_SCORE_NAME[] = "krinnEagleFusedInferAttentionScoreV5";

// A layout name against a literal: a length test and at most one memcmp,
// inline (std::string == const char* measures the literal at run time).
inline bool Is(const std::string& layout, std::string_view name) {
    return std::string_view(layout) == name;
}

// Whether a size is 0: concrete sizes inline, symbolic ones compared (and
// guarded) by the framework.
inline bool IsZero(const c10::SymInt& size) {
    if (const std::optional<int64_t> value = size.maybe_as_int()) {
        return *value == 0;
    }
    // On a symbolic size the comparison installs a guard, so a traced graph holds only for inputs
    // that give the same answer.
    return size == 0;
}
}  // namespace

// Maps each accepted input layout to the query's layout, the output's layout and the rank the
// query must have. "BSH_BNSD" reads a 3-dimensional BSH query and produces a BNSD output; a name
// without an underscore uses one layout for both. A new entry also needs branches in the query
// readers, GetValueD and InferAttentionOut, and a new TND-like name must join the list in
// InferLseOut, which tests the whole name.
const std::map<std::string, FiaLayoutInfo> FIA_LAYOUT_MAP = {
    {"BSH", {"BSH", "BSH", 3}},       {"BSND", {"BSND", "BSND", 4}},      {"BNSD", {"BNSD", "BNSD", 4}},
    {"TND", {"TND", "TND", 3}},       {"NTD", {"NTD", "NTD", 3}},         {"BNSD_BSND", {"BNSD", "BSND", 4}},
    {"BSH_BNSD", {"BSH", "BNSD", 3}}, {"BSND_BNSD", {"BSND", "BNSD", 4}}, {"NTD_TND", {"NTD", "TND", 3}},
    {"BSH_NBSD", {"BSH", "NBSD", 3}}, {"BSND_NBSD", {"BSND", "NBSD", 4}}, {"BNSD_NBSD", {"BNSD", "NBSD", 4}},
    {"TND_NTD", {"TND", "NTD", 3}},   {"NSD", {"NSD", "NSD", 3}},
};

// Sizes are read with the bounds-checked t.sym_size(i) throughout: these
// functions are also called on tensors whose rank nobody checked, and a
// short tensor must give the framework's dimension error.

std::pair<std::string, std::string> GetFiaLayouts(const at::Tensor& query, const std::string& inputLayout) {
    const auto it = FIA_LAYOUT_MAP.find(inputLayout);
    TORCH_CHECK(it != FIA_LAYOUT_MAP.end(), "unsupported fused_infer_attention_score input_layout: ", inputLayout);
    // The rank is settled here so that the layout's fixed dimension indexes exist when the later
    // helpers read the query.
    TORCH_CHECK(query.dim() == it->second.queryDim, "query dim does not match input_layout ", inputLayout);
    return {it->second.queryLayout, it->second.outLayout};
}

// Returns the sizes in the order B, N, S, D whatever the order in the tensor. BSH has no head
// axis, so N is the caller's numHeads and D is H divided by it: a query of {2, 10, 512} with 8
// heads gives 2, 8, 10, 64. numHeads must not be zero, which the shared kernel checks beforehand.
FiaBnsd GetQueryBnsd(const at::Tensor& query, const std::string& layout, int64_t numHeads) {
    if (Is(layout, "BSH")) {
        return {query.sym_size(0), numHeads, query.sym_size(1), TruncDiv(query.sym_size(2), numHeads)};
    }
    if (Is(layout, "BSND")) {
        return {query.sym_size(0), query.sym_size(2), query.sym_size(1), query.sym_size(3)};
    }
    if (Is(layout, "BNSD")) {
        return {query.sym_size(0), query.sym_size(1), query.sym_size(2), query.sym_size(3)};
    }
    if (Is(layout, "NSD")) {
        // NSD has no batch axis; a batch of 1 stands in, so callers can treat it like the
        // four-dimensional layouts.
        return {1, query.sym_size(0), query.sym_size(1), query.sym_size(2)};
    }
    // Throws, which is why no return follows. TND and NTD queries also end here, as they have no
    // separate batch and sequence sizes.
    TORCH_CHECK(false, "layout is not supported as BNSD-like query layout: ", layout);
}

// Returns T, N, D in that order for both layouts; NTD only swaps the first two dimensions. An NTD
// query of {8, 100, 64} gives 100, 8, 64.
FiaTnd GetQueryTnd(const at::Tensor& query, const std::string& layout) {
    if (Is(layout, "TND")) {
        return {query.sym_size(0), query.sym_size(1), query.sym_size(2)};
    }
    if (Is(layout, "NTD")) {
        return {query.sym_size(1), query.sym_size(0), query.sym_size(2)};
    }
    TORCH_CHECK(false, "layout is not supported as TND-like query layout: ", layout);
}

// Finds the size of one value head. With a block table the value's own rank decides how it is read
// and queryLayout is ignored; without one the value is read in the query's layout.
// numKeyValueHeads is the divisor wherever the heads are folded into the last dimension, so it
// must already have its 0 replaced.
c10::SymInt GetValueD(const std::optional<at::Tensor>& blockTable, const at::Tensor& query, const at::Tensor& value,
                      const std::string& queryLayout, int64_t numKeyValueHeads) {
    // An optional that holds an undefined tensor counts as no block table.
    const bool paged = blockTable.has_value() && blockTable->defined();
    if (paged) {
        switch (value.dim()) {
            // Three dimensions hold all heads in the last one: 256 with 4 key/value heads gives
            // 64.
            case 3: return TruncDiv(value.sym_size(2), numKeyValueHeads);
            case 4: return value.sym_size(3);
            case 5: {
                // Sizes of an empty value can be huge: their product may not fit.
                std::optional<c10::SymInt> d = MulIfFits(value.sym_size(2), value.sym_size(4));
                // The head size is split over dimensions 2 and 4, so sizes 4 and 16 there give 64.
                // A product beyond int64 is reported instead of wrapping into a wrong shape.
                TORCH_CHECK(d.has_value(), "value head size ", value.sym_size(2), " x ", value.sym_size(4),
                            " overflows int64.");
                return std::move(*d);
            }
            default:
                TORCH_CHECK(false, "when page attention is enabled, value dim should be 3, 4, or 5, but got ",
                            value.dim());
        }
    }
    // Equal ranks let the query's layout index the value as well.
    TORCH_CHECK(value.dim() == query.dim(), "when page attention is disabled, value dim should equal query dim.");
    if (Is(queryLayout, "BSH")) {
        // Divided by the key/value heads, not the query heads, as the two counts may differ. A
        // value with H 256 and 4 key/value heads has head size 64, the same as a query with H 512
        // and 8 heads.
        return TruncDiv(value.sym_size(2), numKeyValueHeads);
    }
    if (Is(queryLayout, "BSND") || Is(queryLayout, "BNSD")) {
        return value.sym_size(3);
    }
    if (Is(queryLayout, "TND") || Is(queryLayout, "NTD") || Is(queryLayout, "NSD")) {
        return value.sym_size(2);
    }
    TORCH_CHECK(false, "unsupported query layout for value dim inference: ", queryLayout);
}

// The first rule that applies wins: the caller's explicit dtype, then int8 when an output
// quantisation scale is given, then for an int8 query the rope's dtype, or half without a rope,
// and last the query's own dtype. So an int8 query with quant_scale_out stays int8 even if a rope
// is present. The order matters, since several conditions can hold at once.
c10::ScalarType InferOutputDtype(const at::Tensor& query, const std::optional<at::Tensor>& queryRope,
                                 const std::optional<at::Tensor>& quantScaleOut,
                                 const std::optional<c10::ScalarType>& outDtype) {
    if (outDtype.has_value()) {
        return *outDtype;
    }
    if (quantScaleOut.has_value() && quantScaleOut->defined()) {
        return at::kChar;
    }
    if (query.scalar_type() == at::kChar) {
        return queryRope.has_value() && queryRope->defined() ? queryRope->scalar_type() : at::kHalf;
    }
    return query.scalar_type();
}

// Builds the attention output's shape in outLayout from the query's sizes, replacing only the head
// size, or the hidden size for BSH, with one derived from the value.
at::Tensor InferAttentionOut(const at::Tensor& query, const std::string& queryLayout, const std::string& outLayout,
                             int64_t numHeads, const c10::SymInt& valueD, c10::ScalarType dtype, OutputTarget target) {
    // The value's head size wins unless either side has none.
    const auto effectiveD = [&valueD](const c10::SymInt& queryD) {
        // With a query head size of 64, a value size of 32 gives 32, while a value size of 0 keeps
        // 64. A query size of 0 stays 0, so an empty query does not gain elements.
        return !IsZero(valueD) && !IsZero(queryD) ? valueD : queryD;
    };
    if (Is(outLayout, "BSH")) {
        // Only b and s are used below; the hidden size is computed separately because it may come
        // from the value.
        const auto [b, n, s, d] = GetQueryBnsd(query, queryLayout, numHeads);
        // The product only counts when the query has a hidden size; one that
        // does not fit in int64 is an error, not a wrapped size.
        c10::SymInt h = query.sym_size(2);
        if (!IsZero(h)) {
            const std::optional<c10::SymInt> product = MulIfFits(numHeads, valueD);
            TORCH_CHECK(product.has_value(), "output hidden size ", numHeads, " x ", valueD, " overflows int64.");
            // A zero product means the value has no head size, so the query's hidden size stays.
            // Otherwise 8 query heads and a value head size of 64 give 512.
            if (!IsZero(*product)) {
                h = *product;
            }
        }
        return EmptyLikeFiaOutput(query, {b, s, h}, dtype, target);
    }
    if (Is(outLayout, "BSND") || Is(outLayout, "BNSD") || Is(outLayout, "NBSD") || Is(outLayout, "NSD")) {
        const auto [b, n, s, d] = GetQueryBnsd(query, queryLayout, numHeads);
        // The value's head size is used in place of d, so the output's last dimension can differ
        // from the query's.
        const c10::SymInt dOut = effectiveD(d);
        if (Is(outLayout, "BSND")) {
            return EmptyLikeFiaOutput(query, {b, s, n, dOut}, dtype, target);
        }
        if (Is(outLayout, "BNSD")) {
            return EmptyLikeFiaOutput(query, {b, n, s, dOut}, dtype, target);
        }
        if (Is(outLayout, "NBSD")) {
            return EmptyLikeFiaOutput(query, {n, b, s, dOut}, dtype, target);
        }
        // Dropping b loses nothing for layouts from the table: an NSD output comes only from an
        // NSD query, whose batch is 1.
        return EmptyLikeFiaOutput(query, {n, s, dOut}, dtype, target);
    }
    if (Is(outLayout, "TND") || Is(outLayout, "NTD")) {
        // The table pairs TND and NTD outputs only with TND or NTD queries, so this reader accepts
        // every such pair.
        const auto [t, n, d] = GetQueryTnd(query, queryLayout);
        const c10::SymInt dOut = effectiveD(d);
        if (Is(outLayout, "TND")) {
            return EmptyLikeFiaOutput(query, {t, n, dOut}, dtype, target);
        }
        return EmptyLikeFiaOutput(query, {n, t, dOut}, dtype, target);
    }
    TORCH_CHECK(false, "unsupported fused_infer_attention_score output layout: ", outLayout);
}

// The LSE output holds one float per head and query position, with a last dimension of 1. Its axis
// order does not follow the output layout: a BSH query of {2, 10, 512} with 8 heads gives {2, 8,
// 10, 1}, and an NTD query of {8, 100, 64} gives {100, 8, 1}.
at::Tensor InferLseOut(const at::Tensor& query, const std::string& inputLayout, const std::string& queryLayout,
                       int64_t numHeads, bool returnLse, OutputTarget target) {
    if (!returnLse) {
        // When not requested, the output is still a defined tensor, with zero elements, so the
        // kernel has a second tensor to pass on and return.
        return EmptyLikeFiaOutput(query, {0}, at::kFloat, target);
    }
    // Decided by the whole input layout: a TND-like query keeps T first.
    if (Is(inputLayout, "TND") || Is(inputLayout, "NTD") || Is(inputLayout, "TND_NTD") || Is(inputLayout, "NTD_TND")) {
        const auto [t, n, d] = GetQueryTnd(query, queryLayout);
        return EmptyLikeFiaOutput(query, {t, n, 1}, at::kFloat, target);
    }
    // An NSD query takes this path too and gets a leading 1, so its LSE output has four dimensions
    // although the query has three.
    const auto [b, n, s, d] = GetQueryBnsd(query, queryLayout, numHeads);
    return EmptyLikeFiaOutput(query, {b, n, s, 1}, at::kFloat, target);
}

at::Tensor EmptyLikeFiaOutput(const at::Tensor& query, c10::SymIntArrayRef sizes, c10::ScalarType dtype,
                              OutputTarget target) {
    // The current device, not necessarily the query's: the launch runs on
    // the current device's stream.
    const at::TensorOptions options = OnCurrentDevice(target, query.options()).dtype(dtype);
    return EmptyOutput(target, sizes, options, query);
}

namespace {
// What the shared part hands back to a kernel. The resolved head count travels with the outputs
// because the vendor call needs it as well.
struct FiaOutputs {
    at::Tensor attentionOut;
    at::Tensor lseOut;
    int64_t numKeyValueHeads;  // 0 replaced by the number of query heads
};

// The checks and the outputs, for the device kernel and the Meta kernel.
FiaOutputs fused_infer_attention_score_v2_impl_npu(OutputTarget target, const at::Tensor& query,
                                                   const at::Tensor& value, const std::optional<at::Tensor>& query_rope,
                                                   const std::optional<at::Tensor>& block_table,
                                                   const std::optional<at::Tensor>& quant_scale_out,
                                                   int64_t num_query_heads, int64_t num_key_value_heads,
                                                   const std::string& input_layout, bool return_softmax_lse,
                                                   const std::optional<c10::ScalarType>& out_dtype) {
    // Must come before the layout helpers, which divide by the head count.
    TORCH_CHECK(num_query_heads > 0, "num_query_heads should be greater than 0, but got ", num_query_heads);
    // Zero stands for as many key/value heads as query heads. It is replaced before GetValueD,
    // which may divide by it.
    if (num_key_value_heads == 0) {
        num_key_value_heads = num_query_heads;
    }
    const auto [queryLayout, outLayout] = GetFiaLayouts(query, input_layout);
    const c10::SymInt valueD = GetValueD(block_table, query, value, queryLayout, num_key_value_heads);
    const c10::ScalarType outType = InferOutputDtype(query, query_rope, quant_scale_out, out_dtype);
    FiaOutputs out;
    out.attentionOut = InferAttentionOut(query, queryLayout, outLayout, num_query_heads, valueD, outType, target);
    // Gets both names: the whole input layout selects the shape, the query layout tells how to
    // read the sizes.
    out.lseOut = InferLseOut(query, input_layout, queryLayout, num_query_heads, return_softmax_lse, target);
    out.numKeyValueHeads = num_key_value_heads;
    return out;
}

TensorPair fused_infer_attention_score_v2_meta(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& query_rope, const std::optional<at::Tensor>& key_rope,
    const std::optional<at::Tensor>& pse_shift, const std::optional<at::Tensor>& atten_mask,
    c10::OptionalArrayRef<int64_t> actual_seq_qlen, c10::OptionalArrayRef<int64_t> actual_seq_kvlen,
    const std::optional<at::Tensor>& block_table, const std::optional<at::Tensor>& dequant_scale1,
    const std::optional<at::Tensor>& quant_scale1, const std::optional<at::Tensor>& dequant_scale2,
    const std::optional<at::Tensor>& dequant_scale_query, const std::optional<at::Tensor>& dequant_scale_key,
    const std::optional<at::Tensor>& dequant_offset_key, const std::optional<at::Tensor>& dequant_scale_value,
    const std::optional<at::Tensor>& dequant_offset_value, const std::optional<at::Tensor>& dequant_scale_key_rope,
    const std::optional<at::Tensor>& quant_scale_out, const std::optional<at::Tensor>& quant_offset_out,
    const std::optional<at::Tensor>& learnable_sink, int64_t num_query_heads, int64_t num_key_value_heads,
    double softmax_scale, int64_t pre_tokens, int64_t next_tokens, std::string input_layout, int64_t sparse_mode,
    int64_t block_size, int64_t query_quant_mode, int64_t key_quant_mode, int64_t value_quant_mode,
    int64_t inner_precise, bool return_softmax_lse, const std::optional<int64_t>& query_dtype,
    const std::optional<int64_t>& key_dtype, const std::optional<int64_t>& value_dtype,
    const std::optional<int64_t>& query_rope_dtype, const std::optional<int64_t>& key_rope_dtype,
    const std::optional<int64_t>& key_shared_prefix_dtype, const std::optional<int64_t>& value_shared_prefix_dtype,
    const std::optional<int64_t>& dequant_scale_query_dtype, const std::optional<int64_t>& dequant_scale_key_dtype,
    const std::optional<int64_t>& dequant_scale_value_dtype, const std::optional<int64_t>& dequant_scale_key_rope_dtype,
    const std::optional<c10::ScalarType>& out_dtype) {
    // The leading OutputTarget selects the shared overload. Only the arguments that affect a shape
    // or dtype are passed; the rest are accepted to match the operator's signature. The resolved
    // head count goes unused, as nothing is launched.
    FiaOutputs out = fused_infer_attention_score_v2_impl_npu(OutputTarget::Meta, query, value, query_rope, block_table,
                                                             quant_scale_out, num_query_heads, num_key_value_heads,
                                                             input_layout, return_softmax_lse, out_dtype);
    return {std::move(out.attentionOut), std::move(out.lseOut)};
}
}  // namespace

// Allocates the outputs, then queues the vendor launch that writes them. It returns once the
// launch is handed to the queue, so the tensors have their final shape and dtype while their
// contents may still be pending.
TensorPair fused_infer_attention_score_v2_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& query_rope, const std::optional<at::Tensor>& key_rope,
    const std::optional<at::Tensor>& pse_shift, const std::optional<at::Tensor>& atten_mask,
    c10::OptionalArrayRef<int64_t> actual_seq_qlen, c10::OptionalArrayRef<int64_t> actual_seq_kvlen,
    const std::optional<at::Tensor>& block_table, const std::optional<at::Tensor>& dequant_scale1,
    const std::optional<at::Tensor>& quant_scale1, const std::optional<at::Tensor>& dequant_scale2,
    const std::optional<at::Tensor>& dequant_scale_query, const std::optional<at::Tensor>& dequant_scale_key,
    const std::optional<at::Tensor>& dequant_offset_key, const std::optional<at::Tensor>& dequant_scale_value,
    const std::optional<at::Tensor>& dequant_offset_value, const std::optional<at::Tensor>& dequant_scale_key_rope,
    const std::optional<at::Tensor>& quant_scale_out, const std::optional<at::Tensor>& quant_offset_out,
    const std::optional<at::Tensor>& learnable_sink, int64_t num_query_heads, int64_t num_key_value_heads,
    double softmax_scale, int64_t pre_tokens, int64_t next_tokens, std::string input_layout, int64_t sparse_mode,
    int64_t block_size, int64_t query_quant_mode, int64_t key_quant_mode, int64_t value_quant_mode,
    int64_t inner_precise, bool return_softmax_lse, const std::optional<int64_t>& query_dtype,
    const std::optional<int64_t>& key_dtype, const std::optional<int64_t>& value_dtype,
    const std::optional<int64_t>& query_rope_dtype, const std::optional<int64_t>& key_rope_dtype,
    const std::optional<int64_t>& key_shared_prefix_dtype, const std::optional<int64_t>& value_shared_prefix_dtype,
    const std::optional<int64_t>& dequant_scale_query_dtype, const std::optional<int64_t>& dequant_scale_key_dtype,
    const std::optional<int64_t>& dequant_scale_value_dtype, const std::optional<int64_t>& dequant_scale_key_rope_dtype,
    const std::optional<c10::ScalarType>& out_dtype) {
    // The vendor operator has no shared-prefix inputs here.
    (void)key_shared_prefix_dtype;
    (void)value_shared_prefix_dtype;

    FiaOutputs out = fused_infer_attention_score_v2_impl_npu(OutputTarget::Npu, query, value, query_rope, block_table,
                                                             quant_scale_out, num_query_heads, num_key_value_heads,
                                                             input_layout, return_softmax_lse, out_dtype);

    // An undefined tensor fills the vendor inputs for which this operator has nothing to pass; the
    // list is positional, so none can be left out.
    const at::Tensor none;
    // Declared as int64_t because the frame compares argument types exactly with the vendor's
    // declaration, and a literal 0 would be deduced as int.
    const int64_t zero = 0;
    // Changes only the optional's type: the result views the caller's elements, and a list that is
    // present but empty stays distinct from an absent one.
    const auto toOptional = [](const c10::OptionalArrayRef<int64_t>& list) {
        return list.has_value() ? std::optional<c10::ArrayRef<int64_t>>(*list) : std::nullopt;
    };
    const std::optional<c10::ArrayRef<int64_t>> seqQlen = toOptional(actual_seq_qlen);
    const std::optional<c10::ArrayRef<int64_t>> seqKvlen = toOptional(actual_seq_kvlen);
    const std::optional<c10::ArrayRef<int64_t>> absentArray;
    // One-element lists that view the caller's key and value.
    const c10::ArrayRef<at::Tensor> keyList(key);
    const c10::ArrayRef<at::Tensor> valueList(value);

    // The order must follow the vendor's declared parameter list. The build checks the number of
    // arguments and their converted types, but two neighbours of the same type, such as two
    // optional tensors or two integers, can be swapped without an error. The layout goes in whole,
    // as the caller gave it, and the key/value head count is the resolved one, never the raw 0.
    EXEC_NPU_CMD<FUSED_INFER_ATTENTION_SCORE_NAME>(
        MakeTensorWrapper(query, query_dtype), MakeTensorListWrapper(keyList, key_dtype),
        MakeTensorListWrapper(valueList, value_dtype), pse_shift, atten_mask, seqQlen, seqKvlen, dequant_scale1,
        quant_scale1, dequant_scale2, quant_scale_out, quant_offset_out, none, none, block_table, none, none,
        MakeOptionalTensorWrapper(dequant_scale_key, dequant_scale_key_dtype), dequant_offset_key,
        MakeOptionalTensorWrapper(dequant_scale_value, dequant_scale_value_dtype), dequant_offset_value, none, none,
        none, MakeOptionalTensorWrapper(query_rope, query_rope_dtype),
        MakeOptionalTensorWrapper(key_rope, key_rope_dtype),
        MakeOptionalTensorWrapper(dequant_scale_key_rope, dequant_scale_key_rope_dtype),
        MakeOptionalTensorWrapper(dequant_scale_query, dequant_scale_query_dtype), learnable_sink, absentArray,
        absentArray, num_query_heads, softmax_scale, pre_tokens, next_tokens, input_layout.c_str(),
        out.numKeyValueHeads, sparse_mode, inner_precise, block_size, zero, return_softmax_lse, query_quant_mode,
        key_quant_mode, value_quant_mode, zero, out.attentionOut, out.lseOut);
    // The outputs are moved out only now, because the call above still reads both.
    return {std::move(out.attentionOut), std::move(out.lseOut)};
}

// Calls on meta tensors dispatch here, so shapes and dtypes can be inferred without a device
// launch.
TORCH_LIBRARY_IMPL(sorvilsd, Meta, m) {
    m.impl("fused_infer_attention_score_v2", &fused_infer_attention_score_v2_meta);
}

}  // namespace zeb
