// The sixteenth schema, added to the `sorvilsd` namespace by a fragment.
#include <torch/library.h>

#include "dispatch/device_guard.h"
#include "dispatch/sorvil_ops.h"

// The implementation functions are the library's own, in zeb.
using namespace zeb;

TORCH_LIBRARY_FRAGMENT(sorvilsd, m) {
    // Its fake lives in Python: fake tensors take a tensor-less operator
    // with one tensor result for a factory.
    m.set_python_module("zeb_ops._compile");
    // Hands a frequency to the accelerator; returns the frequency now set.
    m.def("frequency_regulator(int freq) -> Tensor", {at::Tag::pt2_compliant_tag});
}

TORCH_LIBRARY_IMPL(sorvilsd, PrivateUse1, m) {
    zeb::ImplOnTensorDevice<&frequency_regulator_impl_npu>(m, "frequency_regulator");
}

// A call carrying only the integer names no device; it arrives here.
TORCH_LIBRARY_IMPL(sorvilsd, BackendSelect, m) {
    zeb::ImplOnTensorDevice<&frequency_regulator_impl_npu>(m, "frequency_regulator");
}
