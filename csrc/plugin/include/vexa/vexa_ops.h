/*
 * The C signature of every vendor operator pair: a workspace query (the
 * operator's arguments, then the workspace size and executor out-parameters)
 * and a launch. The library checks each of its calls against these at
 * compile time; the vendor stand-in defines its pairs against the same
 * declarations, so a definition that differs from its declaration does not
 * compile. Adding a pair: its two declarations here and one line in
 * VEXA_OPERATOR_PAIRS.
 */
#ifndef VEXA_OPS_H
#define VEXA_OPS_H

#include <stdbool.h>
#include <stdint.h>

#include "kri/kri_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* la */
int krinnLaserAttentionGetWorkspaceSize(const kriTensor* query, const kriTensor* key, const kriTensor* value,
                                        const kriTensor* atten_mask, const kriTensor* alibi_mask,
                                        const kriTensor* drop_mask, double scale_value, int64_t head_num,
                                        const char* input_layout, double keep_prob, int64_t pre_tokens,
                                        int64_t next_tokens, bool is_highPrecision, const kriTensor* first_out,
                                        const kriTensor* attention_out, uint64_t* workspaceSize,
                                        kriOpExecutor** executor);
/* The launch receives none of the operator's arguments: tensors, scale and layout reach it only
   through the executor that the query filled in. So the query has to run first, and its two
   results go on unchanged, the size now by value. If the query writes 4096, the caller provides a
   workspace of 4096 bytes and passes 4096 here. The void pointer carries no length, so the
   compiler cannot notice a workspace that is too small. */
int krinnLaserAttention(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* adaln */
int krinnAdaLayerNormGetWorkspaceSize(const kriTensor* x, const kriTensor* scale, const kriTensor* shift,
                                      const kriTensor* weight, const kriTensor* bias, double epsilon,
                                      const kriTensor* out, uint64_t* workspaceSize, kriOpExecutor** executor);
/* C linkage gives a function name one signature, so a second declaration with other parameters is
   a compile error instead of an overload. That is what makes these declarations a check. It covers
   types only: x, scale, shift, weight and bias are the same pointer type, and a call that swaps
   scale and shift still compiles. */
int krinnAdaLayerNorm(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* adaln_v2 */
int krinnAdaLayerNormV2GetWorkspaceSize(const kriTensor* x, const kriTensor* scale, const kriTensor* shift,
                                        const kriTensor* weight, const kriTensor* bias, double epsilon,
                                        const kriTensor* out, const kriTensor* mean, const kriTensor* rstd,
                                        uint64_t* workspaceSize, kriOpExecutor** executor);
/* The query differs from krinnAdaLayerNormGetWorkspaceSize only by mean and rstd, placed after out
   and before the workspace size. Since C linkage allows no overload, the longer list needs a name
   of its own, and callers of the shorter one are left as they are. */
int krinnAdaLayerNormV2(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* la_preprocess */
int krinnLaPreprocessGetWorkspaceSize(const kriTensor* query, const kriTensor* key, const kriTensor* value,
                                      int64_t align_len, const kriTensor* aligned_query, const kriTensor* aligned_key,
                                      const kriTensor* aligned_value, uint64_t* workspaceSize,
                                      kriOpExecutor** executor);
/* align_len is what separates the three inputs from the three outputs. Outputs are passed as const
   kriTensor pointers just like inputs, so the type does not show the direction; the position does.
   Passing the aligned tensors first would compile. */
int krinnLaPreprocess(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* rainfusionattention */
int krinnRainFusionAttentionGetWorkspaceSize(const kriTensor* query, const kriTensor* key, const kriTensor* value,
                                             const kriTensor* select_idx, const kriTensor* select_num_idx,
                                             const kriIntArray* blockshape, const kriTensor* attn_mask,
                                             const kriIntArray* actual_seq_qlen, const kriIntArray* actual_seq_kvlen,
                                             const kriTensor* block_table, const char* q_input_layout,
                                             const char* kv_input_layout, int64_t head_num, int64_t mask_type,
                                             double scale, int64_t inner_precise, int64_t block_size,
                                             const kriTensor* attention_out, const kriTensor* second_out,
                                             uint64_t* workspaceSize, kriOpExecutor** executor);
/* Query and key/value layouts are two separate strings here, where krinnLaserAttention takes a
   single input_layout. The sequence lengths are kriIntArray, not tensors, so a length tensor has
   to be turned into an array before the query. Both outputs, attention_out and second_out, come
   after the last scalar, block_size. */
int krinnRainFusionAttention(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* ada_block_sparse_attention */
int krinnAdaBlockSparseAttentionGetWorkspaceSize(
    const kriTensor* query, const kriTensor* key, const kriTensor* value, const kriTensor* reserved_tensor_1,
    const kriTensor* reserved_tensor_2, const kriIntArray* actual_seq_lengths, const kriIntArray* actual_seq_lengths_kv,
    const kriTensor* reserved_tensor_3, const kriTensor* reserved_tensor_4, const kriTensor* reserved_tensor_5,
    const kriTensor* reserved_tensor_6, const kriTensor* reserved_tensor_7, const kriTensor* sparse_mask,
    const kriTensor* sparse_count_table, int64_t num_heads, double scale_value, int64_t pre_tokens, int64_t next_tokens,
    const char* input_layout, int64_t num_key_value_heads, int64_t fixed_zero, int64_t inner_precise,
    int64_t sparse_size, bool causal, const kriTensor* attention_out, uint64_t* workspaceSize,
    kriOpExecutor** executor);
/* The reserved tensors hold places in the argument list: two stand at positions 4 and 5, five more
   at 8 to 12, and sparse_mask follows at 13. They must stay in the call even when they carry
   nothing. Leaving one out shifts the later arguments by one, and exchanging a reserved tensor
   with sparse_mask goes unnoticed because the types are equal. */
int krinnAdaBlockSparseAttention(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* sparse_block_estimate */
int krinnSparseBlockEstimateGetWorkspaceSize(const kriTensor* query, const kriTensor* key,
                                             const kriIntArray* actual_seq_lengths,
                                             const kriIntArray* actual_seq_lengths_kv, const char* input_layout,
                                             int64_t stride, int64_t sparse_size, int64_t num_heads,
                                             int64_t num_key_value_heads, double scale_value, double threshold,
                                             bool causal, bool keep_sink, bool keep_recent, double row_sparse,
                                             const kriTensor* block_mask, const kriTensor* count_table,
                                             uint64_t* workspaceSize, kriOpExecutor** executor);
/* Scalars of different types stand side by side in this query: scale_value and threshold are
   doubles, then come three bools, then row_sparse as a double. C++ converts between them silently,
   so a row_sparse of 0.5 passed in the place of causal arrives as true. Check the order by name
   when editing a call. */
int krinnSparseBlockEstimate(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* layernorm */
int krinnLayerNormWithImplModeGetWorkspaceSize(const kriTensor* input, const kriIntArray* normalized_shape,
                                               const kriTensor* weight, const kriTensor* bias, double eps,
                                               const kriTensor* out, const kriTensor* mean, const kriTensor* rstd,
                                               int64_t impl_mode, uint64_t* workspaceSize, kriOpExecutor** executor);
/* impl_mode comes after the output tensors, unlike the other scalars, which precede them. A call
   built on the usual order of inputs, scalars and outputs has to add it last, just before the
   workspace size. The base name includes WithImplMode, and GetWorkspaceSize is appended to the
   whole of it. */
int krinnLayerNormWithImplMode(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* block_sparse_attention (first generation) */
int krinnBlockSparseAttentionGetWorkspaceSize(
    const kriTensor* query, const kriTensor* key, const kriTensor* value, const kriTensor* block_sparse_mask,
    const kriTensor* reserved_tensor_1, const kriIntArray* block_shape, const kriIntArray* actual_seq_lengths,
    const kriIntArray* actual_seq_lengths_kv, const kriTensor* reserved_tensor_2, const char* q_input_layout,
    const char* kv_input_layout, int64_t num_key_value_heads, int64_t fixed_zero_1, double scale_value,
    int64_t inner_precise, int64_t fixed_zero_2, int64_t fixed_max_1, int64_t fixed_max_2, int64_t softmax_lse_flag,
    const kriTensor* attention_out, const kriTensor* softmax_lse_out, uint64_t* workspaceSize,
    kriOpExecutor** executor);
/* softmax_lse_flag is an int64_t here, while the fused_infer_attention_score_v2 query takes
   return_softmax_lse as a bool. softmax_lse_out is a parameter whatever the flag says, so the
   argument count does not depend on it. The fixed_ parameters hold their positions in the same way
   as the reserved tensors. */
int krinnBlockSparseAttention(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* block_sparse_attention (second generation) */
int krinnBlockSparseAttentionV2GetWorkspaceSize(
    const kriTensor* query, const kriTensor* key, const kriTensor* value, const kriTensor* block_sparse_mask,
    const kriTensor* reserved_tensor_1, const kriIntArray* block_shape, const kriIntArray* actual_seq_lengths,
    const kriIntArray* actual_seq_lengths_kv, const kriTensor* reserved_tensor_2, const kriTensor* q_dequant_scale,
    const kriTensor* k_dequant_scale, const kriTensor* v_dequant_scale, const char* q_input_layout,
    const char* kv_input_layout, int64_t num_key_value_heads, int64_t fixed_zero_1, double scale_value,
    int64_t inner_precise, int64_t fixed_zero_2, int64_t fixed_max_1, int64_t fixed_max_2, int64_t softmax_lse_flag,
    const kriTensor* attention_out, const kriTensor* softmax_lse_out, uint64_t* workspaceSize,
    kriOpExecutor** executor);
/* Compared with the first generation, the query gains the three dequant scales between
   reserved_tensor_2 and q_input_layout. Everything from the layouts onwards therefore moves by
   three: q_input_layout goes from position 10 to 13, and attention_out from 20 to 23. A call moved
   over from the first generation needs the scales inserted there, not appended. */
int krinnBlockSparseAttentionV2(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* eagle_quant_block_sparse_attention */
int krinnEagleQuantBlockSparseAttentionGetWorkspaceSize(
    const kriTensor* query, const kriTensor* key, const kriTensor* value, const kriTensor* block_sparse_mask,
    const kriTensor* reserved_tensor_5, const kriIntArray* block_shape, const kriIntArray* actual_seq_lengths,
    const kriIntArray* actual_seq_lengths_kv, const kriTensor* reserved_tensor_9, const kriTensor* query_scale,
    const kriTensor* key_scale, const kriTensor* value_scale, const char* q_input_layout, const char* kv_input_layout,
    int64_t num_key_value_heads, int64_t reserved_int_16, double scale_value, int64_t inner_precise,
    int64_t reserved_int_19, int64_t reserved_int_20, int64_t reserved_int_21, int64_t softmax_lse_flag,
    const kriTensor* attention_out, const kriTensor* softmax_lse, uint64_t* workspaceSize, kriOpExecutor** executor);
/* The parameter types are, one by one, those of krinnBlockSparseAttentionV2GetWorkspaceSize, so
   the compiler accepts a call that names the wrong one of the two. The numbers in the reserved
   names count positions from 1: reserved_tensor_9 is the ninth argument and reserved_int_16 the
   sixteenth. In the V2 list the suffixes are mere running numbers. */
int krinnEagleQuantBlockSparseAttention(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* quant_flash_attn */
int krinnQuantFlashAttnGetWorkspaceSize(
    const kriTensor* query, const kriTensor* key, const kriTensor* value, const kriTensor* q_descale,
    const kriTensor* k_descale, const kriTensor* v_descale, const kriTensor* block_table, const kriTensor* cu_seqlens_q,
    const kriTensor* cu_seqlens_kv, const kriTensor* seqused_q, const kriTensor* seqused_kv, const kriTensor* sinks,
    const kriTensor* attn_mask, const kriTensor* metadata, int64_t q_quant_mode, int64_t k_quant_mode,
    int64_t v_quant_mode, int64_t quant_block_size_qs, int64_t quant_block_size_ks, int64_t quant_block_size_vs,
    double softmax_scale, int64_t mask_mode, int64_t win_left, int64_t win_right, int64_t max_seqlen_q,
    int64_t max_seqlen_kv, const char* layout_q, const char* layout_kv, const char* layout_out,
    int64_t softmax_precision, int64_t return_softmax_lse, const kriTensor* attention_out, const kriTensor* softmax_lse,
    uint64_t* workspaceSize, kriOpExecutor** executor);
/* Lengths come in as tensors here (cu_seqlens and seqused), not as the kriIntArray of the
   block-sparse operators. metadata, the last input tensor, has the name of the one output of
   krinnQuantFlashAttnMetadata, and both queries take the lengths, quant modes, mask mode, window
   and layouts. When one list changes, compare the other. */
int krinnQuantFlashAttn(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* quant_flash_attn_metadata */
int krinnQuantFlashAttnMetadataGetWorkspaceSize(
    const kriTensor* cu_seqlens_q, const kriTensor* cu_seqlens_kv, const kriTensor* seqused_q,
    const kriTensor* seqused_kv, int64_t batch_size, int64_t max_seqlen_q, int64_t max_seqlen_kv, int64_t num_heads_q,
    int64_t num_heads_kv, int64_t head_dim, int64_t q_quant_mode, int64_t k_quant_mode, int64_t v_quant_mode,
    int64_t q_dtype, int64_t k_dtype, int64_t v_dtype, int64_t mask_mode, int64_t win_left, int64_t win_right,
    const char* layout_q, const char* layout_kv, const char* layout_out, const kriTensor* metadata,
    uint64_t* workspaceSize, kriOpExecutor** executor);
/* No query, key or value tensor is passed, so head counts, head_dim and the three dtypes have to
   be given as integers. Fifteen int64_t arguments stand in a row, from batch_size to win_right,
   and the compiler sees no difference between them. The order is not that of krinnQuantFlashAttn:
   max_seqlen_q and max_seqlen_kv come before the quant modes here, but after the window there. */
int krinnQuantFlashAttnMetadata(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* fused_infer_attention_score_v2 */
int krinnEagleFusedInferAttentionScoreV5GetWorkspaceSize(
    const kriTensor* query, const kriTensorList* key, const kriTensorList* value, const kriTensor* pse_shift,
    const kriTensor* atten_mask, const kriIntArray* actual_seq_qlen, const kriIntArray* actual_seq_kvlen,
    const kriTensor* dequant_scale1, const kriTensor* quant_scale1, const kriTensor* dequant_scale2,
    const kriTensor* quant_scale_out, const kriTensor* quant_offset_out, const kriTensor* reserved13,
    const kriTensor* reserved14, const kriTensor* block_table, const kriTensor* reserved16, const kriTensor* reserved17,
    const kriTensor* dequant_scale_key, const kriTensor* dequant_offset_key, const kriTensor* dequant_scale_value,
    const kriTensor* dequant_offset_value, const kriTensor* reserved22, const kriTensor* reserved23,
    const kriTensor* reserved24, const kriTensor* query_rope, const kriTensor* key_rope,
    const kriTensor* dequant_scale_key_rope, const kriTensor* dequant_scale_query, const kriTensor* learnable_sink,
    const kriIntArray* reserved30, const kriIntArray* reserved31, int64_t num_query_heads, double softmax_scale,
    int64_t pre_tokens, int64_t next_tokens, const char* input_layout, int64_t num_key_value_heads, int64_t sparse_mode,
    int64_t inner_precise, int64_t block_size, int64_t reserved41, bool return_softmax_lse, int64_t query_quant_mode,
    int64_t key_quant_mode, int64_t value_quant_mode, int64_t reserved46, const kriTensor* attention_out,
    const kriTensor* softmax_lse, uint64_t* workspaceSize, kriOpExecutor** executor);
/* The query has 50 parameters, and the number in a reserved name is its position counted from 1,
   which helps in checking a call: reserved13 follows twelve arguments, and reserved46 stands just
   before attention_out at 47. The reserved places differ in type: 30 and 31 are int arrays, 41 and
   46 integers, the others tensors. key and value are tensor lists, so even a single tensor has to
   be wrapped in a list. */
int krinnEagleFusedInferAttentionScoreV5(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor,
                                         void* stream);

/* mul_add */
int krinnMulAddGetWorkspaceSize(const kriTensor* a, const kriTensor* b, const kriTensor* c, const kriTensor* out,
                                uint64_t* workspaceSize, kriOpExecutor** executor);
/* a, b and c share one type, so their order is left to the caller to get right. The output is an
   argument of the query, not of the launch, and so has to exist before the workspace size can be
   asked for. */
int krinnMulAdd(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* norm_rope_concat */
int krinnNormRopeConcatGetWorkspaceSize(
    const kriTensor* query, const kriTensor* key, const kriTensor* value, const kriTensor* encoder_query,
    const kriTensor* encoder_key, const kriTensor* encoder_value, const kriTensor* norm_query_weight,
    const kriTensor* norm_query_bias, const kriTensor* norm_key_weight, const kriTensor* norm_key_bias,
    const kriTensor* norm_added_query_weight, const kriTensor* norm_added_query_bias,
    const kriTensor* norm_added_key_weight, const kriTensor* norm_added_key_bias, const kriTensor* rope_sin,
    const kriTensor* rope_cos, int64_t norm_type, int64_t norm_added_type, int64_t rope_type, int64_t concat_order,
    double eps, bool is_training, const kriTensor* query_out, const kriTensor* key_out, const kriTensor* value_out,
    const kriTensor* norm_query_mean, const kriTensor* norm_query_rstd, const kriTensor* norm_key_mean,
    const kriTensor* norm_key_rstd, const kriTensor* norm_added_query_mean, const kriTensor* norm_added_query_rstd,
    const kriTensor* norm_added_key_mean, const kriTensor* norm_added_key_rstd, uint64_t* workspaceSize,
    kriOpExecutor** executor);
/* Sixteen input tensors come first, ending with rope_sin before rope_cos, and eleven outputs last:
   three results, then a mean and rstd pair for each of the four norms. The added norms follow the
   plain ones in both groups, so a new norm tensor belongs in the matching place of each. */
int krinnNormRopeConcat(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* frequency_regulator */
int krinnFrequencyRegulatorGetWorkspaceSize(uint32_t freq, const kriTensor* out, uint64_t* workspaceSize,
                                            kriOpExecutor** executor);
/* freq is a uint32_t, whereas the integer arguments of the operators above are int64_t. A wider
   value is reduced modulo 2^32 without an error: -1 arrives as 4294967295 and 4294967296 as 0. A
   caller holding an int64_t has to check the range before the call. */
int krinnFrequencyRegulator(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* Pairs of the stand-in only, for the operator frame's own tests. */

/* dst = src */
int krinnTestCopyGetWorkspaceSize(const kriTensor* src, const kriTensor* dst, uint64_t* workspaceSize,
                                  kriOpExecutor** executor);
/* With one input, one output and no scalars, this pair leaves little but the query and launch
   sequence itself to go wrong. src comes before dst, and as both have the same type, a reversed
   call compiles. */
int krinnTestCopy(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* dst = -src */
int krinnTestNegateGetWorkspaceSize(const kriTensor* src, const kriTensor* dst, uint64_t* workspaceSize,
                                    kriOpExecutor** executor);
/* The signature equals that of krinnTestCopy, so only the result tells which of the two ran: a src
   of 3 gives 3 there and -3 here. A test needs values other than 0, for which both results are
   equal. */
int krinnTestNegate(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* one argument of every kind the frame converts */
int krinnTestArgsGetWorkspaceSize(const kriTensor* tensor, const kriTensor* opt_tensor, const kriTensor* wrapped,
                                  const kriTensor* opt_wrapped, const kriTensorList* list, const kriIntArray* array,
                                  const kriIntArray* opt_array, double d, int64_t i, bool b, uint32_t u,
                                  const char* text, uint64_t* workspaceSize, kriOpExecutor** executor);
/* The list covers the argument types used by the operators above: tensor, tensor list, int array,
   double, int64_t, bool, uint32_t and string. An operator that brings in a new type should get a
   parameter here as well. There is no output tensor; text is directly followed by the workspace
   size. */
int krinnTestArgs(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

/* Declared and exported by no library: the frame's not-found path. */
int krinnMissingOpGetWorkspaceSize(const kriTensor* src, const kriTensor* dst, uint64_t* workspaceSize,
                                   kriOpExecutor** executor);
/* The pair is also in VEXA_OPERATOR_PAIRS, so checks made over that list may use its type but must
   not call it or take its address, which would need a definition at link time. Defining it in a
   library would take away the case it exists for. */
int krinnMissingOp(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

#ifdef __cplusplus
}
#endif

/* Every pair above by its base name, for the library's checks. */
#define VEXA_OPERATOR_PAIRS(X)              \
    X(krinnLaserAttention)                  \
    X(krinnAdaLayerNorm)                    \
    X(krinnAdaLayerNormV2)                  \
    X(krinnLaPreprocess)                    \
    X(krinnRainFusionAttention)             \
    X(krinnAdaBlockSparseAttention)         \
    X(krinnSparseBlockEstimate)             \
    X(krinnLayerNormWithImplMode)           \
    X(krinnBlockSparseAttention)            \
    X(krinnBlockSparseAttentionV2)          \
    X(krinnEagleQuantBlockSparseAttention)  \
    X(krinnQuantFlashAttn)                  \
    X(krinnQuantFlashAttnMetadata)          \
    X(krinnEagleFusedInferAttentionScoreV5) \
    X(krinnMulAdd)                          \
    X(krinnNormRopeConcat)                  \
    X(krinnFrequencyRegulator)              \
    X(krinnTestCopy)                        \
    X(krinnTestNegate)                      \
    X(krinnTestArgs)                        \
    X(krinnMissingOp)

#endif /* VEXA_OPS_H */
