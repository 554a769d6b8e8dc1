// frequency_regulator: hands a requested frequency to the accelerator and
// returns the one value the vendor operator writes back.
#include <limits>

#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {

namespace {
constexpr char FREQUENCY_REGULATOR_OP_NAME[] = "krinnFrequencyRegulator";
// The vendor writes an unsigned 32-bit value; the framework has no such
// tensor type, so a signed 32-bit tensor is handed over under this code.
constexpr kriDataType VENDOR_DT_UINT32 = 8;
constexpr int64_t PLAIN_ND_FORMAT = 2;
}  // namespace

namespace infer {
// The check and the working output of both kernels, named as the device
// kernel because a failing check reports the function it sits in.
template <class Outputs>
at::Tensor frequency_regulator_impl_npu(int64_t freq) {
    TORCH_CHECK(freq >= 0 && freq <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()),
                "freq must be in range [0, UINT32_MAX], but got ", freq);
    // No device index: the current device.
    return Outputs::Empty({1}, Outputs::CurrentDevice(at::kInt), PLAIN_ND_FORMAT);
}
}  // namespace infer

// What the caller gets: the working output widened to int64.
at::Tensor frequency_regulator_meta(int64_t freq) {
    return infer::frequency_regulator_impl_npu<MetaOutputs>(freq).to(at::kLong);
}

at::Tensor frequency_regulator_impl_npu(int64_t freq) {
    at::Tensor result = infer::frequency_regulator_impl_npu<NpuOutputs>(freq);
    EXEC_NPU_CMD<FREQUENCY_REGULATOR_OP_NAME>(static_cast<uint32_t>(freq), TensorWrapper{result, VENDOR_DT_UINT32});
    // Issued after the launch was queued, so it reads what the launch wrote.
    return result.to(at::kLong);
}

}  // namespace zeb
