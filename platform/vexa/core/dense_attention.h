// Dense attention of the computing attention pairs (krinnLaserAttention,
// krinnEagleFusedInferAttentionScoreV5), and the strided element moves it
// is built on (core/view.cpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "vexa_op.h"

namespace vexa {

// n elements at storage indices at, at + stride, ... of a float32, float16,
// bfloat16 or float64 storage, converted to float or double. Stores round
// to nearest even, as WriteElement does.
void LoadStrided(int32_t dtype, const void* data, int64_t at, int64_t stride, int64_t n, float* out);
void LoadStrided(int32_t dtype, const void* data, int64_t at, int64_t stride, int64_t n, double* out);
void StoreStrided(int32_t dtype, void* data, int64_t at, int64_t stride, int64_t n, const float* in);
void StoreStrided(int32_t dtype, void* data, int64_t at, int64_t stride, int64_t n, const double* in);

// A view read as [B, N, S, D]: element (b, n, s, d) at storage index
// offset + b * stride[0] + n * stride[1] + s * stride[2] + d * stride[3].
struct AttentionOperand {
    int32_t dtype = KRI_DT_UNDEFINED;
    void* data = nullptr;
    int64_t offset = 0;
    int64_t size[4] = {};
    int64_t stride[4] = {};
};

// The operand of a view whose dimensions a layout names, one letter per
// dimension: B, N, S (or T, the tokens of one sequence), D, and H (N heads
// of D = H / heads each). A letter the layout lacks is a dimension of size
// 1. Returns false when the layout's letters do not match the view's rank,
// or H is not a multiple of `heads`.
bool OperandOf(const View& v, std::string_view layout, int64_t heads, AttentionOperand* out);

struct DenseAttentionArgs {
    AttentionOperand query, key, value, out;
    AttentionOperand lse;  // [B, N, S] (D 1); dtype undefined when not wanted
    double scale = 1.0;
};

// For every batch b and query head n, with g = query heads / key-value
// heads: out[b, n] = softmax(scale * Q[b, n] K[b, n / g]^T) V[b, n / g], and
// lse[b, n, s] = the natural log of the sum of exp of row s's scaled scores.
// Float32 arithmetic (float64 when an input is float64), the products by
// Eigen. A row without keys gives zeros and an LSE of -inf. The caller has
// checked that the sizes agree: B, N / g and D of query and key, S of key
// and value, and out of [B, N, S of query, D of value].
void DenseAttention(const DenseAttentionArgs& a);

}  // namespace vexa
