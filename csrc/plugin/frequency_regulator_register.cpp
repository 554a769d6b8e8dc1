// The sixteenth schema, added to the `sorvilsd` namespace by a fragment.
#include <torch/library.h>

#include "sorvil_ops.h"

TORCH_LIBRARY_FRAGMENT(sorvilsd, m) {
    m.def("frequency_regulator(int freq) -> Tensor");
}
