// eagle_quant_block_sparse_attention: block-sparse attention over possibly
// quantized query, key and value. The vendor does the arithmetic; here: the
// layouts, the declared scalar types, the output types and the call.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
// Validates a block-sparse attention request, allocates its two results and, on the device,
// launches the vendor operator that fills them. One template, parameterised by an Outputs policy,
// holds the checks and the rules for sizes and types, so the Meta kernel and the device kernel
// derive the same results from the same arguments. The Meta kernel stops there. The device kernel
// goes on to convert the optional length lists, decide whether the vendor sees the LSE tensor, and
// pass everything by position.
constexpr char EAGLE_QUANT_BLOCK_SPARSE_ATTENTION_NAME[] = "krinnEagleQuantBlockSparseAttention";

// The fixed value of positions 20 and 21 of the vendor call.
constexpr int64_t kInt32Max = 2147483647;

bool IsSupportedLayout(const std::string& layout) {
    return Is(layout, "TND") || Is(layout, "BNSD");
}

// The result is a view of pointer and length, so the caller's list has to outlive it. An empty
// list stays present, distinct from an absent one.
std::optional<c10::ArrayRef<int64_t>> ToOptionalIntArray(const c10::OptionalArrayRef<int64_t>& values) {
    if (!values.has_value()) {
        return std::nullopt;
    }
    return *values;
}

// An int8 tensor holds quantized data of whatever type was declared.
void CheckOptionalInputDtype(const char* name, const at::Tensor& tensor,
                             const std::optional<c10::ScalarType>& declared) {
    if (!declared.has_value()) {
        return;
    }
    // The exemption goes one way: an int8 tensor declared as float16 passes, while a float tensor
    // declared as int8 throws.
    TORCH_CHECK(*declared == tensor.scalar_type() || tensor.scalar_type() == at::kChar,
                "eagle_quant_block_sparse_attention: ", name, "_dtype (", c10::toString(*declared),
                ") is incompatible with tensor dtype (", c10::toString(tensor.scalar_type()), ")");
}

// Sizes are read with Outputs::SizeAt(i): a query of too few dimensions gets
// the framework's dimension error instead of a read past its size array.
// One size at a time, never inside a braced list of SymInt temporaries,
// which g++ 12 destroys out of scope when a read throws.
template <class Outputs>
SizeList<Outputs> GetLseSize(const at::Tensor& query, const std::string& layout) {
    SizeList<Outputs> sizes;
    sizes.push_back(Outputs::SizeAt(query, 0));
    sizes.push_back(Outputs::SizeAt(query, 1));
    // Anything other than TND is taken as BNSD here, so the layout must have been checked first. A
    // TND query of {100, 8, 64} gives {100, 8, 1}, and a BNSD query of {2, 8, 50, 64} gives {2, 8,
    // 50, 1}.
    if (!Is(layout, "TND")) {
        sizes.push_back(Outputs::SizeAt(query, 2));
    }
    sizes.push_back(1);
    return sizes;
}

// The checks and the outputs, for the device kernel and the Meta kernel.
template <class Outputs>
TensorPair eagle_quant_block_sparse_attention_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value, const std::string& q_input_layout,
    const std::string& kv_input_layout, c10::OptionalArrayRef<int64_t> actual_seq_lengths,
    c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv, const std::optional<at::Tensor>& query_scale,
    const std::optional<c10::ScalarType>& query_dtype, const std::optional<c10::ScalarType>& key_dtype,
    const std::optional<c10::ScalarType>& value_dtype, const std::optional<c10::ScalarType>& output_dtype) {
    TORCH_CHECK(IsSupportedLayout(q_input_layout),
                "eagle_quant_block_sparse_attention: q_input_layout only supports 'TND' and 'BNSD', got ",
                q_input_layout);
    TORCH_CHECK(IsSupportedLayout(kv_input_layout),
                "eagle_quant_block_sparse_attention: kv_input_layout only supports 'TND' and 'BNSD', got ",
                kv_input_layout);
    // Both names are valid by now, so this rejects only a mix of TND and BNSD. From here on
    // q_input_layout stands for the key and value too.
    TORCH_CHECK(q_input_layout == kv_input_layout,
                "eagle_quant_block_sparse_attention: q_input_layout and kv_input_layout must be consistent.");
    // Only presence is tested, so an empty list satisfies it. BNSD passes with either or both
    // lists absent.
    TORCH_CHECK(!Is(q_input_layout, "TND") || (actual_seq_lengths.has_value() && actual_seq_lengths_kv.has_value()),
                "eagle_quant_block_sparse_attention: actual_seq_lengths and actual_seq_lengths_kv are required "
                "for TND layout.");

    // An explicit output_dtype wins, then a present query_scale selects bfloat16, and otherwise
    // the query's own type is kept. An int8 query with a scale and no output_dtype therefore
    // yields bfloat16.
    c10::ScalarType outType = query.scalar_type();
    if (output_dtype.has_value()) {
        outType = *output_dtype;
    } else if (query_scale.has_value()) {
        outType = at::kBFloat16;
    }
    at::Tensor attentionOut = EmptyOutput<Outputs>(Outputs::Sizes(query), query.options().dtype(outType), query);
    at::Tensor softmaxLse =
        EmptyOutput<Outputs>(GetLseSize<Outputs>(query, q_input_layout), query.options().dtype(at::kFloat), query);

    // These run after the outputs are allocated but before the device kernel reaches its launch,
    // so a mismatch throws with nothing handed to the vendor.
    CheckOptionalInputDtype("query", query, query_dtype);
    CheckOptionalInputDtype("key", key, key_dtype);
    CheckOptionalInputDtype("value", value, value_dtype);
    return {attentionOut, softmaxLse};
}

}  // namespace

TensorPair eagle_quant_block_sparse_attention_meta(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& block_sparse_mask, c10::ArrayRef<int64_t> block_shape, std::string q_input_layout,
    std::string kv_input_layout, int64_t num_key_value_heads, double scale_value, int64_t inner_precise,
    c10::OptionalArrayRef<int64_t> actual_seq_lengths, c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
    int64_t softmax_lse_flag, const std::optional<at::Tensor>& query_scale, const std::optional<at::Tensor>& key_scale,
    const std::optional<at::Tensor>& value_scale, const std::optional<c10::ScalarType>& query_dtype,
    const std::optional<c10::ScalarType>& key_dtype, const std::optional<c10::ScalarType>& value_dtype,
    const std::optional<c10::ScalarType>& output_dtype) {
    return eagle_quant_block_sparse_attention_impl_npu<MetaOutputs>(
        query, key, value, q_input_layout, kv_input_layout, actual_seq_lengths, actual_seq_lengths_kv, query_scale,
        query_dtype, key_dtype, value_dtype, output_dtype);
}

TensorPair eagle_quant_block_sparse_attention_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& block_sparse_mask, c10::ArrayRef<int64_t> block_shape, std::string q_input_layout,
    std::string kv_input_layout, int64_t num_key_value_heads, double scale_value, int64_t inner_precise,
    c10::OptionalArrayRef<int64_t> actual_seq_lengths, c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
    int64_t softmax_lse_flag, const std::optional<at::Tensor>& query_scale, const std::optional<at::Tensor>& key_scale,
    const std::optional<at::Tensor>& value_scale, const std::optional<c10::ScalarType>& query_dtype,
    const std::optional<c10::ScalarType>& key_dtype, const std::optional<c10::ScalarType>& value_dtype,
    const std::optional<c10::ScalarType>& output_dtype) {
    // The explicit template argument selects the shared helper, which has the same name as this
    // function. Outputs cannot be deduced from the arguments, so it has to be spelled out.
    TensorPair outputs = eagle_quant_block_sparse_attention_impl_npu<NpuOutputs>(
        query, key, value, q_input_layout, kv_input_layout, actual_seq_lengths, actual_seq_lengths_kv, query_scale,
        query_dtype, key_dtype, value_dtype, output_dtype);
    // These are references into outputs. at::Tensor is a counted handle, so the storage given to
    // the vendor is the storage the caller receives.
    const auto& [attentionOut, softmaxLse] = outputs;

    const std::optional<c10::ArrayRef<int64_t>> seqLengths = ToOptionalIntArray(actual_seq_lengths);
    const std::optional<c10::ArrayRef<int64_t>> seqLengthsKv = ToOptionalIntArray(actual_seq_lengths_kv);
    // Without the flag the vendor gets no LSE to write; the tensor is
    // still returned, unwritten.
    const at::Tensor lseArg = softmax_lse_flag != 0 ? softmaxLse : at::Tensor();

    const std::optional<at::Tensor> absent;
    // The order must match the vendor's parameter list, since neighbours of the same type can be
    // swapped without a compile error. The layout pointers refer to this function's own string
    // parameters, which live until it returns.
    EXEC_NPU_CMD<EAGLE_QUANT_BLOCK_SPARSE_ATTENTION_NAME>(
        query, key, value, block_sparse_mask, absent, block_shape, seqLengths, seqLengthsKv, absent, query_scale,
        key_scale, value_scale, q_input_layout.c_str(), kv_input_layout.c_str(), num_key_value_heads, int64_t{0},
        scale_value, inner_precise, int64_t{0}, kInt32Max, kInt32Max, softmax_lse_flag, attentionOut, lseArg);
    return outputs;
}

}  // namespace zeb
