// Output allocation and size reading for the two kernels of an operator.
// Checks and output inference are written once, as a template over one of
// these policies:
//
// - NpuOutputs (the device kernel): sizes are concrete, read as int64_t
//   (t.sizes(), t.size(i)), and outputs come from the adapter's
//   empty_with_format, keeping the internal format of the tensor they mirror.
//   Nothing on this path builds a c10::SymInt: symbolic sizes cost
//   out-of-line calls and reference-count checks on every call.
// - MetaOutputs (fake tensors, torch.compile, torch.export): sizes are
//   c10::SymInt and may be symbolic (t.sym_sizes(), t.sym_size(i)); outputs
//   are storage-less meta tensors with the same sizes, dtype and (contiguous)
//   strides, and no device is touched.
//
// A template's name is the function name a failed check reports, so the
// shared part of each operator bears its device kernel's name.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <c10/core/SymInt.h>
#include <c10/core/SymIntArrayRef.h>
#include <c10/util/ArrayRef.h>

#include "frame/arg_conversion.h"
#include "qeltrix/qeltrix.h"

namespace zeb {

struct NpuOutputs {
    using Size = int64_t;

    static c10::IntArrayRef Sizes(const at::Tensor& t) { return t.sizes(); }
    // Bounds-checked: a tensor of too few dimensions gets the framework's
    // dimension error.
    static int64_t SizeAt(const at::Tensor& t, int64_t dim) { return t.size(dim); }

    static int64_t Numel(const at::Tensor& t) { return t.numel(); }

    static int64_t Format(const at::Tensor& like) { return at_npu::native::get_npu_format(like); }
    static at::Tensor Empty(c10::IntArrayRef sizes, const at::TensorOptions& options, int64_t format) {
        return at_npu::native::empty_with_format(sizes, options, format, false);
    }
    // No device index: the current device.
    static at::TensorOptions CurrentDevice(at::ScalarType dtype) {
        return at::TensorOptions().device(qeltrix::utils::get_npu_device_type()).dtype(dtype);
    }
    static at::TensorOptions OnCurrentDevice(const at::TensorOptions& options) { return options.device(NpuDevice()); }
};

struct MetaOutputs {
    using Size = c10::SymInt;

    static c10::SymIntArrayRef Sizes(const at::Tensor& t) { return t.sym_sizes(); }
    static c10::SymInt SizeAt(const at::Tensor& t, int64_t dim) { return t.sym_size(dim); }
    static c10::SymInt Numel(const at::Tensor& t) { return t.sym_numel(); }

    // Meta tensors carry no internal format.
    static int64_t Format(const at::Tensor&) { return 0; }
    // Meta even when some argument is on the device: a meta tensor among
    // them selects this kernel, and it must allocate nothing there.
    static at::Tensor Empty(c10::SymIntArrayRef sizes, const at::TensorOptions& options, int64_t) {
        return at::empty_symint(sizes, options.device(at::kMeta));
    }
    static at::TensorOptions CurrentDevice(at::ScalarType dtype) {
        return at::TensorOptions().device(at::kMeta).dtype(dtype);
    }
    // Fake outputs are placed by the framework on the inputs' common device,
    // which is the current device when the call runs under a guard of its
    // inputs' device.
    static at::TensorOptions OnCurrentDevice(const at::TensorOptions& options) { return options; }
};

}  // namespace zeb
