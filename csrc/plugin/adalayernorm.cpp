// adaln / adaln_v2: layer norm of x modulated by scale and shift, with an
// optional affine weight and bias. v2 also returns two per-row reduced
// tensors written by the same vendor kernel.
#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
constexpr char ADALAYER_NORM_OP_NAME[] = "krinnAdaLayerNorm";
constexpr char ADALAYER_NORM_V2_OP_NAME[] = "krinnAdaLayerNormV2";
constexpr int64_t EXPECTED_TENSOR_DIMENSION = 3;
// The schema default; an explicit None gets it too, so the vendor always
// receives a concrete value.
constexpr double DEFAULT_EPSILON = 1e-5;
}  // namespace

at::Tensor adaln_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                                    const std::optional<at::Tensor>& weight,
                                    const std::optional<at::Tensor>& bias,
                                    const std::optional<double>& epsilon) {
    const double eps = epsilon.value_or(DEFAULT_EPSILON);
    const at::Tensor& weightTensor = ValueOrUndefined(weight);
    const at::Tensor& biasTensor = ValueOrUndefined(bias);

    at::Tensor out = at_npu::native::empty_with_format(x.sizes(), x.options(), at_npu::native::get_npu_format(x),
                                                       false);
    EXEC_NPU_CMD<ADALAYER_NORM_OP_NAME>(x, scale, shift, weightTensor, biasTensor, eps, out);
    return out;
}

TensorTriple adaln_v2_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor& scale,
                                         const at::Tensor& shift, const std::optional<at::Tensor>& weight,
                                         const std::optional<at::Tensor>& bias,
                                         const std::optional<double>& epsilon) {
    TORCH_CHECK(x.dim() == EXPECTED_TENSOR_DIMENSION, "x must be 3D tensor");
    const double eps = epsilon.value_or(DEFAULT_EPSILON);
    const at::Tensor& weightTensor = ValueOrUndefined(weight);
    const at::Tensor& biasTensor = ValueOrUndefined(bias);

    at::Tensor out = at_npu::native::empty_with_format(x.sizes(), x.options(), at_npu::native::get_npu_format(x),
                                                       false);
    // One value per row: every size of x but the last, then 1.
    c10::SmallVector<int64_t, 3> reducedShape(x.sizes().begin(), x.sizes().end() - 1);
    reducedShape.push_back(1);
    // The reduced outputs keep x's dtype and format: the kernel writes them
    // in the input's precision.
    at::Tensor mean = at_npu::native::empty_with_format(reducedShape, x.options(),
                                                        at_npu::native::get_npu_format(x), false);
    at::Tensor rstd = at_npu::native::empty_with_format(reducedShape, x.options(),
                                                        at_npu::native::get_npu_format(x), false);
    EXEC_NPU_CMD<ADALAYER_NORM_V2_OP_NAME>(x, scale, shift, weightTensor, biasTensor, eps, out, mean, rstd);
    return std::make_tuple(out, mean, rstd);
}

}  // namespace zeb
