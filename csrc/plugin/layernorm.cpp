// layernorm: normalizes input over its trailing normalized_shape block and
// returns the result with two per-group reduced tensors; impl_mode picks the
// vendor kernel's implementation and is passed through.
#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
constexpr char LAYER_NORM_OP_NAME[] = "krinnLayerNormWithImplMode";
}  // namespace

TensorTriple layernorm_sorvil_sd_impl_npu(const at::Tensor& input, c10::ArrayRef<int64_t> normalized_shape,
                                          const std::optional<at::Tensor>& weight,
                                          const std::optional<at::Tensor>& bias, double eps,
                                          int64_t impl_mode) {
    const at::Tensor& weightTensor = ValueOrUndefined(weight);
    const at::Tensor& biasTensor = ValueOrUndefined(bias);

    at::Tensor out = at_npu::native::empty_with_format(input.sizes(), input.options(),
                                                       at_npu::native::get_npu_format(input), false);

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
        if (input.size(i) == 0) {
            hasGroups = false;
        }
    }
    c10::SmallVector<int64_t, 8> reducedShape;
    if (hasGroups) {
        for (int64_t i = 0; i < beginAxis; ++i) {
            reducedShape.push_back(input.size(i));
        }
        reducedShape.append(normNdim, 1);
    } else {
        reducedShape.push_back(0);
    }
    at::Tensor mean = at_npu::native::empty_with_format(reducedShape, input.options(),
                                                        at_npu::native::get_npu_format(input), false);
    at::Tensor rstd = at_npu::native::empty_with_format(reducedShape, input.options(),
                                                        at_npu::native::get_npu_format(input), false);
    EXEC_NPU_CMD<LAYER_NORM_OP_NAME>(input, normalized_shape, weightTensor, biasTensor, eps, out, mean, rstd,
                                     impl_mode);
    return std::make_tuple(out, mean, rstd);
}

}  // namespace zeb
