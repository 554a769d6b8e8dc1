// The checks of the quantized attention operators report the function they
// sit in: users see that name in the error's source note.
#include <functional>
#include <string>

#include <ATen/ATen.h>

#include "sorvil_ops.h"
#include "zeb_test_support.h"

namespace {

using zebtest::kNpu;

at::Tensor Make(c10::IntArrayRef sizes, at::ScalarType dtype) {
    return at::zeros(sizes, at::TensorOptions().dtype(dtype).device(kNpu));
}

TensorPair QuantFlashAttn(const at::Tensor& query, const at::Tensor& q_descale,
                          const std::optional<int64_t>& q_dtype) {
    const at::Tensor kv = Make({1, 4, 2, 8}, at::kHalf);
    const at::Tensor scale = Make({1}, at::kFloat);
    return quant_flash_attn_impl_npu(query, kv, kv, q_descale, scale, scale, 0, 0, 0, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, q_dtype, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, 128, 256, 256, 1.0, 1, -1, -1, -1, -1, "BSND", "BSND", "BSND", 0,
                                     0);
}

TensorPair EagleQuant(const std::string& layout, const std::optional<c10::ScalarType>& key_dtype) {
    const at::Tensor t = Make({1, 2, 4, 8}, at::kHalf);
    const std::vector<int64_t> blockShape = {128, 128};
    return eagle_quant_block_sparse_attention_impl_npu(t, t, t, std::nullopt, blockShape, layout, layout, 1, 1.0, 0,
                                                       std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt, key_dtype, std::nullopt,
                                                       std::nullopt);
}

struct Case {
    const char* name;
    std::function<void()> call;
    const char* function;
    const char* message;
};

class ReportingFunction : public ::testing::TestWithParam<Case> {};

TEST_P(ReportingFunction, NamesTheCheckingFunction) {
    zebtest::VexaReset vexa;
    const Case& c = GetParam();
    try {
        c.call();
        ADD_FAILURE() << "expected an error: " << c.message;
    } catch (const c10::Error& e) {
        EXPECT_EQ(std::string(e.msg()), c.message);
        const std::string note = std::string("Exception raised from ") + c.function + " at ";
        EXPECT_NE(std::string(e.what()).find(note), std::string::npos) << e.what();
    }
    EXPECT_TRUE(zebtest::VexaCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    QuantAttention, ReportingFunction,
    ::testing::Values(
        Case{"QkvDtype", [] { QuantFlashAttn(Make({1, 4, 2, 8}, at::kByte), Make({1}, at::kFloat), std::nullopt); },
             "CheckQkvDtype", "q_dtype can not be None when q is torch.uint8."},
        Case{"DescaleDtype", [] { QuantFlashAttn(Make({1, 4, 2, 8}, at::kHalf), Make({1}, at::kByte), 296); },
             "CheckDescaleDtype", "q_descale_dtype can not be None when q_descale is torch.uint8."},
        Case{"OptionalInputDtype", [] { EagleQuant("BNSD", at::kFloat); }, "CheckOptionalInputDtype",
             "eagle_quant_block_sparse_attention: key_dtype (Float) is incompatible with tensor dtype (Half)"},
        Case{"EagleLayout", [] { EagleQuant("BSH", std::nullopt); }, "eagle_quant_block_sparse_attention_impl_npu",
             "eagle_quant_block_sparse_attention: q_input_layout only supports 'TND' and 'BNSD', got BSH"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Python cannot pass an optional that holds an undefined tensor; C++ callers
// can, and a present query_scale makes the output brain float either way.
TEST(EagleQuantOutputType, PresentQueryScaleMakesBrainFloatEvenIfUndefined) {
    zebtest::VexaReset vexa;
    const at::Tensor t = Make({1, 2, 4, 8}, at::kHalf);
    const std::vector<int64_t> blockShape = {128, 128};
    const std::optional<at::Tensor> scales[] = {Make({1}, at::kFloat), at::Tensor()};
    for (const auto& scale : scales) {
        auto [out, lse] = eagle_quant_block_sparse_attention_impl_npu(
            t, t, t, std::nullopt, blockShape, "BNSD", "BNSD", 1, 1.0, 0, std::nullopt, std::nullopt, 1, scale,
            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(out.scalar_type(), at::kBFloat16) << "scale defined: " << scale->defined();
        EXPECT_EQ(lse.scalar_type(), at::kFloat);
    }
}

}  // namespace
