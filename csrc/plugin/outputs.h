// Output allocation for the two kernels of an operator. Checks and output
// inference are written once, as a template over one of these: the device
// kernel allocates with the adapter (keeping internal formats), the Meta
// kernel allocates storage-less tensors with the same sizes, dtype and
// (contiguous) strides, possibly symbolic, and touches no device.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <c10/core/SymIntArrayRef.h>

#include "qeltrix/qeltrix.h"

namespace zeb {

struct NpuOutputs {
    static int64_t Format(const at::Tensor& like) { return at_npu::native::get_npu_format(like); }
    // Device tensors always have concrete sizes.
    static at::Tensor Empty(c10::SymIntArrayRef sizes, const at::TensorOptions& options, int64_t format) {
        return at_npu::native::empty_with_format(c10::asIntArrayRefUnchecked(sizes), options, format, false);
    }
    // No device index: the current device.
    static at::TensorOptions CurrentDevice(at::ScalarType dtype) {
        return at::TensorOptions().device(qeltrix::utils::get_npu_device_type()).dtype(dtype);
    }
};

struct MetaOutputs {
    // Meta tensors carry no internal format.
    static int64_t Format(const at::Tensor&) { return 0; }
    static at::Tensor Empty(c10::SymIntArrayRef sizes, const at::TensorOptions& options, int64_t) {
        return at::empty_symint(sizes, options.device(at::kMeta));
    }
    static at::TensorOptions CurrentDevice(at::ScalarType dtype) {
        return at::TensorOptions().device(at::kMeta).dtype(dtype);
    }
};

}  // namespace zeb
