// ada_block_sparse_attention: attention restricted by a block mask and a
// block count table (as sparse_block_estimate returns them). The output
// mirrors the query. The vendor operator's argument order is not the
// schema's, and seven of its optional tensors are always absent.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
// A named constant array, because EXEC_NPU_CMD takes the operator name as a template argument and
// C++ does not accept a string literal there.
constexpr char ADA_BLOCK_SPARSE_ATTENTION_NAME[] = "krinnAdaBlockSparseAttention";

// The check and the output, for the device kernel and the Meta kernel.
template <class Outputs>
at::Tensor ada_block_sparse_attention_impl_npu(const at::Tensor& query, const std::string& input_layout) {
    // Checked before the output is created and on both paths, so a Meta call refuses this layout
    // just as a device call does.
    TORCH_CHECK(!Is(input_layout, "TND"), "input_layout currently does not support 'TND'.");
    return EmptyOutput<Outputs>(Outputs::Sizes(query), query.options(), query);
}

}  // namespace

// Yields the output's shape and dtype without running the vendor operator. Only query and
// input_layout reach the shared helper; the other arguments keep the signature equal to the device
// kernel's and are not validated here.
at::Tensor ada_block_sparse_attention_meta(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                           const at::Tensor& sparse_mask, const at::Tensor& sparse_count_table,
                                           std::string input_layout, int64_t sparse_size, int64_t num_heads,
                                           int64_t num_key_value_heads, double scale_value, bool causal,
                                           int64_t inner_precise, int64_t pre_tokens, int64_t next_tokens,
                                           c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                           c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv) {
    return ada_block_sparse_attention_impl_npu<MetaOutputs>(query, input_layout);
}

at::Tensor ada_block_sparse_attention_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                               const at::Tensor& sparse_mask, const at::Tensor& sparse_count_table,
                                               std::string input_layout, int64_t sparse_size, int64_t num_heads,
                                               int64_t num_key_value_heads, double scale_value, bool causal,
                                               int64_t inner_precise, int64_t pre_tokens, int64_t next_tokens,
                                               c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                               c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv) {
    // The explicit template argument selects the two-argument helper above, so this is not a
    // recursive call to the function of the same name.
    at::Tensor attention_out = ada_block_sparse_attention_impl_npu<NpuOutputs>(query, input_layout);

    const int64_t zero = 0;
    // Points into the by-value input_layout, so that string must not be changed before the command
    // below has been issued.
    const char* layout = input_layout.c_str();
    const std::optional<at::Tensor> absent;
    // None and an empty list both become a zero-length array, so the call below cannot tell them
    // apart.
    const c10::ArrayRef<int64_t> seq_lengths =
        actual_seq_lengths.has_value() ? *actual_seq_lengths : c10::ArrayRef<int64_t>();
    const c10::ArrayRef<int64_t> seq_lengths_kv =
        actual_seq_lengths_kv.has_value() ? *actual_seq_lengths_kv : c10::ArrayRef<int64_t>();

    // Arguments are matched by position. num_key_value_heads, zero, inner_precise and sparse_size
    // are four int64_t in a row, so swapping two of them would still compile.
    EXEC_NPU_CMD<ADA_BLOCK_SPARSE_ATTENTION_NAME>(
        query, key, value, absent, absent, seq_lengths, seq_lengths_kv, absent, absent, absent, absent, absent,
        sparse_mask, sparse_count_table, num_heads, scale_value, pre_tokens, next_tokens, layout, num_key_value_heads,
        zero, inner_precise, sparse_size, causal, attention_out);
    return attention_out;
}

}  // namespace zeb
