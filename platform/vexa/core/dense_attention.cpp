// Dense attention over strided views, one (batch, head) at a time: the
// operands are gathered into row-major matrices (a transposed view costs
// one strided pass, nothing more), the score and output products are
// Eigen's, and the softmax runs over blocks of query rows so that the
// scores of a long sequence never need a whole S x S matrix.
//
// CMakeLists.txt compiles this file twice: as is, for the baseline
// instruction set, and with VEXA_DENSE_AVX2 for AVX2 and FMA (about twice
// as fast), which DenseAttention picks when the CPU has them. The second
// build renames Eigen's namespace: inline functions of one name are merged
// at link time, and an Eigen function compiled for AVX2 must never stand in
// for its baseline twin. Everything else it defines is this file's own
// (`nm` of its object lists dense_avx2::Attention and the renamed Eigen).
#include "dense_attention.h"

#ifdef VEXA_DENSE_AVX2
#define Eigen vexa_eigen_avx2
#define VEXA_DENSE_BUILD dense_avx2
#else
#define VEXA_DENSE_BUILD dense_baseline
#endif
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace vexa {

namespace dense_baseline {
void Attention(const DenseAttentionArgs& a);
}  // namespace dense_baseline
namespace dense_avx2 {
void Attention(const DenseAttentionArgs& a);
}  // namespace dense_avx2

#ifndef VEXA_DENSE_AVX2
bool OperandOf(const View& v, std::string_view layout, int64_t heads, AttentionOperand* out) {
    AttentionOperand o;
    o.dtype = v.dtype;
    o.data = v.data;
    o.offset = v.offset;
    for (int i = 0; i < 4; ++i) {
        o.size[i] = 1;
        o.stride[i] = 0;
    }
    if (static_cast<int64_t>(layout.size()) != v.rank())
        return false;
    for (size_t i = 0; i < layout.size(); ++i) {
        const int64_t size = v.sizes[i], stride = v.strides[i];
        switch (layout[i]) {
            case 'B': o.size[0] = size, o.stride[0] = stride; break;
            case 'N': o.size[1] = size, o.stride[1] = stride; break;
            case 'S':
            case 'T': o.size[2] = size, o.stride[2] = stride; break;
            case 'D': o.size[3] = size, o.stride[3] = stride; break;
            case 'H':
                if (heads <= 0 || size % heads != 0)
                    return false;
                o.size[1] = heads;
                o.size[3] = size / heads;
                o.stride[1] = o.size[3] * stride;
                o.stride[3] = stride;
                break;
            default: return false;
        }
    }
    *out = o;
    return true;
}

// VEXA_DENSE_ISA=baseline at load keeps the baseline build on any CPU, so
// that tests and benchmarks reach it on machines that have AVX2.
void DenseAttention(const DenseAttentionArgs& a) {
#ifdef VEXA_HAVE_DENSE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                             std::string_view(getenv("VEXA_DENSE_ISA") ? getenv("VEXA_DENSE_ISA") : "") != "baseline";
    if (avx2)
        return dense_avx2::Attention(a);
#endif
    dense_baseline::Attention(a);
}
#endif

namespace VEXA_DENSE_BUILD {
namespace {

template <class T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <class T>
using Column = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// Query rows per block: 128 rows of float scores against 1024 keys are
// half a megabyte.
constexpr int64_t kRows = 128;

int64_t Base(const AttentionOperand& o, int64_t b, int64_t n) {
    return o.offset + b * o.stride[0] + n * o.stride[1];
}

// Calls fn(n, s) for every row s of every head n of one batch, in the
// memory's own order: rows of all heads together when the heads lie inside
// each row ([B, S, N, D] storage seen as BNSD), else head by head.
template <class Fn>
void ForEachRow(const AttentionOperand& o, Fn fn) {
    const int64_t heads = o.size[1], rows = o.size[2];
    if (o.stride[1] < o.stride[2]) {
        for (int64_t s = 0; s < rows; ++s)
            for (int64_t n = 0; n < heads; ++n)
                fn(n, s);
    } else {
        for (int64_t n = 0; n < heads; ++n)
            for (int64_t s = 0; s < rows; ++s)
                fn(n, s);
    }
}

// Every head of batch b of an operand, head n's [S, D] rows in m[n].
template <class T>
void Gather(const AttentionOperand& o, int64_t b, std::vector<Matrix<T>>& m) {
    const int64_t heads = o.size[1], rows = o.size[2], cols = o.size[3];
    m.resize(static_cast<size_t>(heads));
    for (Matrix<T>& x : m)
        x.resize(rows, cols);
    ForEachRow(o, [&](int64_t n, int64_t s) {
        LoadStrided(o.dtype, o.data, Base(o, b, n) + s * o.stride[2], o.stride[3], cols,
                    m[static_cast<size_t>(n)].data() + s * cols);
    });
}

// The inverse of Gather, rounding to the operand's dtype.
template <class T>
void Scatter(const std::vector<Matrix<T>>& m, const AttentionOperand& o, int64_t b) {
    const int64_t cols = o.size[3];
    ForEachRow(o, [&](int64_t n, int64_t s) {
        StoreStrided(o.dtype, o.data, Base(o, b, n) + s * o.stride[2], o.stride[3], cols,
                     m[static_cast<size_t>(n)].data() + s * cols);
    });
}

template <class T>
void Run(const DenseAttentionArgs& a) {
    const AttentionOperand &q = a.query, &k = a.key, &v = a.value, &out = a.out, &lse = a.lse;
    const int64_t B = q.size[0], N = q.size[1], Sq = q.size[2], Skv = k.size[2], Dv = v.size[3];
    const int64_t group = k.size[1] > 0 ? std::max<int64_t>(N / k.size[1], 1) : 1;
    const bool wantLse = lse.dtype != KRI_DT_UNDEFINED;
    const T scale = static_cast<T>(a.scale);
    std::vector<Matrix<T>> Q, K, V, O(static_cast<size_t>(N));
    Matrix<T> P;
    Column<T> top, sum, rowLse;
    for (int64_t b = 0; b < B; ++b) {
        Gather(q, b, Q);
        Gather(k, b, K);
        Gather(v, b, V);
        for (int64_t n = 0; n < N; ++n) {
            const Matrix<T>& Kn = K[static_cast<size_t>(n / group)];
            const Matrix<T>& Vn = V[static_cast<size_t>(n / group)];
            Matrix<T>& On = O[static_cast<size_t>(n)];
            On.resize(Sq, Dv);
            for (int64_t r0 = 0; r0 < Sq; r0 += kRows) {
                const int64_t rows = std::min(kRows, Sq - r0);
                if (Skv == 0) {
                    On.middleRows(r0, rows).setZero();
                    rowLse.setConstant(rows, -std::numeric_limits<T>::infinity());
                } else {
                    P.noalias() = Q[static_cast<size_t>(n)].middleRows(r0, rows) * Kn.transpose();
                    P *= scale;
                    top = P.rowwise().maxCoeff();
                    P.colwise() -= top;
                    P.array() = P.array().exp();
                    sum = P.rowwise().sum();
                    On.middleRows(r0, rows).noalias() = P * Vn;
                    On.middleRows(r0, rows).array().colwise() /= sum.array();
                    rowLse = top.array() + sum.array().log();
                }
                if (wantLse)
                    StoreStrided(lse.dtype, lse.data, Base(lse, b, n) + r0 * lse.stride[2], lse.stride[2], rows,
                                 rowLse.data());
            }
        }
        Scatter(O, out, b);
    }
}

}  // namespace

void Attention(const DenseAttentionArgs& a) {
    const bool wide = a.query.dtype == kFloat64 || a.key.dtype == kFloat64 || a.value.dtype == kFloat64;
    if (wide)
        Run<double>(a);
    else
        Run<float>(a);
}

}  // namespace VEXA_DENSE_BUILD
}  // namespace vexa
