// ATen kernels of the `npu` device, the CPU fallback, and the adapter's
// allocation and format functions.
#include <ATen/EmptyTensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/native/CPUFallback.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/_local_scalar_dense.h>
#include <ATen/ops/_reshape_alias_native.h>
#include <ATen/ops/as_strided_native.h>
#include <ATen/ops/convolution.h>
#include <ATen/ops/convolution_backward.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/set_native.h>
#include <ATen/ops/view_native.h>
#include <c10/util/SmallVector.h>
#include <torch/library.h>

#include "internal.h"
#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"

namespace qeltrix::detail {
namespace {

// Serves tensors whose device memory the host can address directly, so a kernel here is host code
// working on a CPU tensor laid over that memory. HostView builds that overlay. Copies between
// device tensors, and non-blocking ones from pinned memory, go into the command queue; other
// copies, scalar reads, convolutions and the CPU fallback call synchronize() first, because they
// touch the bytes at once. Allocation picks its device through the thread's current device, which
// DeviceScope switches and restores. Resizing and set_ change the layout first and then grow the
// storage in stream order. The registrations at the end connect these functions to the dispatcher.
constexpr auto kNpu = c10::DeviceType::PrivateUse1;

// Switches the calling thread's device for a scope; -1 keeps it.
class DeviceScope {
public:
    // Remembers the current device even when nothing is switched, so the destructor can compare
    // against it. With device 0 current, index 1 switches to 1 and the scope's end returns to 0;
    // index -1 or 0 leaves the device alone.
    explicit DeviceScope(c10::DeviceIndex index) : previous_(current_device()) {
        if (index >= 0 && index != previous_) {
            set_current_device(index);
        }
    }
    ~DeviceScope() {
        // Compares with the device current now, not with the requested one, so a switch made
        // inside the scope is undone as well.
        if (current_device() != previous_) {
            set_current_device(previous_);
        }
    }
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

private:
    c10::DeviceIndex previous_;
};

// -1 for an absent device, which DeviceScope reads as "keep the current one". A device given
// without an index also carries -1.
c10::DeviceIndex index_of(const std::optional<c10::Device>& device) {
    return device.has_value() ? device->index() : -1;
}

// The memory and layout of a tensor as it is at submission, for a command
// that runs later: the storage reference keeps the memory alive until then.
struct HostView {
    // from_blob does not own its memory, so this reference is what keeps the bytes valid while a
    // command holding the view waits in the queue.
    c10::Storage keep;
    void* data = nullptr;
    c10::SmallVector<int64_t, 6> sizes;
    c10::SmallVector<int64_t, 6> strides;
    c10::ScalarType dtype = c10::ScalarType::Undefined;
    bool conj = false;
    bool neg = false;

    static HostView of(const at::Tensor& t) {
        HostView v;
        v.keep = t.storage();
        // data_ptr() already includes the tensor's storage offset, so the view needs no offset
        // field.
        v.data = t.data_ptr();
        v.sizes.assign(t.sizes().begin(), t.sizes().end());
        v.strides.assign(t.strides().begin(), t.strides().end());
        v.dtype = t.scalar_type();
        v.conj = t.is_conj();
        v.neg = t.is_neg();
        return v;
    }

    // The result borrows the memory: it must not be used after both this view's storage reference
    // and the source tensor are gone.
    at::Tensor tensor() const {
        at::Tensor t = at::from_blob(data, sizes, strides, at::TensorOptions().dtype(dtype).device(c10::kCPU));
        // The bytes are stored unconjugated and unnegated, with the operation pending in a flag.
        // Without restoring both flags, a copy from a lazy conj() or neg() view would yield the
        // wrong values.
        if (conj) {
            t._set_conj(true);
        }
        if (neg) {
            t._set_neg(true);
        }
        return t;
    }
};

bool on_npu(const at::Tensor& t) {
    return t.device().type() == kNpu;
}

// Both views are captured by value, so later changes to either tensor's sizes or strides do not
// reach the command. The submitted lambda drops its storage references when it is destroyed. In
// the asynchronous mode an error in the copy is raised by a later synchronize().
void queue_copy(const at::Tensor& src, const at::Tensor& dst) {
    submit(
        [s = HostView::of(src), d = HostView::of(dst)]() {
            d.tensor().copy_(s.tensor());
            return 0;
        },
        "copy");
}

// Copies in either direction between cpu and npu, or within npu. Sizes and dtypes may differ as
// far as copy_ on the host views can broadcast and convert them.
at::Tensor npu_copy_from(const at::Tensor& self, const at::Tensor& dst, bool non_blocking) {
    check_not_forked();
    TORCH_CHECK((on_npu(self) || self.is_cpu()) && (on_npu(dst) || dst.is_cpu()),
                "npu copies support only cpu and npu tensors, got a copy from ", self.device(), " to ", dst.device());
    if (self.numel() == 0 || dst.numel() == 0) {
        return dst;
    }
    if (on_npu(self) && on_npu(dst)) {
        queue_copy(self, dst);  // device work: the host does not wait
        return dst;
    }
    // The source is a CPU tensor here. Only pinned memory may be read later; from ordinary memory
    // the copy finishes before returning, so the caller can reuse the buffer straight away. A copy
    // to the CPU also waits, even when non_blocking is set.
    if (on_npu(dst) && non_blocking && is_pinned_ptr(self.storage().data())) {
        queue_copy(self, dst);
        return dst;
    }
    // Earlier queued commands may still write the source or use the destination, so they must
    // finish before the host touches either. Their first pending error is raised here, before any
    // byte is copied.
    synchronize();
    HostView::of(dst).tensor().copy_(HostView::of(self).tensor());
    return dst;
}

at::Tensor npu_copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst) {
    if (dst.sizes() != self.sizes()) {
        dst.resize_(self.sizes());
    }
    return npu_copy_from(self, dst, false);
}

// Reading a value, as item() does, is a synchronisation point: the queue drains first, and an
// earlier command's error surfaces here.
c10::Scalar npu_local_scalar_dense(const at::Tensor& self) {
    synchronize();
    return at::_local_scalar_dense(HostView::of(self).tensor());
}

void check_empty_args(std::optional<c10::Layout> layout, std::optional<bool> pin_memory) {
    TORCH_CHECK(!pin_memory.value_or(false), "Only dense CPU tensors can be pinned");
    // A missing layout counts as strided and passes, so `*layout` is evaluated for the message
    // only when a layout was given.
    TORCH_CHECK(layout.value_or(c10::kStrided) == c10::kStrided, "npu supports only strided tensors, got layout ",
                *layout);
}

at::Tensor npu_empty(c10::IntArrayRef size, std::optional<c10::ScalarType> dtype, std::optional<c10::Layout> layout,
                     std::optional<c10::Device> device, std::optional<bool> pin_memory,
                     std::optional<c10::MemoryFormat> memory_format) {
    check_empty_args(layout, pin_memory);
    // An allocator's allocate() takes just a byte count, so the target device has to be the
    // thread's current one during the call.
    DeviceScope scope(index_of(device));
    return at::detail::empty_generic(size, device_allocator(), c10::DispatchKeySet(c10::DispatchKey::PrivateUse1),
                                     c10::dtype_or_default(dtype), memory_format);
}

at::Tensor npu_empty_strided(c10::IntArrayRef size, c10::IntArrayRef stride, std::optional<c10::ScalarType> dtype,
                             std::optional<c10::Layout> layout, std::optional<c10::Device> device,
                             std::optional<bool> pin_memory) {
    check_empty_args(layout, pin_memory);
    DeviceScope scope(index_of(device));
    return at::detail::empty_strided_generic(size, stride, device_allocator(),
                                             c10::DispatchKeySet(c10::DispatchKey::PrivateUse1),
                                             c10::dtype_or_default(dtype));
}

// Grows the storage (in stream order) when the new layout needs more bytes.
void ensure_storage(const at::Tensor& self, size_t needed) {
    const c10::Storage& storage = self.unsafeGetTensorImpl()->unsafe_storage();
    if (self.numel() > 0 && needed > storage.nbytes()) {
        resize_storage_bytes(storage, needed);
    }
}

const at::Tensor& npu_resize_(const at::Tensor& self, c10::IntArrayRef size,
                              std::optional<c10::MemoryFormat> memory_format) {
    c10::TensorImpl* impl = self.unsafeGetTensorImpl();
    // Sets sizes and strides only. Growing is left to ensure_storage, so that the old content
    // moves behind the commands already queued on it.
    at::native::resize_impl_cpu_(impl, size, std::nullopt, /*resize_storage=*/false);
    // For size {2, 3} of 4-byte elements at offset 1, this asks for (1 + 6) * 4 = 28 bytes.
    ensure_storage(self,
                   at::detail::computeStorageNbytesContiguous(size, self.dtype().itemsize(), self.storage_offset()));
    if (memory_format.has_value()) {
        TORCH_CHECK(*memory_format != c10::MemoryFormat::Preserve, "Unsupported memory format ", *memory_format);
        impl->empty_tensor_restride(*memory_format);
    }
    return self;
}

at::Tensor& npu_set_storage(at::Tensor& self, c10::Storage source, int64_t storage_offset, c10::IntArrayRef size,
                            c10::IntArrayRef stride) {
    // Validates the arguments and puts `source` into the tensor, so the steps below,
    // ensure_storage included, work on the new storage.
    at::native::checkSetStorage(self, std::move(source), storage_offset, size, stride);
    c10::TensorImpl* impl = self.unsafeGetTensorImpl();
    impl->set_storage_offset(storage_offset);
    // A null data pointer means that no strides were passed, and contiguous ones are computed
    // instead.
    at::OptionalIntArrayRef stride_opt =
        stride.data() != nullptr ? at::OptionalIntArrayRef(stride) : at::OptionalIntArrayRef(std::nullopt);
    at::native::resize_impl_cpu_(impl, size, stride_opt, /*resize_storage=*/false);
    const size_t itemsize = self.dtype().itemsize();
    // Strides can span more than the element count: size {2, 3} with strides {4, 1} reaches 1 + 4
    // + 2 = 7 elements, or 28 bytes at 4 bytes each, where a contiguous layout takes 24.
    ensure_storage(self, stride.data() != nullptr
                             ? at::detail::computeStorageNbytes(size, stride, itemsize, storage_offset)
                             : at::detail::computeStorageNbytesContiguous(size, itemsize, storage_offset));
    return self;
}

at::Tensor& npu_set_empty(at::Tensor& self) {
    // The empty storage has to come from the tensor's own device, which need not be the current
    // one.
    DeviceScope scope(self.device().index());
    c10::Storage storage(c10::Storage::use_byte_size_t(), 0, device_allocator(), /*resizable=*/true);
    return self.set_(std::move(storage), 0, {0}, {});
}

// The dispatcher keeps an operator's entry private; naming a private member
// in an explicit instantiation is allowed, and gives us the entry so that
// it raises its own "no kernel" error.
struct OperatorDefMember {
    friend auto operator_def_member(OperatorDefMember);
};
// Instantiating this template defines the friend function declared above with the member pointer
// as its result. Its return type is deduced, so the instantiation must stand before
// report_missing_kernel, which calls it.
template <auto Member>
struct OperatorDefAccess {
    friend auto operator_def_member(OperatorDefMember) { return Member; }
};
template struct OperatorDefAccess<&c10::OperatorHandle::operatorDef_>;

[[noreturn]] void report_missing_kernel(const c10::OperatorHandle& op) {
    (op.*operator_def_member(OperatorDefMember{}))->op.reportError(c10::DispatchKey::PrivateUse1);
}

// ATen operators without an npu kernel run on the CPU; operators of other
// libraries are not ours to serve.
void npu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
    const std::string& name = op.operator_name().name;
    // compare() looks at the first six characters only: "aten::add" passes, while "other::add"
    // gets the dispatcher's own missing-kernel error.
    if (name.compare(0, 6, "aten::") != 0) {
        report_missing_kernel(op);
    }
    // Waits for the device and raises a pending error before the fallback copies any argument to
    // the CPU.
    synchronize();
    // A CPU kernel's view would alias a host copy, not the device tensor.
    at::native::cpu_fallback(op, stack, /*error_on_views=*/true);
}

// Convolution reaches the device key as convolution_overrideable, and its
// gradient as convolution_backward_overrideable, whose default kernels
// raise instead of falling back: both run on the CPU here, like every
// other operator without a kernel, on host views of the device memory
// once the queue has drained.
void check_same_device(const at::Tensor& first, std::initializer_list<const at::Tensor*> others) {
    for (const at::Tensor* t : others) {
        // Undefined tensors are skipped, since an absent bias is passed as one.
        TORCH_CHECK(!t->defined() || t->device() == first.device(),
                    "Expected all tensors to be on the same device, but found at least two devices, ", first.device(),
                    " and ", t->device(), "!");
    }
}

// Passes an undefined tensor through, as for a gradient that output_mask left out. A defined one
// is copied to the device before returning, as to() blocks by default.
at::Tensor on_device(const at::Tensor& host, const c10::Device& device) {
    return host.defined() ? host.to(device) : host;
}

at::Tensor npu_convolution(const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                           c10::IntArrayRef stride, c10::IntArrayRef padding, c10::IntArrayRef dilation,
                           bool transposed, c10::IntArrayRef output_padding, int64_t groups) {
    const at::Tensor b = bias.value_or(at::Tensor());
    check_same_device(input, {&weight, &b});
    check_not_forked();
    synchronize();
    // The aliases are CPU tensors, so this call dispatches to CPU kernels and does not come back
    // here.
    const at::Tensor out =
        at::convolution(host_alias(input), host_alias(weight),
                        b.defined() ? std::optional<at::Tensor>(host_alias(b)) : std::optional<at::Tensor>(), stride,
                        padding, dilation, transposed, output_padding, groups);
    return on_device(out, input.device());
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> npu_convolution_backward(
    const at::Tensor& grad_output, const at::Tensor& input, const at::Tensor& weight, c10::IntArrayRef stride,
    c10::IntArrayRef padding, c10::IntArrayRef dilation, bool transposed, c10::IntArrayRef output_padding,
    int64_t groups, std::array<bool, 3> output_mask) {
    check_same_device(input, {&grad_output, &weight});
    check_not_forked();
    synchronize();
    // The bias gradient sums grad_output over every dimension but the channels.
    const int64_t channels = grad_output.size(1);
    // IntArrayRef(channels) points at the local variable, which must outlive the call. A
    // grad_output of {8, 16, 32, 32} gives bias sizes {16}.
    auto [grad_input, grad_weight, grad_bias] = at::convolution_backward(
        host_alias(grad_output), host_alias(input), host_alias(weight), c10::IntArrayRef(channels), stride, padding,
        dilation, transposed, output_padding, groups, output_mask);
    return {on_device(grad_input, input.device()), on_device(grad_weight, input.device()),
            on_device(grad_bias, input.device())};
}

}  // namespace

// The temporary HostView releases its storage reference on return, so the caller must keep `t`
// alive for as long as it uses the alias.
at::Tensor host_alias(const at::Tensor& t) {
    return t.is_cpu() ? t : HostView::of(t).tensor();
}

}  // namespace qeltrix::detail

TORCH_LIBRARY_IMPL(aten, PrivateUse1, m) {
    using namespace qeltrix::detail;
    m.impl("empty.memory_format", TORCH_FN(npu_empty));
    m.impl("empty_strided", TORCH_FN(npu_empty_strided));
    // The view operators change metadata and share the storage, so ATen's own functions serve and
    // nothing needs to wait for the queue.
    m.impl("as_strided", TORCH_FN(at::native::as_strided_tensorimpl));
    m.impl("view", TORCH_FN(at::native::view));
    m.impl("_reshape_alias", TORCH_FN(at::native::_reshape_alias));
    m.impl("resize_", TORCH_FN(npu_resize_));
    m.impl("_copy_from", TORCH_FN(npu_copy_from));
    m.impl("_copy_from_and_resize", TORCH_FN(npu_copy_from_and_resize));
    m.impl("_local_scalar_dense", TORCH_FN(npu_local_scalar_dense));
    // This overload and the source_Tensor one work out offset and sizes, then call set_ again,
    // which arrives at npu_set_storage.
    m.impl("set_.source_Storage", TORCH_FN(at::native::set_));
    m.impl("set_.source_Storage_storage_offset", TORCH_FN(npu_set_storage));
    m.impl("set_.source_Tensor", TORCH_FN(at::native::set_tensor_));
    m.impl("set_", TORCH_FN(npu_set_empty));
    m.impl("convolution_overrideable", TORCH_FN(npu_convolution));
    m.impl("convolution_backward_overrideable", TORCH_FN(npu_convolution_backward));
}

// The `_` namespace covers operators of every library, which is why npu_fallback checks the name
// itself.
TORCH_LIBRARY_IMPL(_, PrivateUse1, m) {
    m.fallback(torch::CppFunction::makeFromBoxedFunction<&qeltrix::detail::npu_fallback>());
}

namespace at_npu::native {

// The format belongs to the memory block, not the tensor, so views of one storage report the same
// number. Tensors without storage, or whose memory did not come from the device allocator, report
// the default.
int64_t get_npu_format(const at::Tensor& tensor) {
    TORCH_CHECK(tensor.defined(), "get_npu_format: the tensor is undefined");
    const c10::TensorImpl* impl = tensor.unsafeGetTensorImpl();
    if (!impl->has_storage()) {
        return qeltrix::detail::kDefaultFormat;
    }
    const qeltrix::detail::Block* b = qeltrix::detail::device_block(impl->unsafe_storage().data_ptr());
    return b != nullptr ? b->format.load(std::memory_order_relaxed) : qeltrix::detail::kDefaultFormat;
}

// The format number is only recorded on the block: sizes, strides and byte count are those of a
// plain contiguous tensor.
at::Tensor empty_with_format(c10::IntArrayRef sizes, const c10::TensorOptions& options, int64_t format,
                             bool keep_format) {
    c10::DeviceIndex index = -1;
    if (options.has_device()) {
        TORCH_CHECK(options.device().type() == c10::DeviceType::PrivateUse1,
                    "empty_with_format: expected an npu device, got ", options.device());
        index = options.device().index();
    }
    qeltrix::detail::DeviceScope scope(index);
    at::Tensor t = at::detail::empty_generic(sizes, qeltrix::detail::device_allocator(),
                                             c10::DispatchKeySet(c10::DispatchKey::PrivateUse1),
                                             c10::typeMetaToScalarType(options.dtype()), std::nullopt);
    qeltrix::detail::device_block(t.storage().data_ptr())->format.store(format, std::memory_order_relaxed);
    return t;
}

}  // namespace at_npu::native

namespace qeltrix::testing {

// Takes effect at once, not in stream order, and for every tensor sharing the block. Memory that
// has no block of the device allocator is refused.
void set_format(const at::Tensor& tensor, int64_t format) {
    TORCH_CHECK(tensor.defined() && tensor.unsafeGetTensorImpl()->has_storage(),
                "set_format: the tensor has no storage");
    detail::Block* b = detail::device_block(tensor.unsafeGetTensorImpl()->unsafe_storage().data_ptr());
    TORCH_CHECK(b != nullptr, "set_format: the tensor is not npu memory (device ", tensor.device(), ")");
    b->format.store(format, std::memory_order_relaxed);
}

}  // namespace qeltrix::testing
