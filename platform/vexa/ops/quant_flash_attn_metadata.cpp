// krinnQuantFlashAttnMetadata: fills the metadata block of a later
// krinnQuantFlashAttn call. The stand-in checks the block and the
// sequence-length tensors, then writes a pattern into the block.
#include <string>

#include "core/vexa_op.h"

// Checks the optional sequence-length tensors and the required metadata block, then accepts a
// launch that fills the block with a pattern. The pattern does not depend on the arguments: the
// head counts, quant modes, dtypes and window sizes are only recorded.
VEXA_QUERY(krinnQuantFlashAttnMetadata, const kriTensor* cu_seqlens_q, const kriTensor* cu_seqlens_kv,
           const kriTensor* seqused_q, const kriTensor* seqused_kv, int64_t batch_size, int64_t max_seqlen_q,
           int64_t max_seqlen_kv, int64_t num_heads_q, int64_t num_heads_kv, int64_t head_dim, int64_t q_quant_mode,
           int64_t k_quant_mode, int64_t v_quant_mode, int64_t q_dtype, int64_t k_dtype, int64_t v_dtype,
           int64_t mask_mode, int64_t win_left, int64_t win_right, const char* layout_q, const char* layout_kv,
           const char* layout_out, const kriTensor* metadata) {
    VEXA_RECORD(q)
        .arg("cu_seqlens_q", cu_seqlens_q)
        .arg("cu_seqlens_kv", cu_seqlens_kv)
        .arg("seqused_q", seqused_q)
        .arg("seqused_kv", seqused_kv)
        .arg("batch_size", batch_size)
        .arg("max_seqlen_q", max_seqlen_q)
        .arg("max_seqlen_kv", max_seqlen_kv)
        .arg("num_heads_q", num_heads_q)
        .arg("num_heads_kv", num_heads_kv)
        .arg("head_dim", head_dim)
        .arg("q_quant_mode", q_quant_mode)
        .arg("k_quant_mode", k_quant_mode)
        .arg("v_quant_mode", v_quant_mode)
        .arg("q_dtype", q_dtype)
        .arg("k_dtype", k_dtype)
        .arg("v_dtype", v_dtype)
        .arg("mask_mode", mask_mode)
        .arg("win_left", win_left)
        .arg("win_right", win_right)
        .arg("layout_q", layout_q)
        .arg("layout_kv", layout_kv)
        .arg("layout_out", layout_out)
        .arg("metadata", metadata);
    for (auto [name, t] : {std::pair{"cu_seqlens_q", cu_seqlens_q},
                           {"cu_seqlens_kv", cu_seqlens_kv},
                           {"seqused_q", seqused_q},
                           {"seqused_kv", seqused_kv}}) {
        const vexa::View v = q.optionalView(name, t);
        q.checkRank(v, 1);
        // Either integer width is accepted, since the launch does not read the lengths.
        q.checkDtype(v, {vexa::kInt32, vexa::kInt64});
    }
    // The texts are fetched but not compared with the known layout names, unlike in
    // krinnQuantFlashAttn.
    q.text("layout_q", layout_q);
    q.text("layout_kv", layout_kv);
    q.text("layout_out", layout_out);
    const vexa::View M = q.view("metadata", metadata);
    q.checkRank(M, 1);
    q.checkDtype(M, {vexa::kInt32});
    // The same size that krinnQuantFlashAttn demands of its metadata argument, so the two checks
    // have to change together. There the block may be absent; here it is the output and is
    // required.
    q.check(M.size(0) == 4096, "metadata must hold 4096 elements, got ", M.sizes);
    // A batch_size of 0 passes.
    q.check(batch_size >= 0, "batch_size must not be negative, got ", batch_size);
    // With 4096 elements the values run from 7000 to 11095.
    return q.accept(0, [M](vexa::LaunchContext&) { vexa::FillPattern(M, 7000.0); });
}

VEXA_LAUNCH(krinnQuantFlashAttnMetadata)
