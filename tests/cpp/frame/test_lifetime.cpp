// The device copy of a number passed for a tensor argument lives as long as
// the launch that reads it: with the queue held and reclaimed blocks
// poisoned (or handed back to free() for the address sanitizer), the launch
// still reads the number.
#include <ATen/ATen.h>

#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "qeltrix/testing.h"
#include "zeb_test_support.h"

using namespace zeb;

using qeltrix::testing::PoisonMode;
using qeltrix::testing::QueueMode;

namespace {

using zebtest::kNpu;

at::Tensor WrappedNumber(double value) {
    at::Tensor t = c10::scalar_to_tensor(c10::Scalar(value));
    t.unsafeGetTensorImpl()->set_wrapped_number(true);
    return t;
}

class WrappedNumberLifetime : public ::testing::TestWithParam<PoisonMode> {
protected:
    void SetUp() override {
        qeltrix::testing::set_queue_mode(QueueMode::Async);
        qeltrix::testing::set_poison_mode(GetParam());
        vexaSetLaunchDigests(1);
        handles_ = kriInspectLiveHandles();
        // Nothing queued: whatever is freed before the launch is queued is
        // reclaimed (and poisoned) at once.
        qeltrix::testing::synchronize();
    }
    void TearDown() override {
        qeltrix::testing::queue_release();
        qeltrix::testing::synchronize();
        vexaSetLaunchDigests(0);
        EXPECT_EQ(kriInspectLiveHandles(), handles_);
    }

    zebtest::DeviceState device_;
    zebtest::VexaReset vexa_;
    int64_t handles_ = 0;
};

TEST_P(WrappedNumberLifetime, TheLaunchReadsTheNumber) {
    static constexpr char kTestCopy[] = "krinnTestCopy";
    at::Tensor out = at::empty({}, at::TensorOptions().dtype(at::kDouble).device(kNpu));
    qeltrix::testing::queue_hold();
    {
        at::Tensor wrapped = WrappedNumber(0.5);
        EXEC_NPU_CMD<kTestCopy>(wrapped, out);
    }
    // Blocks that were let go of take the place of the copy.
    std::vector<at::Tensor> garbage;
    for (int i = 0; i < 4; ++i) {
        garbage.push_back(at::empty({}, at::TensorOptions().dtype(at::kDouble).device(kNpu)));
    }
    ASSERT_TRUE(zebtest::VexaCalls("launch", kTestCopy).empty()) << "the launch must still be queued";
    qeltrix::testing::queue_release();
    EXPECT_EQ(out.item<double>(), 0.5);
}

// Through an operator: a number given as a dequantisation scale reaches the
// launch with the bytes of a device tensor holding the same number.
TEST_P(WrappedNumberLifetime, AnOperatorsLaunchReadsTheNumber) {
    static constexpr char kBsaV2[] = "krinnBlockSparseAttentionV2";
    const auto options = at::TensorOptions().dtype(at::kFloat).device(kNpu);
    at::Tensor query = at::randn({1, 2, 3, 4}).to(kNpu);
    std::optional<at::Tensor> onDevice = at::full({}, 0.25, at::kDouble).to(kNpu);
    qeltrix::testing::synchronize();
    qeltrix::testing::queue_hold();
    TensorPair outs;
    {
        std::optional<at::Tensor> number = WrappedNumber(0.25);
        outs = block_sparse_attention_impl_npu(query, query, query, std::nullopt, {128, 128}, "BNSD", "BNSD", 1, 1.0, 0,
                                               std::nullopt, std::nullopt, 0, std::nullopt, number, onDevice);
    }
    std::vector<at::Tensor> garbage;
    for (int i = 0; i < 4; ++i) {
        garbage.push_back(at::empty({}, options.dtype(at::kDouble)));
    }
    ASSERT_TRUE(zebtest::VexaCalls("launch", kBsaV2).empty()) << "the launch must still be queued";
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();

    auto launches = zebtest::VexaCalls("launch", kBsaV2);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["status"], 0);
    std::map<std::string, nlohmann::json> reads;
    for (const auto& r : launches[0]["reads"]) {
        reads[r["name"].get<std::string>()] = r;
    }
    ASSERT_EQ(reads.count("k_dequant_scale"), 1u);
    ASSERT_EQ(reads.count("v_dequant_scale"), 1u);
    EXPECT_NE(reads["k_dequant_scale"]["data"], reads["v_dequant_scale"]["data"]) << "must be a device copy";
    EXPECT_EQ(reads["k_dequant_scale"]["crc32"], reads["v_dequant_scale"]["crc32"]);
    EXPECT_TRUE(at::equal(std::get<0>(outs).cpu(), 400 + at::arange(24, at::kFloat).reshape({1, 2, 3, 4})));
}

// The same for a number in a dtype wrapper: its device copy lives as long
// as the launch too.
TEST_P(WrappedNumberLifetime, TheLaunchReadsANumberGivenThroughAWrapper) {
    static constexpr char kTestArgs[] = "krinnTestArgs";
    const at::Tensor tensor = at::ones({2}).to(kNpu);
    const std::vector<at::Tensor> list = {at::full({}, 0.75, at::kDouble).to(kNpu)};
    const std::vector<int64_t> array;
    const std::optional<int64_t> noRequest;
    qeltrix::testing::synchronize();
    qeltrix::testing::queue_hold();
    {
        at::Tensor wrapped = WrappedNumber(0.75);
        std::optional<at::Tensor> optWrapped = WrappedNumber(0.75);
        EXEC_NPU_CMD<kTestArgs>(tensor, std::optional<at::Tensor>(), MakeTensorWrapper(wrapped, noRequest),
                                MakeOptionalTensorWrapper(optWrapped, noRequest),
                                MakeTensorListWrapper(list, noRequest), c10::ArrayRef<int64_t>(array),
                                std::optional<c10::ArrayRef<int64_t>>(), 0.0, int64_t{0}, false, uint32_t{0}, "BNSD");
    }
    std::vector<at::Tensor> garbage;
    for (int i = 0; i < 4; ++i) {
        garbage.push_back(at::empty({}, at::TensorOptions().dtype(at::kDouble).device(kNpu)));
    }
    ASSERT_TRUE(zebtest::VexaCalls("launch", kTestArgs).empty()) << "the launch must still be queued";
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();
    auto launches = zebtest::VexaCalls("launch", kTestArgs);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["status"], 0);
    std::map<std::string, nlohmann::json> reads;
    for (const auto& r : launches[0]["reads"]) {
        reads[r["name"].get<std::string>()] = r;
    }
    for (const std::string name : {"wrapped", "opt_wrapped"}) {
        EXPECT_EQ(reads[name]["crc32"], reads["list[0]"]["crc32"]) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Reclaimed, WrappedNumberLifetime, ::testing::Values(PoisonMode::Poison, PoisonMode::Free),
                         [](const auto& info) { return info.param == PoisonMode::Poison ? "Poison" : "Free"; });

}  // namespace
