// la: laser attention over a 4-dimensional query. Both outputs are float32
// whatever the input dtype: [size 0, size 1, size 2 of query] and the
// query's own shape.
#include <stdexcept>
#include <string>

#include <c10/util/StringUtil.h>

#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
constexpr char LASERATTENTIONOP_NAME[] = "krinnLaserAttention";
}  // namespace

TensorPair la_sorvil_sd_impl_npu(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                 const std::optional<at::Tensor>& atten_mask,
                                 const std::optional<at::Tensor>& alibi_mask,
                                 const std::optional<at::Tensor>& drop_mask, double scale_value,
                                 int64_t head_num, std::string input_layout, double keep_prob,
                                 int64_t pre_tokens, int64_t next_tokens, bool is_highPrecision) {
    const size_t rank = query.sizes().size();
    if (rank != 4) {
        // c10::str rather than std::to_string: the latter's inline statics would
        // bind the vendor libraries to this one and keep it from unloading.
        throw std::invalid_argument(c10::str("The first input dimension of la must be 4 but got ", rank));
    }

    const at::Tensor& atten = ValueOrUndefined(atten_mask);
    const at::Tensor& alibi = ValueOrUndefined(alibi_mask);
    const at::Tensor& drop = ValueOrUndefined(drop_mask);

    at::Tensor first_out = at_npu::native::empty_with_format(
        {query.size(0), query.size(1), query.size(2)}, query.options().dtype(at::kFloat),
        at_npu::native::get_npu_format(query), false);
    at::Tensor attention_out = at_npu::native::empty_with_format(
        query.sizes(), query.options().dtype(at::kFloat), at_npu::native::get_npu_format(query), false);

    const char* layout = input_layout.c_str();
    EXEC_NPU_CMD<LASERATTENTIONOP_NAME>(query, key, value, atten, alibi, drop, scale_value, head_num, layout,
                                        keep_prob, pre_tokens, next_tokens, is_highPrecision, first_out,
                                        attention_out);
    return {first_out, attention_out};
}

}  // namespace zeb
