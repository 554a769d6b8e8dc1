// krinnRainFusionAttention: attention over selected blocks. The selection
// arithmetic is not plain: the launch writes the pattern 200 + i into
// attention_out and -200 + i into second_out.
#include "core/vexa_op.h"

// Checks the two outputs against the query, then accepts a launch that fills both with patterns.
// Only the query's sizes and dtype take part in those checks; key, value, the selection tensors,
// the sequence lengths and the layout texts are fetched, but their results are dropped.
VEXA_QUERY(krinnRainFusionAttention, const kriTensor* query, const kriTensor* key, const kriTensor* value,
           const kriTensor* select_idx, const kriTensor* select_num_idx, const kriIntArray* blockshape,
           const kriTensor* attn_mask, const kriIntArray* actual_seq_qlen, const kriIntArray* actual_seq_kvlen,
           const kriTensor* block_table, const char* q_input_layout, const char* kv_input_layout, int64_t head_num,
           int64_t mask_type, double scale, int64_t inner_precise, int64_t block_size, const kriTensor* attention_out,
           const kriTensor* second_out) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("select_idx", select_idx)
        .arg("select_num_idx", select_num_idx)
        .arg("blockshape", blockshape)
        .arg("attn_mask", attn_mask)
        .arg("actual_seq_qlen", actual_seq_qlen)
        .arg("actual_seq_kvlen", actual_seq_kvlen)
        .arg("block_table", block_table)
        .arg("q_input_layout", q_input_layout)
        .arg("kv_input_layout", kv_input_layout)
        .arg("head_num", head_num)
        .arg("mask_type", mask_type)
        .arg("scale", scale)
        .arg("inner_precise", inner_precise)
        .arg("block_size", block_size)
        .arg("attention_out", attention_out)
        .arg("second_out", second_out);
    const vexa::View Q = q.view("query", query);
    q.view("key", key);
    q.view("value", value);
    q.view("select_idx", select_idx);
    q.view("select_num_idx", select_num_idx);
    q.ints("blockshape", blockshape);
    q.optionalView("attn_mask", attn_mask);
    q.ints("actual_seq_qlen", actual_seq_qlen);
    q.ints("actual_seq_kvlen", actual_seq_kvlen);
    q.optionalView("block_table", block_table);
    q.text("q_input_layout", q_input_layout);
    q.text("kv_input_layout", kv_input_layout);
    const vexa::View O = q.view("attention_out", attention_out), S = q.view("second_out", second_out);
    // At least three dims are needed because the expected sizes of second_out are the query's
    // first three.
    q.check(Q.rank() >= 3, "query must have rank 3 or more, got ", Q.rank());
    q.checkAccessible(O);
    q.checkAccessible(S);
    // Must come before rows is built: with a query of lower rank, begin() + 3 would run past the
    // end of its sizes.
    if (!q.ok())
        return q.finish();
    // A query of [2, 8, 16, 64] gives [2, 8, 16]. For a query of rank 3 rows equals all its sizes,
    // so both outputs have the same shape.
    const std::vector<int64_t> rows(Q.sizes.begin(), Q.sizes.begin() + 3);
    q.check(O.sizes == Q.sizes, "attention_out must have the sizes of query ", Q.sizes, ", got ", O.sizes);
    q.check(S.sizes == rows, "second_out must be ", rows, ", got ", S.sizes);
    // No dtype is prescribed; both outputs just have to follow the query.
    q.check(O.dtype == Q.dtype && S.dtype == Q.dtype, "attention_out and second_out must have the dtype of query ",
            vexa::Dt{Q.dtype}, ", got ", vexa::Dt{O.dtype}, " and ", vexa::Dt{S.dtype});
    // Only the output views are captured, as the patterns need nothing from the inputs.
    return q.accept(0, [O, S](vexa::LaunchContext&) {
        vexa::FillPattern(O, 200);
        vexa::FillPattern(S, -200);
    });
}

VEXA_LAUNCH(krinnRainFusionAttention)
