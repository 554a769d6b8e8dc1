// la_preprocess: re-lays query, key and value from [batch, seq, heads, dim]
// into half-precision [batch, heads, aligned seq, dim], the sequence padded
// up to a multiple of align_len (the layout `la` takes by default).
#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
constexpr char LAPREPROCESS_NAME[] = "krinnLaPreprocess";
constexpr int64_t EXPECTED_TENSOR_DIMENSION = 4;

// Smallest multiple of align (> 0) not below len (>= 0); false when that
// multiple does not fit in int64. Never forms len + align - 1, which can
// overflow even when the result fits.
bool AlignUp(int64_t len, int64_t align, int64_t* aligned) {
    const int64_t blocks = len / align + (len % align != 0 ? 1 : 0);
    return !__builtin_mul_overflow(blocks, align, aligned);
}
}  // namespace

TensorTriple la_preprocess_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key,
                                              const at::Tensor& value, int64_t align_len) {
    TORCH_CHECK(align_len > 0, "align_len must be positive, but got ", align_len);
    TORCH_CHECK(query.dim() == EXPECTED_TENSOR_DIMENSION, "Query must be 4D tensor");
    TORCH_CHECK(key.dim() == EXPECTED_TENSOR_DIMENSION, "Key must be 4D tensor");
    TORCH_CHECK(value.dim() == EXPECTED_TENSOR_DIMENSION, "Value must be 4D tensor");

    const int64_t batch = query.size(0);
    const int64_t q_seq_len = query.size(1);
    const int64_t k_seq_len = key.size(1);
    const int64_t v_seq_len = value.size(1);
    const int64_t q_head_num = query.size(2);
    const int64_t k_head_num = key.size(2);
    const int64_t v_head_num = value.size(2);
    const int64_t q_head_dim = query.size(3);
    const int64_t k_head_dim = key.size(3);
    const int64_t v_head_dim = value.size(3);

    TORCH_CHECK(q_head_num == k_head_num && q_head_num == v_head_num,
                "head_num of query/key/value must match, got ", q_head_num, ", ", k_head_num, ", ", v_head_num);
    TORCH_CHECK(q_head_dim == k_head_dim && q_head_dim == v_head_dim,
                "head_dim of query/key/value must match, got ", q_head_dim, ", ", k_head_dim, ", ", v_head_dim);

    int64_t q_aligned = 0;
    int64_t k_aligned = 0;
    int64_t v_aligned = 0;
    for (auto [len, aligned] : {std::pair{q_seq_len, &q_aligned}, std::pair{k_seq_len, &k_aligned},
                                std::pair{v_seq_len, &v_aligned}}) {
        TORCH_CHECK(AlignUp(len, align_len, aligned), "align_len is too large: sequence length ", len,
                    " aligned to ", align_len, " exceeds the int64 range");
    }

    // Half precision whatever the inputs are: the layout `la` consumes.
    const at::TensorOptions options = query.options().dtype(at::kHalf);
    const int64_t format = at_npu::native::get_npu_format(query);
    at::Tensor queryOut =
        at_npu::native::empty_with_format({batch, q_head_num, q_aligned, q_head_dim}, options, format, false);
    at::Tensor keyOut =
        at_npu::native::empty_with_format({batch, k_head_num, k_aligned, k_head_dim}, options, format, false);
    at::Tensor valueOut =
        at_npu::native::empty_with_format({batch, v_head_num, v_aligned, v_head_dim}, options, format, false);
    EXEC_NPU_CMD<LAPREPROCESS_NAME>(query, key, value, align_len, queryOut, keyOut, valueOut);
    return std::make_tuple(queryOut, keyOut, valueOut);
}

}  // namespace zeb
