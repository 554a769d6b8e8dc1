// krinnTestArgs: records one argument of every kind the operator frame
// converts, in a fixed order, and validates every view it was given. A small
// pair for the invocation frame's own tests; the launch computes nothing.
#include "core/vexa_op.h"

VEXA_QUERY(krinnTestArgs, const kriTensor* tensor, const kriTensor* opt_tensor, const kriTensor* wrapped,
           const kriTensor* opt_wrapped, const kriTensorList* list, const kriIntArray* array,
           const kriIntArray* opt_array, double d, int64_t i, bool b, uint32_t u, const char* text) {
    VEXA_RECORD(q)
        .arg("tensor", tensor)
        .arg("opt_tensor", opt_tensor)
        .arg("wrapped", wrapped)
        .arg("opt_wrapped", opt_wrapped)
        .arg("list", list)
        .arg("array", array)
        .arg("opt_array", opt_array)
        .arg("d", d)
        .arg("i", i)
        .arg("b", b)
        .arg("u", u)
        .arg("text", text);
    q.view("tensor", tensor);
    q.optionalView("opt_tensor", opt_tensor);
    q.view("wrapped", wrapped);
    q.optionalView("opt_wrapped", opt_wrapped);
    q.views("list", list);
    q.ints("array", array);
    q.optionalInts("opt_array", opt_array);
    q.text("text", text);
    return q.accept(0, [](vexa::LaunchContext&) {});
}

VEXA_LAUNCH(krinnTestArgs)
