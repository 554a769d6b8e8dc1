// OnTensorDevice, the binding every operator goes through, on a probe
// operator of a test namespace: the argument kinds no operator of the
// library has (a tensor list), the device made current inside the call and
// restored after it (also when the body throws), and dtype arguments called
// unboxed (C++) and boxed (as from Python).
#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <gtest/gtest.h>

#include "dispatch/device_guard.h"
#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"
#include "zeb_test_support.h"

namespace {

using c10::Device;
using c10::DeviceType;

const Device kNpu0(DeviceType::PrivateUse1, 0);
const Device kNpu1(DeviceType::PrivateUse1, 1);

// What the probe saw: the current device inside the call.
thread_local int t_probeDevice = -1;

at::Tensor Probe(const at::Tensor& a, c10::ArrayRef<at::Tensor> list, const std::optional<at::Tensor>& opt,
                 const std::optional<c10::ScalarType>& dtype, bool fail) {
    t_probeDevice = qeltrix::testing::current_device();
    TORCH_CHECK(!fail, "probe failed");
    // No device named: the current one, which must be the tensors'.
    return at::empty({1}, at::TensorOptions().device(DeviceType::PrivateUse1).dtype(dtype.value_or(at::kFloat)));
}

at::Tensor NoTensor(int64_t n) {
    t_probeDevice = qeltrix::testing::current_device();
    return at::empty({n}, at::TensorOptions().device(DeviceType::PrivateUse1));
}

TORCH_LIBRARY(zebdevtest, m) {
    m.def("probe(Tensor a, Tensor[] list, Tensor? opt, ScalarType? dtype, bool fail) -> Tensor");
    m.def("no_tensor(int n) -> Tensor");
}

TORCH_LIBRARY_IMPL(zebdevtest, PrivateUse1, m) {
    zeb::ImplOnTensorDevice<&Probe>(m, "probe", "zebdevtest");
}

TORCH_LIBRARY_IMPL(zebdevtest, CatchAll, m) {
    zeb::ImplOnTensorDevice<&NoTensor>(m, "no_tensor", "zebdevtest");
}

using ProbeFn = at::Tensor(const at::Tensor&, c10::ArrayRef<at::Tensor>, const std::optional<at::Tensor>&,
                           const std::optional<c10::ScalarType>&, bool);

at::Tensor CallProbe(const at::Tensor& a, std::vector<at::Tensor> list, const std::optional<at::Tensor>& opt,
                     std::optional<c10::ScalarType> dtype = std::nullopt, bool fail = false) {
    static const auto op = c10::Dispatcher::singleton().findSchemaOrThrow("zebdevtest::probe", "").typed<ProbeFn>();
    return op.call(a, list, opt, dtype, fail);
}

// The probe called boxed, with an integer for its dtype argument.
at::Tensor CallProbeBoxed(const at::Tensor& a, int64_t dtype) {
    static const auto op = c10::Dispatcher::singleton().findSchemaOrThrow("zebdevtest::probe", "");
    torch::jit::Stack stack{a, c10::List<at::Tensor>({a}), c10::IValue(), dtype, false};
    op.callBoxed(&stack);
    return stack.at(0).toTensor();
}

at::Tensor On(const Device& device) {
    return at::ones({2}).to(device);
}

class DeviceGuardTest : public ::testing::Test {
protected:
    zebtest::DeviceState state;
};

TEST_F(DeviceGuardTest, EveryTensorMustBeOnTheFirstOnesDevice) {
    const at::Tensor host = at::ones({2});
    const at::Tensor wrapped = at::scalar_tensor(1.5, at::kDouble);
    wrapped.unsafeGetTensorImpl()->set_wrapped_number(true);
    struct Case {
        const char* name;
        at::Tensor a;
        std::vector<at::Tensor> list;
        std::optional<at::Tensor> opt;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"list element elsewhere",
         On(kNpu0),
         {On(kNpu0), On(kNpu1)},
         std::nullopt,
         "probe: expected all tensors on npu:0, but list[1] is on npu:1"},
        {"list element on the host",
         On(kNpu1),
         {host},
         std::nullopt,
         "probe: expected all tensors on npu:1, but list[0] is on cpu"},
        {"optional elsewhere",
         On(kNpu1),
         {On(kNpu1)},
         On(kNpu0),
         "probe: expected all tensors on npu:1, but opt is on npu:0"},
        // The first tensor on the accelerator decides; a host one before it
        // is the one named.
        {"first on the host", host, {On(kNpu1)}, std::nullopt, "probe: expected all tensors on npu:1, but a is on cpu"},
        // Of several before it, the first.
        {"two on the host before the first on the accelerator",
         host,
         {host, On(kNpu1)},
         std::nullopt,
         "probe: expected all tensors on npu:1, but a is on cpu"},
        {"wrapped number and undefined tensors are exempt", wrapped, {at::Tensor(), On(kNpu1)}, at::Tensor(), ""},
        {"empty list", On(kNpu1), {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_EQ(CallProbe(c.a, c.list, c.opt).device(), kNpu1);
        } else {
            EXPECT_EQ(zebtest::ErrorOf([&] { CallProbe(c.a, c.list, c.opt); }), c.error);
        }
    }
}

TEST_F(DeviceGuardTest, TheCallRunsOnItsTensorsDeviceAndTheCallersComesBack) {
    struct Case {
        int current;
        Device tensors;
        bool fail;
    };
    for (const Case& c : {Case{0, kNpu1, false}, Case{1, kNpu0, false}, Case{0, kNpu1, true}, Case{1, kNpu1, false}}) {
        SCOPED_TRACE(std::to_string(c.current) + " " + c.tensors.str() + (c.fail ? " failing" : ""));
        qeltrix::testing::set_device(c.current);
        t_probeDevice = -1;
        if (c.fail) {
            EXPECT_EQ(zebtest::ErrorOf([&] { CallProbe(On(c.tensors), {}, std::nullopt, std::nullopt, true); }),
                      "probe failed");
        } else {
            EXPECT_EQ(CallProbe(On(c.tensors), {}, std::nullopt).device(), c.tensors);
        }
        EXPECT_EQ(t_probeDevice, c.tensors.index());
        EXPECT_EQ(qeltrix::testing::current_device(), c.current);
    }
}

TEST_F(DeviceGuardTest, WithoutTensorsTheCurrentDevice) {
    static const auto op =
        c10::Dispatcher::singleton().findSchemaOrThrow("zebdevtest::no_tensor", "").typed<at::Tensor(int64_t)>();
    for (int current : {1, 0}) {
        qeltrix::testing::set_device(current);
        EXPECT_EQ(op.call(3).device(), Device(DeviceType::PrivateUse1, current));
        EXPECT_EQ(t_probeDevice, current);
    }
}

TEST_F(DeviceGuardTest, DtypeArguments) {
    const at::Tensor a = On(kNpu0);
    // Called from C++ the value is the enumeration's own; -1 and Undefined
    // name no dtype.
    EXPECT_EQ(zebtest::ErrorOf([&] { CallProbe(a, {}, std::nullopt, static_cast<c10::ScalarType>(-1)); }),
              "probe: dtype must be a valid dtype, but got -1");
    EXPECT_EQ(zebtest::ErrorOf([&] { CallProbe(a, {}, std::nullopt, c10::ScalarType::Undefined); }),
              "probe: dtype must be a valid dtype, but got 46");
    EXPECT_EQ(CallProbe(a, {}, std::nullopt, at::kHalf).dtype(), at::kHalf);
    // Boxed, the caller's integer is checked before it is narrowed to 8
    // bits (300 would become 44, Float8_e8m0fnu).
    for (int64_t value : {int64_t{300}, int64_t{-1}, int64_t{255}, int64_t{1} << 40}) {
        EXPECT_EQ(zebtest::ErrorOf([&] { CallProbeBoxed(a, value); }),
                  "probe: dtype must be a valid dtype, but got " + std::to_string(value));
    }
    EXPECT_EQ(CallProbeBoxed(a, static_cast<int64_t>(at::kBFloat16)).dtype(), at::kBFloat16);
}

// A real operator with tensors on npu:1 while npu:0 is current: its output,
// workspace and the device copy of a plain number are made on npu:1 and live
// there until the launch, which runs on npu:1's stream; npu:0 gets nothing.
TEST_F(DeviceGuardTest, AnOperatorsAllocationsAndLaunchAreOnItsTensorsDevice) {
    using AdalnFn =
        at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&, const std::optional<at::Tensor>&,
                   const std::optional<at::Tensor>&, const std::optional<double>&);
    static const auto adaln = c10::Dispatcher::singleton().findSchemaOrThrow("sorvilsd::adaln", "").typed<AdalnFn>();
    zebtest::VexaReset vexa;
    qeltrix::testing::set_queue_mode(qeltrix::testing::QueueMode::Async);
    qeltrix::testing::set_device(0);
    const at::Tensor x = at::randn({1, 3, 8}).to(kNpu1);
    const at::Tensor scale = at::randn({8}).to(kNpu1);
    at::Tensor shift = c10::scalar_to_tensor(c10::Scalar(0.5));
    shift.unsafeGetTensorImpl()->set_wrapped_number(true);
    vexaSetWorkspaceSize("krinnAdaLayerNorm", 256);
    qeltrix::testing::synchronize();
    const int64_t before[2] = {qeltrix::testing::live_bytes(0), qeltrix::testing::live_bytes(1)};
    qeltrix::testing::queue_hold();
    const at::Tensor out = adaln.call(x, scale, shift, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(qeltrix::testing::live_bytes(0), before[0]);
    // Output, workspace, and the number's copy, all alive until the launch.
    EXPECT_EQ(qeltrix::testing::live_bytes(1) - before[1], 3 * 8 * 4 + 256 + 8);
    EXPECT_EQ(qeltrix::testing::current_device(), 0);
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();
    EXPECT_EQ(out.device(), kNpu1);
    const auto queries = zebtest::VexaCalls("query", "krinnAdaLayerNorm");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["args"][2]["dtype"], 11);
    const auto launches = zebtest::VexaCalls("launch", "krinnAdaLayerNorm");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["stream"].get<uint64_t>(),
              reinterpret_cast<uint64_t>(c10_npu::getCurrentNPUStream(1).stream(false)));
    EXPECT_EQ(launches[0]["workspace_size"], 256);
}

}  // namespace
