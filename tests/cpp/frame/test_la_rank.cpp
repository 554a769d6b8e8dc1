// la's rank error is a std::invalid_argument (Python shows it as ValueError,
// as it does the framework's value checks): only C++ tells the two apart.
#include <stdexcept>
#include <string>

#include <ATen/ATen.h>

#include "dispatch/sorvil_ops.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace {

using zebtest::kNpu;

TEST(LaRank, ThreeDimensionalQueryIsAnInvalidArgument) {
    zebtest::VexaReset vexa;
    const at::Tensor query = at::zeros({2, 16, 8}, at::TensorOptions().dtype(at::kHalf).device(kNpu));
    EXPECT_EQ(zebtest::ErrorOf<std::invalid_argument>([&] {
                  la_sorvil_sd_impl_npu(query, query, query, std::nullopt, std::nullopt, std::nullopt, 1.0, 2, "BNSD",
                                        1.0, 2147483647, 1, true);
              }),
              "The first input dimension of la must be 4 but got 3");
    EXPECT_TRUE(zebtest::VexaCalls().empty());
}

}  // namespace
