// norm_rope_concat with encoder optionals that hold an undefined tensor, a
// case Python cannot produce (None always arrives as an empty optional).
#include <ATen/ATen.h>

#include "dispatch/sorvil_ops.h"
#include "qeltrix/testing.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace {

using zebtest::kNpu;

// Calls norm_rope_concat with its thirteen optional tensors either undefined or absent and checks
// the output shapes, then the recorded vendor query, where both kinds must arrive as null handles.
TEST(NormRopeConcat, UndefinedEncoderTensorsCountAsAbsent) {
    zebtest::VexaReset vexa;
    const at::Tensor query = at::randn({2, 6, 3, 4}).to(kNpu);
    // The optional has a value, yet the tensor in it is undefined: a check of has_value() alone
    // would take it for present.
    const std::optional<at::Tensor> undefined{at::Tensor()};
    const std::optional<at::Tensor> none;
    const auto outs = norm_rope_concat_sorvil_sd_impl_npu(query, query, query, undefined, undefined, undefined,
                                                          undefined, undefined, none, none, none, none, none, none,
                                                          undefined, none, 0, 0, 0, 0, 1e-5, false);
    qeltrix::testing::synchronize();

    // Axes 1 and 2 change places, {2, 6, 3, 4} to {2, 3, 6, 4}, and the 6 does not grow, as no
    // encoder part is joined on.
    const std::vector<int64_t> concat{2, 3, 6, 4};
    EXPECT_EQ(std::get<0>(outs).sizes().vec(), concat);
    EXPECT_EQ(std::get<1>(outs).sizes().vec(), concat);
    EXPECT_EQ(std::get<2>(outs).sizes().vec(), concat);
    const std::vector<int64_t> one{1};
    EXPECT_EQ(std::get<7>(outs).sizes().vec(), one);
    EXPECT_EQ(std::get<8>(outs).sizes().vec(), one);
    EXPECT_EQ(std::get<9>(outs).sizes().vec(), one);
    EXPECT_EQ(std::get<10>(outs).sizes().vec(), one);

    const auto queries = zebtest::VexaCalls("query", "krinnNormRopeConcat");
    ASSERT_EQ(queries.size(), 1u);
    const auto& args = queries[0]["args"];
    // Arguments 0 to 2 are query, key and value; 3 to 15 are the optionals, undefined and absent
    // alike.
    for (size_t i = 3; i < 16; ++i) {
        EXPECT_EQ(args[i]["kind"], "tensor") << "argument " << i + 1;
        EXPECT_EQ(args[i]["null"], true) << "argument " << i + 1;
    }
}

}  // namespace
