// la: laser attention over a 4-dimensional query. Both outputs are float32
// whatever the input dtype: [size 0, size 1, size 2 of query] and the
// query's own shape.
#include <stdexcept>
#include <string>

#include <c10/util/StringUtil.h>

#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "ops/shape_infer.h"

namespace zeb {

namespace {
constexpr char LASERATTENTIONOP_NAME[] = "krinnLaserAttention";

// The check and the outputs, for the device kernel and the Meta kernel.
template <class Outputs>
TensorPair la_sorvil_sd_impl_npu(const at::Tensor& query) {
    const int64_t rank = query.dim();
    if (rank != 4) {
        // c10::str rather than std::to_string: the latter's inline statics would
        // bind the vendor libraries to this one and keep it from unloading.
        throw std::invalid_argument(c10::str("The first input dimension of la must be 4 but got ", rank));
    }
    const at::TensorOptions options = query.options().dtype(at::kFloat);
    const auto sizes = Outputs::Sizes(query);
    // The rank is 4: these reads cannot throw.
    at::Tensor first_out = EmptyOutput<Outputs>({sizes[0], sizes[1], sizes[2]}, options, query);
    at::Tensor attention_out = EmptyOutput<Outputs>(sizes, options, query);
    return {first_out, attention_out};
}

}  // namespace

TensorPair la_meta(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                   const std::optional<at::Tensor>& atten_mask, const std::optional<at::Tensor>& alibi_mask,
                   const std::optional<at::Tensor>& drop_mask, double scale_value, int64_t head_num,
                   std::string input_layout, double keep_prob, int64_t pre_tokens, int64_t next_tokens,
                   bool is_highPrecision) {
    return la_sorvil_sd_impl_npu<MetaOutputs>(query);
}

TensorPair la_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                 const std::optional<at::Tensor>& atten_mask,
                                 const std::optional<at::Tensor>& alibi_mask,
                                 const std::optional<at::Tensor>& drop_mask, double scale_value, int64_t head_num,
                                 std::string input_layout, double keep_prob, int64_t pre_tokens, int64_t next_tokens,
                                 bool is_highPrecision) {
    TensorPair outputs = la_sorvil_sd_impl_npu<NpuOutputs>(query);
    const auto& [first_out, attention_out] = outputs;

    const at::Tensor& atten = ValueOrUndefined(atten_mask);
    const at::Tensor& alibi = ValueOrUndefined(alibi_mask);
    const at::Tensor& drop = ValueOrUndefined(drop_mask);
    const char* layout = input_layout.c_str();
    EXEC_NPU_CMD<LASERATTENTIONOP_NAME>(query, key, value, atten, alibi, drop, scale_value, head_num, layout, keep_prob,
                                        pre_tokens, next_tokens, is_highPrecision, first_out, attention_out);
    return outputs;
}

}  // namespace zeb
