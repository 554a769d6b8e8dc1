// la_preprocess: re-lays query, key and value from [batch, seq, heads, dim]
// into half-precision [batch, heads, aligned seq, dim], the sequence padded
// up to a multiple of align_len (the layout `la` takes by default).
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {

namespace {
constexpr char LAPREPROCESS_NAME[] = "krinnLaPreprocess";
constexpr int64_t EXPECTED_TENSOR_DIMENSION = 4;

// Smallest multiple of align (> 0) not below len (>= 0); false when that
// multiple does not fit in int64. Never forms len + align - 1, which can
// overflow even when the result fits. A symbolic length stands for a real
// tensor's, which the rounding of the real call checks.
bool AlignUp(int64_t len, int64_t align, int64_t* aligned) {
    const int64_t blocks = len / align + (len % align != 0 ? 1 : 0);
    return !__builtin_mul_overflow(blocks, align, aligned);
}

bool AlignUp(const c10::SymInt& len, int64_t align, c10::SymInt* aligned) {
    if (const auto concrete = len.maybe_as_int()) {
        int64_t product = 0;
        if (!AlignUp(*concrete, align, &product)) {
            return false;
        }
        *aligned = product;
        return true;
    }
    *aligned = ((len + (align - 1)) / align) * align;
    return true;
}
}  // namespace

namespace infer {
// Checks and outputs of both kernels, named as the device kernel because a
// failing check reports the function it sits in.
template <class Outputs>
TensorTriple la_preprocess_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                              int64_t align_len) {
    TORCH_CHECK(align_len > 0, "align_len must be positive, but got ", align_len);
    TORCH_CHECK(query.dim() == EXPECTED_TENSOR_DIMENSION, "Query must be 4D tensor");
    TORCH_CHECK(key.dim() == EXPECTED_TENSOR_DIMENSION, "Key must be 4D tensor");
    TORCH_CHECK(value.dim() == EXPECTED_TENSOR_DIMENSION, "Value must be 4D tensor");

    using Size = typename Outputs::Size;
    const auto qs = Outputs::Sizes(query);
    const auto ks = Outputs::Sizes(key);
    const auto vs = Outputs::Sizes(value);
    const Size& batch = qs[0];
    const Size& q_seq_len = qs[1];
    const Size& k_seq_len = ks[1];
    const Size& v_seq_len = vs[1];
    const Size& q_head_num = qs[2];
    const Size& k_head_num = ks[2];
    const Size& v_head_num = vs[2];
    const Size& q_head_dim = qs[3];
    const Size& k_head_dim = ks[3];
    const Size& v_head_dim = vs[3];

    TORCH_CHECK(q_head_num == k_head_num && q_head_num == v_head_num, "head_num of query/key/value must match, got ",
                q_head_num, ", ", k_head_num, ", ", v_head_num);
    TORCH_CHECK(q_head_dim == k_head_dim && q_head_dim == v_head_dim, "head_dim of query/key/value must match, got ",
                q_head_dim, ", ", k_head_dim, ", ", v_head_dim);

    Size q_aligned = 0;
    Size k_aligned = 0;
    Size v_aligned = 0;
    for (auto [len, aligned] :
         {std::pair{&q_seq_len, &q_aligned}, std::pair{&k_seq_len, &k_aligned}, std::pair{&v_seq_len, &v_aligned}}) {
        TORCH_CHECK(AlignUp(*len, align_len, aligned), "align_len is too large: sequence length ", *len, " aligned to ",
                    align_len, " exceeds the int64 range");
    }

    // Half precision whatever the inputs are: the layout `la` consumes.
    const at::TensorOptions options = query.options().dtype(at::kHalf);
    const int64_t format = Outputs::Format(query);
    at::Tensor queryOut = Outputs::Empty({batch, q_head_num, q_aligned, q_head_dim}, options, format);
    at::Tensor keyOut = Outputs::Empty({batch, k_head_num, k_aligned, k_head_dim}, options, format);
    at::Tensor valueOut = Outputs::Empty({batch, v_head_num, v_aligned, v_head_dim}, options, format);
    return std::make_tuple(std::move(queryOut), std::move(keyOut), std::move(valueOut));
}
}  // namespace infer

TensorTriple la_preprocess_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                              int64_t align_len) {
    auto outputs = infer::la_preprocess_sorvil_sd_impl_npu<NpuOutputs>(query, key, value, align_len);
    auto& [queryOut, keyOut, valueOut] = outputs;
    EXEC_NPU_CMD<LAPREPROCESS_NAME>(query, key, value, align_len, queryOut, keyOut, valueOut);
    return outputs;
}

TensorTriple la_preprocess_meta(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                int64_t align_len) {
    return infer::la_preprocess_sorvil_sd_impl_npu<MetaOutputs>(query, key, value, align_len);
}

}  // namespace zeb
