// fused_infer_attention_score_v2: attention for inference in one vendor
// operator, with its layout inference (accepted layouts, value head size,
// output and LSE shapes and dtypes).
#include "ops/fused_infer_attention_score.h"

#include <string_view>

#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
// Works out the sizes and types of an attention operator's two results from the input layout name,
// allocates them, and on the device launches the vendor operator. The layout table splits the name
// into a query layout and an output layout; the query helpers bring the tensor's sizes into one
// fixed order, and the output functions rearrange them for the result. Head counts are settled
// before any of this, because the hidden size of a BSH tensor is divided by them. Both kernels
// share one template for these steps.
constexpr char FUSED_INFER_ATTENTION_SCORE_NAME[] = "krinnEagleFusedInferAttentionScoreV5";
}  // namespace

// Each name maps to the query layout, the output layout and the query's rank: with BNSD_BSND the
// query is BNSD and the output BSND. A new layout also needs branches in the functions below. A
// new name with a T-based query must be added to the list in InferLseOut as well, or it falls
// through to GetQueryBnsd and throws.
const std::map<std::string, FiaLayoutInfo> FIA_LAYOUT_MAP = {
    {"BSH", {"BSH", "BSH", 3}},       {"BSND", {"BSND", "BSND", 4}},      {"BNSD", {"BNSD", "BNSD", 4}},
    {"TND", {"TND", "TND", 3}},       {"NTD", {"NTD", "NTD", 3}},         {"BNSD_BSND", {"BNSD", "BSND", 4}},
    {"BSH_BNSD", {"BSH", "BNSD", 3}}, {"BSND_BNSD", {"BSND", "BNSD", 4}}, {"NTD_TND", {"NTD", "TND", 3}},
    {"BSH_NBSD", {"BSH", "NBSD", 3}}, {"BSND_NBSD", {"BSND", "NBSD", 4}}, {"BNSD_NBSD", {"BNSD", "NBSD", 4}},
    {"TND_NTD", {"TND", "NTD", 3}},   {"NSD", {"NSD", "NSD", 3}},
};

// Sizes are read with the bounds-checked Outputs::SizeAt throughout: these
// functions are also called on tensors whose rank nobody checked, and a
// short tensor must give the framework's dimension error. They are read
// one at a time into named sizes before a tuple or list is made of them.

std::pair<std::string_view, std::string_view> GetFiaLayouts(const at::Tensor& query, const std::string& inputLayout) {
    const auto it = FIA_LAYOUT_MAP.find(inputLayout);
    TORCH_CHECK(it != FIA_LAYOUT_MAP.end(), "unsupported fused_infer_attention_score input_layout: ", inputLayout);
    // A BSND name with a three-dimensional query throws here. The kernels' later steps pick axes
    // by layout and rely on this match.
    TORCH_CHECK(query.dim() == it->second.queryDim, "query dim does not match input_layout ", inputLayout);
    // The views refer to the table's text, not to inputLayout, so they stay valid after the
    // caller's string is gone.
    return {it->second.queryLayout, it->second.outLayout};
}

// Returns batch, heads, sequence and head size in that order, whatever the query's own order.
// numHeads matters only for BSH, which has no head axis; the other layouts carry their own count.
template <class Outputs>
FiaBnsd<Outputs> GetQueryBnsd(const at::Tensor& query, std::string_view layout, int64_t numHeads) {
    using Size = typename Outputs::Size;
    if (Is(layout, "BSH")) {
        Size b = Outputs::SizeAt(query, 0);
        Size s = Outputs::SizeAt(query, 1);
        // The hidden size is heads times head size: a query of {2, 10, 1024} with 16 heads becomes
        // {2, 16, 10, 64}. numHeads must not be zero, which the kernels check first.
        Size d = TruncDiv(Outputs::SizeAt(query, 2), numHeads);
        return {std::move(b), Size(numHeads), std::move(s), std::move(d)};
    }
    if (Is(layout, "BSND") || Is(layout, "BNSD")) {
        const bool bsnd = Is(layout, "BSND");
        Size b = Outputs::SizeAt(query, 0);
        Size n = Outputs::SizeAt(query, bsnd ? 2 : 1);
        Size s = Outputs::SizeAt(query, bsnd ? 1 : 2);
        Size d = Outputs::SizeAt(query, 3);
        return {std::move(b), std::move(n), std::move(s), std::move(d)};
    }
    if (Is(layout, "NSD")) {
        Size n = Outputs::SizeAt(query, 0);
        Size s = Outputs::SizeAt(query, 1);
        Size d = Outputs::SizeAt(query, 2);
        // There is no batch axis, so batch is reported as 1. InferAttentionOut drops it again for
        // an NSD output, while InferLseOut keeps it as a leading 1.
        return {Size(1), std::move(n), std::move(s), std::move(d)};
    }
    TORCH_CHECK(false, "layout is not supported as BNSD-like query layout: ", layout);
}

// Puts T first for both orders: an NTD query of {8, 100, 64} comes back as {100, 8, 64}. The
// caller decides the order of the result.
template <class Outputs>
FiaTnd<Outputs> GetQueryTnd(const at::Tensor& query, std::string_view layout) {
    using Size = typename Outputs::Size;
    if (Is(layout, "TND") || Is(layout, "NTD")) {
        const bool ntd = Is(layout, "NTD");
        Size t = Outputs::SizeAt(query, ntd ? 1 : 0);
        Size n = Outputs::SizeAt(query, ntd ? 0 : 1);
        Size d = Outputs::SizeAt(query, 2);
        return {std::move(t), std::move(n), std::move(d)};
    }
    TORCH_CHECK(false, "layout is not supported as TND-like query layout: ", layout);
}

// Finds the size of one value head. With a block table the value's rank selects the rule, because
// it need not match the query's; without one the query layout selects it. numKeyValueHeads is a
// divisor wherever heads are merged into a hidden size, so a count of 0 must have been replaced
// before the call.
template <class Outputs>
typename Outputs::Size GetValueD(const std::optional<at::Tensor>& blockTable, const at::Tensor& query,
                                 const at::Tensor& value, std::string_view queryLayout, int64_t numKeyValueHeads) {
    using Size = typename Outputs::Size;
    // An optional can hold an undefined tensor, which counts as no block table.
    const bool paged = blockTable.has_value() && blockTable->defined();
    if (paged) {
        switch (value.dim()) {
            case 3: return TruncDiv(Outputs::SizeAt(value, 2), numKeyValueHeads);
            case 4: return Outputs::SizeAt(value, 3);
            case 5: {
                // Sizes of an empty value can be huge: their product may not fit.
                const Size blocks = Outputs::SizeAt(value, 2);
                const Size inner = Outputs::SizeAt(value, 4);
                // The head size is spread over two axes in this form: 8 on axis 2 and 16 on axis 4
                // give 128.
                std::optional<Size> d = MulIfFits(blocks, inner);
                TORCH_CHECK(d.has_value(), "value head size ", blocks, " x ", inner, " overflows int64.");
                return std::move(*d);
            }
            default:
                TORCH_CHECK(false, "when page attention is enabled, value dim should be 3, 4, or 5, but got ",
                            value.dim());
        }
    }
    // Equal rank makes the axis numbers below valid for the value, since GetFiaLayouts has already
    // tied the query's rank to its layout.
    TORCH_CHECK(value.dim() == query.dim(), "when page attention is disabled, value dim should equal query dim.");
    if (Is(queryLayout, "BSH")) {
        return TruncDiv(Outputs::SizeAt(value, 2), numKeyValueHeads);
    }
    if (Is(queryLayout, "BSND") || Is(queryLayout, "BNSD")) {
        return Outputs::SizeAt(value, 3);
    }
    if (Is(queryLayout, "TND") || Is(queryLayout, "NTD") || Is(queryLayout, "NSD")) {
        return Outputs::SizeAt(value, 2);
    }
    TORCH_CHECK(false, "unsupported query layout for value dim inference: ", queryLayout);
}

// An explicit type wins, then a defined output quant scale selects int8, and otherwise the query's
// type is kept. An int8 query with neither is the exception: the output takes the rope tensor's
// type, or float16 when there is no rope.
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

// Reads the query's sizes in a fixed order and lays them out again as outLayout. numHeads is the
// query's head count, and the two layouts are expected to be a pair from the table, since a
// T-based query cannot feed a batch-based output.
template <class Outputs>
at::Tensor InferAttentionOut(const at::Tensor& query, std::string_view queryLayout, std::string_view outLayout,
                             int64_t numHeads, const typename Outputs::Size& valueD, c10::ScalarType dtype) {
    using Size = typename Outputs::Size;
    // The value's head size wins unless either side has none.
    const auto effectiveD = [&valueD](const Size& queryD) {
        // With a value head size of 32 and a query head size of 64 the output gets 32. If the
        // value's is 0 the output keeps 64, and a query head size of 0 stays 0.
        return !IsZero(valueD) && !IsZero(queryD) ? valueD : queryD;
    };
    if (Is(outLayout, "BSH")) {
        const auto [b, n, s, d] = GetQueryBnsd<Outputs>(query, queryLayout, numHeads);
        // The product only counts when the query has a hidden size; one that
        // does not fit in int64 is an error, not a wrapped size.
        Size h = Outputs::SizeAt(query, 2);
        // A query of {2, 10, 1024} with 16 heads and a value head size of 32 gives {2, 10, 512}.
        // With a value head size of 0 the product is 0 and the hidden size stays 1024.
        if (!IsZero(h)) {
            const std::optional<Size> product = MulIfFits(Size(numHeads), valueD);
            TORCH_CHECK(product.has_value(), "output hidden size ", numHeads, " x ", valueD, " overflows int64.");
            if (!IsZero(*product)) {
                h = *product;
            }
        }
        return EmptyLikeFiaOutput<Outputs>(query, {b, s, h}, dtype);
    }
    if (Is(outLayout, "BSND") || Is(outLayout, "BNSD") || Is(outLayout, "NBSD") || Is(outLayout, "NSD")) {
        const auto [b, n, s, d] = GetQueryBnsd<Outputs>(query, queryLayout, numHeads);
        const Size dOut = effectiveD(d);
        if (Is(outLayout, "BSND")) {
            return EmptyLikeFiaOutput<Outputs>(query, {b, s, n, dOut}, dtype);
        }
        if (Is(outLayout, "BNSD")) {
            return EmptyLikeFiaOutput<Outputs>(query, {b, n, s, dOut}, dtype);
        }
        // Heads move in front of batch: a BNSD query of {2, 8, 50, 64} gives {8, 2, 50, 64} when
        // the value head size is also 64.
        if (Is(outLayout, "NBSD")) {
            return EmptyLikeFiaOutput<Outputs>(query, {n, b, s, dOut}, dtype);
        }
        return EmptyLikeFiaOutput<Outputs>(query, {n, s, dOut}, dtype);
    }
    if (Is(outLayout, "TND") || Is(outLayout, "NTD")) {
        // Crossed names such as NTD_TND swap the first two axes, which works because t and n are
        // named here regardless of the query's order.
        const auto [t, n, d] = GetQueryTnd<Outputs>(query, queryLayout);
        const Size dOut = effectiveD(d);
        if (Is(outLayout, "TND")) {
            return EmptyLikeFiaOutput<Outputs>(query, {t, n, dOut}, dtype);
        }
        return EmptyLikeFiaOutput<Outputs>(query, {n, t, dOut}, dtype);
    }
    TORCH_CHECK(false, "unsupported fused_infer_attention_score output layout: ", outLayout);
}

template <class Outputs>
at::Tensor InferLseOut(const at::Tensor& query, std::string_view inputLayout, std::string_view queryLayout,
                       int64_t numHeads, bool returnLse) {
    using Size = typename Outputs::Size;
    if (!returnLse) {
        // The placeholder is a defined tensor with zero elements, so the vendor call and the
        // returned pair hold an LSE tensor either way.
        return EmptyLikeFiaOutput<Outputs>(query, {Size(0)}, at::kFloat);
    }
    // Decided by the whole input layout: a TND-like query keeps T first.
    if (Is(inputLayout, "TND") || Is(inputLayout, "NTD") || Is(inputLayout, "TND_NTD") || Is(inputLayout, "NTD_TND")) {
        const auto [t, n, d] = GetQueryTnd<Outputs>(query, queryLayout);
        return EmptyLikeFiaOutput<Outputs>(query, {t, n, Size(1)}, at::kFloat);
    }
    // Heads come before sequence whichever order the query or the attention output has: a BSH
    // query of {2, 10, 1024} with 16 heads gives {2, 16, 10, 1}.
    const auto [b, n, s, d] = GetQueryBnsd<Outputs>(query, queryLayout, numHeads);
    return EmptyLikeFiaOutput<Outputs>(query, {b, n, s, Size(1)}, at::kFloat);
}

template <class Outputs>
at::Tensor EmptyLikeFiaOutput(const at::Tensor& query, c10::ArrayRef<typename Outputs::Size> sizes,
                              c10::ScalarType dtype) {
    // The current device, not necessarily the query's: the launch runs on
    // the current device's stream.
    const at::TensorOptions options = Outputs::OnCurrentDevice(query.options()).dtype(dtype);
    return EmptyOutput<Outputs>(sizes, options, query);
}

// Both kernels' instantiations; the C++ tests call the device one.
#define ZEB_FIA_INSTANTIATE(Outputs)                                                                                  \
    template FiaBnsd<Outputs> GetQueryBnsd<Outputs>(const at::Tensor&, std::string_view, int64_t);                    \
    template FiaTnd<Outputs> GetQueryTnd<Outputs>(const at::Tensor&, std::string_view);                               \
    template Outputs::Size GetValueD<Outputs>(const std::optional<at::Tensor>&, const at::Tensor&, const at::Tensor&, \
                                              std::string_view, int64_t);                                             \
    template at::Tensor InferAttentionOut<Outputs>(const at::Tensor&, std::string_view, std::string_view, int64_t,    \
                                                   const Outputs::Size&, c10::ScalarType);                            \
    template at::Tensor InferLseOut<Outputs>(const at::Tensor&, std::string_view, std::string_view, int64_t, bool);   \
    template at::Tensor EmptyLikeFiaOutput<Outputs>(const at::Tensor&, c10::ArrayRef<Outputs::Size>, c10::ScalarType);
// The templates are defined in a source file, so other translation units can link only to
// instantiations emitted here. A further Outputs policy needs its own line, and a further template
// called from elsewhere needs an entry in the macro.
ZEB_FIA_INSTANTIATE(NpuOutputs)
ZEB_FIA_INSTANTIATE(MetaOutputs)
#undef ZEB_FIA_INSTANTIATE

namespace {
// Carries the resolved head count along with the tensors, so the device kernel gives the vendor
// the same count that the value head size was computed with.
struct FiaOutputs {
    at::Tensor attentionOut;
    at::Tensor lseOut;
    int64_t numKeyValueHeads;  // 0 replaced by the number of query heads
};

// The checks and the outputs, for the device kernel and the Meta kernel.
template <class Outputs>
FiaOutputs fused_infer_attention_score_v2_impl_npu(const at::Tensor& query, const at::Tensor& value,
                                                   const std::optional<at::Tensor>& query_rope,
                                                   const std::optional<at::Tensor>& block_table,
                                                   const std::optional<at::Tensor>& quant_scale_out,
                                                   int64_t num_query_heads, int64_t num_key_value_heads,
                                                   const std::string& input_layout, bool return_softmax_lse,
                                                   const std::optional<c10::ScalarType>& out_dtype) {
    // Has to precede the size work: GetQueryBnsd divides by this count, and it also stands in for
    // a key/value count of 0 below.
    TORCH_CHECK(num_query_heads > 0, "num_query_heads should be greater than 0, but got ", num_query_heads);
    // A negative count would divide the value's hidden size into a negative
    // head size.
    TORCH_CHECK(num_key_value_heads >= 0, "num_key_value_heads should be greater than or equal to 0, but got ",
                num_key_value_heads);
    // Replacing 0 before GetValueD keeps its divisor above zero: with 16 query heads, a count of 0
    // becomes 16.
    if (num_key_value_heads == 0) {
        num_key_value_heads = num_query_heads;
    }
    const auto [queryLayout, outLayout] = GetFiaLayouts(query, input_layout);
    // The value is divided by its own head count, not the query's. With 16 query heads, 4
    // key/value heads and BSH tensors, a value of {2, 30, 256} has a head size of 64, and the
    // output hidden size becomes 16 x 64 = 1024.
    const typename Outputs::Size valueD =
        GetValueD<Outputs>(block_table, query, value, queryLayout, num_key_value_heads);
    const c10::ScalarType outType = InferOutputDtype(query, query_rope, quant_scale_out, out_dtype);
    FiaOutputs out;
    out.attentionOut = InferAttentionOut<Outputs>(query, queryLayout, outLayout, num_query_heads, valueD, outType);
    // Both names are needed: the whole layout chooses between the T-based and the batch-based
    // shape, and the query layout tells how to read the sizes.
    out.lseOut = InferLseOut<Outputs>(query, input_layout, queryLayout, num_query_heads, return_softmax_lse);
    out.numKeyValueHeads = num_key_value_heads;
    return out;
}

}  // namespace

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
    // Only arguments that affect the checks, sizes or types go in. The resolved head count is
    // dropped afterwards because no launch follows.
    FiaOutputs out = fused_infer_attention_score_v2_impl_npu<MetaOutputs>(
        query, value, query_rope, block_table, quant_scale_out, num_query_heads, num_key_value_heads, input_layout,
        return_softmax_lse, out_dtype);
    return {std::move(out.attentionOut), std::move(out.lseOut)};
}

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

    // num_key_value_heads is passed by value, so this function's own parameter can still be 0
    // afterwards. The launch has to use out.numKeyValueHeads instead.
    FiaOutputs out = fused_infer_attention_score_v2_impl_npu<NpuOutputs>(
        query, value, query_rope, block_table, quant_scale_out, num_query_heads, num_key_value_heads, input_layout,
        return_softmax_lse, out_dtype);

    // An undefined tensor for the vendor's tensor positions that this function fills with no
    // input.
    const at::Tensor none;
    // Typed as int64_t because a bare 0 would be passed as an int.
    const int64_t zero = 0;
    // Copies no elements: the result views the caller's list, and an absent list stays distinct
    // from an empty one.
    const auto toOptional = [](const c10::OptionalArrayRef<int64_t>& list) {
        return list.has_value() ? std::optional<c10::ArrayRef<int64_t>>(*list) : std::nullopt;
    };
    const std::optional<c10::ArrayRef<int64_t>> seqQlen = toOptional(actual_seq_qlen);
    const std::optional<c10::ArrayRef<int64_t>> seqKvlen = toOptional(actual_seq_kvlen);
    const std::optional<c10::ArrayRef<int64_t>> absentArray;
    // One-element lists that view the caller's key and value.
    const c10::ArrayRef<at::Tensor> keyList(key);
    const c10::ArrayRef<at::Tensor> valueList(value);

    // Arguments are matched by position, so adding, dropping or swapping one changes what the
    // vendor reads. The wrappers pair a tensor with its optional type code; tensors without such a
    // code, among them the mask and the output quant scale, go in directly. out_dtype has no
    // position of its own, as it is already reflected in the type of out.attentionOut. The layout
    // goes in as the whole name, not as its query half.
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
    // The handles are moved out only after the launch call has used them; moving them earlier
    // would hand the vendor undefined tensors.
    return {std::move(out.attentionOut), std::move(out.lseOut)};
}

}  // namespace zeb
