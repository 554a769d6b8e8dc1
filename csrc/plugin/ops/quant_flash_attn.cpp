// quant_flash_attn: flash attention over quantized query, key and value,
// each with its own dequantization scales. The vendor does the arithmetic;
// here: the data-type codes of byte tensors, the output shapes, the call.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
// Quantized inputs are validated, the two outputs are sized and allocated, and the vendor command
// is launched on them. The anonymous-namespace template does the first two steps for both kernels;
// the Meta kernel returns its result directly, and the device kernel goes on to the launch. The
// data-type codes are used twice: the checks and the head size read them first, then they travel
// with their tensors into the command. Layout strings decide which dimension is read as what and
// how the result is ordered.
constexpr char QUANT_FLASH_ATTN_NAME[] = "krinnQuantFlashAttn";

bool IsByteTensor(const at::Tensor& tensor) {
    return tensor.scalar_type() == at::kByte;
}

// Byte tensors carry packed low-precision data; their real format must be
// named by a code. Other tensors speak for themselves.
void CheckQkvDtype(const char* name, const at::Tensor& tensor, const std::optional<int64_t>& code) {
    // A code given for a tensor that is not uint8 is not examined here.
    if (!IsByteTensor(tensor)) {
        return;
    }
    // This check must stay ahead of the next one, which dereferences the code. The name is a
    // prefix: "q" yields "q_dtype can not be None when q is torch.uint8."
    TORCH_CHECK(code.has_value(), name, "_dtype can not be None when ", name, " is torch.uint8.");
    // Both formats are accepted, but only the 4-bit one later changes the output's head size.
    TORCH_CHECK(*code == XOVA_DTYPE_FLOAT4_E2M1 || *code == XOVA_DTYPE_KVFLOAT8, name,
                "_dtype must be qeltrix.float4_e2m1fn_x2 or qeltrix.kvfloat8.");
}

// Scales follow the same pattern as query, key and value, except that a single format is accepted
// for byte tensors.
void CheckDescaleDtype(const char* name, const at::Tensor& tensor, const std::optional<int64_t>& code) {
    if (!IsByteTensor(tensor)) {
        return;
    }
    TORCH_CHECK(code.has_value(), name, "_dtype can not be None when ", name, " is torch.uint8.");
    TORCH_CHECK(*code == XOVA_DTYPE_FLOAT8_E8M0, name, "_dtype must be qeltrix.float8_e8m0fnu.");
}

// Sizes are read with Outputs::SizeAt(i): a tensor of too few dimensions
// gets the framework's dimension error instead of a read past its size
// array. They are read one at a time into named sizes: under Meta a read
// that throws from inside a braced list of SymInt temporaries is destroyed
// out of scope by g++ 12.
template <class Outputs>
SizeList<Outputs> GetQfaAttentionOutSize(const at::Tensor& query, const at::Tensor& value,
                                         const std::optional<int64_t>& q_dtype, const std::string& layout_q,
                                         const std::string& layout_out) {
    using Size = typename Outputs::Size;
    // Each branch below fills only the sizes its layout has: TND sets no b or s, and the other two
    // set no t.
    Size t = 0;
    Size n = 0;
    Size d = 0;
    Size s = 0;
    Size b = 0;
    if (Is(layout_q, "TND")) {
        t = Outputs::SizeAt(query, 0);
        n = Outputs::SizeAt(query, 1);
        // The head size comes from value and not from query, since attention output is a weighted
        // sum of value vectors. The remaining sizes describe the query tokens.
        d = Outputs::SizeAt(value, 2);
    } else if (Is(layout_q, "BSND")) {
        b = Outputs::SizeAt(query, 0);
        s = Outputs::SizeAt(query, 1);
        n = Outputs::SizeAt(query, 2);
        d = Outputs::SizeAt(value, 3);
    } else {
        // Any layout other than TND and BSND lands here and is read as batch, heads, sequence.
        b = Outputs::SizeAt(query, 0);
        n = Outputs::SizeAt(query, 1);
        s = Outputs::SizeAt(query, 2);
        d = Outputs::SizeAt(value, 3);
    }
    // A packed 4-bit query means byte sizes count two values each.
    if (q_dtype.has_value() && *q_dtype == XOVA_DTYPE_FLOAT4_E2M1) {
        // MulIfFits reports an overflow as an empty optional, so it has to be tested before the
        // value is taken. A value tensor whose last size is 32 gives a head size of 64.
        std::optional<Size> doubled = MulIfFits(d, Size(2));
        // d is replaced only after this check, so the message shows the size before doubling.
        TORCH_CHECK(doubled.has_value(), "output head size 2 x ", d, " overflows int64.");
        d = std::move(*doubled);
    }
    // The output order follows layout_out alone, so it can differ from the query's. A BSND query
    // of [2, 128, 8, 32] with a value head size of 32 and BNSD output gives [2, 8, 128, 32], or 64
    // at the end when the query is packed 4-bit.
    if (Is(layout_out, "TND")) {
        return {t, n, d};
    }
    if (Is(layout_out, "BNSD")) {
        return {b, n, s, d};
    }
    // This is also the fallback for any layout_out that matched neither test above.
    return {b, s, n, d};
}

// The result puts heads ahead of the sequence whatever the query layout, and has no head-size
// dimension.
template <class Outputs>
SizeList<Outputs> GetQfaSoftmaxLseSize(const at::Tensor& query, const std::string& layout_q,
                                       int64_t return_softmax_lse) {
    SizeList<Outputs> sizes;
    // Without a request the shape is [0], a one-dimensional tensor with no elements, so the
    // command and the returned pair still have a second tensor. Any nonzero flag counts as a
    // request.
    if (return_softmax_lse == 0) {
        sizes.push_back(0);
        return sizes;
    }
    // The rank decides here, not layout_q. A query of [100, 8, 32] gives [8, 100].
    if (query.dim() == 3) {
        sizes.push_back(Outputs::SizeAt(query, 1));
        sizes.push_back(Outputs::SizeAt(query, 0));
        return sizes;
    }
    // Only the positions of heads and sequence differ between the four-dimensional layouts. BSND
    // [2, 128, 8, 32] and BNSD [2, 8, 128, 32] both give [2, 8, 128].
    const bool bsnd = Is(layout_q, "BSND");
    sizes.push_back(Outputs::SizeAt(query, 0));
    sizes.push_back(Outputs::SizeAt(query, bsnd ? 2 : 1));
    sizes.push_back(Outputs::SizeAt(query, bsnd ? 1 : 2));
    return sizes;
}

// The checks and the outputs, for the device kernel and the Meta kernel.
template <class Outputs>
TensorPair quant_flash_attn_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                     const at::Tensor& q_descale, const at::Tensor& k_descale,
                                     const at::Tensor& v_descale, const std::optional<int64_t>& q_dtype,
                                     const std::optional<int64_t>& k_dtype, const std::optional<int64_t>& v_dtype,
                                     const std::optional<int64_t>& q_descale_dtype,
                                     const std::optional<int64_t>& k_descale_dtype,
                                     const std::optional<int64_t>& v_descale_dtype, const std::string& layout_q,
                                     const std::string& layout_out, int64_t return_softmax_lse) {
    // All six checks run before any size is read or memory allocated. With several bad codes, the
    // first in this order is the one reported.
    CheckQkvDtype("q", query, q_dtype);
    CheckQkvDtype("k", key, k_dtype);
    CheckQkvDtype("v", value, v_dtype);
    CheckDescaleDtype("q_descale", q_descale, q_descale_dtype);
    CheckDescaleDtype("k_descale", k_descale, k_descale_dtype);
    CheckDescaleDtype("v_descale", v_descale, v_descale_dtype);

    // The launch runs on the current device's stream: the outputs go there.
    const at::TensorOptions options = Outputs::OnCurrentDevice(query.options());
    const SizeList<Outputs> outSize = GetQfaAttentionOutSize<Outputs>(query, value, q_dtype, layout_q, layout_out);
    const SizeList<Outputs> lseSize = GetQfaSoftmaxLseSize<Outputs>(query, layout_q, return_softmax_lse);
    // The attention result is bfloat16 and the LSE float32 whatever the input types. Each dtype()
    // call returns a copy, so both start from the same options.
    at::Tensor attentionOut = EmptyOutput<Outputs>(outSize, options.dtype(at::kBFloat16), query);
    at::Tensor softmaxLse = EmptyOutput<Outputs>(lseSize, options.dtype(at::kFloat), query);
    return {attentionOut, softmaxLse};
}

}  // namespace

TensorPair quant_flash_attn_meta(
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
    int64_t softmax_precision, int64_t return_softmax_lse) {
    // The explicit template argument selects the shared template in the anonymous namespace.
    // Arguments not listed here, such as masks, sequence lengths and layout_kv, have no influence
    // on the shapes.
    return quant_flash_attn_impl_npu<MetaOutputs>(query, key, value, q_descale, k_descale, v_descale, q_dtype, k_dtype,
                                                  v_dtype, q_descale_dtype, k_descale_dtype, v_descale_dtype, layout_q,
                                                  layout_out, return_softmax_lse);
}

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
    int64_t softmax_precision, int64_t return_softmax_lse) {
    // The template bears the same name as this function; the explicit NpuOutputs argument and the
    // shorter argument list keep the call from resolving to the function itself.
    TensorPair outputs = quant_flash_attn_impl_npu<NpuOutputs>(
        query, key, value, q_descale, k_descale, v_descale, q_dtype, k_dtype, v_dtype, q_descale_dtype, k_descale_dtype,
        v_descale_dtype, layout_q, layout_out, return_softmax_lse);
    // These are references into outputs, so the command receives the same tensors that are
    // returned.
    const auto& [attentionOut, softmaxLse] = outputs;

    // Each quantized tensor is wrapped together with its code, because uint8 alone does not tell
    // which packed format it holds. The c_str() pointers refer to the by-value string parameters,
    // which live until this function returns. The two outputs come last, in the order of the pair.
    EXEC_NPU_CMD<QUANT_FLASH_ATTN_NAME>(
        MakeTensorWrapper(query, q_dtype), MakeTensorWrapper(key, k_dtype), MakeTensorWrapper(value, v_dtype),
        MakeTensorWrapper(q_descale, q_descale_dtype), MakeTensorWrapper(k_descale, k_descale_dtype),
        MakeTensorWrapper(v_descale, v_descale_dtype), block_table, cu_seqlens_q, cu_seqlens_kv, seqused_q, seqused_kv,
        sinks, attn_mask, metadata, q_quant_mode, k_quant_mode, v_quant_mode, quant_block_size_qs, quant_block_size_ks,
        quant_block_size_vs, softmax_scale, mask_mode, win_left, win_right, max_seqlen_q, max_seqlen_kv,
        layout_q.c_str(), layout_kv.c_str(), layout_out.c_str(), softmax_precision, return_softmax_lse, attentionOut,
        softmaxLse);
    return outputs;
}

}  // namespace zeb
