// krinnSparseBlockEstimate: a block-level sparsity estimate of the
// attention of query and key. It checks that the outputs have the block
// shape its layout implies; the estimation itself is not plain, so the
// launch writes the pattern 1 + i into block_mask (saturating at 127) and
// 500 + i into count_table.
#include "core/vexa_op.h"

// Reads batch, heads and sequence length from the query according to input_layout, turns the
// sequence length into a block count, and requires the outputs to have the sizes that follow from
// it. The threshold, stride and keep flags are only recorded.
VEXA_QUERY(krinnSparseBlockEstimate, const kriTensor* query, const kriTensor* key,
           const kriIntArray* actual_seq_lengths, const kriIntArray* actual_seq_lengths_kv, const char* input_layout,
           int64_t stride, int64_t sparse_size, int64_t num_heads, int64_t num_key_value_heads, double scale_value,
           double threshold, bool causal, bool keep_sink, bool keep_recent, double row_sparse,
           const kriTensor* block_mask, const kriTensor* count_table) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("actual_seq_lengths", actual_seq_lengths)
        .arg("actual_seq_lengths_kv", actual_seq_lengths_kv)
        .arg("input_layout", input_layout)
        .arg("stride", stride)
        .arg("sparse_size", sparse_size)
        .arg("num_heads", num_heads)
        .arg("num_key_value_heads", num_key_value_heads)
        .arg("scale_value", scale_value)
        .arg("threshold", threshold)
        .arg("causal", causal)
        .arg("keep_sink", keep_sink)
        .arg("keep_recent", keep_recent)
        .arg("row_sparse", row_sparse)
        .arg("block_mask", block_mask)
        .arg("count_table", count_table);
    const vexa::View Q = q.view("query", query);
    q.view("key", key);
    q.ints("actual_seq_lengths", actual_seq_lengths);
    q.ints("actual_seq_lengths_kv", actual_seq_lengths_kv);
    const std::string layout = q.text("input_layout", input_layout);
    const vexa::View M = q.view("block_mask", block_mask), C = q.view("count_table", count_table);
    q.check(sparse_size > 0, "sparse_size must be positive, got ", sparse_size);
    q.check(num_heads > 0, "num_heads must be positive, got ", num_heads);
    q.checkDtype(M, {vexa::kInt8});
    q.checkDtype(C, {vexa::kInt32});
    // Stops before sparse_size and num_heads are used as divisors below, where a zero would be
    // undefined behavior.
    if (!q.ok())
        return q.finish();

    int64_t B = 0, N = 0, S = 0;
    if (layout == "BNSD" || layout == "BSND") {
        q.checkRank(Q, 4);
        B = Q.size(0);
        // BNSD [2, 8, 100, 64] and BSND [2, 100, 8, 64] both give N = 8 and S = 100.
        N = layout == "BNSD" ? Q.size(1) : Q.size(2);
        S = layout == "BNSD" ? Q.size(2) : Q.size(1);
    } else if (layout == "BSH") {
        q.checkRank(Q, 3);
        q.check(Q.size(2) % num_heads == 0, "hidden size ", Q.size(2), " is not a multiple of num_heads ", num_heads);
        B = Q.size(0);
        // This layout has no head dim, so the count comes from the argument; the other layouts
        // take it from the query.
        N = num_heads;
        S = Q.size(1);
    } else {
        return q.reject("unsupported input_layout ", layout);
    }
    // Rounds up without adding to S first, which could overflow: S = 100 and sparse_size = 16 give
    // 6 + 1 = 7 blocks.
    const int64_t blocks = S / sparse_size + (S % sparse_size != 0 ? 1 : 0);
    int64_t aligned = 0;
    // Rounds the block count up to a multiple of 32: 7 becomes 32, 33 becomes 64, and 0 stays 0.
    if (__builtin_mul_overflow(blocks / 32 + (blocks % 32 != 0 ? 1 : 0), int64_t{32}, &aligned)) {
        return q.reject("block count ", blocks, " is too large");
    }
    // Only the last mask dim is padded: with B = 2, N = 8 and 7 blocks, the mask is [2, 8, 7, 32]
    // and the count table [2, 8, 7].
    const std::vector<int64_t> maskSizes{B, N, blocks, aligned}, countSizes{B, N, blocks};
    q.check(M.sizes == maskSizes, "block_mask must be ", maskSizes, ", got ", M.sizes);
    q.check(C.sizes == countSizes, "count_table must be ", countSizes, ", got ", C.sizes);
    return q.accept(0, [M, C](vexa::LaunchContext&) {
        // Element 126 is the first to reach 127, the int8 maximum.
        vexa::FillPattern(M, 1);
        vexa::FillPattern(C, 500);
    });
}

VEXA_LAUNCH(krinnSparseBlockEstimate)
