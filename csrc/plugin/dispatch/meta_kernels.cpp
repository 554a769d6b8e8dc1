// The Meta kernel of every operator, for fake tensors (torch.compile,
// torch.export): each operator's source defines <name>_meta, which runs the
// device kernel's checks and output inference without touching the device.
#include <torch/library.h>

#include "dispatch/sorvil_ops.h"

namespace zeb {

TORCH_LIBRARY_IMPL(sorvilsd, Meta, m) {
#define ZEB_BIND_META(op, kernel, ...) m.impl(#op, &op##_meta);
    ZEB_OPERATORS(ZEB_BIND_META)
#undef ZEB_BIND_META
}

}  // namespace zeb
