// mul_add: out = vendor(a, b, c) with a, b [batch, seq, hidden] and c
// [batch, 1, hidden] broadcast along the sequence.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {

namespace {
constexpr char MUL_ADD_OP_NAME[] = "krinnMulAdd";
}  // namespace

namespace infer {
// Checks and output of both kernels. It bears the device kernel's name
// because a failing check reports the function it sits in.
template <class Outputs>
at::Tensor mul_add_sorvil_sd_impl_npu(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c) {
    TORCH_CHECK(a.dim() == 3, "mul_add: a must be 3D [batch_size, seq_len, hidden_size], got ", a.dim(), "D");
    TORCH_CHECK(b.dim() == 3, "mul_add: b must be 3D [batch_size, seq_len, hidden_size], got ", b.dim(), "D");
    TORCH_CHECK(c.dim() == 3, "mul_add: c must be 3D [batch_size, 1, hidden_size], got ", c.dim(), "D");
    // Ranks are known from here on: read each size array once.
    const auto as = Outputs::Sizes(a);
    const auto bs = Outputs::Sizes(b);
    const auto cs = Outputs::Sizes(c);
    TORCH_CHECK(as[0] == bs[0] && as[0] == cs[0], "mul_add: batch_size must match across inputs, got ", as[0], " vs ",
                bs[0], " vs ", cs[0]);
    TORCH_CHECK(as[2] == bs[2] && as[2] == cs[2], "mul_add: hidden_size must match across inputs, got ", as[2], " vs ",
                bs[2], " vs ", cs[2]);
    TORCH_CHECK(as[1] == bs[1], "mul_add: seq_len of a and b must match, got ", as[1], " vs ", bs[1]);
    TORCH_CHECK(cs[1] == 1, "mul_add: c.size(1) must be 1 (broadcast dim), got ", cs[1]);
    TORCH_CHECK(a.scalar_type() == b.scalar_type() && a.scalar_type() == c.scalar_type(),
                "mul_add: all inputs must have the same dtype");

    if (Outputs::Numel(a) == 0) {
        return at::empty_like(a);
    }
    return Outputs::Empty(as, a.options(), Outputs::Format(a));
}
}  // namespace infer

at::Tensor mul_add_sorvil_sd_impl_npu(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c) {
    at::Tensor out = infer::mul_add_sorvil_sd_impl_npu<NpuOutputs>(a, b, c);
    // An empty a gives an empty out and no launch.
    if (out.numel() == 0) {
        return out;
    }
    EXEC_NPU_CMD<MUL_ADD_OP_NAME>(a, b, c, out);
    return out;
}

at::Tensor mul_add_meta(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c) {
    return infer::mul_add_sorvil_sd_impl_npu<MetaOutputs>(a, b, c);
}

}  // namespace zeb
