// Hands the frame one argument of the kind ZEB_ARG_KIND, which is outside
// its closed set. Built only by tests that expect the build to fail at the
// frame's static_assert.
#include <string>

#include "frame/exec_npu_cmd.h"

namespace {
constexpr char kTestCopy[] = "krinnTestCopy";
}  // namespace

void ZebPassArgumentKind(const at::Tensor& tensor) {
    ZEB_ARG_KIND value{};
    zeb::EXEC_NPU_CMD<kTestCopy>(tensor, value);
}
