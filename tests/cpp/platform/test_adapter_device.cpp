// The simulated `npu` device: names, copies, pinned memory, current device,
// formats, streams and the CPU fallback.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <ATen/ATen.h>
#include <c10/core/DeviceGuard.h>
#include <torch/library.h>

#include "kri/kri_runtime.h"
#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"
#include "test_adapter_support.h"

using adapter_test::npu;
using zebtest::ErrorOf;

namespace {

// Exercises the simulated npu device through the framework's tensor API: device names, copies in
// both directions, allocation, views, formats, resizing, and operators that have no npu kernel.
// Results are mostly checked by copying back with cpu() and comparing with the same computation on
// the host. The current device, the queue mode and the poison mode are settings that calls read
// implicitly, so a test sets them before the calls that depend on them. The tests expect two
// devices, 0 and 1, and several rely on device 0 being current when they start.
class Device : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this member is constructed before
    // the body runs and destroyed after TearDown.
    zebtest::DeviceState state_;
};

TEST_F(Device, NamesParse) {
    struct Case {
        const char* text;
        c10::DeviceIndex index;
    };
    // A name without an index parses to -1, meaning that no particular device was named. str()
    // must give back the exact text, so "npu" may not turn into "npu:0".
    for (const Case& c : {Case{"npu", -1}, Case{"npu:0", 0}, Case{"npu:1", 1}}) {
        c10::Device d(c.text);
        EXPECT_EQ(d.type(), c10::DeviceType::PrivateUse1) << c.text;
        EXPECT_EQ(d.index(), c.index) << c.text;
        EXPECT_EQ(d.str(), c.text);
    }
    // The name npu belongs to the framework's generic PrivateUse1 type through its backend rename;
    // without that rename the parses above would throw.
    EXPECT_EQ(qeltrix::utils::get_npu_device_type(), c10::DeviceType::PrivateUse1);
    EXPECT_EQ(c10::get_privateuse1_backend(), "npu");
}

enum class ViewLayout { Contiguous, Transposed, Sliced };
// Both NonBlocking values pass non_blocking=true to the copy; they differ in whether host_source
// pins the memory first.
enum class Transfer { Blocking, NonBlockingPinned, NonBlockingPageable };

// One parameter set of DeviceRoundTrip. The name becomes the suffix of the test's name, so it must
// be unique and made of characters GoogleTest accepts there.
struct RoundTrip {
    const char* name;
    c10::DeviceIndex device;
    ViewLayout layout;
    Transfer transfer;
    at::ScalarType dtype;
};

class DeviceRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    zebtest::DeviceState state_;
};

// Builds a 4x6 matrix of 0, 1.5, 3, ... 34.5 in double and then converts it. Integer types
// truncate (1.5 becomes 1), which does no harm because the test compares with this source and not
// with the formula.
at::Tensor host_source(const RoundTrip& c) {
    at::Tensor base = at::arange(24, at::kDouble).reshape({4, 6}).mul(1.5).to(c.dtype);
    if (c.transfer == Transfer::NonBlockingPinned) {
        // Pinning comes before the view is taken, since pin_memory() makes a copy; this way the
        // view itself points into pinned memory.
        base = base.pin_memory();
    }
    // Transposed gives 6x4 with strides {1, 6}; Sliced gives 4x3 starting at element 2 with
    // strides {6, 1}, so neither is contiguous.
    switch (c.layout) {
        case ViewLayout::Transposed: return base.t();
        case ViewLayout::Sliced: return base.narrow(1, 2, 3);
        case ViewLayout::Contiguous: break;
    }
    return base;
}

TEST_P(DeviceRoundTrip, ValuesSurviveBothWays) {
    const RoundTrip& c = GetParam();
    at::Tensor src = host_source(c);
    const bool non_blocking = c.transfer != Transfer::Blocking;
    at::Tensor dev = src.to(at::TensorOptions().device(npu(c.device)), non_blocking);
    EXPECT_EQ(dev.device(), npu(c.device));
    EXPECT_EQ(dev.scalar_type(), c.dtype);
    EXPECT_EQ(dev.sizes(), src.sizes());
    // cpu() is a blocking copy, so it also waits for an upload that was started with non_blocking,
    // and src is still alive at that point.
    at::Tensor back = dev.cpu();
    EXPECT_TRUE(back.equal(src)) << back << src;

    // A strided view of device memory comes back as the same view.
    at::Tensor view = dev.narrow(0, 1, dev.size(0) - 1);
    // Dropping row 0 gives the device view a nonzero storage offset, which the copy back has to
    // honour.
    EXPECT_TRUE(view.cpu().equal(src.narrow(0, 1, src.size(0) - 1)));
    // Host to an existing strided device view.
    at::Tensor target =
        at::zeros({src.size(1), src.size(0)}, at::TensorOptions().dtype(c.dtype).device(npu(c.device))).t();
    // The target was allocated with swapped sizes and then transposed, so it has the shape of src
    // but other strides. A 4x6 source meets a 4x6 view with strides {1, 4}, and a plain byte copy
    // would scramble the values.
    target.copy_(src, non_blocking);
    EXPECT_TRUE(target.cpu().equal(src));
}

// A chosen set and not the full product of the options: every layout, every transfer kind and both
// devices occur at least once.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceRoundTrip,
    ::testing::Values(RoundTrip{"contiguous0", 0, ViewLayout::Contiguous, Transfer::Blocking, at::kFloat},
                      RoundTrip{"contiguous1", 1, ViewLayout::Contiguous, Transfer::Blocking, at::kHalf},
                      RoundTrip{"transposed0", 0, ViewLayout::Transposed, Transfer::Blocking, at::kInt},
                      RoundTrip{"sliced1", 1, ViewLayout::Sliced, Transfer::Blocking, at::kDouble},
                      RoundTrip{"pinned0", 0, ViewLayout::Contiguous, Transfer::NonBlockingPinned, at::kFloat},
                      RoundTrip{"pinnedSliced1", 1, ViewLayout::Sliced, Transfer::NonBlockingPinned, at::kBFloat16},
                      RoundTrip{"pageable1", 1, ViewLayout::Transposed, Transfer::NonBlockingPageable, at::kLong}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST_F(Device, PinMemoryWithoutDevice) {
    at::Tensor plain = at::arange(10, at::kFloat);
    EXPECT_FALSE(plain.is_pinned());
    at::Tensor pinned = plain.pin_memory();
    EXPECT_TRUE(pinned.is_pinned());
    EXPECT_TRUE(pinned.is_cpu());
    EXPECT_TRUE(pinned.equal(plain));
    // Pinning copies the values into a new block and leaves the original tensor where it was,
    // still pageable.
    EXPECT_NE(pinned.data_ptr(), plain.data_ptr());
    EXPECT_TRUE(pinned.narrow(0, 3, 4).is_pinned()) << "a view into pinned memory";
    // Already pinned: the framework hands back the tensor itself.
    EXPECT_TRUE(pinned.pin_memory().is_same(pinned));
    // Index -1 asks for pinned host memory. The bound is a lower one, here 40 bytes for ten
    // floats, because other pinned blocks may be alive too.
    EXPECT_GE(qeltrix::testing::live_bytes(-1), static_cast<int64_t>(pinned.nbytes()));
    // A copy of pinned memory is ordinary memory again.
    EXPECT_FALSE(pinned.clone().is_pinned());
    at::Tensor empty = at::empty({0}).pin_memory();
    EXPECT_TRUE(empty.is_pinned());
}

TEST_F(Device, ItemReadsTheValue) {
    struct Case {
        at::Tensor host;
        double expected;
    };
    // The cases are a zero-dimensional tensor, a one-element tensor, an element picked from a
    // matrix (row 1, column 2 of 2x3 is 1 * 3 + 2 = 5) and a bool, which reads as 1.0.
    for (const Case& c :
         {Case{at::full({}, 2.5, at::kFloat), 2.5}, Case{at::full({1}, -7, at::kLong), -7.0},
          Case{at::arange(6, at::kDouble).reshape({2, 3})[1][2], 5.0}, Case{at::full({}, true, at::kBool), 1.0}}) {
        at::Tensor dev = c.host.to(npu(1));
        EXPECT_EQ(dev.item().toDouble(), c.expected);
    }
}

TEST_F(Device, FallbackComputesOnTheDevice) {
    for (c10::DeviceIndex index : {0, 1}) {
        at::Tensor a = at::arange(6, at::kFloat).reshape({2, 3});
        at::Tensor b = at::full({2, 3}, 0.5f);
        // The last argument is alpha, so the sum is a + 2 * 0.5; a fallback that lost the scalar
        // would give a + 0.5.
        at::Tensor sum = at::add(a.to(npu(index)), b.to(npu(index)), 2);
        EXPECT_EQ(sum.device(), npu(index));
        EXPECT_TRUE(sum.cpu().equal(a + b * 2));
        // In place: the device tensor itself changes.
        at::Tensor dev = a.to(npu(index));
        // The pointer check catches a fallback that swaps in new storage, and the value check
        // below catches one that computes on a host copy without writing it back.
        void* before = dev.data_ptr();
        dev.mul_(3);
        EXPECT_EQ(dev.data_ptr(), before);
        EXPECT_TRUE(dev.cpu().equal(a * 3));
        // A factory with a device argument.
        at::Tensor r = at::arange(4, at::TensorOptions().dtype(at::kLong).device(npu(index)));
        EXPECT_EQ(r.device(), npu(index));
        EXPECT_TRUE(r.cpu().equal(at::arange(4, at::kLong)));
    }
}

TEST_F(Device, CurrentDeviceDecidesWhereMemoryGoes) {
    EXPECT_EQ(qeltrix::testing::device_count(), 2);
    EXPECT_EQ(c10::impl::getDeviceGuardImpl(c10::DeviceType::PrivateUse1)->deviceCount(), 2);
    // Device 0 comes last so that it is current again for the guard and explicit-index checks
    // below.
    for (int index : {1, 0}) {
        qeltrix::testing::set_device(index);
        at::Tensor t = at::empty({3}, at::TensorOptions().device(npu()));
        EXPECT_EQ(t.device(), npu(index));
        EXPECT_EQ(t.storage().data_ptr().device(), npu(index));
        EXPECT_EQ(c10_npu::getCurrentNPUStream(-1).device_index(), index);
    }
    {
        // The guard switches to device 1 for this scope and its destructor switches back to 0.
        c10::DeviceGuard guard(npu(1));
        EXPECT_EQ(qeltrix::testing::current_device(), 1);
        EXPECT_EQ(at::empty({1}, npu()).device(), npu(1));
    }
    EXPECT_EQ(qeltrix::testing::current_device(), 0);
    // An explicit index wins over the current device and leaves it alone.
    EXPECT_EQ(at::empty({1}, npu(1)).device(), npu(1));
    EXPECT_EQ(qeltrix::testing::current_device(), 0);
    // The current device is per thread.
    qeltrix::testing::set_device(1);
    // Starts at -1 so that a value the thread did not write cannot pass for device 0. The join
    // makes the read below well ordered.
    int other = -1;
    std::thread([&] { other = qeltrix::testing::current_device(); }).join();
    EXPECT_EQ(other, 0);
}

TEST_F(Device, InvalidDeviceIndex) {
    // Valid indices are 0 and 1, so 2 is the first one refused. The last check shows that a
    // refused index leaves the current device unchanged.
    EXPECT_EQ(ErrorOf([] { qeltrix::testing::set_device(2); }), "Invalid npu device index 2: there are 2 npu devices");
    EXPECT_EQ(ErrorOf([] { at::empty({1}, npu(5)); }), "Invalid npu device index 5: there are 2 npu devices");
    EXPECT_EQ(qeltrix::testing::current_device(), 0);
}

TEST_F(Device, StreamsHaveStableHandles) {
    void* s0 = c10_npu::getCurrentNPUStream(0).stream(false);
    void* s1 = c10_npu::getCurrentNPUStream(1).stream(false);
    EXPECT_NE(s0, nullptr);
    EXPECT_NE(s1, nullptr);
    EXPECT_NE(s0, s1);
    // Index -1 selects the current device, which is 0 here and 1 after set_device below. The
    // handle is the same for either value of the flag.
    EXPECT_EQ(c10_npu::getCurrentNPUStream(-1).stream(false), s0);
    EXPECT_EQ(c10_npu::getCurrentNPUStream(0).stream(true), s0);
    qeltrix::testing::set_device(1);
    EXPECT_EQ(c10_npu::getCurrentNPUStream(-1).stream(false), s1);
    EXPECT_EQ(c10_npu::getCurrentNPUStream().unwrap().device(), npu(1));
}

TEST_F(Device, EmptyWithFormat) {
    struct Case {
        std::vector<int64_t> sizes;
        at::ScalarType dtype;
        c10::DeviceIndex index;  // in the options; -1: none
        int64_t format;
    };
    std::set<const void*> seen;
    // Holds the tensors until the end. If one died inside the loop, its block could be handed out
    // again and the uniqueness check on addresses would fail.
    std::vector<at::Tensor> keep;
    for (const Case& c : {Case{{2, 3, 4}, at::kHalf, 0, 29}, Case{{5}, at::kFloat, 1, 2},
                          Case{{0, 7}, at::kChar, -1, 3}, Case{{}, at::kDouble, 1, 0}}) {
        at::Tensor t = at_npu::native::empty_with_format(
            c.sizes, at::TensorOptions().dtype(c.dtype).device(npu(c.index)), c.format, false);
        EXPECT_EQ(t.sizes(), at::IntArrayRef(c.sizes));
        EXPECT_EQ(t.scalar_type(), c.dtype);
        EXPECT_EQ(t.device(), npu(c.index < 0 ? 0 : c.index));
        EXPECT_TRUE(t.is_contiguous());
        EXPECT_EQ(t.storage_offset(), 0);
        // The format adds no padding: {2, 3, 4} in half precision takes 24 * 2 = 48 bytes, and {0,
        // 7} takes 0 bytes yet still has an address.
        EXPECT_EQ(t.storage().nbytes(), t.nbytes());
        EXPECT_EQ(at_npu::native::get_npu_format(t), c.format);
        EXPECT_NE(t.storage().data(), nullptr) << "even without elements";
        EXPECT_TRUE(seen.insert(t.storage().data()).second) << "its own storage";
        keep.push_back(t);
    }
    EXPECT_EQ(ErrorOf([] { at_npu::native::empty_with_format({2}, at::TensorOptions().device(at::kCPU), 2, false); }),
              "empty_with_format: expected an npu device, got cpu");
}

TEST_F(Device, ViewsShareStorageAndFormat) {
    at::Tensor base = at_npu::native::empty_with_format({4, 6}, at::TensorOptions().device(npu()), 29, false);
    // Fresh device memory holds garbage (NaN, or values whose sum depends on
    // its order): start from zeros so that the sums below compare exactly.
    base.copy_(at::zeros({4, 6}));
    // The format belongs to the storage, so every kind of view must report the base's. The
    // as_strided view picks elements 5, 11, 6 and 12.
    std::vector<at::Tensor> views = {base.t(),
                                     base.narrow(1, 2, 3),
                                     base.view({24}),
                                     base.reshape({2, 12}),
                                     base[3],
                                     base.as_strided({2, 2}, {1, 6}, 5),
                                     base.unsqueeze(0).expand({2, 4, 6})};
    for (const at::Tensor& v : views) {
        EXPECT_TRUE(v.storage().is_alias_of(base.storage()));
        EXPECT_EQ(at_npu::native::get_npu_format(v), 29);
    }
    // Setting the format through a view changes it for the base as well, since both look at the
    // same storage.
    qeltrix::testing::set_format(views[1], 3);
    EXPECT_EQ(at_npu::native::get_npu_format(base), 3);
    // Writing through a view is seen by the base.
    views[1].copy_(at::ones({4, 3}));
    EXPECT_EQ(base.cpu().narrow(1, 2, 3).sum().item<float>(), 12.0f);
    // Columns 2 to 4 hold twelve ones and columns 0, 1 and 5 are still zero. The three ranges
    // cover all six columns, so a write outside the view breaks the check above or this one.
    EXPECT_EQ(base.cpu().sum().item<float>(), base.cpu().narrow(1, 2, 3).sum().item<float>() +
                                                  base.cpu().narrow(1, 0, 2).sum().item<float>() +
                                                  base.cpu().narrow(1, 5, 1).sum().item<float>());
}

TEST_F(Device, FormatOfOtherTensors) {
    EXPECT_EQ(at_npu::native::get_npu_format(at::empty({2}, npu())), 2);
    EXPECT_EQ(at_npu::native::get_npu_format(at::ones({3}).to(npu()).clone()), 2);
    EXPECT_EQ(at_npu::native::get_npu_format(at::empty({2})), 2);
    // Reading the format of a host tensor yields 2, but setting it is refused because there is no
    // npu block to record it on.
    EXPECT_EQ(ErrorOf([] { qeltrix::testing::set_format(at::empty({2}), 29); }),
              "set_format: the tensor is not npu memory (device cpu)");
}

TEST_F(Device, ReusedBlockForgetsItsFormat) {
    qeltrix::testing::set_poison_mode(qeltrix::testing::PoisonMode::Off);
    void* first = nullptr;
    {
        at::Tensor t = at_npu::native::empty_with_format({64}, at::TensorOptions().device(npu()), 29, false);
        first = t.data_ptr();
    }
    // Same size and device as the block just freed, so the allocator picks that block again. It
    // must report 2 and not the 29 of its previous owner.
    at::Tensor again = at::empty({64}, npu());
    EXPECT_EQ(again.data_ptr(), first) << "the block is reused";
    EXPECT_EQ(at_npu::native::get_npu_format(again), 2);
}

TEST_F(Device, ResizeKeepsContentAndFormat) {
    for (auto mode : {qeltrix::testing::QueueMode::Sync, qeltrix::testing::QueueMode::Async}) {
        qeltrix::testing::set_queue_mode(mode);
        at::Tensor t = at::arange(6, at::kFloat).to(npu(1));
        qeltrix::testing::set_format(t, 29);
        // With the queue held, size, device and format must already be right before any queued
        // copy of the old content has run. In Sync mode holding delays nothing.
        qeltrix::testing::queue_hold();
        t.resize_({4, 4});
        EXPECT_EQ(t.sizes(), at::IntArrayRef({4, 4}));
        EXPECT_EQ(t.device(), npu(1));
        EXPECT_EQ(at_npu::native::get_npu_format(t), 29);
        qeltrix::testing::queue_release();
        // Growing from 6 to 16 elements keeps the first six; the other ten are uninitialised and
        // must not be compared.
        EXPECT_TRUE(t.cpu().flatten().narrow(0, 0, 6).equal(at::arange(6, at::kFloat)));
        t.resize_({2});  // shrinking keeps the storage
        EXPECT_TRUE(t.cpu().equal(at::arange(2, at::kFloat)));
    }
}

TEST_F(Device, SetSharesAnotherStorage) {
    at::Tensor src = at::arange(12, at::kFloat).to(npu());
    at::Tensor t = at::empty({0}, npu());
    t.set_(src);
    EXPECT_TRUE(t.storage().is_alias_of(src.storage()));
    EXPECT_TRUE(t.cpu().equal(src.cpu()));
    // Offset 2 with strides {3, 1} reads 2, 3, 4 and then 5, 6, 7, overlapping nothing.
    t.set_(src.storage(), 2, {2, 3}, {3, 1});
    EXPECT_TRUE(t.cpu().equal(at::arange(12, at::kFloat).as_strided({2, 3}, {3, 1}, 2)));
    at::Tensor whole = at::empty({0}, npu());
    whole.set_(src.storage());
    // Given a storage alone, set_ makes a flat tensor over all of it: 48 bytes of float are 12
    // elements.
    EXPECT_EQ(whole.sizes(), at::IntArrayRef({12}));
    t.set_();
    EXPECT_EQ(t.numel(), 0);
    EXPECT_EQ(t.device(), npu(0));
}

TEST_F(Device, LogGateFollowsTheRuntime) {
    struct Case {
        int32_t configured;
        bool info;
        bool warning;
    };
    // The configured level is a threshold: KRI_LOG_INFO lets warnings through as well,
    // KRI_LOG_WARNING shuts info out, and -1 turns both off.
    for (const Case& c : {Case{-1, false, false}, Case{KRI_LOG_INFO, true, true}, Case{KRI_LOG_WARNING, false, true}}) {
        kriLogConfigure(c.configured, nullptr);
        EXPECT_EQ(c10_npu::option::OptionsManager::isKRIGlobalLogOn(KRI_LOG_INFO), c.info) << c.configured;
        EXPECT_EQ(c10_npu::option::OptionsManager::isKRIGlobalLogOn(KRI_LOG_WARNING), c.warning) << c.configured;
    }
    kriLogConfigure(-1, nullptr);
}

// An operator of another library with only a CPU kernel.
std::atomic<int> g_cpu_only_calls{0};
at::Tensor cpu_only(const at::Tensor& x) {
    ++g_cpu_only_calls;
    return x.clone();
}
TORCH_LIBRARY(adaptertest, m) {
    m.def("cpu_only(Tensor x) -> Tensor");
    // Has a schema but no kernel at all, while cpu_only gets one for the CPU below; an npu call
    // must fail in the same way for both.
    m.def("no_kernel(Tensor x) -> Tensor");
}
TORCH_LIBRARY_IMPL(adaptertest, CPU, m) {
    m.impl("cpu_only", &cpu_only);
}

TEST_F(Device, OtherLibrariesGetTheFrameworksNoKernelError) {
    at::Tensor x = at::ones({2}).to(npu());
    for (const char* name : {"cpu_only", "no_kernel"}) {
        auto op = c10::Dispatcher::singleton().findSchemaOrThrow((std::string("adaptertest::") + name).c_str(), "");
        std::string text =
            ErrorOf<c10::NotImplementedError>([&] { op.typed<at::Tensor(const at::Tensor&)>().call(x); });
        std::string expected =
            std::string("Could not run 'adaptertest::") + name +
            "' with arguments from the 'npu' backend. This could be because the operator doesn't exist for this "
            "backend, or was omitted during the selective/custom build process (if using custom build).";
        // Compares just the beginning, because the framework appends further text that depends on
        // what is registered in the process.
        EXPECT_EQ(text.substr(0, expected.size()), expected);
    }
    EXPECT_EQ(g_cpu_only_calls.load(), 0) << "the CPU kernel must not serve npu tensors";
}

}  // namespace
