// krinnBlockSparseAttention (first generation): attention under a
// block-sparse mask. The launch writes the pattern 300 + i into
// attention_out and -300 + i into softmax_lse_out when it is given.
#include "core/vexa_op.h"

// Validates a call in stages and then accepts a lambda that fills the outputs with patterns.
// Arguments are recorded and turned into views, lists and strings first; layout, rank, size and
// dtype checks follow, and the LSE shape comes last. Control runs on after a failed check, so the
// q.ok() tests between stages keep later code from working on values that already failed.
VEXA_QUERY(krinnBlockSparseAttention, const kriTensor* query, const kriTensor* key, const kriTensor* value,
           const kriTensor* block_sparse_mask, const kriTensor* reserved_tensor_1, const kriIntArray* block_shape,
           const kriIntArray* actual_seq_lengths, const kriIntArray* actual_seq_lengths_kv,
           const kriTensor* reserved_tensor_2, const char* q_input_layout, const char* kv_input_layout,
           int64_t num_key_value_heads, int64_t fixed_zero_1, double scale_value, int64_t inner_precise,
           int64_t fixed_zero_2, int64_t fixed_max_1, int64_t fixed_max_2, int64_t softmax_lse_flag,
           const kriTensor* attention_out, const kriTensor* softmax_lse_out) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("block_sparse_mask", block_sparse_mask)
        .arg("reserved_tensor_1", reserved_tensor_1)
        .arg("block_shape", block_shape)
        .arg("actual_seq_lengths", actual_seq_lengths)
        .arg("actual_seq_lengths_kv", actual_seq_lengths_kv)
        .arg("reserved_tensor_2", reserved_tensor_2)
        .arg("q_input_layout", q_input_layout)
        .arg("kv_input_layout", kv_input_layout)
        .arg("num_key_value_heads", num_key_value_heads)
        .arg("fixed_zero_1", fixed_zero_1)
        .arg("scale_value", scale_value)
        .arg("inner_precise", inner_precise)
        .arg("fixed_zero_2", fixed_zero_2)
        .arg("fixed_max_1", fixed_max_1)
        .arg("fixed_max_2", fixed_max_2)
        .arg("softmax_lse_flag", softmax_lse_flag)
        .arg("attention_out", attention_out)
        .arg("softmax_lse_out", softmax_lse_out);
    const vexa::View Q = q.view("query", query);
    // Nothing below reads the key, value, mask or reserved views, so these calls matter only for
    // what q does with the arguments.
    q.view("key", key);
    q.view("value", value);
    q.optionalView("block_sparse_mask", block_sparse_mask);
    q.optionalView("reserved_tensor_1", reserved_tensor_1);
    q.ints("block_shape", block_shape);
    const auto seq = q.optionalInts("actual_seq_lengths", actual_seq_lengths);
    const auto seqKv = q.optionalInts("actual_seq_lengths_kv", actual_seq_lengths_kv);
    q.optionalView("reserved_tensor_2", reserved_tensor_2);
    const std::string qLayout = q.text("q_input_layout", q_input_layout);
    const std::string kvLayout = q.text("kv_input_layout", kv_input_layout);
    const vexa::View O = q.view("attention_out", attention_out);
    const vexa::View L = q.optionalView("softmax_lse_out", softmax_lse_out);
    if (!q.ok())
        return q.finish();
    q.check(qLayout == "TND" || qLayout == "BNSD", "unsupported q_input_layout ", qLayout);
    q.check(kvLayout == qLayout, "kv_input_layout ", kvLayout, " differs from q_input_layout ", qLayout);
    // BNSD may leave both length lists out; TND must bring both, and one alone is refused.
    q.check(qLayout != "TND" || (seq && seqKv), "TND needs actual_seq_lengths and actual_seq_lengths_kv");
    // The rank follows the layout, three axes for TND and four for BNSD. Later code relies on it
    // when it drops the last axis of query.
    q.check(Q.rank() == (qLayout == "TND" ? 3 : 4), "query must have rank ", qLayout == "TND" ? 3 : 4, " for ", qLayout,
            ", got ", Q.rank());
    q.check(O.sizes == Q.sizes, "attention_out must have the sizes of query ", Q.sizes, ", got ", O.sizes);
    q.check(!vexa::IsFloat8(Q.dtype), "query has 8-bit float dtype ", vexa::Dt{Q.dtype},
            ", which needs dequantisation scales: use krinnBlockSparseAttentionV2 with q_dequant_scale");
    q.check(O.dtype == Q.dtype, "attention_out must have the dtype of query ", vexa::Dt{Q.dtype}, ", got ",
            vexa::Dt{O.dtype});
    q.checkAccessible(O);
    // Presence and flag must agree both ways: a tensor with flag 0 is refused, and so is a missing
    // tensor with flag 1. Any non-zero flag counts as set.
    q.check(L.present == (softmax_lse_flag != 0),
            "softmax_lse_out must be given exactly when softmax_lse_flag is "
            "non-zero (flag ",
            softmax_lse_flag, ")");
    if (!q.ok())
        return q.finish();
    if (L.present) {
        // Taking end() - 1 needs at least one axis, which the rank check and the q.ok() test above
        // guarantee. A BNSD query of [2, 8, 128, 64] gives [2, 8, 128, 1], and a TND query of
        // [100, 8, 64] gives [100, 8, 1].
        std::vector<int64_t> lse(Q.sizes.begin(), Q.sizes.end() - 1);
        lse.push_back(1);
        q.check(L.sizes == lse, "softmax_lse_out must be ", lse, ", got ", L.sizes);
        q.checkDtype(L, {vexa::kFloat32});
    }
    // The views are captured by value because the lambda may run after this function has returned.
    // Element 2 becomes 302 in attention_out and -298 in the LSE.
    return q.accept(0, [O, L](vexa::LaunchContext&) {
        vexa::FillPattern(O, 300);
        vexa::FillPattern(L, -300);
    });
}

VEXA_LAUNCH(krinnBlockSparseAttention)
