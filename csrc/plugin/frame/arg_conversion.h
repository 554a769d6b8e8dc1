// Conversion of operator arguments into what the vendor functions take:
// tensors into runtime tensor handles (no copy, except wrapped numbers),
// integer lists into integer arrays, the three dtype wrappers, and plain
// values passed through; with the release of each converted kind. The hot
// per-call path is inline here; the cold paths (wrapped numbers, the 4-bit
// re-description) are in arg_conversion.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ATen/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>
#include <c10/util/SmallVector.h>

#include "kri/kri_runtime.h"

namespace zeb {

// ---------------------------------------------------------------------------
// Tensor conversion
// ---------------------------------------------------------------------------
inline kriDataType ConvertToKriDataType(c10::ScalarType type) {
    switch (type) {
        case c10::ScalarType::Byte: return KRI_DT_UINT8;
        case c10::ScalarType::Char: return KRI_DT_INT8;
        case c10::ScalarType::Short: return KRI_DT_INT16;
        case c10::ScalarType::Int: return KRI_DT_INT32;
        case c10::ScalarType::Long: return KRI_DT_INT64;
        case c10::ScalarType::Half: return KRI_DT_FLOAT16;
        case c10::ScalarType::Float: return KRI_DT_FLOAT;
        case c10::ScalarType::Double: return KRI_DT_DOUBLE;
        case c10::ScalarType::ComplexFloat: return KRI_DT_COMPLEX64;
        case c10::ScalarType::ComplexDouble: return KRI_DT_COMPLEX128;
        case c10::ScalarType::Bool: return KRI_DT_BOOL;
        case c10::ScalarType::BFloat16: return KRI_DT_BF16;
        case c10::ScalarType::Float8_e5m2: return KRI_DT_FLOAT8_E5M2;
        case c10::ScalarType::Float8_e4m3fn: return KRI_DT_FLOAT8_E4M3FN;
        default: return KRI_DT_UNDEFINED;
    }
}

inline kriFormat GetKriFormatByRank(size_t rank) {
    switch (rank) {
        case 3: return KRI_FORMAT_NCL;
        case 4: return KRI_FORMAT_NCHW;
        case 5: return KRI_FORMAT_NCDHW;
        default: return KRI_FORMAT_ND;
    }
}

inline void* StorageBase(const at::Tensor& tensor) {
    return const_cast<void*>(tensor.storage().data());
}

// Storage bytes / element size. Element sizes are powers of two, so this is
// a shift rather than a division on every tensor of every call.
inline int64_t StorageElements(size_t nbytes, int64_t item) {
    const auto size = static_cast<uint64_t>(item);
    if ((size & (size - 1)) == 0) {
        return static_cast<int64_t>(nbytes >> __builtin_ctzll(size));
    }
    return static_cast<int64_t>(nbytes) / item;
}

// An optional tensor argument as the tensor to hand over: the contained
// tensor, or an undefined one when absent. A reference, not a copy: a copy
// costs two atomic reference count updates per tensor per call.
inline const at::Tensor& ValueOrUndefined(const std::optional<at::Tensor>& tensor) {
    static const at::Tensor undefined;
    return tensor.has_value() ? *tensor : undefined;
}

// The framework device parsed from the text "npu" (the accelerator, no
// index: the current device). Parsing text on every call costs more than
// some operators' whole checks; the result never changes.
inline const c10::Device& NpuDevice() {
    static const c10::Device device("npu");
    return device;
}

// Wrapped-number device copies made while a frame converts its arguments
// are parked here, so that they live as long as the launch that reads them.
struct ConversionScope {
    explicit ConversionScope(std::vector<at::Tensor>* keep) : prev_(current()) { current() = keep; }
    ~ConversionScope() { current() = prev_; }
    ConversionScope(const ConversionScope&) = delete;
    ConversionScope& operator=(const ConversionScope&) = delete;

    static std::vector<at::Tensor>*& current() {
        thread_local std::vector<at::Tensor>* keep = nullptr;
        return keep;
    }

private:
    std::vector<at::Tensor>* prev_;
};

c10::Scalar CreateScalarFromDouble(const at::Tensor* t);
c10::Scalar CreateScalarFromLong(const at::Tensor* t);
c10::Scalar CreateScalarFromFloat(const at::Tensor* t);
c10::Scalar CreateScalarFromInt(const at::Tensor* t);
c10::Scalar CreateScalarFromHalf(const at::Tensor* t);
c10::Scalar CreateScalarFromBool(const at::Tensor* t);
c10::Scalar CreateScalarFromComplexDouble(const at::Tensor* t);
c10::Scalar CreateScalarFromComplexFloat(const at::Tensor* t);
c10::Scalar CreateScalarFromBFloat16(const at::Tensor* t);
c10::Scalar ConvertTensorToScalar(const at::Tensor& tensor);
at::Tensor CopyTensorHostToDevice(const at::Tensor& host);
at::Tensor CopyScalarToDevice(const c10::Scalar& value, c10::ScalarType type);

// The handle of a wrapped number: its value copied to the current device,
// the copy parked in the current ConversionScope.
kriTensor* ConvertWrappedNumber(const at::Tensor& tensor, kriDataType dtype, int64_t storageDim, kriFormat format);

inline kriTensor* ConvertType(const at::Tensor& tensor) {
    if (!tensor.defined()) {
        return nullptr;
    }
    const c10::ScalarType type = tensor.scalar_type();
    const kriDataType dtype = ConvertToKriDataType(type);
    TORCH_CHECK(dtype != KRI_DT_UNDEFINED, c10::toString(type), " has not been supported");
    const int64_t item = static_cast<int64_t>(tensor.element_size());
    TORCH_CHECK(item != 0, "When ConvertType, tensor item size of cannot be zero.");
    const c10::Storage& storage = tensor.storage();
    const int64_t storageDim = StorageElements(storage.nbytes(), item);
    const auto sizes = tensor.sizes();
    const kriFormat format = GetKriFormatByRank(sizes.size());

    if (tensor.unsafeGetTensorImpl()->is_wrapped_number()) {
        return ConvertWrappedNumber(tensor, dtype, storageDim, format);
    }
    return kriCreateTensor(sizes.data(), sizes.size(), dtype, tensor.strides().data(), tensor.storage_offset(), format,
                           &storageDim, 1, const_cast<void*>(storage.data()));
}

inline void Release(kriTensor* p) {
    kriDestroyTensor(p);
}

// ---------------------------------------------------------------------------
// Argument conversion of every other kind
// ---------------------------------------------------------------------------
struct TensorWrapper {
    const at::Tensor& tensor;
    kriDataType dtype;
};

// The request and the list view are held by value: both are small, and a
// wrapper built from temporaries must not dangle.
struct OptionalTensorWrapper {
    const std::optional<at::Tensor>& tensor;
    std::optional<int64_t> dtype;
};

struct TensorListWrapper {
    c10::ArrayRef<at::Tensor> tensors;
    std::optional<int64_t> dtype;
};

inline kriDataType GetOverrideKriDtype(const at::Tensor& tensor, const std::optional<int64_t>& request) {
    const kriDataType base = ConvertToKriDataType(tensor.scalar_type());
    if (base != KRI_DT_UINT8 || !request.has_value()) {
        return base;
    }
    switch (*request) {
        case XOVA_DTYPE_FLOAT4_E2M1: return KRI_DT_FLOAT4_E2M1;
        case XOVA_DTYPE_FLOAT8_E8M0: return KRI_DT_FLOAT8_E8M0;
        case XOVA_DTYPE_KVFLOAT8: return KRI_DT_KVFLOAT8;
        default: return base;
    }
}

inline TensorWrapper MakeTensorWrapper(const at::Tensor& tensor, const std::optional<int64_t>& request) {
    return TensorWrapper{tensor, tensor.defined() ? GetOverrideKriDtype(tensor, request) : KRI_DT_UNDEFINED};
}

inline OptionalTensorWrapper MakeOptionalTensorWrapper(const std::optional<at::Tensor>& tensor,
                                                       const std::optional<int64_t>& request) {
    return OptionalTensorWrapper{tensor, request};
}

inline TensorListWrapper MakeTensorListWrapper(const c10::ArrayRef<at::Tensor>& tensors,
                                               const std::optional<int64_t>& request) {
    return TensorListWrapper{tensors, request};
}

inline bool Is4BitDtype(kriDataType dtype) {
    return dtype == KRI_DT_FLOAT4_E2M1 || dtype == KRI_DT_INT4;
}

using DimVector5 = c10::SmallVector<int64_t, 5>;

// Re-describes a byte tensor holding two 4-bit values per byte in units of
// 4-bit elements.
void CollectB4ShapeInfo(const at::Tensor& tensor, DimVector5& strides, DimVector5& sizes);

inline kriTensor* ConvertType(const TensorWrapper& wrapper) {
    const at::Tensor& tensor = wrapper.tensor;
    if (!tensor.defined()) {
        return nullptr;
    }
    TORCH_CHECK(wrapper.dtype != KRI_DT_UNDEFINED, c10::toString(tensor.scalar_type()), " has not been supported");
    DimVector5 strides(tensor.strides().begin(), tensor.strides().end());
    DimVector5 sizes(tensor.sizes().begin(), tensor.sizes().end());
    const int64_t item = static_cast<int64_t>(tensor.element_size());
    TORCH_CHECK(item != 0, "When ConvertType, tensor item size of cannot be zero.");
    int64_t storageDim = StorageElements(tensor.storage().nbytes(), item);
    if (Is4BitDtype(wrapper.dtype)) {
        storageDim *= 2;
        CollectB4ShapeInfo(tensor, strides, sizes);
    }
    const kriFormat format = GetKriFormatByRank(sizes.size());
    // A number the framework wrapped lives in host memory: the vendor gets
    // a device copy, as for a plain tensor argument.
    if (tensor.unsafeGetTensorImpl()->is_wrapped_number()) {
        return ConvertWrappedNumber(tensor, wrapper.dtype, storageDim, format);
    }
    return kriCreateTensor(sizes.data(), sizes.size(), wrapper.dtype, strides.data(), tensor.storage_offset(), format,
                           &storageDim, 1, StorageBase(tensor));
}

inline kriTensor* ConvertType(const std::optional<at::Tensor>& tensor) {
    if (tensor.has_value() && tensor->defined()) {
        return ConvertType(*tensor);
    }
    return nullptr;
}

inline kriTensor* ConvertType(const OptionalTensorWrapper& wrapper) {
    if (wrapper.tensor.has_value() && wrapper.tensor->defined()) {
        return ConvertType(MakeTensorWrapper(*wrapper.tensor, wrapper.dtype));
    }
    return nullptr;
}

inline void Release(kriTensorList* p) {
    kriDestroyTensorList(p);
}

inline kriTensorList* ConvertType(const TensorListWrapper& wrapper) {
    const size_t count = wrapper.tensors.size();
    // Lists are short: no allocation of ours for the element array.
    constexpr size_t kInline = 8;
    const kriTensor* inlineElements[kInline] = {};
    std::vector<const kriTensor*> heapElements;
    const kriTensor** elements = inlineElements;
    if (count > kInline) {
        heapElements.assign(count, nullptr);
        elements = heapElements.data();
    }
    try {
        for (size_t i = 0; i < count; ++i) {
            elements[i] = ConvertType(MakeTensorWrapper(wrapper.tensors[i], wrapper.dtype));
        }
    } catch (...) {
        for (size_t i = 0; i < count; ++i) {
            kriDestroyTensor(elements[i]);
        }
        throw;
    }
    return kriCreateTensorList(elements, count);
}

inline kriIntArray* ConvertType(const c10::ArrayRef<int64_t>& values) {
    return kriCreateIntArray(values.data(), values.size());
}

inline kriIntArray* ConvertType(const std::optional<c10::ArrayRef<int64_t>>& values) {
    return values.has_value() ? ConvertType(*values) : nullptr;
}

inline void Release(kriIntArray* p) {
    kriDestroyIntArray(p);
}

// One line per kind, as a table.
// clang-format off
inline double ConvertType(double v) { return v; }
inline int64_t ConvertType(int64_t v) { return v; }
inline bool ConvertType(bool v) { return v; }
inline uint32_t ConvertType(uint32_t v) { return v; }
inline const char* ConvertType(const char* v) { return v; }
inline char* ConvertType(char* v) { return v; }
inline uint64_t* ConvertType(uint64_t* v) { return v; }
inline kriOpExecutor** ConvertType(kriOpExecutor** v) { return v; }
// clang-format on

template <typename T>
inline void Release(T) {}

// ---------------------------------------------------------------------------
// The argument list as a whole
// ---------------------------------------------------------------------------

// The closed set of argument kinds the frame takes; anything else (an int,
// a float, a std::string, a framework optional list) must not compile.
template <typename T>
struct IsFrameArg : std::false_type {};
// One line per kind, as a table.
// clang-format off
template <> struct IsFrameArg<at::Tensor> : std::true_type {};
template <> struct IsFrameArg<std::optional<at::Tensor>> : std::true_type {};
template <> struct IsFrameArg<c10::ArrayRef<int64_t>> : std::true_type {};
template <> struct IsFrameArg<std::optional<c10::ArrayRef<int64_t>>> : std::true_type {};
template <> struct IsFrameArg<TensorWrapper> : std::true_type {};
template <> struct IsFrameArg<OptionalTensorWrapper> : std::true_type {};
template <> struct IsFrameArg<TensorListWrapper> : std::true_type {};
template <> struct IsFrameArg<double> : std::true_type {};
template <> struct IsFrameArg<int64_t> : std::true_type {};
template <> struct IsFrameArg<bool> : std::true_type {};
template <> struct IsFrameArg<uint32_t> : std::true_type {};
template <> struct IsFrameArg<const char*> : std::true_type {};
template <> struct IsFrameArg<char*> : std::true_type {};
template <> struct IsFrameArg<uint64_t*> : std::true_type {};
template <> struct IsFrameArg<kriOpExecutor**> : std::true_type {};
// clang-format on

// Any other kind converts to a placeholder, so that the static_assert in
// ConvertArg is the error the compiler reports, not an overload failure.
template <typename T, bool = IsFrameArg<std::decay_t<T>>::value>
struct ConvertedTypeOf {
    using type = decltype(ConvertType(std::declval<const std::decay_t<T>&>()));
};
template <typename T>
struct ConvertedTypeOf<T, false> {
    using type = std::nullptr_t;
};
template <typename T>
using ConvertedType = typename ConvertedTypeOf<T>::type;

template <typename T>
inline ConvertedType<T> ConvertArg(const T& arg) {
    static_assert(IsFrameArg<std::decay_t<T>>::value, "argument kind not supported by the operator frame");
    if constexpr (IsFrameArg<std::decay_t<T>>::value) {
        return ConvertType(arg);
    } else {
        return nullptr;
    }
}

template <typename... Ts>
using ConvertedTuple = std::tuple<ConvertedType<Ts>...>;

template <typename Tuple, size_t... I, typename... Ts>
inline void ConvertInto(Tuple& out, std::index_sequence<I...>, const Ts&... args) {
    // Left to right: a failing conversion leaves the later elements null.
    ((std::get<I>(out) = ConvertArg(args)), ...);
}

// Converts into a tuple whose elements start out null; on failure, the
// caller's tuple still names every handle created so far.
template <typename... Ts>
inline void ConvertTypes(ConvertedTuple<Ts...>& out, const Ts&... args) {
    ConvertInto(out, std::index_sequence_for<Ts...>{}, args...);
}

template <typename T>
inline void CallRelease(T value) {
    Release(value);
}

template <typename Tuple>
inline void ReleaseConvertTypes(Tuple& converted) {
    std::apply([](auto&... elems) { (CallRelease(elems), ...); }, converted);
}

}  // namespace zeb
