// krinnAdaBlockSparseAttention: attention restricted by a block mask and a
// block count table. The launch writes the pattern 600 + i into
// attention_out.
#include "core/vexa_op.h"

// Validates the call and sets up a launch that fills the output with a fixed pattern. The query
// records the arguments, turns the tensors into views, checks sparse_size and the output against
// the query tensor, and hands the fill to accept as a lambda. No attention is computed here: the
// contents of the inputs do not influence the pattern.
VEXA_QUERY(krinnAdaBlockSparseAttention, const kriTensor* query, const kriTensor* key, const kriTensor* value,
           const kriTensor* reserved_tensor_1, const kriTensor* reserved_tensor_2,
           const kriIntArray* actual_seq_lengths, const kriIntArray* actual_seq_lengths_kv,
           const kriTensor* reserved_tensor_3, const kriTensor* reserved_tensor_4, const kriTensor* reserved_tensor_5,
           const kriTensor* reserved_tensor_6, const kriTensor* reserved_tensor_7, const kriTensor* sparse_mask,
           const kriTensor* sparse_count_table, int64_t num_heads, double scale_value, int64_t pre_tokens,
           int64_t next_tokens, const char* input_layout, int64_t num_key_value_heads, int64_t fixed_zero,
           int64_t inner_precise, int64_t sparse_size, bool causal, const kriTensor* attention_out) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("reserved_tensor_1", reserved_tensor_1)
        .arg("reserved_tensor_2", reserved_tensor_2)
        .arg("actual_seq_lengths", actual_seq_lengths)
        .arg("actual_seq_lengths_kv", actual_seq_lengths_kv)
        .arg("reserved_tensor_3", reserved_tensor_3)
        .arg("reserved_tensor_4", reserved_tensor_4)
        .arg("reserved_tensor_5", reserved_tensor_5)
        .arg("reserved_tensor_6", reserved_tensor_6)
        .arg("reserved_tensor_7", reserved_tensor_7)
        .arg("sparse_mask", sparse_mask)
        .arg("sparse_count_table", sparse_count_table)
        .arg("num_heads", num_heads)
        .arg("scale_value", scale_value)
        .arg("pre_tokens", pre_tokens)
        .arg("next_tokens", next_tokens)
        .arg("input_layout", input_layout)
        .arg("num_key_value_heads", num_key_value_heads)
        .arg("fixed_zero", fixed_zero)
        .arg("inner_precise", inner_precise)
        .arg("sparse_size", sparse_size)
        .arg("causal", causal)
        .arg("attention_out", attention_out);
    // Only this input view is kept, since the output is compared with it; the other view calls are
    // made without using their results.
    const vexa::View Q = q.view("query", query);
    q.view("key", key);
    q.view("value", value);
    q.optionalView("reserved_tensor_1", reserved_tensor_1);
    q.optionalView("reserved_tensor_2", reserved_tensor_2);
    q.ints("actual_seq_lengths", actual_seq_lengths);
    q.ints("actual_seq_lengths_kv", actual_seq_lengths_kv);
    q.optionalView("reserved_tensor_3", reserved_tensor_3);
    q.optionalView("reserved_tensor_4", reserved_tensor_4);
    q.optionalView("reserved_tensor_5", reserved_tensor_5);
    q.optionalView("reserved_tensor_6", reserved_tensor_6);
    q.optionalView("reserved_tensor_7", reserved_tensor_7);
    q.view("sparse_mask", sparse_mask);
    q.view("sparse_count_table", sparse_count_table);
    q.text("input_layout", input_layout);
    const vexa::View O = q.view("attention_out", attention_out);
    // Zero fails as well as negative values. The other scalars, such as num_heads, are recorded
    // but not checked here.
    q.check(sparse_size > 0, "sparse_size must be positive, got ", sparse_size);
    // Compares whole shapes, not element counts, so {2, 6} does not match {3, 4}.
    q.check(O.sizes == Q.sizes, "attention_out must have the sizes of query ", Q.sizes, ", got ", O.sizes);
    q.check(O.dtype == Q.dtype, "attention_out must have the dtype of query ", vexa::Dt{Q.dtype}, ", got ",
            vexa::Dt{O.dtype});
    q.checkAccessible(O);
    // O is captured by value because a reference to this local would dangle once the query
    // returns. The copy still points at the same storage, which has to be valid when the lambda
    // runs. Element 0 receives 600, element 1 receives 601.
    return q.accept(0, [O](vexa::LaunchContext&) { vexa::FillPattern(O, 600); });
}

// Uses the same operator name as VEXA_QUERY above, so a rename has to change both.
VEXA_LAUNCH(krinnAdaBlockSparseAttention)
