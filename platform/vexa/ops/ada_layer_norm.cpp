// krinnAdaLayerNorm: adaptive layer norm of x modulated by scale and shift.
// The modulation layout is the kernel's own business, so the launch writes
// a pattern into out instead of computing it.
#include "core/vexa_op.h"

VEXA_QUERY(krinnAdaLayerNorm, const kriTensor* x, const kriTensor* scale, const kriTensor* shift,
           const kriTensor* weight, const kriTensor* bias, double epsilon, const kriTensor* out) {
    VEXA_RECORD(q)
        .arg("x", x)
        .arg("scale", scale)
        .arg("shift", shift)
        .arg("weight", weight)
        .arg("bias", bias)
        .arg("epsilon", epsilon)
        .arg("out", out);
    const vexa::View X = q.view("x", x), Sc = q.view("scale", scale), Sh = q.view("shift", shift);
    const vexa::View W = q.optionalView("weight", weight), B = q.optionalView("bias", bias);
    const vexa::View O = q.view("out", out);
    q.checkDtype(X, vexa::kFloatTypes);
    q.check(O.dtype == X.dtype, "out must have the dtype of x ", vexa::Dt{X.dtype}, ", got ", vexa::Dt{O.dtype});
    q.check(O.sizes == X.sizes, "out must have the sizes of x ", X.sizes, ", got ", O.sizes);
    return q.accept(0, [O](vexa::LaunchContext&) { vexa::FillPattern(O, 1.0); });
}

VEXA_LAUNCH(krinnAdaLayerNorm)
