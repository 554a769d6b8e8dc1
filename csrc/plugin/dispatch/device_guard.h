// Every operator runs on the device of its tensors. The registrations bind
// each implementation through OnTensorDevice, which, before the body runs:
//
// - refuses a dtype argument (ScalarType) that names no framework dtype;
// - takes the device of the first tensor argument on the accelerator (no
//   such tensor: the current device) and refuses any tensor argument, list
//   element included, that is elsewhere; a wrapped number is exempt, the
//   frame copies it;
// - makes that device current for the call, so outputs, workspace,
//   wrapped-number copies and the launch's stream are all on it, and
//   restores the caller's device afterwards.
//
// The success path allocates nothing and builds no text; the messages,
// with the argument names read from the registered schema, are built in
// device_guard.cpp only when a check fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <ATen/Tensor.h>
#include <ATen/core/List.h>
#include <ATen/core/boxing/impl/make_boxed_from_unboxed_functor.h>
#include <ATen/core/stack.h>
#include <c10/core/Device.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

namespace c10 {
class OperatorHandle;
}  // namespace c10

namespace zeb {

// ---------------------------------------------------------------------------
// Cold checks (device_guard.cpp): each raises the framework's check error.
// ---------------------------------------------------------------------------

// An operator as its messages name it, and where its schema is found.
struct OpName {
    const char* ns;  // "sorvilsd"
    const char* op;  // "mul_add"
};

// `op`'s argument `index` (element `element` of a list, -1 for none) is on
// `actual` instead of `expected`.
void CheckTensorDevice(OpName op, size_t index, int64_t element, c10::Device expected, c10::Device actual);

// `op`'s dtype argument `index` holds `value`, which names no dtype.
void CheckDtypeArgument(OpName op, size_t index, int64_t value);
// The same, for a call whose arguments are still on the dispatcher's stack.
void CheckDtypeArgument(const c10::OperatorHandle& op, size_t index, int64_t value);

// The calling thread's current accelerator device.
c10::Device CurrentNpuDevice();

// A dtype value the framework defines (Undefined names no dtype).
constexpr bool IsDtypeCode(int64_t value) {
    return value >= 0 && value < static_cast<int64_t>(c10::ScalarType::Undefined);
}

namespace device_detail {

template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
constexpr bool kIsDtypeArg =
    std::is_same_v<Bare<T>, c10::ScalarType> || std::is_same_v<Bare<T>, std::optional<c10::ScalarType>>;

// Tensors that must be on the call's device: defined, and not a plain
// number the framework wrapped (the frame copies those to the device).
inline bool TakesPart(const at::Tensor& t) {
    return t.defined() && !t.unsafeGetTensorImpl()->is_wrapped_number();
}

// Calls f(tensor, element) for every tensor of an argument that takes part
// (element: the position in a list, -1 for a single tensor) until f
// returns true; returns whether it did. Other kinds hold no tensor.
template <class T, class F>
inline bool AnyTensor(const T& arg, F&& f) {
    using D = Bare<T>;
    if constexpr (std::is_same_v<D, at::Tensor>) {
        return TakesPart(arg) && f(arg, int64_t{-1});
    } else if constexpr (std::is_same_v<D, std::optional<at::Tensor>>) {
        return arg.has_value() && TakesPart(*arg) && f(*arg, int64_t{-1});
    } else if constexpr (std::is_same_v<D, c10::ArrayRef<at::Tensor>>) {
        for (size_t i = 0; i < arg.size(); ++i) {
            if (TakesPart(arg[i]) && f(arg[i], static_cast<int64_t>(i))) {
                return true;
            }
        }
        return false;
    } else if constexpr (std::is_same_v<D, c10::List<std::optional<at::Tensor>>>) {
        for (size_t i = 0; i < arg.size(); ++i) {
            const std::optional<at::Tensor> element = arg[i];
            if (element.has_value() && TakesPart(*element) && f(*element, static_cast<int64_t>(i))) {
                return true;
            }
        }
        return false;
    } else {
        (void)arg;
        (void)f;
        return false;
    }
}

// What one scan of the tensor arguments finds: the call's device (that of
// the first tensor on the accelerator) and the first tensor met before it,
// which is elsewhere by construction and is reported once the expected
// device is known.
struct DeviceScan {
    c10::Device device{c10::DeviceType::PrivateUse1};
    bool found = false;
    bool early = false;  // a tensor off the accelerator came before `device`
    size_t earlyIndex = 0;
    int64_t earlyElement = -1;
    c10::Device earlyDevice{c10::DeviceType::CPU};
};

// One pass per argument, reading each tensor's device once: the first
// tensor that disagrees with the call's device, in argument order, is the
// one reported.
template <class T>
inline void ScanArgDevice(OpName op, size_t index, const T& arg, DeviceScan& scan) {
    AnyTensor(arg, [&](const at::Tensor& t, int64_t element) {
        const c10::Device device = t.device();
        if (scan.found) {
            if (C10_UNLIKELY(device != scan.device)) {
                CheckTensorDevice(op, index, element, scan.device, device);
            }
        } else if (device.type() == c10::DeviceType::PrivateUse1) {
            scan.found = true;
            scan.device = device;
            if (C10_UNLIKELY(scan.early)) {
                CheckTensorDevice(op, scan.earlyIndex, scan.earlyElement, device, scan.earlyDevice);
            }
        } else if (!scan.early) {
            scan.early = true;
            scan.earlyIndex = index;
            scan.earlyElement = element;
            scan.earlyDevice = device;
        }
        return false;
    });
}

template <class... A, size_t... I>
inline void ScanDevices(OpName op, DeviceScan& scan, std::index_sequence<I...>, const A&... args) {
    (ScanArgDevice(op, I, args, scan), ...);
}

template <class T>
inline void CheckDtypeArg(OpName op, size_t index, const T& arg) {
    if constexpr (std::is_same_v<Bare<T>, c10::ScalarType>) {
        if (C10_UNLIKELY(!IsDtypeCode(static_cast<int64_t>(arg)))) {
            CheckDtypeArgument(op, index, static_cast<int64_t>(arg));
        }
    } else if constexpr (std::is_same_v<Bare<T>, std::optional<c10::ScalarType>>) {
        if (arg.has_value() && C10_UNLIKELY(!IsDtypeCode(static_cast<int64_t>(*arg)))) {
            CheckDtypeArgument(op, index, static_cast<int64_t>(*arg));
        }
    } else {
        (void)op;
        (void)index;
        (void)arg;
    }
}

template <class... A, size_t... I>
inline void CheckDtypes(OpName op, std::index_sequence<I...>, const A&... args) {
    (CheckDtypeArg(op, I, args), ...);
}

// On the dispatcher's stack a dtype argument is still the caller's
// integer: checked here before it is narrowed to the 8-bit enumeration,
// which would turn 300 into a valid dtype.
template <class... P, size_t... I>
inline void CheckStackDtypes(const c10::OperatorHandle& op, const torch::jit::Stack& stack, std::index_sequence<I...>) {
    const size_t base = stack.size() - sizeof...(P);
    const auto check = [&](size_t index) {
        const c10::IValue& value = stack[base + index];
        if (value.isInt() && C10_UNLIKELY(!IsDtypeCode(value.toInt()))) {
            CheckDtypeArgument(op, index, value.toInt());
        }
    };
    ((kIsDtypeArg<P> ? check(I) : void()), ...);
    (void)check;
    (void)base;
}

}  // namespace device_detail

template <auto Fn>
struct OnTensorDevice;

// The implementation function Fn of an operator, run on its tensors'
// device. Holds the operator's name for the error messages.
template <class R, class... A, R (*Fn)(A...)>
struct OnTensorDevice<Fn> {
    OpName op;

    explicit OnTensorDevice(OpName name) : op(name) {}

    R operator()(A... args) const {
        device_detail::CheckDtypes(op, std::index_sequence_for<A...>{}, args...);
        device_detail::DeviceScan scan;
        device_detail::ScanDevices(op, scan, std::index_sequence_for<A...>{}, args...);
        if (!scan.found) {
            // No tensor on the accelerator: the current device, and any
            // tensor argument (on the host) is refused against it.
            scan.device = CurrentNpuDevice();
            if (C10_UNLIKELY(scan.early)) {
                CheckTensorDevice(op, scan.earlyIndex, scan.earlyElement, scan.device, scan.earlyDevice);
            }
        }
        c10::OptionalDeviceGuard guard;
        if (scan.found) {
            guard.reset_device(scan.device);
        }
        return Fn(std::forward<A>(args)...);
    }
};

// Kernels whose boxed entry checks the dtype arguments on the stack before
// the framework narrows them (see the end of this file).
template <class F>
inline constexpr bool kChecksStackDtypes = false;
template <auto Fn>
inline constexpr bool kChecksStackDtypes<OnTensorDevice<Fn>> = true;

namespace device_detail {
// The schema's arguments of a kernel signature: a leading DispatchKeySet is
// the dispatcher's, not on the stack.
template <class... P>
struct StackDtypeCheck {
    static constexpr size_t kArgs = sizeof...(P);
    static void Run(const c10::OperatorHandle& op, const torch::jit::Stack& stack) {
        CheckStackDtypes<P...>(op, stack, std::index_sequence_for<P...>{});
    }
};
template <class... P>
struct StackDtypeCheck<c10::DispatchKeySet, P...> : StackDtypeCheck<P...> {};
}  // namespace device_detail

// Binds operator `op` of the block (of namespace `ns`) to Fn, run on its
// tensors' device.
template <auto Fn>
void ImplOnTensorDevice(torch::Library& m, const char* op, const char* ns = "sorvilsd") {
    m.impl(op, OnTensorDevice<Fn>(OpName{ns, op}));
}

}  // namespace zeb

// A call from Python arrives boxed, its dtype arguments still integers of
// the caller. The framework's unboxing narrows them to the 8-bit dtype
// enumeration, so the first kernel that unboxes them (the autograd kernel,
// or the device kernel below it) checks them on the stack first; everything
// else is the framework's own unboxing, unchanged.
namespace c10::impl {
template <class F, class R, class... P>
requires ::zeb::kChecksStackDtypes<F>
struct make_boxed_from_unboxed_functor<detail::WrapFunctionIntoRuntimeFunctor_<F, R, guts::typelist::typelist<P...>>,
                                       false>
    final {
    using Functor = detail::WrapFunctionIntoRuntimeFunctor_<F, R, guts::typelist::typelist<P...>>;
    using Check = ::zeb::device_detail::StackDtypeCheck<P...>;

    static void call(OperatorKernel* functor, const OperatorHandle& op, DispatchKeySet keys, Stack* stack) {
        Check::Run(op, *stack);
        using Output = decay_if_tuple_t<R>;
        Output output = call_functor_with_args_from_stack<Functor, false>(functor, keys, stack);
        torch::jit::drop(*stack, Check::kArgs);
        push_outputs<Output, false>::call(std::move(output), stack);
    }
};
}  // namespace c10::impl
