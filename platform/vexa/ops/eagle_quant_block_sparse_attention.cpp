// krinnEagleQuantBlockSparseAttention: block-sparse attention over possibly
// quantized query, key and value. The stand-in checks the layouts, the
// ranks they imply and the output shapes, then writes patterns into the
// attention output and, when given, the LSE.
#include <string>

#include "core/vexa_op.h"

// Checks a call in four stages and accepts a lambda that fills the outputs. Views, lists and
// strings come first, then the layout names, then the ranks and sizes that depend on the layout,
// and finally the LSE shape, which depends on the rank of query. Each stage ends in a q.ok() test
// because the next one relies on what it established.
VEXA_QUERY(krinnEagleQuantBlockSparseAttention, const kriTensor* query, const kriTensor* key, const kriTensor* value,
           const kriTensor* block_sparse_mask, const kriTensor* reserved_tensor_5, const kriIntArray* block_shape,
           const kriIntArray* actual_seq_lengths, const kriIntArray* actual_seq_lengths_kv,
           const kriTensor* reserved_tensor_9, const kriTensor* query_scale, const kriTensor* key_scale,
           const kriTensor* value_scale, const char* q_input_layout, const char* kv_input_layout,
           int64_t num_key_value_heads, int64_t reserved_int_16, double scale_value, int64_t inner_precise,
           int64_t reserved_int_19, int64_t reserved_int_20, int64_t reserved_int_21, int64_t softmax_lse_flag,
           const kriTensor* attention_out, const kriTensor* softmax_lse) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("block_sparse_mask", block_sparse_mask)
        .arg("reserved_tensor_5", reserved_tensor_5)
        .arg("block_shape", block_shape)
        .arg("actual_seq_lengths", actual_seq_lengths)
        .arg("actual_seq_lengths_kv", actual_seq_lengths_kv)
        .arg("reserved_tensor_9", reserved_tensor_9)
        .arg("query_scale", query_scale)
        .arg("key_scale", key_scale)
        .arg("value_scale", value_scale)
        .arg("q_input_layout", q_input_layout)
        .arg("kv_input_layout", kv_input_layout)
        .arg("num_key_value_heads", num_key_value_heads)
        .arg("reserved_int_16", reserved_int_16)
        .arg("scale_value", scale_value)
        .arg("inner_precise", inner_precise)
        .arg("reserved_int_19", reserved_int_19)
        .arg("reserved_int_20", reserved_int_20)
        .arg("reserved_int_21", reserved_int_21)
        .arg("softmax_lse_flag", softmax_lse_flag)
        .arg("attention_out", attention_out)
        .arg("softmax_lse", softmax_lse);
    const vexa::View Q = q.view("query", query), K = q.view("key", key), V = q.view("value", value);
    // Spelling out std::pair in the first entry fixes the element type, which lets the other
    // entries be plain braces. The views are dropped, so whether a mask or a scale was given
    // changes nothing further down.
    for (auto [name, t] : {std::pair{"block_sparse_mask", block_sparse_mask},
                           {"reserved_tensor_5", reserved_tensor_5},
                           {"reserved_tensor_9", reserved_tensor_9},
                           {"query_scale", query_scale},
                           {"key_scale", key_scale},
                           {"value_scale", value_scale}}) {
        q.optionalView(name, t);
    }
    const std::vector<int64_t> blockShape = q.ints("block_shape", block_shape);
    const auto seqLengths = q.optionalInts("actual_seq_lengths", actual_seq_lengths);
    const auto seqLengthsKv = q.optionalInts("actual_seq_lengths_kv", actual_seq_lengths_kv);
    const std::string layoutQ = q.text("q_input_layout", q_input_layout);
    const std::string layoutKv = q.text("kv_input_layout", kv_input_layout);
    const vexa::View O = q.view("attention_out", attention_out);
    const vexa::View L = q.optionalView("softmax_lse", softmax_lse);
    if (!q.ok())
        return q.finish();

    q.check(layoutQ == "TND" || layoutQ == "BNSD", "q_input_layout must be TND or BNSD, got ", layoutQ);
    // Mixed layouts are refused, which is why one rank can serve query, key, value and output
    // below.
    q.check(layoutKv == layoutQ, "kv_input_layout must be ", layoutQ, ", got ", layoutKv);
    // Stopping here matters for the rank: any name other than TND would otherwise be held to rank
    // 4 and add misleading messages.
    if (!q.ok())
        return q.finish();
    const int64_t rank = layoutQ == "TND" ? 3 : 4;
    for (const vexa::View* v : {&Q, &K, &V, &O})
        q.checkRank(*v, rank);
    // Only TND needs the lengths, and it needs both lists; for BNSD they may be absent.
    q.check(layoutQ != "TND" || (seqLengths.has_value() && seqLengthsKv.has_value()),
            "actual_seq_lengths and actual_seq_lengths_kv are required for TND");
    // The size test guards the two index reads. {128, 64} passes, while {128} and {0, 64} are
    // refused.
    q.check(blockShape.size() == 2 && blockShape[0] > 0 && blockShape[1] > 0,
            "block_shape must be two positive sizes, got ", blockShape);
    q.check(O.sizes == Q.sizes, "attention_out must have the sizes of query ", Q.sizes, ", got ", O.sizes);
    // The output dtype is checked on its own and not against query, so a quantized query can have
    // a float output.
    q.checkDtype(O, vexa::kFloatTypes);
    // This works in one direction only. A non-zero flag requires the tensor, but a tensor given
    // with flag 0 is accepted, has its shape checked and gets its pattern.
    q.check(softmax_lse_flag == 0 || L.present, "softmax_lse is null but softmax_lse_flag is ", softmax_lse_flag);
    q.checkDtype(L, {vexa::kFloat32});
    if (!q.ok())
        return q.finish();
    if (L.present) {
        // Query has rank 3 or 4 by now, so dropping its last axis is valid. A TND query of [100,
        // 8, 64] expects [100, 8, 1], and a BNSD query of [2, 8, 100, 64] expects [2, 8, 100, 1].
        std::vector<int64_t> expected(Q.sizes.begin(), Q.sizes.end() - 1);
        expected.push_back(1);
        q.check(L.sizes == expected, "softmax_lse must be ", expected, ", got ", L.sizes);
    }
    // Only the two views are captured, by value, so the lambda neither sees softmax_lse_flag nor
    // refers to locals of this function.
    return q.accept(0, [O, L](vexa::LaunchContext&) {
        vexa::FillPattern(O, 3.0);
        vexa::FillPattern(L, 2000.0);
    });
}

VEXA_LAUNCH(krinnEagleQuantBlockSparseAttention)
