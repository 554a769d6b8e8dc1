// Calls vendor pairs with argument lists that are not their declared
// parameter lists, one list per ZEB_ARG_LIST_CASE. Built only by tests that
// expect the build to fail at the pair's static_assert, naming the operator.
#include <cstdint>

#include "frame/exec_npu_cmd.h"

namespace {
constexpr char MUL_ADD_OP_NAME[] = "krinnMulAdd";
constexpr char FREQUENCY_REGULATOR_OP_NAME[] = "krinnFrequencyRegulator";
constexpr char UNDECLARED_OP_NAME[] = "krinnUndeclared";
}  // namespace

void ZebPassArgumentList(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c, at::Tensor& out, int64_t freq) {
#if ZEB_ARG_LIST_CASE == 1  // the last argument missing
    zeb::EXEC_NPU_CMD<MUL_ADD_OP_NAME>(a, b, c);
#elif ZEB_ARG_LIST_CASE == 2  // one argument too many
    zeb::EXEC_NPU_CMD<MUL_ADD_OP_NAME>(a, b, c, out, out);
#elif ZEB_ARG_LIST_CASE == 3  // int64_t where uint32_t is declared
    zeb::EXEC_NPU_CMD<FREQUENCY_REGULATOR_OP_NAME>(freq, zeb::TensorWrapper{out, KRI_DT_UINT32});
#elif ZEB_ARG_LIST_CASE == 4  // an integer list where a tensor is declared
    zeb::EXEC_NPU_CMD<MUL_ADD_OP_NAME>(a, b, c.sizes(), out);
#elif ZEB_ARG_LIST_CASE == 5  // a name no pair is declared under
    zeb::EXEC_NPU_CMD<UNDECLARED_OP_NAME>(a, out);
#endif
}
