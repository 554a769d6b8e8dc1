// Element access of the vendor framework for every dtype it computes on,
// the fill pattern, and the query's copy of text arguments, through the
// test-only pair krinnVexaProbe (libvexa_probe.so).
#include <cmath>
#include <cstring>
#include <limits>

#include "test_vexa_support.h"

namespace {

using namespace vexa_test;

// Element size in bytes. A dtype not listed counts as 8, which suits 9 and 11, the other two in
// the write table; a narrower one needs its own case, or the mask in EncodesTheValue is too wide.
int64_t Bytes(int32_t dtype) {
    switch (dtype) {
        case 2:
        case 4:
        case 12: return 1;
        case 1:
        case 6:
        case 27: return 2;
        case 0:
        case 3: return 4;
        default: return 8;
    }
}

// Owns the tensor list and int array that the probe's query takes besides in and out. A temporary
// Probe() lasts to the end of its full expression, so both are still there when Run launches.
struct Probe {
    std::vector<int32_t> listStore = std::vector<int32_t>(2);
    kriTensorList* list = nullptr;
    kriIntArray* ints = nullptr;
    Probe() {
        // release() gives up the TensorPtr's ownership; otherwise the temporary would destroy the
        // tensor at the end of this statement, before the list is made from it.
        const kriTensor* elements[] = {MakeTensor({2}, {1}, 0, 3, 2, listStore.data()).release()};
        list = kriCreateTensorList(elements, 1);
        const int64_t values[] = {1};
        ints = kriCreateIntArray(values, 1);
    }
    ~Probe() {
        kriDestroyTensorList(list);
        kriDestroyIntArray(ints);
    }
    // Returns the query's status; launches when it succeeded.
    int Run(const kriTensor* in, const kriTensor* out, double scale, int64_t mode, const char* text = "",
            const std::function<void()>& betweenQueryAndLaunch = {}) const {
        auto query = ProbeLib().get<ProbeQueryFn>("krinnVexaProbeGetWorkspaceSize");
        uint64_t ws = 0;
        kriOpExecutor* ex = nullptr;
        const int status = query(in, out, list, ints, scale, mode, false, 1u, text, &ws, &ex);
        if (status != 0)
            return status;
        if (betweenQueryAndLaunch)
            betweenQueryAndLaunch();
        // A failed launch is reported as a test failure, yet Run still returns 0: the return value
        // speaks for the query alone.
        EXPECT_EQ(ProbeLib().get<LaunchFn>("krinnVexaProbe")(nullptr, 0, ex, nullptr), 0) << kriGetRecentErrMsg();
        return 0;
    }
};

struct ReadCase {
    const char* name;
    int32_t dtype;
    uint64_t raw;  // little-endian element bytes
    double value;
};

class VexaElementRead : public VexaTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(VexaElementRead, DecodesTheStoredBytes) {
    const ReadCase c = GetParam();
    // The element is read from the first bytes of a 64-bit word, which are its low bytes on a
    // little-endian host; narrower dtypes ignore the rest.
    uint64_t in = c.raw;
    double out = -12345.0;
    TensorPtr tin = MakeTensor({1}, {1}, 0, c.dtype, 1, &in);
    TensorPtr tout = MakeTensor({1}, {1}, 0, 11, 1, &out);
    ASSERT_EQ(Probe().Run(tin.get(), tout.get(), 1.0, 0), 0) << kriGetRecentErrMsg();
    EXPECT_EQ(out, c.value);
}

const double kInf = std::numeric_limits<double>::infinity();

// BFloat16 0xc049 has the sign set, exponent 128 and fraction 73: -(1 + 73/128) * 2 = -3.140625.
// Float32 expects 0.1f widened to double, not 0.1, as out is compared exactly.
INSTANTIATE_TEST_SUITE_P(
    Dtypes, VexaElementRead,
    ::testing::Values(ReadCase{"Float16One", 1, 0x3c00, 1.0},
                      ReadCase{"Float16Subnormal", 1, 0x0001, std::ldexp(1.0, -24)},
                      ReadCase{"Float16Max", 1, 0x7bff, 65504.0}, ReadCase{"Float16MinusInf", 1, 0xfc00, -kInf},
                      ReadCase{"BFloat16", 27, 0xc049, -3.140625}, ReadCase{"Float32", 0, 0x3dcccccd, 0.1f},
                      ReadCase{"Float64", 11, 0x3fb999999999999a, 0.1}, ReadCase{"Int8", 2, 0xff, -1.0},
                      ReadCase{"UInt8", 4, 0xff, 255.0}, ReadCase{"Int16", 6, 0x8000, -32768.0},
                      ReadCase{"Int32", 3, 0x80000000, -2147483648.0}, ReadCase{"Int64", 9, 0xfffffffffffffffe, -2.0},
                      ReadCase{"BoolNonZero", 12, 0x02, 1.0}, ReadCase{"BoolZero", 12, 0x00, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    int32_t dtype;
    double value;
    uint64_t raw;
};

class VexaElementWrite : public VexaTest, public ::testing::WithParamInterface<WriteCase> {};

// Floats round to nearest even; integers truncate toward zero and saturate.
TEST_P(VexaElementWrite, EncodesTheValue) {
    const WriteCase c = GetParam();
    double in = c.value;
    // The filler lets the last check see a write beyond the element's own bytes.
    uint64_t out = 0xdededededededede;
    TensorPtr tin = MakeTensor({1}, {1}, 0, 11, 1, &in);
    TensorPtr tout = MakeTensor({1}, {1}, 0, c.dtype, 1, &out);
    ASSERT_EQ(Probe().Run(tin.get(), tout.get(), 1.0, 0), 0) << kriGetRecentErrMsg();
    const int64_t n = Bytes(c.dtype);
    // Eight bytes need their own branch, as shifting a 64-bit value by 64 is undefined. Two bytes
    // give 0xffff.
    const uint64_t mask = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    EXPECT_EQ(out & mask, c.raw) << std::hex << "got 0x" << (out & mask) << ", want 0x" << c.raw;
    EXPECT_EQ(out & ~mask, 0xdededededededede & ~mask) << "wrote past the element";
}

// Ties decide the close cases. 65520 is halfway between 65504 and 65536 and goes to infinity,
// while 65519 stays at 65504. 2^-25 is halfway between 0 and 2^-24 and goes to the even 0; 1.5 *
// 2^-24 goes up to raw 2. BFloat16 steps by 2^-7 above 1, so 1 + 2^-8 falls back to 0x3f80 and 1 +
// 3 * 2^-8 rises to 0x3f82. NaN becomes 0 in Int8, and 0.5 makes a bool 1 because it is not
// truncated first.
INSTANTIATE_TEST_SUITE_P(
    Dtypes, VexaElementWrite,
    ::testing::Values(
        WriteCase{"Float16Third", 1, 1.0 / 3.0, 0x3555}, WriteCase{"Float16BelowOverflow", 1, 65519.0, 0x7bff},
        WriteCase{"Float16Overflow", 1, 65520.0, 0x7c00},
        WriteCase{"Float16HalfSmallestIsZero", 1, std::ldexp(1.0, -25), 0x0000},
        WriteCase{"Float16SubnormalTieToEven", 1, 1.5 * std::ldexp(1.0, -24), 0x0002},
        WriteCase{"Float16Subnormal", 1, std::ldexp(1.0, -20), 0x0010}, WriteCase{"Float16Negative", 1, -2.5, 0xc100},
        WriteCase{"Float16Nan", 1, std::nan(""), 0x7e00}, WriteCase{"BFloat16Third", 27, 1.0 / 3.0, 0x3eab},
        WriteCase{"BFloat16TieDown", 27, 1.0 + std::ldexp(1.0, -8), 0x3f80},
        WriteCase{"BFloat16TieUp", 27, 1.0 + 3 * std::ldexp(1.0, -8), 0x3f82},
        WriteCase{"BFloat16Overflow", 27, 1e39, 0x7f80}, WriteCase{"Float32Overflow", 0, -1e39, 0xff800000},
        WriteCase{"Float32NearMax", 0, 3.4028235e38, 0x7f7fffff}, WriteCase{"Float64", 11, -0.1, 0xbfb999999999999a},
        WriteCase{"Int8Saturates", 2, 300.0, 0x7f}, WriteCase{"Int8SaturatesLow", 2, -300.0, 0x80},
        WriteCase{"Int8Truncates", 2, -3.9, 0xfd}, WriteCase{"Int8Nan", 2, std::nan(""), 0x00},
        WriteCase{"UInt8Negative", 4, -1.0, 0x00}, WriteCase{"UInt8High", 4, 256.0, 0xff},
        WriteCase{"Int16", 6, 40000.0, 0x7fff}, WriteCase{"Int32Saturates", 3, 1e30, 0x7fffffff},
        WriteCase{"Int32Low", 3, -2147483648.5, 0x80000000}, WriteCase{"Int64Saturates", 9, 1e19, 0x7fffffffffffffff},
        WriteCase{"Int64Low", 9, -1e19, 0x8000000000000000},
        WriteCase{"Int64Large", 9, 9007199254740992.0, 0x20000000000000}, WriteCase{"BoolHalf", 12, 0.5, 0x01},
        WriteCase{"BoolNegativeZero", 12, -0.0, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern lands in logical order through a transposed view with an offset.
TEST(VexaFillPattern, WritesBasePlusIndexThroughTheView) {
    vexaTraceClear();
    // Element (i, j) sits at 2 + i + 2j and gets 100 + 3i + j: (1, 0) puts 103 at index 3 and (0,
    // 1) puts 101 at index 4. Indices 0 and 1 lie before the offset and keep -1.
    std::vector<int32_t> storage(8, -1);
    // [2, 3] over a column-major block starting at element 2.
    TensorPtr out = MakeTensor({2, 3}, {1, 2}, 2, 3, 8, storage.data());
    ASSERT_EQ(Probe().Run(nullptr, out.get(), 100.0, 1), 0) << kriGetRecentErrMsg();
    EXPECT_EQ(storage, (std::vector<int32_t>{-1, -1, 100, 103, 101, 104, 102, 105}));
}

// The caller's text may be gone by the launch: the query keeps a copy.
TEST(VexaTextArguments, AreCopiedDuringTheQuery) {
    vexaTraceClear();
    char* text = static_cast<char*>(std::malloc(5));
    std::memcpy(text, "BNSD", 5);
    double out = 0;
    TensorPtr tout = MakeTensor({1}, {1}, 0, 11, 1, &out);
    ASSERT_EQ(Probe().Run(nullptr, tout.get(), 0.0, 2, text,
                          [&] {
                              // Cleared before it is freed, so that a kept pointer would more
                              // likely find an empty string than the old letters.
                              std::memset(text, 0, 5);
                              std::free(text);
                          }),
              0);
    EXPECT_EQ(out, 4.0);
}

class VexaProbeRejects : public VexaTest {};

TEST_F(VexaProbeRejects, ATensorListElementOutsideItsStorage) {
    std::vector<float> storage(3);
    // The null first entry draws no complaint. The second has 4 elements over a storage of 3, so
    // its last index, 3, is one past the valid 0 to 2.
    const kriTensor* elements[] = {nullptr, MakeTensor({4}, {1}, 0, 0, 3, storage.data()).release()};
    kriTensorList* list = kriCreateTensorList(elements, 2);
    const int64_t values[] = {0, 0};
    kriIntArray* ints = kriCreateIntArray(values, 2);
    double out = 0;
    TensorPtr tout = MakeTensor({1}, {1}, 0, 11, 1, &out);
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    auto query = ProbeLib().get<ProbeQueryFn>("krinnVexaProbeGetWorkspaceSize");
    EXPECT_EQ(query(nullptr, tout.get(), list, ints, 0.0, 1, false, 2u, "", &ws, &ex), VEXA_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(kriGetRecentErrMsg(),
                 "krinnVexaProbe: list[1] lies outside its storage (last element at 3, storage holds 3 elements)");
    kriDestroyTensorList(list);
    kriDestroyIntArray(ints);
}

TEST_F(VexaProbeRejects, ADtypeWithoutElementAccess) {
    uint64_t storage[2] = {0, 0};
    TensorPtr out = MakeTensor({1}, {1}, 0, 16, 1, storage);  // complex float
    // The dtype is refused by the query, so Run returns before any launch.
    EXPECT_EQ(Probe().Run(nullptr, out.get(), 0.0, 1), VEXA_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnVexaProbe: out has unsupported dtype 16 (complex64)");
}

}  // namespace
