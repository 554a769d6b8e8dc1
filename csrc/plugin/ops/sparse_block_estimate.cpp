// sparse_block_estimate: cuts the query's sequence into blocks of
// sparse_size positions and returns an int8 block mask
// [B, N, blocks, blocks rounded up to 32] and an int32 count table
// [B, N, blocks], both filled by the vendor operator.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
constexpr char SPARSEBLOCKESTIMATE_NAME[] = "krinnSparseBlockEstimate";
constexpr int64_t kBlockAlignment = 32;

// The checks and the outputs, for the device kernel and the Meta kernel.
template <class Outputs>
TensorPair sparse_block_estimate_sorvil_sd_impl_npu(const at::Tensor& query, const std::string& input_layout,
                                                    int64_t sparse_size, int64_t num_heads) {
    using Size = typename Outputs::Size;
    TORCH_CHECK(num_heads != 0, "num_heads must be nonzero.");
    TORCH_CHECK(sparse_size != 0, "sparse_size must be nonzero.");
    // A negative block length gives a block count that is no size.
    TORCH_CHECK(sparse_size > 0, "sparse_size must be positive, but got ", sparse_size, ".");

    // Every size the layout names is read, bounds-checked, so a query of too
    // few dimensions fails here.
    Size batch = 0;
    Size heads = 0;
    Size seq = 0;
    if (Is(input_layout, "BNSD")) {
        batch = Outputs::SizeAt(query, 0);
        heads = Outputs::SizeAt(query, 1);
        seq = Outputs::SizeAt(query, 2);
        (void)Outputs::SizeAt(query, 3);
    } else if (Is(input_layout, "BSND")) {
        batch = Outputs::SizeAt(query, 0);
        heads = Outputs::SizeAt(query, 2);
        seq = Outputs::SizeAt(query, 1);
        (void)Outputs::SizeAt(query, 3);
    } else if (Is(input_layout, "BSH")) {
        batch = Outputs::SizeAt(query, 0);
        heads = num_heads;
        seq = Outputs::SizeAt(query, 1);
        // The head size (size 2 / num_heads) shapes no output; only the read counts.
        (void)Outputs::SizeAt(query, 2);
    } else {
        TORCH_CHECK(false, "input_layout only supports BNSD, BSND, BSH, but got: ", input_layout);
    }

    // (seq + sparse_size - 1) and (blocks + 31) must stay inside int64.
    const std::optional<Size> padded = AddIfFits(seq, Size(sparse_size - 1));
    const bool fits = padded.has_value() && AddIfFits(*padded / sparse_size, Size(kBlockAlignment - 1)).has_value();
    TORCH_CHECK(fits, "block count of sequence length ", seq, " with sparse_size ", sparse_size, " overflows int64.");
    const Size blocks = *padded / sparse_size;
    const Size aligned_blocks = (blocks + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;

    at::Tensor block_mask =
        EmptyOutput<Outputs>({batch, heads, blocks, aligned_blocks}, query.options().dtype(at::kChar), query);
    at::Tensor count_table = EmptyOutput<Outputs>({batch, heads, blocks}, query.options().dtype(at::kInt), query);
    return {block_mask, count_table};
}

}  // namespace

TensorPair sparse_block_estimate_meta(const at::Tensor& query, const at::Tensor& key,
                                      c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                      c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv, std::string input_layout,
                                      int64_t stride, int64_t sparse_size, int64_t num_heads,
                                      int64_t num_key_value_heads, double scale_value, double threshold, bool causal,
                                      bool keep_sink, bool keep_recent, double row_sparse) {
    return sparse_block_estimate_sorvil_sd_impl_npu<MetaOutputs>(query, input_layout, sparse_size, num_heads);
}

TensorPair sparse_block_estimate_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key,
                                                    c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                                    c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
                                                    std::string input_layout, int64_t stride, int64_t sparse_size,
                                                    int64_t num_heads, int64_t num_key_value_heads, double scale_value,
                                                    double threshold, bool causal, bool keep_sink, bool keep_recent,
                                                    double row_sparse) {
    TensorPair outputs =
        sparse_block_estimate_sorvil_sd_impl_npu<NpuOutputs>(query, input_layout, sparse_size, num_heads);
    const auto& [block_mask, count_table] = outputs;

    const c10::ArrayRef<int64_t> seq_lengths =
        actual_seq_lengths.has_value() ? *actual_seq_lengths : c10::ArrayRef<int64_t>();
    const c10::ArrayRef<int64_t> seq_lengths_kv =
        actual_seq_lengths_kv.has_value() ? *actual_seq_lengths_kv : c10::ArrayRef<int64_t>();
    const char* layout = input_layout.c_str();

    EXEC_NPU_CMD<SPARSEBLOCKESTIMATE_NAME>(query, key, seq_lengths, seq_lengths_kv, layout, stride, sparse_size,
                                           num_heads, num_key_value_heads, scale_value, threshold, causal, keep_sink,
                                           keep_recent, row_sparse, block_mask, count_table);
    return outputs;
}

}  // namespace zeb
