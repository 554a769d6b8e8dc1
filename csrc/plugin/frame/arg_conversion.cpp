// The cold paths of argument conversion: wrapped numbers (read on the host,
// copied to the device) and the 4-bit re-description.
#include "frame/arg_conversion.h"

#include <ATen/ATen.h>
#include <ATen/ScalarOps.h>

#include "qeltrix/qeltrix.h"

namespace zeb {

// Turns a wrapped number into a device-side tensor handle and rewrites byte shapes in 4-bit units.
// The value travels from host memory through a c10::Scalar, a CPU tensor and a pinned copy to the
// device, and the thread's ConversionScope then keeps the device copy alive. The 4-bit part is
// independent of that path and edits the caller's sizes and strides in place.
c10::Scalar CreateScalarFromDouble(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const double*>(t->const_data_ptr()));
}
c10::Scalar CreateScalarFromLong(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const int64_t*>(t->const_data_ptr()));
}
c10::Scalar CreateScalarFromFloat(const at::Tensor* t) {
    return c10::Scalar(static_cast<double>(*static_cast<const float*>(t->const_data_ptr())));
}
c10::Scalar CreateScalarFromInt(const at::Tensor* t) {
    return c10::Scalar(static_cast<int64_t>(*static_cast<const int32_t*>(t->const_data_ptr())));
}
c10::Scalar CreateScalarFromHalf(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::Half*>(t->const_data_ptr()));
}
c10::Scalar CreateScalarFromBool(const at::Tensor* t) {
    // Yields an integer Scalar, not a boolean one; CopyScalarToDevice casts it back to the
    // tensor's own type.
    return c10::Scalar(static_cast<int64_t>(*static_cast<const int8_t*>(t->const_data_ptr())));
}
c10::Scalar CreateScalarFromComplexDouble(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::complex<double>*>(t->const_data_ptr()));
}
c10::Scalar CreateScalarFromComplexFloat(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::complex<float>*>(t->const_data_ptr()));
}
c10::Scalar CreateScalarFromBFloat16(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::BFloat16*>(t->const_data_ptr()));
}

c10::Scalar ConvertTensorToScalar(const at::Tensor& tensor) {
    switch (tensor.scalar_type()) {
        case c10::ScalarType::Int: return CreateScalarFromInt(&tensor);
        case c10::ScalarType::Long: return CreateScalarFromLong(&tensor);
        case c10::ScalarType::Half: return CreateScalarFromHalf(&tensor);
        case c10::ScalarType::Float: return CreateScalarFromFloat(&tensor);
        case c10::ScalarType::Double: return CreateScalarFromDouble(&tensor);
        case c10::ScalarType::ComplexFloat: return CreateScalarFromComplexFloat(&tensor);
        case c10::ScalarType::ComplexDouble: return CreateScalarFromComplexDouble(&tensor);
        case c10::ScalarType::Bool: return CreateScalarFromBool(&tensor);
        case c10::ScalarType::BFloat16: return CreateScalarFromBFloat16(&tensor);
        default: return c10::Scalar(static_cast<int64_t>(0));
    }
}

at::Tensor CopyTensorHostToDevice(const at::Tensor& host) {
    // Pinned memory lets the non-blocking copy run asynchronously, so this function may return
    // before the device holds the value.
    at::Tensor pinned = host.pin_memory();
    // No index: the current device, the one whose stream runs the launch.
    return pinned.to(c10::Device(qeltrix::utils::get_npu_device_type()), pinned.scalar_type(),
                     /*non_blocking=*/true, /*copy=*/true);
}

at::Tensor CopyScalarToDevice(const c10::Scalar& value, c10::ScalarType type) {
    at::Tensor host = c10::scalar_to_tensor(value, c10::Device(c10::kCPU));
    // The Scalar widened the value, so a Float 0.5 arrives here as a Double tensor and is narrowed
    // back on the host before the transfer.
    host = host.to(type, /*non_blocking=*/false, /*copy=*/false);
    return CopyTensorHostToDevice(host);
}

// Needs an open ConversionScope on the calling thread, since the returned handle refers to the
// copy's storage without owning a reference to it.
kriTensor* ConvertWrappedNumber(const at::Tensor& tensor, kriDataType dtype, int64_t storageDim, kriFormat format) {
    c10::Scalar value = ConvertTensorToScalar(tensor);
    at::Tensor copy = CopyScalarToDevice(value, tensor.scalar_type());
    kriTensor* handle = kriCreateTensor(copy.sizes().data(), copy.sizes().size(), dtype, copy.strides().data(),
                                        copy.storage_offset(), format, &storageDim, 1, StorageBase(copy));
    // Moving the tensor leaves its storage address unchanged, so the handle built above stays
    // valid while the scope's vector holds the copy.
    if (auto* keep = ConversionScope::current()) {
        keep->push_back(std::move(copy));
    }
    return handle;
}

// Sizes {2, 3} with strides {3, 1} become {2, 6} and {6, 1}; the transposed {3, 2} with {1, 3}
// becomes {6, 2} and {1, 6}.
void CollectB4ShapeInfo(const at::Tensor& tensor, DimVector5& strides, DimVector5& sizes) {
    const int64_t n = static_cast<int64_t>(sizes.size());
    // An expanded or empty byte tensor may have sizes or strides that no
    // longer fit in int64 once counted in 4-bit elements.
    bool overflow = false;
    // Overflow is accumulated rather than thrown at once, so each exit path must check the flag
    // before the results are used.
    const auto twice = [&overflow](int64_t& v) { overflow |= __builtin_mul_overflow(v, int64_t{2}, &v); };
    if (n == 1) {
        twice(sizes[0]);
        TORCH_CHECK(!overflow, "4-bit sizes and strides of the tensor overflow int64.");
        return;
    }
    // Rank 1 has already returned, so rejecting rank 0 here guarantees that prev below is never
    // negative.
    TORCH_CHECK(n != 0, "unsupported tensor size in 4-bit dtype.");
    const int64_t last = n - 1;
    const int64_t prev = n - 2;
    bool lastPacked = false;
    bool prevPacked = false;
    // With both strides 1, the dimension of length 1 is taken as the packed one: {4, 1} becomes
    // {4, 2} with strides {2, 1}.
    if (strides[last] == 1 && strides[prev] == 1) {
        if (sizes[prev] == 1) {
            prevPacked = true;
        } else if (sizes[last] == 1) {
            lastPacked = true;
        }
    } else if (strides[last] == 1) {
        lastPacked = true;
    } else if (strides[prev] == 1) {
        prevPacked = true;
    }
    if (lastPacked) {
        twice(sizes[last]);
        // The packed dimension keeps stride 1, while a step along its neighbour now spans twice as
        // many elements.
        twice(strides[prev]);
    } else if (prevPacked) {
        twice(sizes[prev]);
        twice(strides[last]);
    }
    // Outer strides also count 4-bit elements now: {6, 3, 1} for sizes {2, 2, 3} ends as {12, 6,
    // 1}.
    for (int64_t i = 0; i < prev; ++i) {
        twice(strides[i]);
    }
    TORCH_CHECK(!overflow, "4-bit sizes and strides of the tensor overflow int64.");
}

}  // namespace zeb
