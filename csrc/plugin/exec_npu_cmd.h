// The invocation frame every operator ends with: vendor function lookup,
// argument conversion into runtime handles, workspace sizing and the queued
// launch through the adapter's command object.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/ScalarOps.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>
#include <c10/util/SmallVector.h>

#include "kri/kri_runtime.h"
#include "qeltrix/qeltrix.h"

// ---------------------------------------------------------------------------
// Logging: only through the runtime's application log, only when enabled.
// ---------------------------------------------------------------------------
#define ZEB_LOG(level, fmt, ...)                                                                  \
    do {                                                                                          \
        if (c10_npu::option::OptionsManager::isKRIGlobalLogOn(level)) {                           \
            kriAppLog(level, __FILE_NAME__, __func__, __LINE__, "[ZEB]:" fmt, ##__VA_ARGS__);     \
        }                                                                                         \
    } while (0)
// The arguments sit inside the level check of ZEB_LOG, so they are evaluated only when that level
// is enabled; never put a needed side effect in them. The format must be a string literal, because
// the "[ZEB]:" prefix is joined to it at compile time.
#define ZEB_LOG_INFO(fmt, ...) ZEB_LOG(KRI_LOG_INFO, fmt, ##__VA_ARGS__)
#define ZEB_LOG_WARN(fmt, ...) ZEB_LOG(KRI_LOG_WARNING, fmt, ##__VA_ARGS__)

constexpr int64_t kPathMaxLength = 4096;

// dlerror() may return null (nothing failed in the loader's eyes); never
// hand that to a %s.
inline const char* SafeDlError() {
    // dlerror() also clears the loader's pending error, so its result is read once into a local.
    // Calling it a second time for the return value could yield null after a successful null
    // check.
    const char* err = dlerror();
    return err != nullptr ? err : "unknown error";
}

// ---------------------------------------------------------------------------
// Library lookup
// ---------------------------------------------------------------------------
inline const char* GetVexaLibName() {
    return "libvexa.so";
}

// Lazy binding leaves the library's function references unresolved until they are first used. The
// handle is returned without an owner and nothing here closes it, which keeps function addresses
// taken from it valid for as long as the process caches them.
inline void* GetVexaLibHandler(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        ZEB_LOG_WARN("dlopen %s failed, error:%s.", path.c_str(), SafeDlError());
    }
    return handle;
}

// The library name serves the warning text alone; the lookup depends on the handle and the symbol
// name. A missing symbol is reported as null rather than thrown, so that callers can treat
// optional hooks and required functions differently.
inline void* GetVexaFuncAddrInLib(void* handle, const std::string& libName, const char* funcName) {
    void* addr = dlsym(handle, funcName);
    if (addr == nullptr) {
        ZEB_LOG_WARN("dlsym %s from %s failed, error:%s.", funcName, libName.c_str(), SafeDlError());
    }
    return addr;
}

inline void* GetFuncFromDefaultLib(const char* funcName) {
    // Opened on the first lookup and kept, a failed open included. If the library cannot be loaded
    // at that moment, later lookups return null at once, without another dlopen or another
    // warning.
    static void* const handle = GetVexaLibHandler(GetVexaLibName());
    if (handle == nullptr) {
        return nullptr;
    }
    return GetVexaFuncAddrInLib(handle, GetVexaLibName(), funcName);
}

// Package search lists, built once at load (find_op_path.cpp).
extern std::vector<std::string> g_customLibPath;
extern std::vector<std::string> g_defaultCustomLibPath;

std::string GetCustVexaLibName();
void* FindFuncInCustomLibPath(const char* funcName, const std::string& entry);
void* FindFuncInDefaultLibPath(const char* funcName, const std::string& entry);

// The helpers down to FindFuncInDefaultLib come in two parallel sets, one for each search list. In
// both, null means "not here, try the next place" and is not an error.
inline bool IsCustomLibPathEmpty() {
    return g_customLibPath.empty();
}

inline bool ShouldSearchCustomLib() {
    return !IsCustomLibPathEmpty();
}

// Entries are tried in list order and the first one that yields an address wins, so a function
// present in two packages comes from the earlier entry.
inline void* SearchCustomLibPaths(const char* funcName) {
    for (const auto& entry : g_customLibPath) {
        if (void* addr = FindFuncInCustomLibPath(funcName, entry)) {
            return addr;
        }
    }
    return nullptr;
}

inline void LogCustomLibNotFound(const char* funcName) {
    ZEB_LOG_INFO("%s is not in custom lib.", funcName);
}

// An empty list returns before any search and without a log line, so "not in custom lib" is logged
// only if there were packages to look through.
inline void* FindFuncInCustomLib(const char* funcName) {
    if (!ShouldSearchCustomLib()) {
        return nullptr;
    }
    if (void* addr = SearchCustomLibPaths(funcName)) {
        return addr;
    }
    LogCustomLibNotFound(funcName);
    return nullptr;
}

inline bool IsDefaultCustomLibPathEmpty() {
    return g_defaultCustomLibPath.empty();
}

inline bool ShouldSearchDefaultLib() {
    return !IsDefaultCustomLibPathEmpty();
}

// List order decides here as well: the search stops at the first entry with the symbol and later
// entries are not consulted.
inline void* SearchDefaultLibPaths(const char* funcName) {
    for (const auto& entry : g_defaultCustomLibPath) {
        if (void* addr = FindFuncInDefaultLibPath(funcName, entry)) {
            return addr;
        }
    }
    return nullptr;
}

inline void LogDefaultLibNotFound(const char* funcName) {
    ZEB_LOG_INFO("%s is not in default custom lib.", funcName);
}

inline void* FindFuncInDefaultLib(const char* funcName) {
    if (!ShouldSearchDefaultLib()) {
        return nullptr;
    }
    if (void* addr = SearchDefaultLibPaths(funcName)) {
        return addr;
    }
    LogDefaultLibNotFound(funcName);
    return nullptr;
}

// Custom packages, then vendor packages, then the default library.
inline void* GetVexaFuncAddr(const char* funcName) {
    // The first hit ends the search, so a custom package can replace a vendor function of the same
    // name. The search runs separately for each name, which means the two functions of one
    // operator are not forced to come from the same library.
    if (void* addr = FindFuncInCustomLib(funcName)) {
        return addr;
    }
    if (void* addr = FindFuncInDefaultLib(funcName)) {
        return addr;
    }
    return GetFuncFromDefaultLib(funcName);
}

// ---------------------------------------------------------------------------
// Tensor conversion
// ---------------------------------------------------------------------------
inline kriDataType ConvertToKriDataType(c10::ScalarType type) {
    // The numbers are the runtime's own type codes and have to agree with the KRI_DT constants
    // further down; Byte gives 4, the value of KRI_DT_UINT8, on which GetOverrideKriDtype relies.
    // Unlisted types give KRI_DT_UNDEFINED, which the tensor conversions turn into an error before
    // a handle is created.
    switch (type) {
        case c10::ScalarType::Byte: return 4;
        case c10::ScalarType::Char: return 2;
        case c10::ScalarType::Short: return 6;
        case c10::ScalarType::Int: return 3;
        case c10::ScalarType::Long: return 9;
        case c10::ScalarType::Half: return 1;
        case c10::ScalarType::Float: return 0;
        case c10::ScalarType::Double: return 11;
        case c10::ScalarType::ComplexFloat: return 16;
        case c10::ScalarType::ComplexDouble: return 17;
        case c10::ScalarType::Bool: return 12;
        case c10::ScalarType::BFloat16: return 27;
        case c10::ScalarType::Float8_e5m2: return 35;
        case c10::ScalarType::Float8_e4m3fn: return 36;
        default: return KRI_DT_UNDEFINED;
    }
}

// The format is derived from the number of dimensions alone; no layout is read from the tensor. A
// rank 4 tensor is described as NCHW, while ranks 0, 1, 2 and anything above 5 are described as
// ND.
inline kriFormat GetKriFormatByRank(size_t rank) {
    switch (rank) {
        case 3: return KRI_FORMAT_NCL;
        case 4: return KRI_FORMAT_NCHW;
        case 5: return KRI_FORMAT_NCDHW;
        default: return KRI_FORMAT_ND;
    }
}

// Gives the start of the storage, not the tensor's first element. The conversions pass
// storage_offset() separately, so using the tensor's own data pointer here would apply the offset
// twice.
inline void* StorageBase(const at::Tensor& tensor) {
    return const_cast<void*>(tensor.storage().data());
}

// Storage bytes / element size. Element sizes are powers of two, so this is
// a shift rather than a division on every tensor of every call.
inline int64_t StorageElements(size_t nbytes, int64_t item) {
    // The element size must not be zero: zero passes the power-of-two test below, and counting the
    // trailing zeros of zero is undefined. Callers check for it first. Example: 40 bytes of 4-byte
    // elements shift right by 2 and give 10.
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
    // One shared undefined tensor stands in for every absent argument, and ConvertType turns it
    // into a null handle. When a value is present, the reference points into the caller's
    // optional, which must therefore outlive its use.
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
    // Installs the given vector as this thread's parking place and remembers the previous one. The
    // destructor puts that one back, also when a conversion throws, so scopes may nest and no
    // pointer to a dead vector stays behind.
    explicit ConversionScope(std::vector<at::Tensor>* keep) : prev_(current()) { current() = keep; }
    ~ConversionScope() { current() = prev_; }
    ConversionScope(const ConversionScope&) = delete;
    ConversionScope& operator=(const ConversionScope&) = delete;

    // Returns a reference to the thread's pointer so that the constructor and destructor can
    // assign through it. Null means that no scope is active on this thread, and ConvertType then
    // parks nothing.
    static std::vector<at::Tensor>*& current() {
        thread_local std::vector<at::Tensor>* keep = nullptr;
        return keep;
    }

private:
    std::vector<at::Tensor>* prev_;
};

// These readers dereference the data pointer directly, so the tensor must lie in host memory and
// hold at least one element. The element type has to match the function; ConvertTensorToScalar
// selects it from scalar_type().
inline c10::Scalar CreateScalarFromDouble(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const double*>(t->const_data_ptr()));
}
inline c10::Scalar CreateScalarFromLong(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const int64_t*>(t->const_data_ptr()));
}
inline c10::Scalar CreateScalarFromFloat(const at::Tensor* t) {
    return c10::Scalar(static_cast<double>(*static_cast<const float*>(t->const_data_ptr())));
}
inline c10::Scalar CreateScalarFromInt(const at::Tensor* t) {
    return c10::Scalar(static_cast<int64_t>(*static_cast<const int32_t*>(t->const_data_ptr())));
}
inline c10::Scalar CreateScalarFromHalf(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::Half*>(t->const_data_ptr()));
}
// The bool is read as one byte and carried as an integer scalar, 0 or 1. CopyScalarToDevice later
// converts the host tensor back to the original type, so the device copy is a bool again.
inline c10::Scalar CreateScalarFromBool(const at::Tensor* t) {
    return c10::Scalar(static_cast<int64_t>(*static_cast<const int8_t*>(t->const_data_ptr())));
}
inline c10::Scalar CreateScalarFromComplexDouble(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::complex<double>*>(t->const_data_ptr()));
}
inline c10::Scalar CreateScalarFromComplexFloat(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::complex<float>*>(t->const_data_ptr()));
}
inline c10::Scalar CreateScalarFromBFloat16(const at::Tensor* t) {
    return c10::Scalar(*static_cast<const c10::BFloat16*>(t->const_data_ptr()));
}

inline c10::Scalar ConvertTensorToScalar(const at::Tensor& tensor) {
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

// The value first goes into page-locked host memory, which is what allows the transfer to the
// device to be non-blocking. The forced copy ensures that the result is a tensor of its own.
inline at::Tensor CopyTensorHostToDevice(const at::Tensor& host) {
    at::Tensor pinned = host.pin_memory();
    // No index: the current device, the one whose stream runs the launch.
    return pinned.to(c10::Device(qeltrix::utils::get_npu_device_type()), pinned.scalar_type(),
                     /*non_blocking=*/true, /*copy=*/true);
}

inline at::Tensor CopyScalarToDevice(const c10::Scalar& value, c10::ScalarType type) {
    // scalar_to_tensor picks its own type from the kind of scalar, for example double for a
    // floating-point value. The conversion on the next line restores the requested type, so that
    // the bytes agree with the type code that ConvertType passes along with them.
    at::Tensor host = c10::scalar_to_tensor(value, c10::Device(c10::kCPU));
    host = host.to(type, /*non_blocking=*/false, /*copy=*/false);
    return CopyTensorHostToDevice(host);
}

// Builds the runtime handle from sizes, strides, offset and storage pointer. The handle refers to
// the tensor's storage, so the tensor must outlive the use of the handle. An undefined tensor
// becomes null, the form in which an absent argument reaches the vendor function. The caller owns
// the result and gives it back through Release.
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
    // The storage is described as one flat dimension counted in elements, not in bytes. It can be
    // larger than the product of the sizes, for instance when the tensor is a view of a bigger
    // buffer.
    const int64_t storageDim = StorageElements(storage.nbytes(), item);
    const auto sizes = tensor.sizes();
    const kriFormat format = GetKriFormatByRank(sizes.size());

    // A wrapped number is a Python-style scalar held as a host tensor, so its storage pointer is
    // of no use to a device launch. The value is read here and copied to the device, and the
    // handle is built on that copy.
    if (tensor.unsafeGetTensorImpl()->is_wrapped_number()) {
        c10::Scalar value = ConvertTensorToScalar(tensor);
        at::Tensor copy = CopyScalarToDevice(value, type);
        kriTensor* handle = kriCreateTensor(copy.sizes().data(), copy.sizes().size(), dtype,
                                            copy.strides().data(), copy.storage_offset(), format,
                                            &storageDim, 1, StorageBase(copy));
        // The handle takes just the raw storage address of the copy, so something else must keep
        // the copy alive. The frame installs the launch handler's keepAlive vector here, which
        // extends its life past the launch. The move comes after the handle is built because the
        // handle's arguments are read from the copy.
        if (auto* keep = ConversionScope::current()) {
            keep->push_back(std::move(copy));
        }
        return handle;
    }
    return kriCreateTensor(sizes.data(), sizes.size(), dtype, tensor.strides().data(), tensor.storage_offset(),
                           format, &storageDim, 1, const_cast<void*>(storage.data()));
}

inline void Release(kriTensor* p) {
    kriDestroyTensor(p);
}

// ---------------------------------------------------------------------------
// Argument conversion of every other kind
// ---------------------------------------------------------------------------
constexpr int64_t XOVA_DTYPE_KVFLOAT8 = 290;
constexpr int64_t XOVA_DTYPE_FLOAT8_E8M0 = 293;
constexpr int64_t XOVA_DTYPE_FLOAT4_E2M1 = 296;

constexpr kriDataType KRI_DT_UINT8 = 4;
constexpr kriDataType KRI_DT_INT4 = 29;
constexpr kriDataType KRI_DT_KVFLOAT8 = 34;
constexpr kriDataType KRI_DT_FLOAT8_E8M0 = 37;
constexpr kriDataType KRI_DT_FLOAT4_E2M1 = 40;

// Holds a reference, so the wrapped tensor must stay alive until the frame has converted it. The
// type is already resolved here, whereas the two wrappers below carry the raw request and resolve
// it during conversion.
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

// A request takes effect only on byte tensors, where the bytes may stand for a packed or special
// 8-bit format. A Float tensor with request 296 stays 0, a Byte tensor with 296 becomes 40, and a
// Byte tensor with an unknown request stays 4.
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
    // The type of an undefined tensor is not looked up. KRI_DT_UNDEFINED does no harm in that
    // case, since ConvertType returns null for an undefined tensor before it checks the type.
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

// Decides whether ConvertType has to double the element counts: in these types one stored byte
// holds two elements.
inline bool Is4BitDtype(kriDataType dtype) {
    return dtype == KRI_DT_FLOAT4_E2M1 || dtype == KRI_DT_INT4;
}

using DimVector5 = c10::SmallVector<int64_t, 5>;

// Re-describes a byte tensor holding two 4-bit values per byte in units of
// 4-bit elements.
inline void CollectB4ShapeInfo(const at::Tensor& tensor, DimVector5& strides, DimVector5& sizes) {
    const int64_t n = static_cast<int64_t>(sizes.size());
    // An expanded or empty byte tensor may have sizes or strides that no
    // longer fit in int64 once counted in 4-bit elements.
    bool overflow = false;
    // Doubles in place and records an overflow instead of throwing, so that one check at the end
    // covers every size and stride touched.
    const auto twice = [&overflow](int64_t& v) { overflow |= __builtin_mul_overflow(v, int64_t{2}, &v); };
    // With one dimension the bytes are simply split: size 5 becomes 10 and the stride is left as
    // it is. The case needs its own branch because the code below reads the second-to-last
    // dimension.
    if (n == 1) {
        twice(sizes[0]);
        TORCH_CHECK(!overflow, "4-bit sizes and strides of the tensor overflow int64.");
        return;
    }
    TORCH_CHECK(n != 0, "unsupported tensor size in 4-bit dtype.");
    // One of the last two dimensions is taken as the one whose neighbours share a byte, recognised
    // by its stride of 1. Its size doubles, and the strides of the other dimensions double because
    // they now step over twice as many elements.
    const int64_t last = n - 1;
    const int64_t prev = n - 2;
    bool lastPacked = false;
    bool prevPacked = false;
    // Both strides are 1 when one of the two dimensions has size 1, and the sizes then break the
    // tie. Sizes {4,1} are packed along the last dimension and become {4,2} with strides {2,1};
    // sizes {1,4} are read as the transposed form and become {2,4} with strides {1,2}.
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
    // Sizes {2,3} with strides {3,1} become sizes {2,6} with strides {6,1}. The packed dimension
    // keeps stride 1, since its 4-bit elements are adjacent.
    if (lastPacked) {
        twice(sizes[last]);
        twice(strides[prev]);
    } else if (prevPacked) {
        // The transposed case: sizes {3,2} with strides {1,3} become sizes {6,2} with strides
        // {1,6}.
        twice(sizes[prev]);
        twice(strides[last]);
    }
    // The leading dimensions keep their sizes and only their strides grow. Sizes {4,2,3} with
    // strides {6,3,1} end as {4,2,6} with {12,6,1}, and it is this loop that turns the 6 into 12.
    for (int64_t i = 0; i < prev; ++i) {
        twice(strides[i]);
    }
    TORCH_CHECK(!overflow, "4-bit sizes and strides of the tensor overflow int64.");
}

// Same handle as for a plain tensor, except that the type comes from the wrapper and the shape may
// be rewritten for 4-bit elements. It does not look at the wrapped-number flag, so the storage
// address is always the tensor's own.
inline kriTensor* ConvertType(const TensorWrapper& wrapper) {
    const at::Tensor& tensor = wrapper.tensor;
    if (!tensor.defined()) {
        return nullptr;
    }
    TORCH_CHECK(wrapper.dtype != KRI_DT_UNDEFINED, c10::toString(tensor.scalar_type()),
                " has not been supported");
    // Local copies, because the 4-bit case rewrites them while the tensor's own sizes and strides
    // must stay unchanged. Up to five dimensions fit without a heap allocation.
    DimVector5 strides(tensor.strides().begin(), tensor.strides().end());
    DimVector5 sizes(tensor.sizes().begin(), tensor.sizes().end());
    const int64_t item = static_cast<int64_t>(tensor.element_size());
    TORCH_CHECK(item != 0, "When ConvertType, tensor item size of cannot be zero.");
    int64_t storageDim = StorageElements(tensor.storage().nbytes(), item);
    if (Is4BitDtype(wrapper.dtype)) {
        // The flat storage length has to be in the same unit as the sizes: 6 stored bytes are 12
        // elements of 4 bits.
        storageDim *= 2;
        CollectB4ShapeInfo(tensor, strides, sizes);
    }
    const kriFormat format = GetKriFormatByRank(sizes.size());
    return kriCreateTensor(sizes.data(), sizes.size(), wrapper.dtype, strides.data(), tensor.storage_offset(),
                           format, &storageDim, 1, StorageBase(tensor));
}

inline kriTensor* ConvertType(const std::optional<at::Tensor>& tensor) {
    if (tensor.has_value() && tensor->defined()) {
        return ConvertType(*tensor);
    }
    return nullptr;
}

inline kriTensor* ConvertType(const OptionalTensorWrapper& wrapper) {
    if (wrapper.tensor.has_value() && wrapper.tensor->defined()) {
        // The requested type is resolved at this point, once the tensor is known to be present and
        // defined.
        return ConvertType(MakeTensorWrapper(*wrapper.tensor, wrapper.dtype));
    }
    return nullptr;
}

inline void Release(kriTensorList* p) {
    kriDestroyTensorList(p);
}

// Builds one handle per tensor and then a list over them. An undefined tensor keeps its position
// as a null element, so the indices still match the caller's list, and an empty list yields a list
// of count zero rather than a null argument.
inline kriTensorList* ConvertType(const TensorListWrapper& wrapper) {
    const size_t count = wrapper.tensors.size();
    // Lists are short: no allocation of ours for the element array.
    constexpr size_t kInline = 8;
    const kriTensor* inlineElements[kInline] = {};
    std::vector<const kriTensor*> heapElements;
    const kriTensor** elements = inlineElements;
    // Up to 8 elements use the array on the stack; a ninth moves the whole set to the vector. Both
    // start out null, so the cleanup below can tell unfilled places from created handles.
    if (count > kInline) {
        heapElements.assign(count, nullptr);
        elements = heapElements.data();
    }
    // An unsupported type throws in the middle of the loop, when the earlier handles belong to no
    // list yet and the frame's tuple does not know them. They are destroyed here, and the error
    // then travels on. After success, the frame releases the list alone.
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
    // Absent and empty differ: an absent array is passed as null, an empty one as an array object
    // of length 0.
    return values.has_value() ? ConvertType(*values) : nullptr;
}

inline void Release(kriIntArray* p) {
    kriDestroyIntArray(p);
}

// Plain values and raw pointers pass through unchanged. The last two pointer kinds carry the
// frame's output places for the workspace size and the executor, and nothing here takes ownership
// of what a pointer refers to.
inline double ConvertType(double v) { return v; }
inline int64_t ConvertType(int64_t v) { return v; }
inline bool ConvertType(bool v) { return v; }
inline uint32_t ConvertType(uint32_t v) { return v; }
inline const char* ConvertType(const char* v) { return v; }
inline char* ConvertType(char* v) { return v; }
inline uint64_t* ConvertType(uint64_t* v) { return v; }
inline kriOpExecutor** ConvertType(kriOpExecutor** v) { return v; }

// Catches converted values that own nothing, such as numbers and output pointers. For the three
// handle types the overloads above are preferred, so a new kind of handle needs a Release overload
// of its own or it would land here and leak.
template <typename T>
inline void Release(T) {}

// The closed set of argument kinds the frame takes; anything else (an int,
// a float, a std::string, a framework optional list) must not compile.
template <typename T>
struct IsFrameArg : std::false_type {};
// The match is on the exact type, with no implicit conversions. To admit a new kind, add its
// ConvertType overload, a Release overload if it creates a handle, and a line here.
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
    // The branch keeps ConvertType from being instantiated for a rejected kind, which would bury
    // the static_assert's message under overload errors.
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
    // Visits every element by its static type, so that handles reach their destroy function and
    // plain values the empty Release. The tuple is not reset afterwards; the caller must make sure
    // that this runs once, as LaunchHandler does with its released flag.
    std::apply([](auto&... elems) { (CallRelease(elems), ...); }, converted);
}

template <typename Function>
struct FunctionPointerConverter {
    static Function Convert(void* addr) { return reinterpret_cast<Function>(addr); }
};

// The tuple is used for its element types alone. A converted tensor and a double followed by the
// two outputs give int (*)(kriTensor*, double, uint64_t*, kriOpExecutor**). The compiler cannot
// compare this with the real function, so an operator's arguments must match the vendor signature
// in order, count and type.
template <typename... Ts>
inline auto ConvertToVexaFunc(const std::tuple<Ts...>& /*params*/, void* addr) {
    using VexaFunc = int (*)(Ts...);
    return FunctionPointerConverter<VexaFunc>::Convert(addr);
}

template <typename Function, typename Tuple>
inline int Call(Function f, Tuple& params) {
    return std::apply(f, params);
}

// ---------------------------------------------------------------------------
// Command execution
// ---------------------------------------------------------------------------
using InitHugeMemThreadLocalFunc = int (*)(void*, bool);
using UnInitHugeMemThreadLocalFunc = void (*)(void*, bool);
using ReleaseHugeMemFunc = void (*)(void*, bool);
using VexaLaunchFunc = int (*)(void*, uint64_t, kriOpExecutor*, void*);

// The memory hooks are optional: a null address means that the function was not found, and the
// step is skipped. The same holds for the two functions below.
inline void InitHugeMemCustom(void* addr) {
    if (addr != nullptr) {
        FunctionPointerConverter<InitHugeMemThreadLocalFunc>::Convert(addr)(nullptr, false);
    }
}

inline void UnInitHugeMem(void* addr) {
    if (addr != nullptr) {
        FunctionPointerConverter<UnInitHugeMemThreadLocalFunc>::Convert(addr)(nullptr, false);
    }
}

inline void ReleaseHugeMemResource(void* addr) {
    if (addr != nullptr) {
        FunctionPointerConverter<ReleaseHugeMemFunc>::Convert(addr)(nullptr, false);
    }
}

inline void ValidateApiAddresses(void* workspaceAddr, void* launchAddr, std::string_view apiName,
                                 std::string_view workspaceName) {
    // The workspace function and the launch function are both required; the three hooks are not
    // checked here. Because the lookup result is cached, a missing operator raises this error
    // again on each call.
    TORCH_CHECK(workspaceAddr != nullptr && launchAddr != nullptr, apiName, " or ", workspaceName, " not in ",
                GetVexaLibName(), ", or ", GetVexaLibName(), " not found.");
}

// The holder owns the memory and the returned pointer merely borrows it, so the holder has to live
// until the launch has run. For size 0 the holder stays undefined and the launch receives a null
// workspace.
inline void* AllocateWorkspace(uint64_t size, at::Tensor& holder) {
    if (size == 0) {
        return nullptr;
    }
    holder = at::empty({static_cast<int64_t>(size)},
                       at::TensorOptions().dtype(at::kByte).device(qeltrix::utils::get_npu_device_type()));
    return StorageBase(holder);
}

// The six process-wide values of one operator place: found once, kept for
// the life of the process, failures included. The names are kept with
// them so that no call builds them again.
struct VexaOpFuncs {
    std::string apiName;
    std::string workspaceName;
    void* workspace;
    void* launch;
    void* initHook;
    void* uninitHook;
    void* releaseHook;
};

inline VexaOpFuncs LookupVexaOpFuncs(const char* apiName) {
    VexaOpFuncs funcs;
    funcs.apiName = apiName;
    // The name of the sizing function is always the launch name plus this suffix, so one operator
    // name is enough to find both functions.
    funcs.workspaceName = funcs.apiName + "GetWorkspaceSize";
    funcs.workspace = GetVexaFuncAddr(funcs.workspaceName.c_str());
    funcs.launch = GetVexaFuncAddr(apiName);
    funcs.initHook = GetVexaFuncAddr("InitHugeMemThreadLocal");
    funcs.uninitHook = GetVexaFuncAddr("UnInitHugeMemThreadLocal");
    funcs.releaseHook = GetVexaFuncAddr("ReleaseHugeMem");
    return funcs;
}

// The launch handler and everything one queued launch needs. The command
// object holds it (one allocation per call) until the handler has run, so
// the workspace and the wrapped-number device copies live that long too.
// Handles are released exactly once: by the handler after the launch, or by
// the destructor when the handler never ran (a failure on the way to the
// queue). Moving hands the handles over.
template <const char* ApiName, typename Tuple>
struct LaunchHandler {
    // Value-initialised, so that handles start out null and the destructor can run even if
    // conversion stopped halfway. The last two elements point to locals of EXEC_NPU_CMD; they
    // serve the sizing call alone and must not be read once the handler is queued.
    Tuple params{};
    bool released = false;
    at::Tensor workspaceHolder;
    std::vector<at::Tensor> keepAlive;  // wrapped-number device copies
    void* workspace = nullptr;
    uint64_t workspaceSize = 0;
    kriOpExecutor* executor = nullptr;
    void* stream = nullptr;
    void* launch = nullptr;
    void* releaseHook = nullptr;

    LaunchHandler(void* launchAddr, void* releaseHookAddr) : launch(launchAddr), releaseHook(releaseHookAddr) {}
    LaunchHandler(LaunchHandler&& other) noexcept
        : params(other.params),
          released(other.released),
          workspaceHolder(std::move(other.workspaceHolder)),
          keepAlive(std::move(other.keepAlive)),
          workspace(other.workspace),
          workspaceSize(other.workspaceSize),
          executor(other.executor),
          stream(other.stream),
          launch(other.launch),
          releaseHook(other.releaseHook) {
        // The tuple holds raw pointers, so both objects name the same handles after the move.
        // Marking the source as released leaves the new object as the one owner.
        other.released = true;
    }
    // The command object needs a copyable handler but never copies it; a
    // copy would own the same handles twice.
    LaunchHandler(const LaunchHandler&) { TORCH_CHECK(false, "the launch handler of ", ApiName, " is not copyable"); }
    LaunchHandler& operator=(const LaunchHandler&) = delete;
    LaunchHandler& operator=(LaunchHandler&&) = delete;
    ~LaunchHandler() { ReleaseHandles(); }

    void ReleaseHandles() {
        if (!released) {
            // The flag is set before the release, so the destructor that follows an executed
            // launch finds nothing left to do.
            released = true;
            ReleaseConvertTypes(params);
        }
    }

    // Runs the second phase with what the sizing phase produced: workspace, executor and stream.
    // The order is launch, save the error text, release the handles, release the pooled memory,
    // and last the status check.
    int operator()() {
        auto launchFunc = FunctionPointerConverter<VexaLaunchFunc>::Convert(launch);
        const int status = launchFunc(workspace, workspaceSize, executor, stream);
        // The launch's own error text, before releasing can replace it.
        std::string detail;
        if (status != 0) {
            const char* text = kriGetRecentErrMsg();
            // Copied into a string because the text belongs to the runtime and the release calls
            // below may overwrite it.
            detail = text != nullptr ? text : "";
        }
        ReleaseHandles();
        ReleaseHugeMemResource(releaseHook);
        // Checked after the cleanup, so a failed launch still gives back its handles and calls the
        // release hook before it throws.
        TORCH_CHECK(status == 0, "call ", ApiName, " failed, detail:", detail);
        return status;
    }
};

// Calls the uninit hook on every way out of the frame once init was called.
struct HugeMemScope {
    void* uninit;
    // Init runs in the constructor, ahead of any conversion. A missing init hook does not suppress
    // uninit, since the two addresses are tested independently.
    explicit HugeMemScope(void* init, void* uninitHook) : uninit(uninitHook) { InitHugeMemCustom(init); }
    ~HugeMemScope() { UnInitHugeMem(uninit); }
    HugeMemScope(const HugeMemScope&) = delete;
    HugeMemScope& operator=(const HugeMemScope&) = delete;
};

// Only plain and optional tensors take the wrapped-number path.
inline bool IsWrappedNumber(const at::Tensor& tensor) {
    return tensor.defined() && tensor.unsafeGetTensorImpl()->is_wrapped_number();
}
inline bool IsWrappedNumber(const std::optional<at::Tensor>& tensor) {
    return tensor.has_value() && IsWrappedNumber(*tensor);
}
// The fallback for the remaining argument kinds. Plain and optional tensors match the overloads
// above exactly, and those are preferred over a template.
template <typename T>
inline bool IsWrappedNumber(const T&) {
    return false;
}

template <const char* ApiName, typename Record, typename... Args>
inline void PrepareParamsAndCalcWorkspaceSize(Record& record, void* workspaceAddr, uint64_t* workspaceSize,
                                              kriOpExecutor** executor, const Args&... args) {
    // The parking place of device copies is thread-local, which costs a
    // few lookups: set only when an argument will make a copy.
    if ((IsWrappedNumber(args) || ...)) {
        // The scope ends with this block, so parking is active during conversion and not during
        // the vendor call below. The copies themselves stay in record.keepAlive.
        ConversionScope scope(&record.keepAlive);
        // The two output pointers come last, after the operator's own arguments, as the vendor's
        // sizing functions expect. If a conversion throws, the handles made so far are in
        // record.params and the handler's destructor releases them.
        ConvertTypes(record.params, args..., workspaceSize, executor);
    } else {
        ConvertTypes(record.params, args..., workspaceSize, executor);
    }
    // A cast per call is avoided by keeping the typed pointer. There is one such static per
    // operator name and combination of argument types, and workspaceAddr is the same for all calls
    // with that name, so the cached value stays right.
    static const auto workspaceFunc = ConvertToVexaFunc(record.params, workspaceAddr);
    // This call writes the workspace size and the executor through the two trailing pointers, so
    // EXEC_NPU_CMD may read its locals only after it has returned with status 0.
    const int status = Call(workspaceFunc, record.params);
    TORCH_CHECK(status == 0, "call ", ApiName, " failed, detail:", kriGetRecentErrMsg());
}

template <const char* ApiName, typename... Args>
void EXEC_NPU_CMD(Args&&... args) {
    // One lookup per instantiation, made by the first call; the language makes concurrent first
    // calls wait for it. Calls with different argument types are separate instantiations and do
    // their own lookup.
    static const VexaOpFuncs funcs = LookupVexaOpFuncs(ApiName);
    ValidateApiAddresses(funcs.workspace, funcs.launch, ApiName, funcs.workspaceName);

    using Tuple = ConvertedTuple<std::decay_t<Args>..., uint64_t*, kriOpExecutor**>;

    // Declared before the handler so that it is destroyed after it: when something below throws,
    // the handles are released first and uninit is called last.
    HugeMemScope hugeMem(funcs.initHook, funcs.uninitHook);
    LaunchHandler<ApiName, Tuple> handler(funcs.launch, funcs.releaseHook);
    uint64_t workspaceSize = 0;
    kriOpExecutor* executor = nullptr;
    // The cast gives each argument its decayed type, the same one used to build Tuple, so a string
    // literal is handled as const char*. A temporary made by this cast lives until the call
    // returns, which covers the sizing call.
    PrepareParamsAndCalcWorkspaceSize<ApiName>(handler, funcs.workspace, &workspaceSize, &executor,
                                               static_cast<const std::decay_t<Args>&>(args)...);
    // Memory can be allocated only now, when the sizing call has reported how much is needed. The
    // size and executor are copied into the handler because the locals are gone once this function
    // returns.
    handler.workspace = AllocateWorkspace(workspaceSize, handler.workspaceHolder);
    handler.workspaceSize = workspaceSize;
    handler.executor = executor;
    // The stream is read here, on the calling thread, so the launch uses the stream that was
    // current when the operator was called.
    handler.stream = c10_npu::getCurrentNPUStream(-1).stream(false);

    at_npu::native::OpCommand cmd;
    cmd.Name(funcs.apiName);
    // Ownership of handles, workspace and device copies passes to the command object. The local
    // handler is marked as released by the move, so its destructor frees no handle that the queued
    // launch still needs.
    cmd.SetCustomHandler(std::move(handler));
    cmd.Run();
}
