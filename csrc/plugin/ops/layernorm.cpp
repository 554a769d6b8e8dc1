// layernorm: normalizes input over its trailing normalized_shape block and
// returns the result with two per-group reduced tensors; impl_mode picks the
// vendor kernel's implementation and is passed through.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {

namespace {
constexpr char LAYER_NORM_OP_NAME[] = "krinnLayerNormWithImplMode";
}  // namespace

namespace infer {
// Check and outputs of both kernels, named as the device kernel because a
// failing check reports the function it sits in.
template <class Outputs>
TensorTriple layernorm_sorvil_sd_impl_npu(const at::Tensor& input, c10::ArrayRef<int64_t> normalized_shape,
                                          const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, double,
                                          int64_t) {
    const auto sizes = Outputs::Sizes(input);
    // out is allocated before the check.
    at::Tensor out = Outputs::Empty(sizes, input.options(), Outputs::Format(input));

    const size_t normNdim = normalized_shape.size();
    const int64_t inputNdim = input.dim();
    TORCH_CHECK(normNdim <= static_cast<size_t>(inputNdim),
                "normalized_shape must fit within input dimensions, but got normalized_shape.size()=", normNdim,
                " and input.dim()=", inputNdim);

    const int64_t beginAxis = inputNdim - static_cast<int64_t>(normNdim);
    // The group count is the product of the leading sizes; only whether it
    // is 0 matters, and testing for a zero size cannot overflow.
    bool hasGroups = true;
    for (int64_t i = 0; i < beginAxis; ++i) {
        if (sizes[i] == 0) {
            hasGroups = false;
        }
    }
    using Size = typename Outputs::Size;
    c10::SmallVector<Size, 8> reducedShape;
    if (hasGroups) {
        reducedShape.append(sizes.begin(), sizes.begin() + beginAxis);
        reducedShape.append(normNdim, Size(1));
    } else {
        reducedShape.emplace_back(0);
    }
    at::Tensor mean = Outputs::Empty(reducedShape, input.options(), Outputs::Format(input));
    at::Tensor rstd = Outputs::Empty(reducedShape, input.options(), Outputs::Format(input));
    return std::make_tuple(std::move(out), std::move(mean), std::move(rstd));
}
}  // namespace infer

TensorTriple layernorm_sorvil_sd_impl_npu(const at::Tensor& input, c10::ArrayRef<int64_t> normalized_shape,
                                          const std::optional<at::Tensor>& weight,
                                          const std::optional<at::Tensor>& bias, double eps, int64_t impl_mode) {
    auto outputs =
        infer::layernorm_sorvil_sd_impl_npu<NpuOutputs>(input, normalized_shape, weight, bias, eps, impl_mode);
    auto& [out, mean, rstd] = outputs;
    const at::Tensor& weightTensor = ValueOrUndefined(weight);
    const at::Tensor& biasTensor = ValueOrUndefined(bias);
    EXEC_NPU_CMD<LAYER_NORM_OP_NAME>(input, normalized_shape, weightTensor, biasTensor, eps, out, mean, rstd,
                                     impl_mode);
    return outputs;
}

TensorTriple layernorm_meta(const at::Tensor& input, c10::ArrayRef<int64_t> normalized_shape,
                            const std::optional<at::Tensor>& weight, const std::optional<at::Tensor>& bias, double eps,
                            int64_t impl_mode) {
    return infer::layernorm_sorvil_sd_impl_npu<MetaOutputs>(input, normalized_shape, weight, bias, eps, impl_mode);
}

}  // namespace zeb
