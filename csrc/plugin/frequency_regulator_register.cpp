// The sixteenth schema, added to the `sorvilsd` namespace by a fragment.
#include <torch/library.h>

#include "sorvil_ops.h"

TORCH_LIBRARY_FRAGMENT(sorvilsd, m) {
    // Its fake lives in Python: fake tensors take a tensor-less operator
    // with one tensor result for a factory.
    m.set_python_module("zeb_ops._compile");
    m.def("frequency_regulator(int freq) -> Tensor", {at::Tag::pt2_compliant_tag});
}

TORCH_LIBRARY_IMPL(sorvilsd, PrivateUse1, m) {
    m.impl("frequency_regulator", &frequency_regulator_impl_npu);
}

// A call carrying only the integer names no device; it arrives here.
TORCH_LIBRARY_IMPL(sorvilsd, BackendSelect, m) {
    m.impl("frequency_regulator", &frequency_regulator_impl_npu);
}
