// krinnLayerNormWithImplMode: layer norm of input over its trailing
// normalized_shape block, with an optional affine weight and bias; mean and
// rstd (the reciprocal standard deviation) hold one value per group. Every
// implementation mode computes the same result here.
#include <cmath>
#include <vector>

#include "core/vexa_op.h"

// Validates the call, then passes accept a closure that normalizes one group at a time. The input
// is seen as groups * size elements: groups is the product of the leading sizes, size the product
// of normalized_shape. The closure takes a row path through double buffers when each view it uses
// is Dense, and otherwise reads and writes element by element; a change to the arithmetic in one
// path has to be made in the other too.
VEXA_QUERY(krinnLayerNormWithImplMode, const kriTensor* input, const kriIntArray* normalized_shape,
           const kriTensor* weight, const kriTensor* bias, double eps, const kriTensor* out, const kriTensor* mean,
           const kriTensor* rstd, int64_t impl_mode) {
    VEXA_RECORD(q)
        .arg("input", input)
        .arg("normalized_shape", normalized_shape)
        .arg("weight", weight)
        .arg("bias", bias)
        .arg("eps", eps)
        .arg("out", out)
        .arg("mean", mean)
        .arg("rstd", rstd)
        .arg("impl_mode", impl_mode);
    const vexa::View X = q.view("input", input);
    const std::vector<int64_t> shape = q.ints("normalized_shape", normalized_shape);
    const vexa::View W = q.optionalView("weight", weight), B = q.optionalView("bias", bias);
    const vexa::View O = q.view("out", out), M = q.view("mean", mean), R = q.view("rstd", rstd);
    for (const vexa::View* v : {&X, &W, &B, &O, &M, &R})
        q.checkDtype(*v, vexa::kFloatTypes);
    const int64_t normNdim = static_cast<int64_t>(shape.size());
    q.check(normNdim <= X.rank(), "normalized_shape ", shape, " has more dims than input ", X.sizes);
    // Must stop here on a failed rank check: with more normalized dims than input dims, begin
    // would be negative and the trailing iterator would start before the sizes.
    if (!q.ok())
        return q.finish();

    // For input [2, 3, 4] and normalized_shape [4], begin is 2, trailing is [4], groups becomes 6
    // and size 4.
    const int64_t begin = X.rank() - normNdim;
    const std::vector<int64_t> trailing(X.sizes.begin() + begin, X.sizes.end());
    q.check(shape == trailing, "normalized_shape ", shape, " must match the trailing sizes of input ", X.sizes);
    int64_t groups = 1;
    // When normalized_shape covers all dims the loop does not run and groups stays 1, so the whole
    // tensor is one group.
    for (int64_t d = 0; d < begin; ++d) {
        if (__builtin_mul_overflow(groups, X.size(d), &groups))
            return q.reject("input is too large");
    }
    // An empty normalized_shape leaves size at 1: each element is its own group, with itself as
    // mean and variance 0.
    int64_t size = 1;
    for (int64_t s : shape) {
        if (__builtin_mul_overflow(size, s, &size))
            return q.reject("normalized_shape is too large");
    }
    if (W.present)
        q.check(W.sizes == shape, "weight must be ", shape, ", got ", W.sizes);
    if (B.present)
        q.check(B.sizes == shape, "bias must be ", shape, ", got ", B.sizes);
    q.check(O.sizes == X.sizes, "out must have the sizes of input ", X.sizes, ", got ", O.sizes);
    // Only the element count is compared, so mean may be [2, 3, 1] or [6] for six groups.
    q.check(M.numel == groups && R.numel == groups, "mean and rstd must hold ", groups, " values, got ", M.numel,
            " and ", R.numel);
    return q.accept(0, [X, W, B, O, M, R, groups, size, eps](vexa::LaunchContext&) {
        if (vexa::Dense(X) && vexa::Dense(O) && vexa::Dense(M) && vexa::Dense(R) && (!W.present || vexa::Dense(W)) &&
            (!B.present || vexa::Dense(B))) {
            // The same sums in the same order as below, over rows.
            const auto n = static_cast<size_t>(size);
            // An absent weight or bias gets an empty buffer, so w[j] and b[j] may only be read
            // behind the present tests.
            std::vector<double> x(n), w(W.present ? n : 0), b(B.present ? n : 0);
            if (W.present)
                vexa::LoadRow(W, 0, size, w.data());
            if (B.present)
                vexa::LoadRow(B, 0, size, b.data());
            std::vector<double> stats(static_cast<size_t>(groups) * 2);
            for (int64_t g = 0; g < groups; ++g) {
                vexa::LoadRow(X, g * size, size, x.data());
                double sum = 0.0;
                for (size_t j = 0; j < n; ++j)
                    sum += x[j];
                // The size test avoids 0 / 0: an empty group reports mean 0 and an rstd of 1 /
                // sqrt(eps).
                const double mu = size > 0 ? sum / static_cast<double>(size) : 0.0;
                double var = 0.0;
                // Needs a second pass because the deviations are taken from the finished mean. The
                // sum is divided by size, not size - 1.
                for (size_t j = 0; j < n; ++j) {
                    const double d = x[j] - mu;
                    var += d * d;
                }
                var = size > 0 ? var / static_cast<double>(size) : 0.0;
                // For the row 1, 2, 3, 4 the mean is 2.5 and the variance 1.25, so with a tiny eps
                // rs is about 0.894 and the first output, before weight and bias, about -1.342.
                const double rs = 1.0 / std::sqrt(var + eps);
                for (size_t j = 0; j < n; ++j) {
                    double y = (x[j] - mu) * rs;
                    if (W.present)
                        y *= w[j];
                    if (B.present)
                        y += b[j];
                    // The row buffer can be reused for the result because both statistics passes
                    // over it are done.
                    x[j] = y;
                }
                vexa::StoreRow(O, g * size, size, x.data());
                M.set(g, mu);
                R.set(g, rs);
            }
            return;
        }
        for (int64_t g = 0; g < groups; ++g) {
            const int64_t first = g * size;
            double sum = 0.0;
            for (int64_t j = 0; j < size; ++j)
                sum += X.get(first + j);
            const double mu = size > 0 ? sum / static_cast<double>(size) : 0.0;
            double var = 0.0;
            for (int64_t j = 0; j < size; ++j) {
                const double d = X.get(first + j) - mu;
                var += d * d;
            }
            var = size > 0 ? var / static_cast<double>(size) : 0.0;
            const double rs = 1.0 / std::sqrt(var + eps);
            // Runs after both statistics passes, so no element of this group is written before its
            // mean and variance are known.
            for (int64_t j = 0; j < size; ++j) {
                double y = (X.get(first + j) - mu) * rs;
                if (W.present)
                    y *= W.get(j);
                if (B.present)
                    y += B.get(j);
                O.set(first + j, y);
            }
            M.set(g, mu);
            R.set(g, rs);
        }
    });
}

VEXA_LAUNCH(krinnLayerNormWithImplMode)
