// A stand-in pair whose definition leaves out the declared last argument.
// Built only by a test that expects the build to fail on the conflict with
// the pair's declaration.
#include "core/vexa_op.h"

VEXA_QUERY(krinnMulAdd, const kriTensor* a, const kriTensor* b, const kriTensor* c) {
    VEXA_RECORD(q).arg("a", a).arg("b", b).arg("c", c);
    return q.accept(0, [](vexa::LaunchContext&) {});
}
