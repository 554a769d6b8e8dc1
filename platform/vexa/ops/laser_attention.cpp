// krinnLaserAttention: dense attention. Where the arithmetic is plain
// ("BNSD", no masks, keep_prob 1, a token window covering every key) it
// computes out = softmax(scale * Q K^T) V and, per query row, the natural
// log-sum-exp of the scaled scores into first_out (core/dense_attention.h);
// otherwise it writes the pattern 100 + i into both outputs.
#include <vector>

#include "core/dense_attention.h"
#include "core/vexa_op.h"

// Checks what both outcomes need, chooses between them, and checks key and value further only if
// the attention is really computed. The pattern path is thus more lenient: it accepts key and
// value shapes that the dense path refuses. Both lambdas capture by value, so neither refers to
// this function's locals.
VEXA_QUERY(krinnLaserAttention, const kriTensor* query, const kriTensor* key, const kriTensor* value,
           const kriTensor* atten_mask, const kriTensor* alibi_mask, const kriTensor* drop_mask, double scale_value,
           int64_t head_num, const char* input_layout, double keep_prob, int64_t pre_tokens, int64_t next_tokens,
           bool is_highPrecision, const kriTensor* first_out, const kriTensor* attention_out) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("atten_mask", atten_mask)
        .arg("alibi_mask", alibi_mask)
        .arg("drop_mask", drop_mask)
        .arg("scale_value", scale_value)
        .arg("head_num", head_num)
        .arg("input_layout", input_layout)
        .arg("keep_prob", keep_prob)
        .arg("pre_tokens", pre_tokens)
        .arg("next_tokens", next_tokens)
        .arg("is_highPrecision", is_highPrecision)
        .arg("first_out", first_out)
        .arg("attention_out", attention_out);
    const vexa::View Q = q.view("query", query), K = q.view("key", key), V = q.view("value", value);
    const vexa::View AM = q.optionalView("atten_mask", atten_mask);
    const vexa::View AL = q.optionalView("alibi_mask", alibi_mask);
    const vexa::View DM = q.optionalView("drop_mask", drop_mask);
    const std::string layout = q.text("input_layout", input_layout);
    const vexa::View F = q.view("first_out", first_out), O = q.view("attention_out", attention_out);
    // Only query has its rank fixed here. The q.ok() test below must come before its first three
    // sizes are copied.
    q.checkRank(Q, 4);
    for (const vexa::View* v : {&Q, &K, &V})
        q.checkDtype(*v, vexa::kFloatTypes);
    q.checkDtype(F, {vexa::kFloat32});
    q.checkDtype(O, {vexa::kFloat32});
    if (!q.ok())
        return q.finish();
    // Unlike attention_out, first_out has no width axis: a query of [2, 8, 128, 64] needs [2, 8,
    // 128], with no trailing 1.
    const std::vector<int64_t> rows(Q.sizes.begin(), Q.sizes.begin() + 3);
    q.check(F.sizes == rows, "first_out must be ", rows, ", got ", F.sizes);
    q.check(O.sizes == Q.sizes, "attention_out must have the sizes of query ", Q.sizes, ", got ", O.sizes);
    if (!q.ok())
        return q.finish();

    // The rank test on key must stay ahead of K.size(2). With 4 query rows and 6 keys, pre_tokens
    // must be at least 4 and next_tokens at least 6, enough to reach from the last row to key 0
    // and from row 0 to key 5.
    const bool plain = layout == "BNSD" && !AM.present && !AL.present && !DM.present && keep_prob == 1.0 &&
                       K.rank() == 4 && pre_tokens >= Q.size(2) && next_tokens >= K.size(2);
    if (!plain) {
        return q.accept(0, [F, O](vexa::LaunchContext&) {
            vexa::FillPattern(F, 100);
            vexa::FillPattern(O, 100);
        });
    }
    q.checkRank(V, 4);
    // Key may differ from query only in sequence length. Since value must then equal key in size,
    // its width is that of query, which is what lets attention_out share query's sizes.
    q.check(K.size(0) == Q.size(0) && K.size(1) == Q.size(1) && K.size(3) == Q.size(3), "key must be [", Q.size(0),
            ", ", Q.size(1), ", S, ", Q.size(3), "], got ", K.sizes);
    q.check(V.sizes == K.sizes, "value must have the sizes of key ", K.sizes, ", got ", V.sizes);
    if (!q.ok())
        return q.finish();
    vexa::DenseAttentionArgs args;
    // The ranks were checked above for these fixed layouts. The LSE uses "BNS" because first_out
    // has three axes.
    vexa::OperandOf(Q, "BNSD", 0, &args.query);
    vexa::OperandOf(K, "BNSD", 0, &args.key);
    vexa::OperandOf(V, "BNSD", 0, &args.value);
    vexa::OperandOf(O, "BNSD", 0, &args.out);
    vexa::OperandOf(F, "BNS", 0, &args.lse);
    args.scale = scale_value;
    return q.accept(0, [args](vexa::LaunchContext&) { vexa::DenseAttention(args); });
}

VEXA_LAUNCH(krinnLaserAttention)
