// sparse_block_estimate: cuts the query's sequence into blocks of
// sparse_size positions and returns an int8 block mask
// [B, N, blocks, blocks rounded up to 32] and an int32 count table
// [B, N, blocks], both filled by the vendor operator.
#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
constexpr char SPARSEBLOCKESTIMATE_NAME[] = "krinnSparseBlockEstimate";
constexpr int64_t kBlockAlignment = 32;
}  // namespace

TensorPair sparse_block_estimate_sorvil_sd_impl_npu(
    const at::Tensor& query, const at::Tensor& key, c10::OptionalArrayRef<int64_t> actual_seq_lengths,
    c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv, std::string input_layout, int64_t stride,
    int64_t sparse_size, int64_t num_heads, int64_t num_key_value_heads, double scale_value,
    double threshold, bool causal, bool keep_sink, bool keep_recent, double row_sparse) {
    TORCH_CHECK(num_heads != 0, "num_heads must be nonzero.");
    TORCH_CHECK(sparse_size != 0, "sparse_size must be nonzero.");
    // A negative block length gives a block count that is no size.
    TORCH_CHECK(sparse_size > 0, "sparse_size must be positive, but got ", sparse_size, ".");

    const c10::ArrayRef<int64_t> seq_lengths =
        actual_seq_lengths.has_value() ? *actual_seq_lengths : c10::ArrayRef<int64_t>();
    const c10::ArrayRef<int64_t> seq_lengths_kv =
        actual_seq_lengths_kv.has_value() ? *actual_seq_lengths_kv : c10::ArrayRef<int64_t>();
    const char* layout = input_layout.c_str();

    // Every size the layout names is read, bounds-checked, so a query of too
    // few dimensions fails here.
    int64_t batch = 0;
    int64_t heads = 0;
    int64_t seq = 0;
    if (input_layout == "BNSD") {
        batch = query.size(0);
        heads = query.size(1);
        seq = query.size(2);
        (void)query.size(3);
    } else if (input_layout == "BSND") {
        batch = query.size(0);
        heads = query.size(2);
        seq = query.size(1);
        (void)query.size(3);
    } else if (input_layout == "BSH") {
        batch = query.size(0);
        heads = num_heads;
        seq = query.size(1);
        (void)(query.size(2) / num_heads);
    } else {
        TORCH_CHECK(false, "input_layout only supports BNSD, BSND, BSH, but got: ", input_layout);
    }

    // (seq + sparse_size - 1) and (blocks + 31) must stay inside int64.
    int64_t padded = 0;
    const bool fits = !__builtin_add_overflow(seq, sparse_size - 1, &padded) &&
                      padded / sparse_size <= INT64_MAX - (kBlockAlignment - 1);
    TORCH_CHECK(fits, "block count of sequence length ", seq, " with sparse_size ", sparse_size,
                " overflows int64.");
    const int64_t blocks = padded / sparse_size;
    const int64_t aligned_blocks = (blocks + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;

    at::Tensor block_mask = at_npu::native::empty_with_format({batch, heads, blocks, aligned_blocks},
                                                              query.options().dtype(at::kChar),
                                                              at_npu::native::get_npu_format(query), false);
    at::Tensor count_table = at_npu::native::empty_with_format({batch, heads, blocks},
                                                               query.options().dtype(at::kInt),
                                                               at_npu::native::get_npu_format(query), false);

    EXEC_NPU_CMD<SPARSEBLOCKESTIMATE_NAME>(query, key, seq_lengths, seq_lengths_kv, layout, stride, sparse_size,
                                           num_heads, num_key_value_heads, scale_value, threshold, causal,
                                           keep_sink, keep_recent, row_sparse, block_mask, count_table);
    return {block_mask, count_table};
}

}  // namespace zeb
