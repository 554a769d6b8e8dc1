// adaln / adaln_v2: layer norm of x modulated by scale and shift, with an
// optional affine weight and bias. v2 also returns two per-row reduced
// tensors written by the same vendor kernel.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {

namespace {
constexpr char ADALAYER_NORM_OP_NAME[] = "krinnAdaLayerNorm";
constexpr char ADALAYER_NORM_V2_OP_NAME[] = "krinnAdaLayerNormV2";
constexpr int64_t EXPECTED_TENSOR_DIMENSION = 3;
// The schema default; an explicit None gets it too, so the vendor always
// receives a concrete value.
constexpr double DEFAULT_EPSILON = 1e-5;
}  // namespace

namespace infer {
// Checks and outputs of both kernels, named as the device kernels because a
// failing check reports the function it sits in.
template <class Outputs>
at::Tensor adaln_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor&, const at::Tensor&,
                                    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                                    const std::optional<double>&) {
    return Outputs::Empty(Outputs::Sizes(x), x.options(), Outputs::Format(x));
}

template <class Outputs>
TensorTriple adaln_v2_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor&, const at::Tensor&,
                                         const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                                         const std::optional<double>&) {
    TORCH_CHECK(x.dim() == EXPECTED_TENSOR_DIMENSION, "x must be 3D tensor");
    const auto sizes = Outputs::Sizes(x);
    at::Tensor out = Outputs::Empty(sizes, x.options(), Outputs::Format(x));
    // One value per row: every size of x but the last, then 1.
    c10::SmallVector<typename Outputs::Size, 3> reducedShape(sizes.begin(), sizes.end() - 1);
    reducedShape.emplace_back(1);
    // The reduced outputs keep x's dtype and format: the kernel writes them
    // in the input's precision.
    at::Tensor mean = Outputs::Empty(reducedShape, x.options(), Outputs::Format(x));
    at::Tensor rstd = Outputs::Empty(reducedShape, x.options(), Outputs::Format(x));
    return std::make_tuple(std::move(out), std::move(mean), std::move(rstd));
}
}  // namespace infer

at::Tensor adaln_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                                    const std::optional<at::Tensor>& weight, const std::optional<at::Tensor>& bias,
                                    const std::optional<double>& epsilon) {
    const double eps = epsilon.value_or(DEFAULT_EPSILON);
    const at::Tensor& weightTensor = ValueOrUndefined(weight);
    const at::Tensor& biasTensor = ValueOrUndefined(bias);

    at::Tensor out = infer::adaln_sorvil_sd_impl_npu<NpuOutputs>(x, scale, shift, weight, bias, epsilon);
    EXEC_NPU_CMD<ADALAYER_NORM_OP_NAME>(x, scale, shift, weightTensor, biasTensor, eps, out);
    return out;
}

TensorTriple adaln_v2_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                                         const std::optional<at::Tensor>& weight, const std::optional<at::Tensor>& bias,
                                         const std::optional<double>& epsilon) {
    auto outputs = infer::adaln_v2_sorvil_sd_impl_npu<NpuOutputs>(x, scale, shift, weight, bias, epsilon);
    auto& [out, mean, rstd] = outputs;
    const double eps = epsilon.value_or(DEFAULT_EPSILON);
    const at::Tensor& weightTensor = ValueOrUndefined(weight);
    const at::Tensor& biasTensor = ValueOrUndefined(bias);
    EXEC_NPU_CMD<ADALAYER_NORM_V2_OP_NAME>(x, scale, shift, weightTensor, biasTensor, eps, out, mean, rstd);
    return outputs;
}

at::Tensor adaln_meta(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                      const std::optional<at::Tensor>& weight, const std::optional<at::Tensor>& bias,
                      const std::optional<double>& epsilon) {
    return infer::adaln_sorvil_sd_impl_npu<MetaOutputs>(x, scale, shift, weight, bias, epsilon);
}

TensorTriple adaln_v2_meta(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                           const std::optional<at::Tensor>& weight, const std::optional<at::Tensor>& bias,
                           const std::optional<double>& epsilon) {
    return infer::adaln_v2_sorvil_sd_impl_npu<MetaOutputs>(x, scale, shift, weight, bias, epsilon);
}

}  // namespace zeb
