// krinnTestCopy: dst = src, element by element in logical order (dtypes may
// differ). A small pair for the invocation frame's own tests.
#include "core/vexa_op.h"

VEXA_QUERY(krinnTestCopy, const kriTensor* src, const kriTensor* dst) {
    VEXA_RECORD(q).arg("src", src).arg("dst", dst);
    const vexa::View S = q.view("src", src), D = q.view("dst", dst);
    q.checkAccessible(S);
    q.checkAccessible(D);
    q.check(D.sizes == S.sizes, "dst must have the sizes of src ", S.sizes, ", got ", D.sizes);
    return q.accept(0, [S, D](vexa::LaunchContext&) {
        for (int64_t i = 0; i < S.numel; ++i)
            D.set(i, S.get(i));
    });
}

VEXA_LAUNCH(krinnTestCopy)
