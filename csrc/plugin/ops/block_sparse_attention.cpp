// block_sparse_attention: attention under an optional block-sparse mask in
// the layouts "TND" and "BNSD". Two generations of the vendor operator
// exist; the second also takes dequantisation scales for 8-bit float
// inputs and is used whenever the vendor library has it.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
constexpr char BLOCK_SPARSE_ATTENTION_V1_NAME[] = "krinnBlockSparseAttention";
// Serves both as the symbol to look up and as the operator to run, so the availability test and
// the call cannot drift apart.
constexpr char BLOCK_SPARSE_ATTENTION_V2_NAME[] = "krinnBlockSparseAttentionV2";

bool IsTndOrBnsd(const std::string& layout) {
    return Is(layout, "TND") || Is(layout, "BNSD");
}

// Looked up once per process; later calls reuse the answer.
bool IsBlockSparseAttentionV2Available() {
    // A function-local static is initialised once, even with concurrent first callers. A failed
    // lookup is remembered too: if the first call finds nothing, the process stays on the first
    // generation until it ends.
    static const bool available = GetVexaFuncAddr(BLOCK_SPARSE_ATTENTION_V2_NAME) != nullptr;
    return available;
}

// Carries the two result tensors together with the generation chosen while checking, so the device
// kernel branches on the same answer that the dequantisation check used.
struct BlockSparseAttentionOutputs {
    at::Tensor attention_out;
    at::Tensor lse_out;
    bool v2;  // the second generation is installed
};

// The checks and the outputs, for the device kernel and the Meta kernel.
// Both consult the same cached answer on the second generation.
template <class Outputs>
BlockSparseAttentionOutputs block_sparse_attention_impl_npu(const at::Tensor& query, const std::string& q_input_layout,
                                                            const std::string& kv_input_layout,
                                                            c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                                            c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
                                                            const std::optional<at::Tensor>& q_dequant_scale,
                                                            const std::optional<at::Tensor>& k_dequant_scale,
                                                            const std::optional<at::Tensor>& v_dequant_scale) {
    // Each layout is tested on its own before the two are compared, so the mismatch message below
    // appears only for two supported layouts, such as "TND" with "BNSD".
    TORCH_CHECK(IsTndOrBnsd(q_input_layout),
                "block_sparse_attention: q_input_layout only supports 'TND' and 'BNSD', got ", q_input_layout);
    TORCH_CHECK(IsTndOrBnsd(kv_input_layout),
                "block_sparse_attention: kv_input_layout only supports 'TND' and 'BNSD', got ", kv_input_layout);
    TORCH_CHECK(q_input_layout == kv_input_layout,
                "block_sparse_attention: q_input_layout and kv_input_layout must be consistent.");
    const bool tnd = Is(q_input_layout, "TND");
    // Only presence is tested: an empty list passes, and the lengths are not compared with the
    // query's sizes. For "BNSD" both lists may be missing.
    TORCH_CHECK(!tnd || (actual_seq_lengths.has_value() && actual_seq_lengths_kv.has_value()),
                "block_sparse_attention: actual_seq_lengths and actual_seq_lengths_kv are required for TND layout.");

    // 8-bit float queries come back in bfloat16.
    const at::TensorOptions out_options =
        q_dequant_scale.has_value() ? query.options().dtype(at::kBFloat16) : query.options();
    BlockSparseAttentionOutputs out;
    // Same sizes as the query. Only q_dequant_scale decides the dtype; a key or value scale given
    // alone leaves the query's dtype in place.
    out.attention_out = EmptyOutput<Outputs>(Outputs::Sizes(query), out_options, query);
    // One size at a time: a size the query lacks raises the framework's
    // dimension error from a plain statement, never from inside a braced
    // list of SymInt temporaries (g++ 12 destroys those out of scope then).
    SizeList<Outputs> lseSizes;
    // The shape is the query's with its last size replaced by 1. A "BNSD" query of [2, 8, 128, 64]
    // gives [2, 8, 128, 1], and a "TND" query of [1000, 8, 64] gives [1000, 8, 1].
    lseSizes.push_back(Outputs::SizeAt(query, 0));
    lseSizes.push_back(Outputs::SizeAt(query, 1));
    // "TND" has three dimensions, so its size 2 is the last one and must not be copied; "BNSD" has
    // one more leading size to keep.
    if (!tnd) {
        lseSizes.push_back(Outputs::SizeAt(query, 2));
    }
    lseSizes.push_back(1);
    // Float32 whatever the query's dtype, and created on every call, because the helper is not
    // told softmax_lse_flag. Callers therefore get a pair of the same shapes with the flag on or
    // off.
    out.lse_out = EmptyOutput<Outputs>(lseSizes, query.options().dtype(at::kFloat), query);

    out.v2 = IsBlockSparseAttentionV2Available();
    // One scale is enough to require the second generation, since the first generation's call has
    // no place for any of them. The check sits in the shared helper, so a Meta call fails on the
    // same installation where the device call would.
    TORCH_CHECK(
        out.v2 || (!q_dequant_scale.has_value() && !k_dequant_scale.has_value() && !v_dequant_scale.has_value()),
        "block_sparse_attention: FP8 (q/k/v_dequant_scale) requires krinnBlockSparseAttentionV2, "
        "which is not available in the current XOVA. Please use BF16/FP16 inputs or upgrade XOVA.");
    return out;
}

}  // namespace

// Runs the same checks as the device kernel and returns outputs that no vendor operator fills.
// Key, value, the mask, block_shape and the numeric options do not influence the result.
TensorPair block_sparse_attention_meta(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                       const std::optional<at::Tensor>& block_sparse_mask,
                                       c10::ArrayRef<int64_t> block_shape, std::string q_input_layout,
                                       std::string kv_input_layout, int64_t num_key_value_heads, double scale_value,
                                       int64_t inner_precise, c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                       c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv, int64_t softmax_lse_flag,
                                       const std::optional<at::Tensor>& q_dequant_scale,
                                       const std::optional<at::Tensor>& k_dequant_scale,
                                       const std::optional<at::Tensor>& v_dequant_scale) {
    BlockSparseAttentionOutputs out = block_sparse_attention_impl_npu<MetaOutputs>(
        query, q_input_layout, kv_input_layout, actual_seq_lengths, actual_seq_lengths_kv, q_dequant_scale,
        k_dequant_scale, v_dequant_scale);
    return {std::move(out.attention_out), std::move(out.lse_out)};
}

TensorPair block_sparse_attention_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                           const std::optional<at::Tensor>& block_sparse_mask,
                                           c10::ArrayRef<int64_t> block_shape, std::string q_input_layout,
                                           std::string kv_input_layout, int64_t num_key_value_heads, double scale_value,
                                           int64_t inner_precise, c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                           c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
                                           int64_t softmax_lse_flag, const std::optional<at::Tensor>& q_dequant_scale,
                                           const std::optional<at::Tensor>& k_dequant_scale,
                                           const std::optional<at::Tensor>& v_dequant_scale) {
    // Must come first: it rejects bad layouts, missing length lists and unsupported scales before
    // any argument is prepared for the vendor.
    BlockSparseAttentionOutputs out = block_sparse_attention_impl_npu<NpuOutputs>(
        query, q_input_layout, kv_input_layout, actual_seq_lengths, actual_seq_lengths_kv, q_dequant_scale,
        k_dequant_scale, v_dequant_scale);

    // Both pointers refer to the by-value string parameters, which live until this function
    // returns; do not modify the strings before the command is issued.
    const char* q_layout = q_input_layout.c_str();
    const char* kv_layout = kv_input_layout.c_str();
    const std::optional<at::Tensor> absent;
    // Absent lists stay absent (null arrays), unlike the other operators.
    std::optional<c10::ArrayRef<int64_t>> seq_lengths;
    std::optional<c10::ArrayRef<int64_t>> seq_lengths_kv;
    // An empty list that was passed in stays present with length zero, so it remains distinct from
    // None. The views borrow the caller's storage and copy nothing.
    if (actual_seq_lengths.has_value()) {
        seq_lengths = *actual_seq_lengths;
    }
    if (actual_seq_lengths_kv.has_value()) {
        seq_lengths_kv = *actual_seq_lengths_kv;
    }
    // The vendor only writes the log-sum-exp when asked to.
    const std::optional<at::Tensor> lse = softmax_lse_flag != 0 ? std::optional<at::Tensor>(out.lse_out) : std::nullopt;

    // The function has no parameter for the slots filled by zero and max_tokens, so these values
    // are fixed for every call. max_tokens is 2^31 - 1, the largest int32, held in an int64_t.
    const int64_t zero = 0;
    const int64_t max_tokens = 2147483647;
    if (out.v2) {
        // Differs from the call below only in the operator name and the three scales, which sit
        // between the last absent tensor and q_layout. A change to any other argument has to be
        // made in both calls.
        EXEC_NPU_CMD<BLOCK_SPARSE_ATTENTION_V2_NAME>(
            query, key, value, block_sparse_mask, absent, block_shape, seq_lengths, seq_lengths_kv, absent,
            q_dequant_scale, k_dequant_scale, v_dequant_scale, q_layout, kv_layout, num_key_value_heads, zero,
            scale_value, inner_precise, zero, max_tokens, max_tokens, softmax_lse_flag, out.attention_out, lse);
    } else {
        // Nothing is dropped by leaving the scales out: the helper has already thrown if any was
        // given while v2 is false.
        EXEC_NPU_CMD<BLOCK_SPARSE_ATTENTION_V1_NAME>(query, key, value, block_sparse_mask, absent, block_shape,
                                                     seq_lengths, seq_lengths_kv, absent, q_layout, kv_layout,
                                                     num_key_value_heads, zero, scale_value, inner_precise, zero,
                                                     max_tokens, max_tokens, softmax_lse_flag, out.attention_out, lse);
    }
    // The optional lse shares its storage with out.lse_out, so what the vendor writes through it
    // is visible in the returned tensor. With softmax_lse_flag at 0 the vendor was given no such
    // tensor, so only the shape and dtype of the second result are meaningful.
    return {std::move(out.attention_out), std::move(out.lse_out)};
}

}  // namespace zeb
