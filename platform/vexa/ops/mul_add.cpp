// krinnMulAdd: out = a + b * c, with c [B, 1, H] broadcast over the sequence.
#include "core/vexa_op.h"

VEXA_QUERY(krinnMulAdd, const kriTensor* a, const kriTensor* b, const kriTensor* c, const kriTensor* out) {
    VEXA_RECORD(q).arg("a", a).arg("b", b).arg("c", c).arg("out", out);
    const vexa::View A = q.view("a", a), B = q.view("b", b), C = q.view("c", c), O = q.view("out", out);
    for (const vexa::View* v : {&A, &B, &C, &O}) q.checkRank(*v, 3);
    q.checkDtype(A, vexa::kFloatTypes);
    q.check(B.dtype == A.dtype && C.dtype == A.dtype && O.dtype == A.dtype,
            "a, b, c and out must share one dtype, got ", A.dtype, ", ", B.dtype, ", ", C.dtype, ", ", O.dtype);
    q.check(B.sizes == A.sizes, "b must have the sizes of a ", A.sizes, ", got ", B.sizes);
    q.check(O.sizes == A.sizes, "out must have the sizes of a ", A.sizes, ", got ", O.sizes);
    q.check(C.size(0) == A.size(0) && C.size(1) == 1 && C.size(2) == A.size(2),
            "c must be [", A.size(0), ", 1, ", A.size(2), "], got ", C.sizes);
    return q.accept(0, [A, B, C, O](vexa::LaunchContext&) {
        for (int64_t i = 0; i < A.size(0); ++i) {
            for (int64_t s = 0; s < A.size(1); ++s) {
                for (int64_t h = 0; h < A.size(2); ++h) {
                    O.put({i, s, h}, A.at({i, s, h}) + B.at({i, s, h}) * C.at({i, 0, h}));
                }
            }
        }
    });
}

VEXA_LAUNCH(krinnMulAdd)
