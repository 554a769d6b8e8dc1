// The quantized attention operators: their checks report the function they
// sit in (users see that name in the error's source note), and
// eagle_quant_block_sparse_attention's query_scale decides its output type.
#include <functional>
#include <string>

#include <ATen/ATen.h>

#include "dispatch/sorvil_ops.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace {

using zebtest::kNpu;

// Calls two quantized attention operators with zero-filled device tensors, through helpers that
// fix most arguments and leave open the few a test varies. One parameterized test runs calls that
// must fail and compares the error's text and the function named in its source note. The other
// runs eagle_quant_block_sparse_attention with an absent, an undefined and a defined query_scale,
// and compares the output types with what the recorded vendor query holds.
at::Tensor Make(c10::IntArrayRef sizes, at::ScalarType dtype) {
    return at::zeros(sizes, at::TensorOptions().dtype(dtype).device(kNpu));
}

// Key, value and the other two scales are fixed, so an error can be traced to the query, q_descale
// or q_dtype that the case passes.
TensorPair QuantFlashAttn(const at::Tensor& query, const at::Tensor& q_descale, const std::optional<int64_t>& q_dtype) {
    const at::Tensor kv = Make({1, 4, 2, 8}, at::kHalf);
    const at::Tensor scale = Make({1}, at::kFloat);
    return quant_flash_attn_impl_npu(query, kv, kv, q_descale, scale, scale, 0, 0, 0, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     q_dtype, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 128,
                                     256, 256, 1.0, 1, -1, -1, -1, -1, "BSND", "BSND", "BSND", 0, 0);
}

// Half query, key and value of [1, 2, 4, 8].
TensorPair EagleQuant(const std::string& layout, const std::optional<c10::ScalarType>& key_dtype,
                      const std::optional<at::Tensor>& query_scale = std::nullopt, int64_t softmax_lse_flag = 0) {
    const at::Tensor t = Make({1, 2, 4, 8}, at::kHalf);
    const std::vector<int64_t> blockShape = {128, 128};
    return eagle_quant_block_sparse_attention_impl_npu(
        t, t, t, std::nullopt, blockShape, layout, layout, 1, 1.0, 0, std::nullopt, std::nullopt, softmax_lse_flag,
        query_scale, std::nullopt, std::nullopt, std::nullopt, key_dtype, std::nullopt, std::nullopt);
}

// One failing call: `function` is the name expected in the source note and `message` the whole
// error text, compared for equality, so a reworded check must be changed here too.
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
        // A call that returns normally skips the handler below, and with it the checks of text and
        // function name; this line makes the test fail then.
        ADD_FAILURE() << "expected an error: " << c.message;
    } catch (const c10::Error& e) {
        // msg() is the bare text of the error, while what() also carries the source note, so the
        // function name is looked for there.
        EXPECT_EQ(std::string(e.msg()), c.message);
        const std::string note = std::string("Exception raised from ") + c.function + " at ";
        EXPECT_NE(std::string(e.what()).find(note), std::string::npos) << e.what();
    }
    // The checks must refuse the arguments before the vendor library is reached, so the trace
    // stays empty.
    EXPECT_TRUE(zebtest::VexaCalls().empty());
}

// The case's name becomes the end of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    QuantAttention, ReportingFunction,
    ::testing::Values(
        Case{"QkvDtype",
             [] {
                 QuantFlashAttn(Make({1, 4, 2, 8}, at::kByte), Make({1}, at::kFloat), std::nullopt);
             },
             "CheckQkvDtype", "q_dtype can not be None when q is torch.uint8."},
        Case{"DescaleDtype",
             [] {
                 QuantFlashAttn(Make({1, 4, 2, 8}, at::kHalf), Make({1}, at::kByte), 296);
             },
             "CheckDescaleDtype", "q_descale_dtype can not be None when q_descale is torch.uint8."},
        Case{"OptionalInputDtype", [] { EagleQuant("BNSD", at::kFloat); }, "CheckOptionalInputDtype",
             "eagle_quant_block_sparse_attention: key_dtype (Float) is incompatible with tensor dtype (Half)"},
        Case{"EagleLayout", [] { EagleQuant("BSH", std::nullopt); }, "eagle_quant_block_sparse_attention_impl_npu",
             "eagle_quant_block_sparse_attention: q_input_layout only supports 'TND' and 'BNSD', got BSH"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Python cannot pass an optional that holds an undefined tensor; C++ callers
// can. A present query_scale makes the output brain float either way; the
// vendor gets a null handle for an absent or undefined one.
TEST(EagleQuantOutputType, QueryScaleDecidesTheOutputTypeAndReachesTheVendor) {
    struct ScaleCase {
        const char* what;
        std::optional<at::Tensor> scale;
        at::ScalarType out;
        int outCode;
    };
    // The second row converts an undefined tensor to an optional that has a value; it shares its
    // output type with the third row but its null handle with the first.
    const std::vector<ScaleCase> cases = {
        {"absent", std::nullopt, at::kHalf, 1},
        {"undefined", at::Tensor(), at::kBFloat16, 27},
        {"defined", Make({1}, at::kFloat), at::kBFloat16, 27},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the trace for each row, so the single query expected below is the one of this
        // row.
        zebtest::VexaReset vexa;
        auto [out, lse] = EagleQuant("BNSD", std::nullopt, c.scale, 1);
        EXPECT_EQ(out.scalar_type(), c.out);
        EXPECT_EQ(lse.scalar_type(), at::kFloat);

        const auto queries = zebtest::VexaCalls("query", "krinnEagleQuantBlockSparseAttention");
        ASSERT_EQ(queries.size(), 1u);
        const nlohmann::json& args = queries[0]["args"];
        ASSERT_EQ(args.size(), 24u);
        // A null handle is recorded with these three fields alone. The objects are compared whole,
        // so the full description replaces this one only where the scale is both present and
        // defined, the third row.
        nlohmann::json scale = {{"name", "query_scale"}, {"kind", "tensor"}, {"null", true}};
        if (c.scale.has_value() && c.scale->defined()) {
            scale = {{"name", "query_scale"},
                     {"kind", "tensor"},
                     {"null", false},
                     {"dtype", 0},
                     {"sizes", nlohmann::json::array({1})},
                     {"strides", nlohmann::json::array({1})},
                     {"offset", 0},
                     {"format", 2},
                     {"storage_dims", nlohmann::json::array({1})},
                     {"data", reinterpret_cast<uintptr_t>(c.scale->data_ptr())}};
        }
        EXPECT_EQ(args[9], scale);
        const nlohmann::json& attentionOut = args[22];
        EXPECT_EQ(attentionOut["name"], "attention_out");
        EXPECT_EQ(attentionOut["kind"], "tensor");
        EXPECT_EQ(attentionOut["null"], false);
        EXPECT_EQ(attentionOut["dtype"], c.outCode);
        EXPECT_EQ(attentionOut["sizes"], nlohmann::json({1, 2, 4, 8}));
        // The same address on both sides shows that the vendor writes into the very tensor the
        // caller gets back.
        EXPECT_EQ(attentionOut["data"], reinterpret_cast<uintptr_t>(out.data_ptr()));
    }
}

}  // namespace
