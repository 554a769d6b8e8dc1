// krinnLaPreprocess: query, key and value [B, S, N, D] become half-precision
// [B, N, S', D], S' the sequence length rounded up to a multiple of
// align_len, the padding zero.
#include <vector>

#include "core/vexa_op.h"

namespace {
// Smallest multiple of align (> 0) not below len (>= 0), or -1 when it does
// not fit in int64.
int64_t AlignUp(int64_t len, int64_t align) {
    const int64_t blocks = len / align + (len % align != 0 ? 1 : 0);
    int64_t aligned = 0;
    return __builtin_mul_overflow(blocks, align, &aligned) ? -1 : aligned;
}
}  // namespace

VEXA_QUERY(krinnLaPreprocess, const kriTensor* query, const kriTensor* key, const kriTensor* value, int64_t align_len,
           const kriTensor* aligned_query, const kriTensor* aligned_key, const kriTensor* aligned_value) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("align_len", align_len)
        .arg("aligned_query", aligned_query)
        .arg("aligned_key", aligned_key)
        .arg("aligned_value", aligned_value);
    const vexa::View in[3] = {q.view("query", query), q.view("key", key), q.view("value", value)};
    const vexa::View out[3] = {q.view("aligned_query", aligned_query), q.view("aligned_key", aligned_key),
                               q.view("aligned_value", aligned_value)};
    q.check(align_len > 0, "align_len must be positive, got ", align_len);
    for (int i = 0; i < 3; ++i) {
        q.checkRank(in[i], 4);
        q.checkDtype(in[i], vexa::kFloatTypes);
        q.checkRank(out[i], 4);
        q.checkDtype(out[i], {vexa::kFloat16});
    }
    if (!q.ok())
        return q.finish();
    for (int i = 0; i < 3; ++i) {
        const int64_t seq = AlignUp(in[i].size(1), align_len);
        q.check(seq >= 0, in[i].name, " sequence length ", in[i].size(1), " cannot be aligned to ", align_len);
        const std::vector<int64_t> expected{in[i].size(0), in[i].size(2), seq, in[i].size(3)};
        q.check(out[i].sizes == expected, out[i].name, " must be ", expected, ", got ", out[i].sizes);
    }
    return q.accept(
        0, [in0 = in[0], in1 = in[1], in2 = in[2], out0 = out[0], out1 = out[1], out2 = out[2]](vexa::LaunchContext&) {
            for (auto [I, O] : {std::pair{&in0, &out0}, std::pair{&in1, &out1}, std::pair{&in2, &out2}}) {
                // An empty output may still have huge sizes (a sequence aligned
                // to 2^62 with a head dim of 0): nothing to write, so no loop.
                if (O->numel == 0)
                    continue;
                const int64_t seq = I->size(1);
                if (vexa::Dense(*I) && vexa::Dense(*O)) {
                    // [B, S, N, D] rows of D to [B, N, S', D], zero past S.
                    const int64_t N = O->size(1), S2 = O->size(2), D = O->size(3);
                    std::vector<double> row(static_cast<size_t>(D));
                    const std::vector<double> zeros(static_cast<size_t>(D), 0.0);
                    for (int64_t b = 0; b < O->size(0); ++b) {
                        for (int64_t n = 0; n < N; ++n) {
                            for (int64_t s = 0; s < S2; ++s) {
                                const int64_t to = ((b * N + n) * S2 + s) * D;
                                if (s < seq) {
                                    vexa::LoadRow(*I, ((b * seq + s) * N + n) * D, D, row.data());
                                    vexa::StoreRow(*O, to, D, row.data());
                                } else {
                                    vexa::StoreRow(*O, to, D, zeros.data());
                                }
                            }
                        }
                    }
                    continue;
                }
                for (int64_t b = 0; b < O->size(0); ++b) {
                    for (int64_t n = 0; n < O->size(1); ++n) {
                        for (int64_t s = 0; s < O->size(2); ++s) {
                            for (int64_t d = 0; d < O->size(3); ++d) {
                                O->put({b, n, s, d}, s < seq ? I->at({b, s, n, d}) : 0.0);
                            }
                        }
                    }
                }
            }
        });
}

VEXA_LAUNCH(krinnLaPreprocess)
