// krinnFrequencyRegulator: takes a requested frequency and reports back, in a
// one-element unsigned 32-bit tensor, the frequency now set (here: the one
// requested).
#include "core/vexa_op.h"

namespace {
constexpr int32_t kUInt32 = 8;
}  // namespace

VEXA_QUERY(krinnFrequencyRegulator, uint32_t freq, const kriTensor* out) {
    VEXA_RECORD(q).arg("freq", freq).arg("out", out);
    const vexa::View O = q.view("out", out);
    q.checkDtype(O, {kUInt32});
    q.check(O.numel == 1, "out must hold one element, got ", O.sizes);
    return q.accept(0, [O, freq](vexa::LaunchContext&) {
        // Element access has no unsigned 32-bit type: write the same 32 bits
        // as a signed value.
        vexa::View bits = O;
        bits.dtype = vexa::kInt32;
        bits.set(0, static_cast<double>(static_cast<int32_t>(freq)));
    });
}

VEXA_LAUNCH(krinnFrequencyRegulator)
