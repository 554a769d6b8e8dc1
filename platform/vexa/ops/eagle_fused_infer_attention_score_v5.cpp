// krinnEagleFusedInferAttentionScoreV5: fused inference attention. The
// launch does no attention: it writes 3 + i into element i of the output
// and, when the LSE was requested, 5 + i into element i of the LSE.
#include "core/vexa_op.h"

VEXA_QUERY(krinnEagleFusedInferAttentionScoreV5, const kriTensor* query, const kriTensorList* key,
           const kriTensorList* value, const kriTensor* pse_shift, const kriTensor* atten_mask,
           const kriIntArray* actual_seq_qlen, const kriIntArray* actual_seq_kvlen, const kriTensor* dequant_scale1,
           const kriTensor* quant_scale1, const kriTensor* dequant_scale2, const kriTensor* quant_scale_out,
           const kriTensor* quant_offset_out, const kriTensor* reserved13, const kriTensor* reserved14,
           const kriTensor* block_table, const kriTensor* reserved16, const kriTensor* reserved17,
           const kriTensor* dequant_scale_key, const kriTensor* dequant_offset_key,
           const kriTensor* dequant_scale_value, const kriTensor* dequant_offset_value, const kriTensor* reserved22,
           const kriTensor* reserved23, const kriTensor* reserved24, const kriTensor* query_rope,
           const kriTensor* key_rope, const kriTensor* dequant_scale_key_rope, const kriTensor* dequant_scale_query,
           const kriTensor* learnable_sink, const kriIntArray* reserved30, const kriIntArray* reserved31,
           int64_t num_query_heads, double softmax_scale, int64_t pre_tokens, int64_t next_tokens,
           const char* input_layout, int64_t num_key_value_heads, int64_t sparse_mode, int64_t inner_precise,
           int64_t block_size, int64_t reserved41, bool return_softmax_lse, int64_t query_quant_mode,
           int64_t key_quant_mode, int64_t value_quant_mode, int64_t reserved46, const kriTensor* attention_out,
           const kriTensor* softmax_lse) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("pse_shift", pse_shift)
        .arg("atten_mask", atten_mask)
        .arg("actual_seq_qlen", actual_seq_qlen)
        .arg("actual_seq_kvlen", actual_seq_kvlen)
        .arg("dequant_scale1", dequant_scale1)
        .arg("quant_scale1", quant_scale1)
        .arg("dequant_scale2", dequant_scale2)
        .arg("quant_scale_out", quant_scale_out)
        .arg("quant_offset_out", quant_offset_out)
        .arg("reserved13", reserved13)
        .arg("reserved14", reserved14)
        .arg("block_table", block_table)
        .arg("reserved16", reserved16)
        .arg("reserved17", reserved17)
        .arg("dequant_scale_key", dequant_scale_key)
        .arg("dequant_offset_key", dequant_offset_key)
        .arg("dequant_scale_value", dequant_scale_value)
        .arg("dequant_offset_value", dequant_offset_value)
        .arg("reserved22", reserved22)
        .arg("reserved23", reserved23)
        .arg("reserved24", reserved24)
        .arg("query_rope", query_rope)
        .arg("key_rope", key_rope)
        .arg("dequant_scale_key_rope", dequant_scale_key_rope)
        .arg("dequant_scale_query", dequant_scale_query)
        .arg("learnable_sink", learnable_sink)
        .arg("reserved30", reserved30)
        .arg("reserved31", reserved31)
        .arg("num_query_heads", num_query_heads)
        .arg("softmax_scale", softmax_scale)
        .arg("pre_tokens", pre_tokens)
        .arg("next_tokens", next_tokens)
        .arg("input_layout", input_layout)
        .arg("num_key_value_heads", num_key_value_heads)
        .arg("sparse_mode", sparse_mode)
        .arg("inner_precise", inner_precise)
        .arg("block_size", block_size)
        .arg("reserved41", reserved41)
        .arg("return_softmax_lse", return_softmax_lse)
        .arg("query_quant_mode", query_quant_mode)
        .arg("key_quant_mode", key_quant_mode)
        .arg("value_quant_mode", value_quant_mode)
        .arg("reserved46", reserved46)
        .arg("attention_out", attention_out)
        .arg("softmax_lse", softmax_lse);

    q.view("query", query);
    const std::vector<vexa::View> keys = q.views("key", key);
    const std::vector<vexa::View> values = q.views("value", value);
    q.check(keys.size() == 1 && keys[0].present, "key must hold one tensor");
    q.check(values.size() == 1 && values[0].present, "value must hold one tensor");
    const std::pair<const char*, const kriTensor*> optional[] = {
        {"pse_shift", pse_shift},
        {"atten_mask", atten_mask},
        {"dequant_scale1", dequant_scale1},
        {"quant_scale1", quant_scale1},
        {"dequant_scale2", dequant_scale2},
        {"quant_scale_out", quant_scale_out},
        {"quant_offset_out", quant_offset_out},
        {"reserved13", reserved13},
        {"reserved14", reserved14},
        {"block_table", block_table},
        {"reserved16", reserved16},
        {"reserved17", reserved17},
        {"dequant_scale_key", dequant_scale_key},
        {"dequant_offset_key", dequant_offset_key},
        {"dequant_scale_value", dequant_scale_value},
        {"dequant_offset_value", dequant_offset_value},
        {"reserved22", reserved22},
        {"reserved23", reserved23},
        {"reserved24", reserved24},
        {"query_rope", query_rope},
        {"key_rope", key_rope},
        {"dequant_scale_key_rope", dequant_scale_key_rope},
        {"dequant_scale_query", dequant_scale_query},
        {"learnable_sink", learnable_sink},
    };
    for (const auto& [name, t] : optional) {
        q.optionalView(name, t);
    }
    q.optionalInts("actual_seq_qlen", actual_seq_qlen);
    q.optionalInts("actual_seq_kvlen", actual_seq_kvlen);
    q.optionalInts("reserved30", reserved30);
    q.optionalInts("reserved31", reserved31);
    q.text("input_layout", input_layout);
    q.check(num_query_heads > 0, "num_query_heads must be greater than 0, got ", num_query_heads);
    q.check(num_key_value_heads > 0, "num_key_value_heads must be greater than 0, got ", num_key_value_heads);
    q.check(num_key_value_heads <= 0 || num_query_heads % num_key_value_heads == 0, "num_query_heads ", num_query_heads,
            " is not a multiple of num_key_value_heads ", num_key_value_heads);

    const vexa::View out = q.view("attention_out", attention_out);
    const vexa::View lse = q.view("softmax_lse", softmax_lse);
    q.checkAccessible(out);
    q.checkDtype(lse, {vexa::kFloat32});
    return q.accept(256, [out, lse, return_softmax_lse](vexa::LaunchContext&) {
        vexa::FillPattern(out, 3);
        if (return_softmax_lse) {
            vexa::FillPattern(lse, 5);
        }
    });
}

VEXA_LAUNCH(krinnEagleFusedInferAttentionScoreV5)
