// Framework adapter for the accelerator: the `npu` device (the framework's
// PrivateUse1 backend), its streams, internal formats and command queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <ATen/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/Stream.h>
#include <c10/core/TensorOptions.h>
#include <c10/util/ArrayRef.h>

#include "kri/kri_runtime.h"

#define QELTRIX_API __attribute__((visibility("default")))

namespace qeltrix::utils {
// The accelerator's device type: the framework's PrivateUse1.
QELTRIX_API c10::DeviceType get_npu_device_type();
}  // namespace qeltrix::utils

namespace c10_npu {

class QELTRIX_API NPUStream {
public:
    explicit NPUStream(c10::Stream stream) : stream_(stream) {}
    c10::Stream unwrap() const { return stream_; }
    c10::DeviceIndex device_index() const { return stream_.device_index(); }
    // The runtime stream handle that vendor launches take.
    void* stream(bool need_empty = true) const;

private:
    c10::Stream stream_;
};

// Index -1 is the current device.
QELTRIX_API NPUStream getCurrentNPUStream(c10::DeviceIndex device_index = -1);

namespace option {
class QELTRIX_API OptionsManager {
public:
    // True when runtime log lines of this level are written.
    static bool isKRIGlobalLogOn(kriLogLevel level);
};
}  // namespace option

}  // namespace c10_npu

namespace at_npu::native {

// Internal format of a device tensor (2 is the plain ND format).
QELTRIX_API int64_t get_npu_format(const at::Tensor& tensor);

// A new contiguous device tensor with its own storage, tagged with `format`.
QELTRIX_API at::Tensor empty_with_format(c10::IntArrayRef sizes, const c10::TensorOptions& options, int64_t format,
                                         bool keep_format = false);

// A command on the current stream. The handler runs exactly once, either
// inside Run() (synchronous queue) or later on the submission thread, in
// submission order.
class QELTRIX_API OpCommand {
public:
    using Handler = std::function<int()>;

    OpCommand();
    ~OpCommand();
    OpCommand(const OpCommand&) = delete;
    OpCommand& operator=(const OpCommand&) = delete;

    OpCommand& Name(const std::string& name);
    void SetCustomHandler(Handler handler);
    void Run();

private:
    // Every call names its command: names that fit are kept without an
    // allocation.
    static constexpr size_t kInlineName = 47;
    char inlineName_[kInlineName + 1];
    size_t nameSize_ = 0;
    std::string longName_;
    Handler handler_;
};

}  // namespace at_npu::native
