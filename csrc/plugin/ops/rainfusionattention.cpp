// rainfusionattention: block-sparse attention over selected blocks. Both
// outputs take the query's options: the query's shape and
// [size 0, size 1, size 2 of query].
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
// Checks the two layout names and the query's rank, allocates both outputs, then has the vendor
// operator fill them. The checks and allocation sit in one template over the output policy, so the
// Meta and device kernels refuse the same layouts and ranks and infer sizes by the same rule. The
// Meta kernel stops there; the device kernel goes on to turn optional arguments into plain ones
// and launch the operator.
constexpr char RAINFUSIONATTENTIONOP_NAME[] = "krinnRainFusionAttention";

// The match is exact and case-sensitive: "tnd" or an empty name is refused.
bool IsTndOrBnsd(const std::string& layout) {
    return Is(layout, "TND") || Is(layout, "BNSD");
}

// The checks and the outputs, for the device kernel and the Meta kernel.
template <class Outputs>
TensorPair rainfusionattention_sorvil_sd_impl_npu(const at::Tensor& query, const std::string& q_input_layout,
                                                  const std::string& kv_input_layout) {
    // The checks run before either allocation, so a refused call creates no output.
    TORCH_CHECK(IsTndOrBnsd(q_input_layout), "q_input_layout only supports 'TND' and 'BNSD' now.");
    TORCH_CHECK(IsTndOrBnsd(kv_input_layout), "kv_input_layout only supports 'TND' and 'BNSD' now.");
    // The second output is cut from the first three sizes of the query.
    TORCH_CHECK(query.dim() >= 3, "query must have at least 3 dimensions, but got ", query.dim(), ".");

    const auto sizes = Outputs::Sizes(query);
    at::Tensor attention_out = EmptyOutput<Outputs>(sizes, query.options(), query);
    // Indices 0 to 2 exist only because of the rank check above. A query of [2, 8, 1024, 64] gives
    // [2, 8, 1024] here; a three-dimensional query gives two outputs of equal shape.
    at::Tensor second_out = EmptyOutput<Outputs>({sizes[0], sizes[1], sizes[2]}, query.options(), query);
    return {attention_out, second_out};
}

}  // namespace

// Only the query and the two layouts are used; the other arguments are not checked here.
TensorPair rainfusionattention_meta(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                    const at::Tensor& select_idx, const at::Tensor& select_num_idx,
                                    c10::ArrayRef<int64_t> blockshape, const std::optional<at::Tensor>& attn_mask,
                                    c10::OptionalArrayRef<int64_t> actual_seq_qlen,
                                    c10::OptionalArrayRef<int64_t> actual_seq_kvlen,
                                    const std::optional<at::Tensor>& block_table, std::string q_input_layout,
                                    std::string kv_input_layout, int64_t head_num, int64_t mask_type, double scale,
                                    int64_t inner_precise, int64_t block_size) {
    return rainfusionattention_sorvil_sd_impl_npu<MetaOutputs>(query, q_input_layout, kv_input_layout);
}

TensorPair rainfusionattention_sorvil_sd_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value, const at::Tensor& select_idx,
    const at::Tensor& select_num_idx, c10::ArrayRef<int64_t> blockshape, const std::optional<at::Tensor>& attn_mask,
    c10::OptionalArrayRef<int64_t> actual_seq_qlen, c10::OptionalArrayRef<int64_t> actual_seq_kvlen,
    const std::optional<at::Tensor>& block_table, std::string q_input_layout, std::string kv_input_layout,
    int64_t head_num, int64_t mask_type, double scale, int64_t inner_precise, int64_t block_size) {
    // The explicit template argument selects the three-argument template above, so this is not a
    // recursive call.
    TensorPair outputs = rainfusionattention_sorvil_sd_impl_npu<NpuOutputs>(query, q_input_layout, kv_input_layout);
    // These names refer into outputs, so the tensors handed to the operator are the ones returned.
    const auto& [attention_out, second_out] = outputs;

    const at::Tensor& mask = ValueOrUndefined(attn_mask);
    // An absent list becomes an empty one, so the operator cannot tell the two apart.
    const c10::ArrayRef<int64_t> seq_qlen = actual_seq_qlen.has_value() ? *actual_seq_qlen : c10::ArrayRef<int64_t>();
    const c10::ArrayRef<int64_t> seq_kvlen =
        actual_seq_kvlen.has_value() ? *actual_seq_kvlen : c10::ArrayRef<int64_t>();
    const at::Tensor& table = ValueOrUndefined(block_table);
    // Both pointers borrow from the by-value string parameters, which must stay unmodified while
    // the pointers are in use.
    const char* q_layout = q_input_layout.c_str();
    const char* kv_layout = kv_input_layout.c_str();

    // Arguments are positional, with the outputs last: swapping neighbours of one type, such as
    // head_num and mask_type, would still compile.
    EXEC_NPU_CMD<RAINFUSIONATTENTIONOP_NAME>(query, key, value, select_idx, select_num_idx, blockshape, mask, seq_qlen,
                                             seq_kvlen, table, q_layout, kv_layout, head_num, mask_type, scale,
                                             inner_precise, block_size, attention_out, second_out);
    return outputs;
}

}  // namespace zeb
