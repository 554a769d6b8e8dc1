// krinnEagleFusedInferAttentionScoreV5: fused inference attention. Where
// the call is standard attention it computes it: out = softmax(softmax_scale
// * Q K^T) V per query head, a group of num_query_heads / num_key_value_heads
// query heads sharing a key/value head, and, when requested, the natural
// log-sum-exp of each query row's scaled scores into the LSE. Standard means
// query, key and value only (no mask, pse_shift, quantization, rope, sink or
// block table), of one dtype (float32, float16 or bfloat16), sparse_mode 0,
// no quantization modes, a window covering every key, sizes that agree with
// the layout and the head counts, and the sequence lengths absent, or for
// the packed layouts (TND, NTD) one sequence: [T] for query and key/value
// alike. Anything else writes 3 + i into element i of the output and, when
// the LSE was requested, 5 + i into element i of the LSE.
#include <algorithm>
#include <optional>
#include <string_view>

#include "core/dense_attention.h"
#include "core/vexa_op.h"

namespace {

// Decides per call between real dense attention and a recognisable pattern. The query entry point
// records and checks the arguments, and sorts out calls that use any extra feature. What remains
// goes as a Call to DensePlan, which looks the layout up in kLayouts, turns the tensors into
// operands and returns either a full argument set or nothing. Nothing is not an error: the call is
// still accepted, but with the pattern lambda. Only failed checks in the entry point refuse a
// call.
struct FiaLayout {
    std::string_view key, query, out;
};

// Every input layout the operator takes: the query's (and key's and
// value's) layout, then the output's.
constexpr FiaLayout kLayouts[] = {
    {"BSH", "BSH", "BSH"},       {"BSND", "BSND", "BSND"},      {"BNSD", "BNSD", "BNSD"},
    {"TND", "TND", "TND"},       {"NTD", "NTD", "NTD"},         {"BNSD_BSND", "BNSD", "BSND"},
    {"BSH_BNSD", "BSH", "BNSD"}, {"BSND_BNSD", "BSND", "BNSD"}, {"NTD_TND", "NTD", "TND"},
    {"BSH_NBSD", "BSH", "NBSD"}, {"BSND_NBSD", "BSND", "NBSD"}, {"BNSD_NBSD", "BNSD", "NBSD"},
    {"TND_NTD", "TND", "NTD"},   {"NSD", "NSD", "NSD"},
};

// Bundles what DensePlan needs. The views and length lists are references and the layout is a
// string_view, so a Call must not outlive the entry point's locals; it is built as a temporary for
// a single DensePlan call.
struct Call {
    const vexa::View &query, &key, &value, &out, &lse;
    bool returnLse;
    std::string_view layout;
    int64_t queryHeads, kvHeads;
    double scale;
    int64_t preTokens, nextTokens;
    const std::optional<std::vector<int64_t>>&qlen, &kvlen;
};

// Compares as many leading sizes as want holds, so want must have at most four entries or the read
// runs past size. The callers here pass exactly four.
bool Same(const int64_t (&size)[4], std::initializer_list<int64_t> want) {
    return std::equal(want.begin(), want.end(), size);
}

// The dense arithmetic of a call whose other arguments the caller found
// plain, or nothing when its layout, dtypes, sizes or window leave doubt.
std::optional<vexa::DenseAttentionArgs> DensePlan(const Call& c) {
    // The match is exact and case-sensitive. An unknown name such as "bnsd" ends in the pattern,
    // not in a refusal.
    const auto entry =
        std::find_if(std::begin(kLayouts), std::end(kLayouts), [&](const FiaLayout& l) { return l.key == c.layout; });
    if (entry == std::end(kLayouts))
        return std::nullopt;
    const int32_t dtype = c.query.dtype;
    if (dtype != vexa::kFloat32 && dtype != vexa::kFloat16 && dtype != vexa::kBFloat16)
        return std::nullopt;
    // Query, key and value must share one dtype, whereas the output may differ from them within
    // the same three float types, for example float16 inputs with a float32 output.
    if (c.key.dtype != dtype || c.value.dtype != dtype)
        return std::nullopt;
    if (c.out.dtype != vexa::kFloat32 && c.out.dtype != vexa::kFloat16 && c.out.dtype != vexa::kBFloat16)
        return std::nullopt;
    // Decided by the input half of the entry, so "NTD_TND" and "TND_NTD" count as packed too,
    // while "NSD" does not.
    const bool packed = entry->query == "TND" || entry->query == "NTD";
    vexa::DenseAttentionArgs a;
    // Key and value use the query's layout but the key/value head count; the output uses its own
    // layout with the query head count. If one conversion fails the whole plan is dropped, so a
    // half-filled set of arguments never leaves this function.
    if (!vexa::OperandOf(c.query, entry->query, c.queryHeads, &a.query) ||
        !vexa::OperandOf(c.key, entry->query, c.kvHeads, &a.key) ||
        !vexa::OperandOf(c.value, entry->query, c.kvHeads, &a.value) ||
        !vexa::OperandOf(c.out, entry->out, c.queryHeads, &a.out))
        return std::nullopt;
    // Whatever the layout was, the operand sizes are now in one order: batch, heads, sequence,
    // width. The comparisons below therefore need no case per layout.
    const int64_t B = a.query.size[0], N = a.query.size[1], Sq = a.query.size[2], D = a.query.size[3];
    const int64_t Skv = a.key.size[2], Dv = a.value.size[3];
    // The kvHeads <= 0 test must stay ahead of the remainder, since a zero there would divide by
    // zero. With 8 query heads, 2 key/value heads pass and 3 do not.
    if (N != c.queryHeads || c.kvHeads <= 0 || N % c.kvHeads != 0)
        return std::nullopt;
    // Key and value must agree on sequence length, but value may have its own width, which the
    // output then takes. With query [2, 8, 10, 64], 2 key/value heads and key [2, 2, 12, 64], a
    // value of [2, 2, 12, 32] needs an output of [2, 8, 10, 32].
    if (!Same(a.key.size, {B, c.kvHeads, Skv, D}) || !Same(a.value.size, {B, c.kvHeads, Skv, Dv}) ||
        !Same(a.out.size, {B, N, Sq, Dv}))
        return std::nullopt;
    // Packed layouts: one sequence, whatever way the lengths are counted.
    if (packed) {
        // With a single entry, a length and a running total are the same number. For Sq = 10 and
        // Skv = 12 the lists must be exactly {10} and {12}; {4, 6} is two sequences and falls
        // back, although it adds up to 10.
        if (!c.qlen || !c.kvlen || *c.qlen != std::vector<int64_t>{Sq} || *c.kvlen != std::vector<int64_t>{Skv})
            return std::nullopt;
    } else if (c.qlen || c.kvlen) {
        // For the other layouts a length list rules out the dense path merely by being there, even
        // if it names the full length.
        return std::nullopt;
    }
    // Both windows are measured against the longer side, which is stricter than needed but leaves
    // no key out. For Sq = 10 and Skv = 12 both must be at least 12; 11 in either gives the
    // pattern.
    const int64_t longest = std::max(Sq, Skv);
    if (c.preTokens < longest || c.nextTokens < longest)
        return std::nullopt;
    if (c.returnLse) {
        // The LSE has one value per query row, hence a last size of 1. It is read in TND order for
        // both packed layouts, NTD included.
        if (!vexa::OperandOf(c.lse, packed ? "TND" : "BNSD", 0, &a.lse) || !Same(a.lse.size, {B, N, Sq, 1}))
            return std::nullopt;
    } else {
        // No LSE was requested, so its operand is marked undefined and the caller's softmax_lse
        // tensor stays out of the plan.
        a.lse.dtype = KRI_DT_UNDEFINED;
    }
    a.scale = c.scale;
    return a;
}

}  // namespace

// Gathers every extra feature into one flag while checking the arguments, then picks the dense or
// the pattern lambda. Both are accepted with the same first argument, so the choice shows only in
// what the launch writes.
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

    const vexa::View Q = q.view("query", query);
    const std::vector<vexa::View> keys = q.views("key", key);
    const std::vector<vexa::View> values = q.views("value", value);
    // The size test comes first so that keys[0] is not read from an empty list. DensePlan's caller
    // below indexes element 0 of both lists on the strength of these two checks and the q.ok()
    // test.
    q.check(keys.size() == 1 && keys[0].present, "key must hold one tensor");
    q.check(values.size() == 1 && values[0].present, "value must hold one tensor");
    // Each optional tensor that rules out plain attention is listed here. One added to the
    // signature but not to this table would be ignored, and the call would still count as plain.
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
    bool extras = false;
    for (const auto& [name, t] : optional) {
        // The compound assignment evaluates its right side even when extras is already true, so
        // optionalView runs for each entry. Rewriting it with || would skip the tensors after the
        // first one present.
        extras |= q.optionalView(name, t).present;
    }
    const std::optional<std::vector<int64_t>> qlen = q.optionalInts("actual_seq_qlen", actual_seq_qlen);
    const std::optional<std::vector<int64_t>> kvlen = q.optionalInts("actual_seq_kvlen", actual_seq_kvlen);
    extras |= q.optionalInts("reserved30", reserved30).has_value();
    extras |= q.optionalInts("reserved31", reserved31).has_value();
    const std::string layout = q.text("input_layout", input_layout);
    q.check(num_query_heads > 0, "num_query_heads must be greater than 0, got ", num_query_heads);
    q.check(num_key_value_heads > 0, "num_key_value_heads must be greater than 0, got ", num_key_value_heads);
    // The first half of the condition keeps the remainder from dividing by zero: the check above
    // reports a zero head count but does not stop the function.
    q.check(num_key_value_heads <= 0 || num_query_heads % num_key_value_heads == 0, "num_query_heads ", num_query_heads,
            " is not a multiple of num_key_value_heads ", num_key_value_heads);

    const vexa::View out = q.view("attention_out", attention_out);
    // The view is taken and its dtype checked even when return_softmax_lse is false; the flag only
    // decides whether the tensor is written.
    const vexa::View lse = q.view("softmax_lse", softmax_lse);
    q.checkAccessible(out);
    q.checkDtype(lse, {vexa::kFloat32});
    if (!q.ok())
        return q.finish();
    // A non-zero mode or reserved integer is enough to leave the dense path. inner_precise and
    // block_size take no part in the decision.
    const bool plain = !extras && sparse_mode == 0 && query_quant_mode == 0 && key_quant_mode == 0 &&
                       value_quant_mode == 0 && reserved41 == 0 && reserved46 == 0;
    if (plain) {
        const std::optional<vexa::DenseAttentionArgs> dense =
            DensePlan(Call{Q, keys[0], values[0], out, lse, return_softmax_lse, layout, num_query_heads,
                           num_key_value_heads, softmax_scale, pre_tokens, next_tokens, qlen, kvlen});
        // The plan is copied into the lambda, because dense is a local that ends with this block.
        // Without a plan, control falls through to the pattern below.
        if (dense)
            return q.accept(256, [args = *dense](vexa::LaunchContext&) { vexa::DenseAttention(args); });
    }
    return q.accept(256, [out, lse, return_softmax_lse](vexa::LaunchContext&) {
        vexa::FillPattern(out, 3);
        if (return_softmax_lse) {
            vexa::FillPattern(lse, 5);
        }
    });
}

VEXA_LAUNCH(krinnEagleFusedInferAttentionScoreV5)
