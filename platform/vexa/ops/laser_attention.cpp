// krinnLaserAttention: dense attention. Where the arithmetic is plain
// ("BNSD", no masks, keep_prob 1, a token window covering every key) it
// computes out = softmax(scale * Q K^T) V and, per query row, the natural
// log-sum-exp of the scaled scores into first_out; otherwise it writes the
// pattern 100 + i into both outputs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/vexa_op.h"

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
    q.checkRank(Q, 4);
    for (const vexa::View* v : {&Q, &K, &V})
        q.checkDtype(*v, vexa::kFloatTypes);
    q.checkDtype(F, {vexa::kFloat32});
    q.checkDtype(O, {vexa::kFloat32});
    if (!q.ok())
        return q.finish();
    const std::vector<int64_t> rows(Q.sizes.begin(), Q.sizes.begin() + 3);
    q.check(F.sizes == rows, "first_out must be ", rows, ", got ", F.sizes);
    q.check(O.sizes == Q.sizes, "attention_out must have the sizes of query ", Q.sizes, ", got ", O.sizes);
    if (!q.ok())
        return q.finish();

    const bool plain = layout == "BNSD" && !AM.present && !AL.present && !DM.present && keep_prob == 1.0 &&
                       K.rank() == 4 && pre_tokens >= Q.size(2) && next_tokens >= K.size(2);
    if (!plain) {
        return q.accept(0, [F, O](vexa::LaunchContext&) {
            vexa::FillPattern(F, 100);
            vexa::FillPattern(O, 100);
        });
    }
    q.checkRank(V, 4);
    q.check(K.size(0) == Q.size(0) && K.size(1) == Q.size(1) && K.size(3) == Q.size(3), "key must be [", Q.size(0),
            ", ", Q.size(1), ", S, ", Q.size(3), "], got ", K.sizes);
    q.check(V.sizes == K.sizes, "value must have the sizes of key ", K.sizes, ", got ", V.sizes);
    return q.accept(0, [Q, K, V, F, O, scale_value](vexa::LaunchContext&) {
        const int64_t B = Q.size(0), N = Q.size(1), Sq = Q.size(2), D = Q.size(3), Skv = K.size(2);
        std::vector<double> scores(static_cast<size_t>(Skv));
        if (vexa::Dense(Q) && vexa::Dense(K) && vexa::Dense(V) && vexa::Dense(F) && vexa::Dense(O)) {
            // One head at a time through double buffers; the same sums in
            // the same order as below.
            const auto d = static_cast<size_t>(D);
            std::vector<double> q(static_cast<size_t>(Sq) * d), k(static_cast<size_t>(Skv) * d), v(k.size());
            std::vector<double> f(static_cast<size_t>(Sq)), o(q.size());
            for (int64_t h = 0; h < B * N; ++h) {
                vexa::LoadRow(Q, h * Sq * D, Sq * D, q.data());
                vexa::LoadRow(K, h * Skv * D, Skv * D, k.data());
                vexa::LoadRow(V, h * Skv * D, Skv * D, v.data());
                for (int64_t i = 0; i < Sq; ++i) {
                    const double* qi = q.data() + static_cast<size_t>(i) * d;
                    double top = -std::numeric_limits<double>::infinity();
                    for (int64_t j = 0; j < Skv; ++j) {
                        const double* kj = k.data() + static_cast<size_t>(j) * d;
                        double dot = 0.0;
                        for (size_t e = 0; e < d; ++e)
                            dot += qi[e] * kj[e];
                        scores[static_cast<size_t>(j)] = scale_value * dot;
                        top = std::max(top, scale_value * dot);
                    }
                    double sum = 0.0;
                    for (double& s : scores) {
                        s = std::exp(s - top);
                        sum += s;
                    }
                    f[static_cast<size_t>(i)] = Skv == 0 ? top : top + std::log(sum);
                    double* oi = o.data() + static_cast<size_t>(i) * d;
                    for (size_t e = 0; e < d; ++e)
                        oi[e] = 0.0;
                    for (int64_t j = 0; j < Skv; ++j) {
                        const double p = scores[static_cast<size_t>(j)];
                        const double* vj = v.data() + static_cast<size_t>(j) * d;
                        for (size_t e = 0; e < d; ++e)
                            oi[e] += p * vj[e];
                    }
                    for (size_t e = 0; e < d; ++e)
                        oi[e] = Skv == 0 ? 0.0 : oi[e] / sum;
                }
                vexa::StoreRow(F, h * Sq, Sq, f.data());
                vexa::StoreRow(O, h * Sq * D, Sq * D, o.data());
            }
            return;
        }
        for (int64_t b = 0; b < B; ++b) {
            for (int64_t n = 0; n < N; ++n) {
                for (int64_t i = 0; i < Sq; ++i) {
                    double top = -std::numeric_limits<double>::infinity();
                    for (int64_t j = 0; j < Skv; ++j) {
                        double dot = 0.0;
                        for (int64_t d = 0; d < D; ++d)
                            dot += Q.at({b, n, i, d}) * K.at({b, n, j, d});
                        scores[static_cast<size_t>(j)] = scale_value * dot;
                        top = std::max(top, scale_value * dot);
                    }
                    double sum = 0.0;
                    for (double& s : scores) {
                        s = std::exp(s - top);
                        sum += s;
                    }
                    F.put({b, n, i}, Skv == 0 ? top : top + std::log(sum));
                    for (int64_t d = 0; d < D; ++d) {
                        double acc = 0.0;
                        for (int64_t j = 0; j < Skv; ++j)
                            acc += scores[static_cast<size_t>(j)] * V.at({b, n, j, d});
                        O.put({b, n, i, d}, Skv == 0 ? 0.0 : acc / sum);
                    }
                }
            }
        }
    });
}

VEXA_LAUNCH(krinnLaserAttention)
