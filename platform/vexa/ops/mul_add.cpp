// krinnMulAdd: out = a + b * c, with c [B, 1, H] broadcast over the sequence.
#include <vector>

#include "core/vexa_op.h"

// Checks that a, b and out agree in sizes and dtype and that c has a sequence length of 1, then
// picks one of two closures. If the four views are all Dense, the work goes row by row through
// double buffers; otherwise each element is addressed by its three indices.
VEXA_QUERY(krinnMulAdd, const kriTensor* a, const kriTensor* b, const kriTensor* c, const kriTensor* out) {
    VEXA_RECORD(q).arg("a", a).arg("b", b).arg("c", c).arg("out", out);
    const vexa::View A = q.view("a", a), B = q.view("b", b), C = q.view("c", c), O = q.view("out", out);
    for (const vexa::View* v : {&A, &B, &C, &O})
        q.checkRank(*v, 3);
    q.checkDtype(A, vexa::kFloatTypes);
    q.check(B.dtype == A.dtype && C.dtype == A.dtype && O.dtype == A.dtype,
            "a, b, c and out must share one dtype, got ", vexa::Dt{A.dtype}, ", ", vexa::Dt{B.dtype}, ", ",
            vexa::Dt{C.dtype}, ", ", vexa::Dt{O.dtype});
    q.check(B.sizes == A.sizes, "b must have the sizes of a ", A.sizes, ", got ", B.sizes);
    q.check(O.sizes == A.sizes, "out must have the sizes of a ", A.sizes, ", got ", O.sizes);
    // For a of [2, 5, 8], c must be [2, 1, 8].
    q.check(C.size(0) == A.size(0) && C.size(1) == 1 && C.size(2) == A.size(2), "c must be [", A.size(0), ", 1, ",
            A.size(2), "], got ", C.sizes);
    if (vexa::Dense(A) && vexa::Dense(B) && vexa::Dense(C) && vexa::Dense(O)) {
        // Row by row through double buffers: the same arithmetic as the
        // general path (double, rounded once), at memory speed. The closure
        // keeps only where the rows are.
        return q.accept(0, [a = vexa::RowsOf(A), b = vexa::RowsOf(B), c = vexa::RowsOf(C), o = vexa::RowsOf(O),
                            n = A.size(0), S = A.size(1), H = A.size(2)](vexa::LaunchContext&) {
            // One set of buffers of length H serves all rows; each load overwrites the previous
            // row.
            std::vector<double> arow(static_cast<size_t>(H)), brow(arow.size()), crow(arow.size());
            for (int64_t i = 0; i < n; ++i) {
                // Loaded once per batch entry, outside the sequence loop, because the same row of
                // c applies to all S positions.
                vexa::LoadRow(c, i * H, H, crow.data());
                for (int64_t s = 0; s < S; ++s) {
                    // Flat offset of the row's first element: with S = 5 and H = 8, i = 1 and s =
                    // 2 give (5 + 2) * 8 = 56.
                    const int64_t row = (i * S + s) * H;
                    vexa::LoadRow(a, row, H, arow.data());
                    vexa::LoadRow(b, row, H, brow.data());
                    for (int64_t h = 0; h < H; ++h)
                        arow[h] += brow[h] * crow[h];
                    vexa::StoreRow(o, row, H, arow.data());
                }
            }
        });
    }
    return q.accept(0, [A, B, C, O](vexa::LaunchContext&) {
        for (int64_t i = 0; i < A.size(0); ++i) {
            for (int64_t s = 0; s < A.size(1); ++s) {
                for (int64_t h = 0; h < A.size(2); ++h) {
                    // The fixed middle index 0 of c does the broadcast.
                    O.put({i, s, h}, A.at({i, s, h}) + B.at({i, s, h}) * C.at({i, 0, h}));
                }
            }
        }
    });
}

VEXA_LAUNCH(krinnMulAdd)
