// krinnQuantFlashAttn: flash attention over quantized query, key and value.
// The stand-in checks the layouts, the ranks they imply and the output
// types, then writes patterns into the attention output and, when
// requested, the LSE.
#include <string>

#include "core/vexa_op.h"

namespace {
// An exact, case-sensitive match: "tnd" or an empty string is not known.
bool KnownLayout(const std::string& layout) {
    return layout == "TND" || layout == "BSND" || layout == "BNSD";
}

// Returns 4 for anything but TND, unknown names included, so the name has to pass KnownLayout
// first.
int64_t LayoutRank(const std::string& layout) {
    return layout == "TND" ? 3 : 4;
}
}  // namespace

// Validates in three stages, each of which relies on the one before: the views and texts are
// collected, then the layout names are checked, then the ranks derived from those names, the
// dtypes and the element counts. Most arguments, such as the quant modes, window sizes and
// softmax_scale, are only recorded and do not affect the result.
VEXA_QUERY(krinnQuantFlashAttn, const kriTensor* query, const kriTensor* key, const kriTensor* value,
           const kriTensor* q_descale, const kriTensor* k_descale, const kriTensor* v_descale,
           const kriTensor* block_table, const kriTensor* cu_seqlens_q, const kriTensor* cu_seqlens_kv,
           const kriTensor* seqused_q, const kriTensor* seqused_kv, const kriTensor* sinks, const kriTensor* attn_mask,
           const kriTensor* metadata, int64_t q_quant_mode, int64_t k_quant_mode, int64_t v_quant_mode,
           int64_t quant_block_size_qs, int64_t quant_block_size_ks, int64_t quant_block_size_vs, double softmax_scale,
           int64_t mask_mode, int64_t win_left, int64_t win_right, int64_t max_seqlen_q, int64_t max_seqlen_kv,
           const char* layout_q, const char* layout_kv, const char* layout_out, int64_t softmax_precision,
           int64_t return_softmax_lse, const kriTensor* attention_out, const kriTensor* softmax_lse) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("q_descale", q_descale)
        .arg("k_descale", k_descale)
        .arg("v_descale", v_descale)
        .arg("block_table", block_table)
        .arg("cu_seqlens_q", cu_seqlens_q)
        .arg("cu_seqlens_kv", cu_seqlens_kv)
        .arg("seqused_q", seqused_q)
        .arg("seqused_kv", seqused_kv)
        .arg("sinks", sinks)
        .arg("attn_mask", attn_mask)
        .arg("metadata", metadata)
        .arg("q_quant_mode", q_quant_mode)
        .arg("k_quant_mode", k_quant_mode)
        .arg("v_quant_mode", v_quant_mode)
        .arg("quant_block_size_qs", quant_block_size_qs)
        .arg("quant_block_size_ks", quant_block_size_ks)
        .arg("quant_block_size_vs", quant_block_size_vs)
        .arg("softmax_scale", softmax_scale)
        .arg("mask_mode", mask_mode)
        .arg("win_left", win_left)
        .arg("win_right", win_right)
        .arg("max_seqlen_q", max_seqlen_q)
        .arg("max_seqlen_kv", max_seqlen_kv)
        .arg("layout_q", layout_q)
        .arg("layout_kv", layout_kv)
        .arg("layout_out", layout_out)
        .arg("softmax_precision", softmax_precision)
        .arg("return_softmax_lse", return_softmax_lse)
        .arg("attention_out", attention_out)
        .arg("softmax_lse", softmax_lse);
    const vexa::View Q = q.view("query", query);
    q.view("key", key);
    q.view("value", value);
    q.view("q_descale", q_descale);
    q.view("k_descale", k_descale);
    q.view("v_descale", v_descale);
    // The first entry spells out std::pair so that the element type can be deduced; the bare
    // braces after it are converted to that type. Removing or moving the first entry means
    // spelling out the pair on the new first one.
    for (auto [name, t] : {std::pair{"block_table", block_table},
                           {"cu_seqlens_q", cu_seqlens_q},
                           {"cu_seqlens_kv", cu_seqlens_kv},
                           {"seqused_q", seqused_q},
                           {"seqused_kv", seqused_kv},
                           {"sinks", sinks},
                           {"attn_mask", attn_mask}}) {
        q.optionalView(name, t);
    }
    const vexa::View M = q.optionalView("metadata", metadata);
    const std::string layoutQ = q.text("layout_q", layout_q);
    const std::string layoutKv = q.text("layout_kv", layout_kv);
    const std::string layoutOut = q.text("layout_out", layout_out);
    const vexa::View O = q.view("attention_out", attention_out);
    // A required view even when return_softmax_lse is 0; in that case only its element count goes
    // unchecked, while its dtype must still be float32.
    const vexa::View L = q.view("softmax_lse", softmax_lse);
    if (!q.ok())
        return q.finish();

    q.check(KnownLayout(layoutQ), "layout_q must be TND, BSND or BNSD, got ", layoutQ);
    q.check(KnownLayout(layoutKv), "layout_kv must be TND, BSND or BNSD, got ", layoutKv);
    q.check(KnownLayout(layoutOut), "layout_out must be TND, BSND or BNSD, got ", layoutOut);
    // A second stop is needed because LayoutRank would treat an unknown name as rank 4 and add a
    // misleading rank check.
    if (!q.ok())
        return q.finish();
    // Query and output take their ranks from separate layouts, so a TND query of rank 3 may go
    // with a BNSD output of rank 4.
    q.checkRank(Q, LayoutRank(layoutQ));
    q.checkRank(O, LayoutRank(layoutOut));
    q.checkDtype(O, {vexa::kBFloat16});
    q.checkDtype(L, {vexa::kFloat32});
    q.checkRank(M, 1);
    q.checkDtype(M, {vexa::kInt32});
    // The presence test comes first so that size(0) is not read from an absent metadata view.
    q.check(!M.present || M.size(0) == 4096, "metadata must hold 4096 elements, got ", M.sizes);
    // Multiplies all query sizes but the last: a query of [2, 8, 128, 64] has 2 * 8 * 128 = 2048
    // rows. The order of the leading dims does not matter, so BSND and BNSD need no separate case.
    int64_t rows = 1;
    for (int64_t d = 0; d + 1 < Q.rank(); ++d)
        rows *= Q.size(d);
    // Compares the element count and not the sizes, so softmax_lse may have any shape that holds
    // one value per row.
    q.check(return_softmax_lse == 0 || L.numel == rows, "softmax_lse must hold one value per query row, got ", L.sizes,
            " for query ", Q.sizes);
    // Any nonzero value, negative ones included, requests the LSE.
    const bool writeLse = return_softmax_lse != 0;
    return q.accept(0, [O, L, writeLse](vexa::LaunchContext&) {
        vexa::FillPattern(O, 1.0);
        // Without the request softmax_lse is left untouched.
        if (writeLse)
            vexa::FillPattern(L, 1000.0);
    });
}

VEXA_LAUNCH(krinnQuantFlashAttn)
