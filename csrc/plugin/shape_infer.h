// What an operator's device kernel and its Meta kernel share: the checks and
// the output inference run once, on c10::SymInt sizes, and only the making
// of the outputs depends on where the call runs.
//
// - On the device, sizes are concrete and outputs come from the adapter's
//   empty_with_format, with the format of the tensor they mirror.
// - Under Meta (fake tensors, torch.compile, torch.export), sizes may be
//   symbolic and outputs are meta tensors: contiguous, nothing allocated on
//   the device, no vendor function called. The framework gives fake outputs
//   the common device of the fake inputs.
//
// Each operator's shared part is an overload of its device kernel's name
// that takes the OutputTarget first: a failed check reports the function it
// sits in, and users know the checks by the kernel's name.
#pragma once

#include <cstdint>
#include <optional>

#include <ATen/ATen.h>
#include <c10/core/SymInt.h>
#include <c10/core/SymIntArrayRef.h>
#include <c10/util/SmallVector.h>

#include "exec_npu_cmd.h"

namespace zeb {

enum class OutputTarget { Npu, Meta };

// Output sizes; no output of the library has more than five dimensions.
using SymSizes = c10::SmallVector<c10::SymInt, 5>;

// A new output of the given sizes and options. On the device its internal
// format is formatSource's.
inline at::Tensor EmptyOutput(OutputTarget target, c10::SymIntArrayRef sizes, const at::TensorOptions& options,
                              const at::Tensor& formatSource) {
    if (target == OutputTarget::Meta) {
        // Meta even when some argument is on the device: a meta tensor among
        // them selects this kernel, and it must allocate nothing there.
        return at::empty_symint(sizes, options.device(c10::kMeta));
    }
    // Device tensors have concrete sizes, so the view as int64 is exact.
    return at_npu::native::empty_with_format(C10_AS_INTARRAYREF_SLOW(sizes), options,
                                             at_npu::native::get_npu_format(formatSource), false);
}

// Options for outputs that go to the current device rather than to the
// tensor's: on the device the device is replaced; meta outputs stay meta.
// Fake outputs are placed by the framework on the inputs' common device,
// which is the current device when the call runs under a guard of its
// inputs' device.
inline at::TensorOptions OnCurrentDevice(OutputTarget target, const at::TensorOptions& options) {
    return target == OutputTarget::Meta ? options : options.device(NpuDevice());
}

// a + b and a * b, or nothing when both are concrete and the result does not
// fit in int64. A symbolic result is not tested here: the device kernel tests
// the concrete sizes when the traced call runs.
inline std::optional<c10::SymInt> AddIfFits(const c10::SymInt& a, const c10::SymInt& b) {
    const std::optional<int64_t> x = a.maybe_as_int();
    const std::optional<int64_t> y = b.maybe_as_int();
    if (x.has_value() && y.has_value()) {
        int64_t sum = 0;
        if (__builtin_add_overflow(*x, *y, &sum)) {
            return std::nullopt;
        }
        return c10::SymInt(sum);
    }
    return a + b;
}

inline std::optional<c10::SymInt> MulIfFits(const c10::SymInt& a, const c10::SymInt& b) {
    const std::optional<int64_t> x = a.maybe_as_int();
    const std::optional<int64_t> y = b.maybe_as_int();
    if (x.has_value() && y.has_value()) {
        int64_t product = 0;
        if (__builtin_mul_overflow(*x, *y, &product)) {
            return std::nullopt;
        }
        return c10::SymInt(product);
    }
    return a * b;
}

// size / divisor truncated toward zero, as C++ divides int64. A symbolic
// size divides by floor, which agrees for sizes (never negative) and a
// positive divisor; a negative divisor gives the negated quotient. The
// divisor is never 0 (callers check it).
inline c10::SymInt TruncDiv(const c10::SymInt& size, int64_t divisor) {
    if (const std::optional<int64_t> x = size.maybe_as_int()) {
        return c10::SymInt(*x / divisor);
    }
    if (divisor > 0) {
        return size / divisor;
    }
    if (divisor == INT64_MIN) {
        // No size reaches 2^63.
        return c10::SymInt(0);
    }
    return -(size / -divisor);
}

}  // namespace zeb
