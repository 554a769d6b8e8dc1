// quant_flash_attn_metadata: has the vendor fill the fixed-size metadata
// block a later quant_flash_attn call takes. There may be no tensor among
// the arguments at all, so the result's device and dtype are fixed here.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {

namespace {
constexpr char QUANT_FLASH_ATTN_METADATA_NAME[] = "krinnQuantFlashAttnMetadata";

constexpr int64_t kQfaMetadataSize = 4096;
constexpr int64_t kFormatNd = 2;

// size(0) is bounds-checked: a zero-dimensional tensor gets the framework's
// dimension error.
int64_t CalculateQfaMetadataBatchSize(const std::optional<int64_t>& batch_size,
                                      const std::optional<at::Tensor>& cu_seqlens_q,
                                      const std::optional<at::Tensor>& seqused_q) {
    if (batch_size.has_value()) {
        return *batch_size;
    }
    if (cu_seqlens_q.has_value() && cu_seqlens_q->defined() && cu_seqlens_q->size(0) > 0) {
        return cu_seqlens_q->size(0) - 1;
    }
    if (seqused_q.has_value() && seqused_q->defined()) {
        return seqused_q->size(0);
    }
    return 0;
}
}  // namespace

namespace infer {
// The output of both kernels: the same block whatever the arguments. No
// tensor argument gives it a device: the device kernel puts it on the
// current device.
template <class Outputs>
at::Tensor quant_flash_attn_metadata_impl_npu() {
    return Outputs::Empty({kQfaMetadataSize}, Outputs::CurrentDevice(at::kInt), kFormatNd);
}
}  // namespace infer

at::Tensor quant_flash_attn_metadata_meta(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                          const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                                          const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                                          const std::optional<int64_t>&, const std::optional<int64_t>&,
                                          const std::optional<int64_t>&, const std::optional<int64_t>&,
                                          const std::optional<int64_t>&, const std::optional<int64_t>&,
                                          const std::optional<int64_t>&, const std::optional<int64_t>&,
                                          const std::optional<int64_t>&, const std::optional<std::string>&,
                                          const std::optional<std::string>&, const std::optional<std::string>&) {
    return infer::quant_flash_attn_metadata_impl_npu<MetaOutputs>();
}

at::Tensor quant_flash_attn_metadata_impl_npu(
    int64_t num_heads_q, int64_t num_heads_kv, int64_t head_dim, int64_t q_quant_mode, int64_t k_quant_mode,
    int64_t v_quant_mode, const std::optional<at::Tensor>& cu_seqlens_q, const std::optional<at::Tensor>& cu_seqlens_kv,
    const std::optional<at::Tensor>& seqused_q, const std::optional<at::Tensor>& seqused_kv,
    const std::optional<int64_t>& batch_size, const std::optional<int64_t>& max_seqlen_q,
    const std::optional<int64_t>& max_seqlen_kv, const std::optional<int64_t>& q_dtype,
    const std::optional<int64_t>& k_dtype, const std::optional<int64_t>& v_dtype,
    const std::optional<int64_t>& mask_mode, const std::optional<int64_t>& win_left,
    const std::optional<int64_t>& win_right, const std::optional<std::string>& layout_q,
    const std::optional<std::string>& layout_kv, const std::optional<std::string>& layout_out) {
    const int64_t batch = CalculateQfaMetadataBatchSize(batch_size, cu_seqlens_q, seqused_q);
    // The same substitutes as quant_flash_attn's defaults.
    const int64_t maxSeqlenQ = max_seqlen_q.value_or(-1);
    const int64_t maxSeqlenKv = max_seqlen_kv.value_or(-1);
    const int64_t qDtype = q_dtype.value_or(0);
    const int64_t kDtype = k_dtype.value_or(0);
    const int64_t vDtype = v_dtype.value_or(0);
    const int64_t maskMode = mask_mode.value_or(1);
    const int64_t winLeft = win_left.value_or(-1);
    const int64_t winRight = win_right.value_or(-1);
    // The caller's text, or the substitute: no string is built per call.
    const char* layoutQ = layout_q.has_value() ? layout_q->c_str() : "BSND";
    const char* layoutKv = layout_kv.has_value() ? layout_kv->c_str() : "BSND";
    const char* layoutOut = layout_out.has_value() ? layout_out->c_str() : "BSND";

    at::Tensor metadata = infer::quant_flash_attn_metadata_impl_npu<NpuOutputs>();

    EXEC_NPU_CMD<QUANT_FLASH_ATTN_METADATA_NAME>(cu_seqlens_q, cu_seqlens_kv, seqused_q, seqused_kv, batch, maxSeqlenQ,
                                                 maxSeqlenKv, num_heads_q, num_heads_kv, head_dim, q_quant_mode,
                                                 k_quant_mode, v_quant_mode, qDtype, kDtype, vDtype, maskMode, winLeft,
                                                 winRight, layoutQ, layoutKv, layoutOut, metadata);
    return metadata;
}

}  // namespace zeb
