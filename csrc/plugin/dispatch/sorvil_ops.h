// Implementation functions of the sixteen `sorvilsd` operators, with the
// parameter types the framework maps each schema to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <ATen/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/OptionalArrayRef.h>

namespace zeb {

using TensorPair = std::tuple<at::Tensor, at::Tensor>;
using TensorTriple = std::tuple<at::Tensor, at::Tensor, at::Tensor>;

// The name must stay a single function, not an overload set: registration takes its address as the
// template argument of `OnTensorDevice`, and the autograd kernel derives its typed signature from
// `decltype` of that address. Each parameter has to be the C++ type the schema maps to, so a
// schema `float` is `double` and an `int` is `int64_t`; a narrower type is rejected by the
// framework. Changing a parameter therefore means changing the schema and the `_meta` function
// along with it.
TensorPair la_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                 const std::optional<at::Tensor>& atten_mask,
                                 const std::optional<at::Tensor>& alibi_mask,
                                 const std::optional<at::Tensor>& drop_mask, double scale_value, int64_t head_num,
                                 std::string input_layout, double keep_prob, int64_t pre_tokens, int64_t next_tokens,
                                 bool is_highPrecision);

// `epsilon` is optional in the schema as well as defaulted: a caller who leaves it out sends 1e-5,
// while one who passes None sends an empty optional, so the body has to handle both. An absent
// `weight` or `bias` is skipped by the device check.
at::Tensor adaln_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                                    const std::optional<at::Tensor>& weight, const std::optional<at::Tensor>& bias,
                                    const std::optional<double>& epsilon);

// Takes the same arguments as `adaln`, in the same order. The tuple is flattened on the way out:
// the boxed entry pushes its three tensors as separate results, and the autograd kernel gives the
// same error node to each one that is defined and of a differentiable type.
TensorTriple adaln_v2_sorvil_sd_impl_npu(const at::Tensor& x, const at::Tensor& scale, const at::Tensor& shift,
                                         const std::optional<at::Tensor>& weight, const std::optional<at::Tensor>& bias,
                                         const std::optional<double>& epsilon);

// If any one of the three inputs requires grad while grad mode is on, all three results are tied
// to the error node, even the one re-laid from an input that needs no gradient.
TensorTriple la_preprocess_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                              int64_t align_len);

// The integer lists are non-owning views that must not be kept beyond the call. An
// `OptionalArrayRef` keeps None apart from an empty list. Lists of integers hold no tensor, so the
// device scan passes over them, but `select_idx` and `select_num_idx` must be where `query` is:
// with `query` on the accelerator and `select_idx` on the host, the call is refused and argument 3
// is named.
TensorPair rainfusionattention_sorvil_sd_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value, const at::Tensor& select_idx,
    const at::Tensor& select_num_idx, c10::ArrayRef<int64_t> blockshape, const std::optional<at::Tensor>& attn_mask,
    c10::OptionalArrayRef<int64_t> actual_seq_qlen, c10::OptionalArrayRef<int64_t> actual_seq_kvlen,
    const std::optional<at::Tensor>& block_table, std::string q_input_layout, std::string kv_input_layout,
    int64_t head_num, int64_t mask_type, double scale, int64_t inner_precise, int64_t block_size);

// Arguments are matched to the schema by position and type, not by name. Swapping two neighbours
// of the same type here, such as `num_heads` and `num_key_value_heads`, would still register and
// would silently exchange their values.
at::Tensor ada_block_sparse_attention_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                               const at::Tensor& sparse_mask, const at::Tensor& sparse_count_table,
                                               std::string input_layout, int64_t sparse_size, int64_t num_heads,
                                               int64_t num_key_value_heads, double scale_value, bool causal,
                                               int64_t inner_precise, int64_t pre_tokens, int64_t next_tokens,
                                               c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                               c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv);

// The sequence lengths come right after `key` here, whereas `ada_block_sparse_attention` takes
// them last, so an argument list cannot be carried over from one to the other.
TensorPair sparse_block_estimate_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key,
                                                    c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                                    c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
                                                    std::string input_layout, int64_t stride, int64_t sparse_size,
                                                    int64_t num_heads, int64_t num_key_value_heads, double scale_value,
                                                    double threshold, bool causal, bool keep_sink, bool keep_recent,
                                                    double row_sparse);

// `eps` is a plain `double`, unlike the optional `epsilon` of `adaln`, so None never reaches the
// body. `normalized_shape` has no default and must be given by the caller.
TensorTriple layernorm_sorvil_sd_impl_npu(const at::Tensor& input, c10::ArrayRef<int64_t> normalized_shape,
                                          const std::optional<at::Tensor>& weight,
                                          const std::optional<at::Tensor>& bias, double eps, int64_t impl_mode);

// The schema fixes the result at two tensors, so the second slot exists whatever
// `softmax_lse_flag` says. An undefined tensor in it is tolerated by the autograd kernel, which
// attaches history to defined outputs only.
TensorPair block_sparse_attention_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                           const std::optional<at::Tensor>& block_sparse_mask,
                                           c10::ArrayRef<int64_t> block_shape, std::string q_input_layout,
                                           std::string kv_input_layout, int64_t num_key_value_heads, double scale_value,
                                           int64_t inner_precise, c10::OptionalArrayRef<int64_t> actual_seq_lengths,
                                           c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
                                           int64_t softmax_lse_flag, const std::optional<at::Tensor>& q_dequant_scale,
                                           const std::optional<at::Tensor>& k_dequant_scale,
                                           const std::optional<at::Tensor>& v_dequant_scale);

// The four `ScalarType` parameters are checked on the dispatcher's stack before unboxing narrows
// them. With 20 arguments, `query_dtype` is index 16, read at `stack[base + 16]`: a caller's 300
// is refused there, while narrowing it to 8 bits first would give 44. None is not an integer and
// passes.
TensorPair eagle_quant_block_sparse_attention_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& block_sparse_mask, c10::ArrayRef<int64_t> block_shape, std::string q_input_layout,
    std::string kv_input_layout, int64_t num_key_value_heads, double scale_value, int64_t inner_precise,
    c10::OptionalArrayRef<int64_t> actual_seq_lengths, c10::OptionalArrayRef<int64_t> actual_seq_lengths_kv,
    int64_t softmax_lse_flag, const std::optional<at::Tensor>& query_scale, const std::optional<at::Tensor>& key_scale,
    const std::optional<at::Tensor>& value_scale, const std::optional<c10::ScalarType>& query_dtype,
    const std::optional<c10::ScalarType>& key_dtype, const std::optional<c10::ScalarType>& value_dtype,
    const std::optional<c10::ScalarType>& output_dtype);

// The dtype parameters are plain integers here, not `ScalarType`, so the dtype checks of the
// device guard do not look at them and a caller's 300 arrives as 300. `metadata` is checked like
// any other tensor: if it is on another device than `query`, the call is refused and argument 16
// is named.
TensorPair quant_flash_attn_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value, const at::Tensor& q_descale,
    const at::Tensor& k_descale, const at::Tensor& v_descale, int64_t q_quant_mode, int64_t k_quant_mode,
    int64_t v_quant_mode, const std::optional<at::Tensor>& block_table, const std::optional<at::Tensor>& cu_seqlens_q,
    const std::optional<at::Tensor>& cu_seqlens_kv, const std::optional<at::Tensor>& seqused_q,
    const std::optional<at::Tensor>& seqused_kv, const std::optional<at::Tensor>& sinks,
    const std::optional<at::Tensor>& attn_mask, const std::optional<at::Tensor>& metadata,
    const std::optional<int64_t>& q_dtype, const std::optional<int64_t>& k_dtype, const std::optional<int64_t>& v_dtype,
    const std::optional<int64_t>& q_descale_dtype, const std::optional<int64_t>& k_descale_dtype,
    const std::optional<int64_t>& v_descale_dtype, int64_t quant_block_size_qs, int64_t quant_block_size_ks,
    int64_t quant_block_size_vs, double softmax_scale, int64_t mask_mode, int64_t win_left, int64_t win_right,
    int64_t max_seqlen_q, int64_t max_seqlen_kv, std::string layout_q, std::string layout_kv, std::string layout_out,
    int64_t softmax_precision, int64_t return_softmax_lse);

// Every tensor is optional. With none given, the scan finds no device, and the body runs on the
// calling thread's current one without a switch. If the only tensors given are on the host, the
// call still arrives here through the composite binding, but the guard refuses it before the body
// runs.
at::Tensor quant_flash_attn_metadata_impl_npu(
    int64_t num_heads_q, int64_t num_heads_kv, int64_t head_dim, int64_t q_quant_mode, int64_t k_quant_mode,
    int64_t v_quant_mode, const std::optional<at::Tensor>& cu_seqlens_q, const std::optional<at::Tensor>& cu_seqlens_kv,
    const std::optional<at::Tensor>& seqused_q, const std::optional<at::Tensor>& seqused_kv,
    const std::optional<int64_t>& batch_size, const std::optional<int64_t>& max_seqlen_q,
    const std::optional<int64_t>& max_seqlen_kv, const std::optional<int64_t>& q_dtype,
    const std::optional<int64_t>& k_dtype, const std::optional<int64_t>& v_dtype,
    const std::optional<int64_t>& mask_mode, const std::optional<int64_t>& win_left,
    const std::optional<int64_t>& win_right, const std::optional<std::string>& layout_q,
    const std::optional<std::string>& layout_kv, const std::optional<std::string>& layout_out);

// Only `out_dtype`, the last of 47 arguments (index 46), is a `ScalarType` and gets the dtype
// check; the other dtype parameters are unchecked integers. From `block_table` to `learnable_sink`
// run thirteen optional tensors of one type, so a slip in their order is caught neither by the
// compiler nor at registration.
TensorPair fused_infer_attention_score_v2_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& query_rope, const std::optional<at::Tensor>& key_rope,
    const std::optional<at::Tensor>& pse_shift, const std::optional<at::Tensor>& atten_mask,
    c10::OptionalArrayRef<int64_t> actual_seq_qlen, c10::OptionalArrayRef<int64_t> actual_seq_kvlen,
    const std::optional<at::Tensor>& block_table, const std::optional<at::Tensor>& dequant_scale1,
    const std::optional<at::Tensor>& quant_scale1, const std::optional<at::Tensor>& dequant_scale2,
    const std::optional<at::Tensor>& dequant_scale_query, const std::optional<at::Tensor>& dequant_scale_key,
    const std::optional<at::Tensor>& dequant_offset_key, const std::optional<at::Tensor>& dequant_scale_value,
    const std::optional<at::Tensor>& dequant_offset_value, const std::optional<at::Tensor>& dequant_scale_key_rope,
    const std::optional<at::Tensor>& quant_scale_out, const std::optional<at::Tensor>& quant_offset_out,
    const std::optional<at::Tensor>& learnable_sink, int64_t num_query_heads, int64_t num_key_value_heads,
    double softmax_scale, int64_t pre_tokens, int64_t next_tokens, std::string input_layout, int64_t sparse_mode,
    int64_t block_size, int64_t query_quant_mode, int64_t key_quant_mode, int64_t value_quant_mode,
    int64_t inner_precise, bool return_softmax_lse, const std::optional<int64_t>& query_dtype,
    const std::optional<int64_t>& key_dtype, const std::optional<int64_t>& value_dtype,
    const std::optional<int64_t>& query_rope_dtype, const std::optional<int64_t>& key_rope_dtype,
    const std::optional<int64_t>& key_shared_prefix_dtype, const std::optional<int64_t>& value_shared_prefix_dtype,
    const std::optional<int64_t>& dequant_scale_query_dtype, const std::optional<int64_t>& dequant_scale_key_dtype,
    const std::optional<int64_t>& dequant_scale_value_dtype, const std::optional<int64_t>& dequant_scale_key_rope_dtype,
    const std::optional<c10::ScalarType>& out_dtype);

// The first accelerator tensor decides the device. With `a` on the host and `b` on the
// accelerator, `a` is remembered, `b` sets the device, and the error then names `a`. A wrapped
// number is exempt and may still be on the host when the body starts.
at::Tensor mul_add_sorvil_sd_impl_npu(const at::Tensor& a, const at::Tensor& b, const at::Tensor& c);

// The eleven tensors are positional: three results first, then the eight reduced ones, in schema
// order. `is_training` does not bring a backward with it; outputs of inputs that require grad
// still raise when differentiated.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
           at::Tensor, at::Tensor>
norm_rope_concat_sorvil_sd_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& encoder_query, const std::optional<at::Tensor>& encoder_key,
    const std::optional<at::Tensor>& encoder_value, const std::optional<at::Tensor>& norm_query_weight,
    const std::optional<at::Tensor>& norm_query_bias, const std::optional<at::Tensor>& norm_key_weight,
    const std::optional<at::Tensor>& norm_key_bias, const std::optional<at::Tensor>& norm_added_query_weight,
    const std::optional<at::Tensor>& norm_added_query_bias, const std::optional<at::Tensor>& norm_added_key_weight,
    const std::optional<at::Tensor>& norm_added_key_bias, const std::optional<at::Tensor>& rope_sin,
    const std::optional<at::Tensor>& rope_cos, int64_t norm_type, int64_t norm_added_type, int64_t rope_type,
    int64_t concat_order, double eps, bool is_training);

// With no tensor to take a device from, this acts on the calling thread's current device, so a
// caller aiming at another one must make it current first. The `BackendSelect` binding runs this
// function directly instead of redispatching to the `PrivateUse1` kernel.
at::Tensor frequency_regulator_impl_npu(int64_t freq);

}  // namespace zeb
