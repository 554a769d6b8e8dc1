// krinnAdaLayerNormV2: krinnAdaLayerNorm on a rank-3 x that also returns two
// per-row reduced tensors [B, S, 1]. The launch writes a pattern into each
// output (a different base per output).
#include "core/vexa_op.h"

// Checks a call's tensors against x, then hands accept a lambda that fills the three outputs.
// Arguments are recorded first, and the views built next serve both the checks and the lambda. The
// lambda holds its views by value, so it does not depend on this function's locals after the
// return.
VEXA_QUERY(krinnAdaLayerNormV2, const kriTensor* x, const kriTensor* scale, const kriTensor* shift,
           const kriTensor* weight, const kriTensor* bias, double epsilon, const kriTensor* out, const kriTensor* mean,
           const kriTensor* rstd) {
    VEXA_RECORD(q)
        .arg("x", x)
        .arg("scale", scale)
        .arg("shift", shift)
        .arg("weight", weight)
        .arg("bias", bias)
        .arg("epsilon", epsilon)
        .arg("out", out)
        .arg("mean", mean)
        .arg("rstd", rstd);
    const vexa::View X = q.view("x", x), Sc = q.view("scale", scale), Sh = q.view("shift", shift);
    const vexa::View W = q.optionalView("weight", weight), B = q.optionalView("bias", bias);
    const vexa::View O = q.view("out", out), M = q.view("mean", mean), R = q.view("rstd", rstd);
    q.checkRank(X, 3);
    q.checkDtype(X, vexa::kFloatTypes);
    q.check(O.dtype == X.dtype, "out must have the dtype of x ", vexa::Dt{X.dtype}, ", got ", vexa::Dt{O.dtype});
    q.check(O.sizes == X.sizes, "out must have the sizes of x ", X.sizes, ", got ", O.sizes);
    q.checkAccessible(M);
    q.checkAccessible(R);
    // The last axis collapses to 1 while the first two follow x: an x of [2, 16, 512] needs mean
    // and rstd of [2, 16, 1] each.
    const std::vector<int64_t> rows{X.size(0), X.size(1), 1};
    q.check(M.sizes == rows, "mean must be ", rows, ", got ", M.sizes);
    q.check(R.sizes == rows, "rstd must be ", rows, ", got ", R.sizes);
    return q.accept(0, [O, M, R](vexa::LaunchContext&) {
        // Bases this far apart let a reader tell which output was written: element 0 holds 1, 2000
        // or 3000.
        vexa::FillPattern(O, 1.0);
        vexa::FillPattern(M, 2000.0);
        vexa::FillPattern(R, 3000.0);
    });
}

VEXA_LAUNCH(krinnAdaLayerNormV2)
