// The vendor stand-in's launch checks that every tensor it reads is live
// memory of the launch's device, which the runtime stream names.
#include <cstring>
#include <functional>

#include "test_vexa_support.h"

namespace {

using namespace vexa_test;

// A block of runtime device memory.
struct DeviceBlock {
    void* ptr = nullptr;
    DeviceBlock(uint64_t bytes, int32_t device) { EXPECT_EQ(kriMalloc(&ptr, bytes, device), 0); }
    ~DeviceBlock() { kriFree(ptr); }
};

// mul_add over [2, 3, 4] float32 whose operands live where a case puts them.
struct Placement {
    const char* name;
    // Called once the blocks and the host vector exist; it returns a bare address and hands over
    // no ownership, so the address may even be dead already.
    std::function<void*(DeviceBlock& dev0, DeviceBlock& dev1, std::vector<float>& host)> a;  // where a lives
    int32_t streamDevice;  // -1: a pointer that is no runtime stream
    int status;
    const char* message;
};

class VexaAddresses : public VexaTest, public ::testing::WithParamInterface<Placement> {
protected:
    void SetUp() override {
        VexaTest::SetUp();
        // TearDown puts the saved setting back, since AddressCheckIsOnByDefaultAndCanBeTurnedOff
        // expects to start from 1.
        previous_ = vexaAddressCheck();
        vexaSetAddressCheck(1);
    }
    void TearDown() override {
        vexaSetAddressCheck(previous_);
        VexaTest::TearDown();
    }
    int32_t previous_ = 0;
};

TEST_P(VexaAddresses, LaunchChecksEveryTensorAgainstItsDevice) {
    const Placement& p = GetParam();
    // dev0 holds four runs of 24 floats, 384 bytes: a at float 0, b at 24, c at 48 and out at 72.
    // dev1 has room for a alone, 96 bytes.
    DeviceBlock dev0(4 * 24 * 4, 0), dev1(4 * 24, 1);
    std::vector<float> host(24, 1.0f);
    auto* base = static_cast<float*>(dev0.ptr);
    // With ones everywhere a computed element is 1 * 1 + 1 = 2, while an untouched out keeps its
    // 1, so base[72] tells the two outcomes apart.
    for (int i = 0; i < 4 * 24; ++i)
        base[i] = 1.0f;
    const std::vector<int64_t> sizes{2, 3, 4}, strides{12, 4, 1};
    void* aData = p.a(dev0, dev1, host);
    TensorPtr a = MakeTensor(sizes, strides, 0, 0, 24, aData);
    TensorPtr b = MakeTensor(sizes, strides, 0, 0, 24, base + 24);
    // c has size 1 in the middle dimension and is broadcast over the 3 rows there, so it needs
    // only 2 * 4 = 8 floats.
    TensorPtr c = MakeTensor({2, 1, 4}, {4, 4, 1}, 0, 0, 8, base + 48);
    TensorPtr out = MakeTensor(sizes, strides, 0, 0, 24, base + 72);
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    // The query has to succeed even for a bad address, because the address is judged at the
    // launch.
    ASSERT_EQ(MulAddQuery()(a.get(), b.get(), c.get(), out.get(), &ws, &ex), 0);
    int notAStream = 0;
    // The address of a local int maps to no device, as kriStreamDevice(&local) == -1 shows below,
    // so the launch has no device to check against.
    void* stream = p.streamDevice >= 0 ? kriDeviceStream(p.streamDevice) : &notAStream;
    const int status = LaunchOf("krinnMulAdd")(nullptr, 0, ex, stream);
    EXPECT_EQ(status, p.status);
    if (p.status != 0) {
        EXPECT_EQ(std::string(kriGetRecentErrMsg()), std::string(p.message));
        EXPECT_EQ(base[72], 1.0f) << "nothing computed";
    } else {
        EXPECT_EQ(base[72], 2.0f);
    }
    // A refused launch is recorded too, with the status it returned.
    EXPECT_EQ(Entries("launch")[0]["status"], p.status);
}

// On by default; turned off, nothing is looked up: host memory on a device
// stream passes.
TEST_F(VexaTest, AddressCheckIsOnByDefaultAndCanBeTurnedOff) {
    EXPECT_EQ(vexaAddressCheck(), 1);
    vexaSetAddressCheck(0);
    FloatMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(m.Query(&ws, &ex), 0);
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, kriDeviceStream(0)), 0);
    // This test runs on plain VexaTest, without the TearDown of VexaAddresses, so it restores the
    // default itself.
    vexaSetAddressCheck(1);
    EXPECT_EQ(m.out[5], m.Expected(5));
}

void* OnDevice0(DeviceBlock& dev0, DeviceBlock&, std::vector<float>&) {
    return dev0.ptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VexaAddresses,
    ::testing::Values(
        Placement{"DeviceMemory", OnDevice0, 0, 0, ""},
        Placement{"HostMemory",
                  [](DeviceBlock&, DeviceBlock&, std::vector<float>& host) -> void* { return host.data(); }, 0,
                  VEXA_STATUS_BAD_ADDRESS, "krinnMulAdd: a is not live device memory (launch on device 0)"},
        Placement{"OtherDevice", [](DeviceBlock&, DeviceBlock& dev1, std::vector<float>&) { return dev1.ptr; }, 0,
                  VEXA_STATUS_BAD_ADDRESS, "krinnMulAdd: a is memory of device 1, not of the launch's device 0"},
        Placement{"LaunchOnTheOtherDevice", OnDevice0, 1, VEXA_STATUS_BAD_ADDRESS,
                  "krinnMulAdd: a is memory of device 0, not of the launch's device 1"},
        // The view reaches 96 bytes from its base: 16 bytes before the end
        // of a 96-byte block it runs past the block.
        Placement{"RunsPastItsBlock",
                  [](DeviceBlock& dev0, DeviceBlock&, std::vector<float>&) -> void* {
                      // The start is byte 368 of 384 and live in itself; 368 + 96 = 464 lies past
                      // the end, so the whole extent has to be checked, not just the first byte.
                      return static_cast<char*>(dev0.ptr) + 4 * 24 * 4 - 16;
                  },
                  0, VEXA_STATUS_BAD_ADDRESS, "krinnMulAdd: a is not live device memory (launch on device 0)"},
        Placement{"FreedMemory",
                  [](DeviceBlock&, DeviceBlock&, std::vector<float>&) -> void* {
                      // The destructor frees the block as the lambda returns. dev0 and dev1 are
                      // allocated before this runs, so neither can take over the address.
                      DeviceBlock gone(96, 0);
                      return gone.ptr;
                  },
                  0, VEXA_STATUS_BAD_ADDRESS, "krinnMulAdd: a is not live device memory (launch on device 0)"},
        // No device named: host memory passes (the stand-in's own tests).
        Placement{"NotAStream",
                  [](DeviceBlock&, DeviceBlock&, std::vector<float>& host) -> void* { return host.data(); }, -1, 0,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The runtime's answers behind the check.
TEST(RuntimeMemory, KnowsTheDeviceOfEveryLiveAllocation) {
    void* p0 = nullptr;
    void* p1 = nullptr;
    ASSERT_EQ(kriMalloc(&p0, 64, 0), 0);
    ASSERT_EQ(kriMalloc(&p1, 0, 1), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p0) % 64, 0u);
    EXPECT_EQ(kriMemoryDevice(p0, 64), 0);
    // Byte 63 plus 1 ends exactly at 64, the block's end; plus 2 reaches 65 and no longer counts
    // as inside.
    EXPECT_EQ(kriMemoryDevice(static_cast<char*>(p0) + 63, 1), 0);
    EXPECT_EQ(kriMemoryDevice(static_cast<char*>(p0) + 63, 2), -1);
    EXPECT_EQ(kriMemoryDevice(p1, 0), 1) << "a zero-byte block is still a block";
    EXPECT_EQ(kriMemoryDevice(nullptr, 1), -1);
    EXPECT_EQ(kriFree(p0), 0);
    EXPECT_EQ(kriMemoryDevice(p0, 1), -1);
    EXPECT_EQ(kriFree(p1), 0);
    EXPECT_EQ(kriFree(nullptr), 0);
    int local = 0;
    EXPECT_EQ(kriFree(&local), 1);
    EXPECT_STREQ(kriGetRecentErrMsg(), "kriFree: not a live device allocation");
    EXPECT_EQ(kriMalloc(&p0, 8, KRI_MAX_DEVICES), 1);
    EXPECT_STREQ(kriGetRecentErrMsg(), "kriMalloc: invalid device 16");
    // p0 still held the freed address before the failing kriMalloc, so null here means that a
    // failure clears the output.
    EXPECT_EQ(p0, nullptr);
    EXPECT_EQ(kriStreamDevice(kriDeviceStream(1)), 1);
    EXPECT_EQ(kriDeviceStream(-1), nullptr);
    EXPECT_EQ(kriStreamDevice(&local), -1);
    EXPECT_EQ(kriStreamDevice(nullptr), -1);
}

}  // namespace
