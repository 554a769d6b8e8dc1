// frequency_regulator: hands a requested frequency to the accelerator and
// returns the one value the vendor operator writes back.
#include <limits>

#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
constexpr char FREQUENCY_REGULATOR_OP_NAME[] = "krinnFrequencyRegulator";
// The vendor writes an unsigned 32-bit value; the framework has no such
// tensor type, so a signed 32-bit tensor is handed over under this code.
constexpr kriDataType VENDOR_DT_UINT32 = 8;
constexpr int64_t PLAIN_ND_FORMAT = 2;
}  // namespace

at::Tensor frequency_regulator_impl_npu(int64_t freq) {
    TORCH_CHECK(freq >= 0 && freq <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()),
                "freq must be in range [0, UINT32_MAX], but got ", freq);
    // No device index: the current device.
    const at::TensorOptions options =
        at::TensorOptions().device(qeltrix::utils::get_npu_device_type()).dtype(at::kInt);
    at::Tensor result = at_npu::native::empty_with_format({1}, options, PLAIN_ND_FORMAT, false);
    EXEC_NPU_CMD<FREQUENCY_REGULATOR_OP_NAME>(static_cast<uint32_t>(freq), TensorWrapper{result, VENDOR_DT_UINT32});
    // Issued after the launch was queued, so it reads what the launch wrote.
    return result.to(at::kLong);
}

}  // namespace zeb
