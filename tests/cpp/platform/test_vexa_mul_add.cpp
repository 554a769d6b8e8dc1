// krinnMulAdd of the vendor stand-in: out = a + b * c (c broadcast over the
// sequence), through every operand's sizes, strides, offset and storage;
// and the query's refusal of what it cannot compute safely.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "test_vexa_support.h"

namespace {

using namespace vexa_test;

// One operand: a view over a storage of `storage` elements (-1: no storage
// dims), held in a buffer of exactly that size.
struct Operand {
    std::vector<int64_t> sizes;
    // Counted in elements, as is the offset: PutExact and GetExact multiply by the item size.
    std::vector<int64_t> strides;
    int64_t offset = 0;
    int64_t storage = 0;
    // Codes used here: 0 float32, 1 float16, 27 bfloat16, 11 float64, and 3 int32 for the
    // unsupported case.
    int32_t dtype = 0;
    // No handle is made at all, which differs from nullData, where a valid handle carries no data
    // address.
    bool null = false;
    bool nullData = false;
};

int64_t ItemSize(int32_t dtype) {
    switch (dtype) {
        case 1:
        case 27: return 2;
        case 11: return 8;
        // The default covers float32 and also int32, which the rejection cases need a buffer for.
        default: return 4;
    }
}

// Test-side encodings, for values chosen to be exact in every float type.
void PutExact(int32_t dtype, unsigned char* base, int64_t i, double v) {
    const float f = static_cast<float>(v);
    uint32_t bits;
    // memcpy reads the float's bits without breaking the aliasing rules.
    std::memcpy(&bits, &f, 4);
    switch (dtype) {
        case 0: std::memcpy(base + 4 * i, &f, 4); return;
        case 11: std::memcpy(base + 8 * i, &v, 8); return;
        case 27: {
            // A bfloat16 is the upper half of a float32, so the value is exact when the lower 16
            // bits are zero.
            ASSERT_EQ(bits & 0xffff, 0u) << v << " is not exact in bfloat16";
            const uint16_t b = static_cast<uint16_t>(bits >> 16);
            std::memcpy(base + 2 * i, &b, 2);
            return;
        }
        case 1: {
            uint16_t h = static_cast<uint16_t>((bits >> 16) & 0x8000);
            // Zero has an exponent field of 0, which would come out as -127 and fail the range
            // check, so for zero only the sign bit is kept.
            if (v != 0) {
                const int exp = static_cast<int>((bits >> 23) & 0xff) - 127;
                ASSERT_TRUE(exp >= -14 && exp <= 15 && (bits & 0x1fff) == 0) << v << " is not exact in float16";
                // Moves the exponent from bias 127 to bias 15 and keeps the top 10 of 23 mantissa
                // bits. For -1.75 the sign is 0x8000, the exponent 0 becomes 15 << 10 = 0x3c00 and
                // the mantissa 0x600000 >> 13 = 0x300, which together give 0xbf00.
                h |= static_cast<uint16_t>(((exp + 15) << 10) | ((bits & 0x7fffff) >> 13));
            }
            std::memcpy(base + 2 * i, &h, 2);
            return;
        }
    }
    FAIL() << "dtype " << dtype;
}

// Inverse of PutExact. Widening to double loses nothing, so callers may compare with ==.
double GetExact(int32_t dtype, const unsigned char* base, int64_t i) {
    switch (dtype) {
        case 0: {
            float f;
            std::memcpy(&f, base + 4 * i, 4);
            return f;
        }
        case 11: {
            double d;
            std::memcpy(&d, base + 8 * i, 8);
            return d;
        }
        case 27: {
            uint16_t b;
            std::memcpy(&b, base + 2 * i, 2);
            const uint32_t bits = static_cast<uint32_t>(b) << 16;
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        case 1: {
            uint16_t h;
            std::memcpy(&h, base + 2 * i, 2);
            const int exp = (h >> 10) & 0x1f;
            // Exponent 0 means a subnormal, with no implied leading bit. Otherwise 1024 is that
            // bit: 0xbf00 has exponent 15 and mantissa 768, so 1792 * 2^-10 = 1.75, and the sign
            // makes it -1.75.
            const double mag = exp == 0 ? std::ldexp(h & 0x3ff, -24) : std::ldexp(1024 + (h & 0x3ff), exp - 25);
            return (h & 0x8000) ? -mag : mag;
        }
    }
    // NaN equals nothing, itself included, so an unknown dtype makes the caller's EXPECT_EQ fail.
    return std::nan("");
}

// Owns the storage and the tensor handle that points into it. bytes must not be resized once the
// handle exists, and since handle is declared after it, the handle is destroyed first.
struct Buffer {
    Operand op;
    std::vector<unsigned char> bytes;
    TensorPtr handle;
    explicit Buffer(const Operand& o)
        : op(o), bytes(static_cast<size_t>(std::max<int64_t>(o.storage, 1) * ItemSize(o.dtype))) {
        if (o.null)
            return;
        // The storage is described as one flat dimension. A storage of -1 passes no dimensions at
        // all, yet bytes still holds one item, so the data address is valid and the missing
        // dimensions are the fault found.
        const int64_t storage[1] = {o.storage};
        handle.reset(kriCreateTensor(o.sizes.data(), o.sizes.size(), o.dtype, o.strides.data(), o.offset,
                                     FormatOfRank(o.sizes.size()), o.storage < 0 ? nullptr : storage,
                                     o.storage < 0 ? 0 : 1, o.nullData ? nullptr : bytes.data()));
    }
    // Element index for rank 3 operands. In the sliced layout, a has offset 4 and strides 20, 4,
    // 1, so At(1, 2, 3) = 4 + 20 + 8 + 3 = 35.
    int64_t At(int64_t b, int64_t s, int64_t h) const {
        return op.offset + b * op.strides[0] + s * op.strides[1] + h * op.strides[2];
    }
};

// A different value for each element, from -2 to 3.75 in steps of 0.25, so reading the wrong
// element changes the result. With B in -2..2 and C in -1.5..2 in halves, a + b * c is a multiple
// of 0.25 no larger than 7.75, which is exact in each dtype tested.
double A(int64_t b, int64_t s, int64_t h) {
    return 0.25 * static_cast<double>(b * 12 + s * 4 + h) - 2.0;
}
double B(int64_t b, int64_t s, int64_t h) {
    return static_cast<double>((b + s + h) % 5) - 2.0;
}
double C(int64_t b, int64_t h) {
    return 0.5 * static_cast<double>(b * 4 + h) - 1.5;
}

struct Layout {
    // Joined to the dtype's name to form the test name, so it has to be unique and free of spaces.
    const char* name;
    Operand a, b, c, out;
};

// Logical shapes: a, b, out [2, 3, 4]; c [2, 1, 4].
const Layout kLayouts[] = {
    {"Contiguous",
     {{2, 3, 4}, {12, 4, 1}, 0, 24},
     {{2, 3, 4}, {12, 4, 1}, 0, 24},
     {{2, 1, 4}, {4, 4, 1}, 0, 8},
     {{2, 3, 4}, {12, 4, 1}, 0, 24}},
    // Slices with offsets: a = x[:, 1:4] of [2, 5, 4]; b = x[..., 4:8] of
    // [2, 3, 8]; c = x[:, 1:2] of [2, 3, 4]; out = x[1:3] of [3, 3, 4].
    {"Sliced",
     {{2, 3, 4}, {20, 4, 1}, 4, 40},
     {{2, 3, 4}, {24, 8, 1}, 4, 48},
     {{2, 1, 4}, {12, 4, 1}, 4, 24},
     {{2, 3, 4}, {12, 4, 1}, 12, 36}},
    // Row-major, each at an offset into a larger storage: the fast path
    // finds every row from its offset.
    {"ContiguousAtOffsets",
     {{2, 3, 4}, {12, 4, 1}, 4, 28},
     {{2, 3, 4}, {12, 4, 1}, 8, 32},
     {{2, 1, 4}, {4, 4, 1}, 3, 11},
     {{2, 3, 4}, {12, 4, 1}, 12, 36}},
    // Transposed storages: a [B, H, S], b [S, B, H], c [H, B], out [H, S, B].
    {"Transposed",
     {{2, 3, 4}, {12, 1, 3}, 0, 24},
     {{2, 3, 4}, {4, 8, 1}, 0, 24},
     {{2, 1, 4}, {1, 1, 2}, 0, 8},
     {{2, 3, 4}, {1, 2, 6}, 0, 24}},
};

struct NumericCase {
    int32_t dtype;
    // Points into kLayouts, which lives for the whole program, so the case can be copied freely.
    const Layout* layout;
};

class VexaMulAdd : public VexaTest, public ::testing::WithParamInterface<NumericCase> {};

TEST_P(VexaMulAdd, ComputesThroughEveryOperandsView) {
    const NumericCase p = GetParam();
    // Works on a copy, because the layouts are shared by the four dtypes and carry none
    // themselves.
    auto typed = [&](Operand o) {
        o.dtype = p.dtype;
        return o;
    };
    Buffer a(typed(p.layout->a)), b(typed(p.layout->b)), c(typed(p.layout->c)), out(typed(p.layout->out));
    // Exact in each dtype and far above the largest possible result, 7.75, so a computed value
    // cannot be mistaken for an untouched one.
    constexpr double kSentinel = 99.0;
    for (int64_t i = 0; i < out.op.storage; ++i)
        PutExact(p.dtype, out.bytes.data(), i, kSentinel);
    for (int64_t i = 0; i < 2; ++i) {
        for (int64_t h = 0; h < 4; ++h) {
            // Written once per batch and h, with s fixed at 0, because c has size 1 along the
            // sequence and is broadcast over it.
            PutExact(p.dtype, c.bytes.data(), c.At(i, 0, h), C(i, h));
            for (int64_t s = 0; s < 3; ++s) {
                PutExact(p.dtype, a.bytes.data(), a.At(i, s, h), A(i, s, h));
                PutExact(p.dtype, b.bytes.data(), b.At(i, s, h), B(i, s, h));
            }
        }
    }
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(MulAddQuery()(a.handle.get(), b.handle.get(), c.handle.get(), out.handle.get(), &ws, &ex), 0)
        << kriGetRecentErrMsg();
    ASSERT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0) << kriGetRecentErrMsg();

    // Remembers which storage elements belong to the view, so that the rest can be checked
    // afterwards.
    std::vector<bool> written(static_cast<size_t>(out.op.storage), false);
    for (int64_t i = 0; i < 2; ++i) {
        for (int64_t s = 0; s < 3; ++s) {
            for (int64_t h = 0; h < 4; ++h) {
                const int64_t at = out.At(i, s, h);
                written[static_cast<size_t>(at)] = true;
                EXPECT_EQ(GetExact(p.dtype, out.bytes.data(), at), A(i, s, h) + B(i, s, h) * C(i, h))
                    << "[" << i << ", " << s << ", " << h << "]";
            }
        }
    }
    // Catches writes outside the view. In the sliced layout out starts at 12 in a storage of 36,
    // so elements 0 to 11 must still hold 99. A layout that fills its storage has nothing to check
    // here.
    for (int64_t i = 0; i < out.op.storage; ++i) {
        if (!written[static_cast<size_t>(i)]) {
            EXPECT_EQ(GetExact(p.dtype, out.bytes.data(), i), kSentinel) << "outside the view: " << i;
        }
    }
}

std::vector<NumericCase> AllNumericCases() {
    std::vector<NumericCase> cases;
    for (int32_t dtype : {0, 1, 27, 11}) {
        // Must be a reference: the address of a copy would dangle after each round. Four dtypes
        // and four layouts make 16 cases.
        for (const Layout& l : kLayouts)
            cases.push_back({dtype, &l});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DtypesAndLayouts, VexaMulAdd, ::testing::ValuesIn(AllNumericCases()), [](const auto& info) {
    const char* dtype = info.param.dtype == 0    ? "Float32"
                        : info.param.dtype == 1  ? "Float16"
                        : info.param.dtype == 27 ? "BFloat16"
                                                 : "Float64";
    return std::string(dtype) + info.param.layout->name;
});

// Rounding of a result that is not exact: computed in double, rounded once.
TEST(VexaMulAddRounding, ResultIsRoundedToTheOutputType) {
    vexaTraceClear();
    // 1 + 1 * (1/3): float32 nearest of 4/3.
    std::vector<float> a(1, 1.0f), b(1, 1.0f), c(1, 1.0f / 3.0f), out(1);
    TensorPtr ta = MakeTensor({1, 1, 1}, {1, 1, 1}, 0, 0, 1, a.data());
    TensorPtr tb = MakeTensor({1, 1, 1}, {1, 1, 1}, 0, 0, 1, b.data());
    TensorPtr tc = MakeTensor({1, 1, 1}, {1, 1, 1}, 0, 0, 1, c.data());
    TensorPtr to = MakeTensor({1, 1, 1}, {1, 1, 1}, 0, 0, 1, out.data());
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(MulAddQuery()(ta.get(), tb.get(), tc.get(), to.get(), &ws, &ex), 0);
    ASSERT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
    // The third is first rounded to float32, as c holds it, then widened. The sum is formed in
    // double and narrowed once, matching the rounding expected of the launch.
    EXPECT_EQ(out[0], static_cast<float>(1.0 + static_cast<double>(1.0f / 3.0f)));
}

TEST(VexaMulAddEmpty, EmptyTensorsNeedNoData) {
    vexaTraceClear();
    const std::vector<int64_t> sizes = {2, 0, 4}, cSizes = {2, 1, 4};
    std::vector<float> c(8);
    // A size of 0 means no element is ever addressed, so a null data address is accepted here,
    // while the NoData case below is refused. c is not empty and does have data.
    TensorPtr a = MakeTensor(sizes, {0, 4, 1}, 0, 0, 0, nullptr);
    TensorPtr b = MakeTensor(sizes, {0, 4, 1}, 0, 0, 0, nullptr);
    TensorPtr tc = MakeTensor(cSizes, {4, 4, 1}, 0, 0, 8, c.data());
    TensorPtr out = MakeTensor(sizes, {0, 4, 1}, 0, 0, 0, nullptr);
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(MulAddQuery()(a.get(), b.get(), tc.get(), out.get(), &ws, &ex), 0) << kriGetRecentErrMsg();
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
}

// ---- what the query refuses ----

const Operand kA{{2, 3, 4}, {12, 4, 1}, 0, 24};
// kA and kC are valid operands that the cases below change. Their last elements sit at 12 + 8 + 3
// = 23 of 24 and 4 + 3 = 7 of 8, so there is no slack: one element less or an offset of 1 puts the
// view outside.
const Operand kC{{2, 1, 4}, {4, 4, 1}, 0, 8};

// Takes the operand by value, so the shared constants keep their contents.
Operand With(Operand o, std::function<void(Operand&)> change) {
    change(o);
    return o;
}

struct Rejection {
    const char* name;
    // In the order of the query's arguments. The texts name the operand at fault.
    Operand a, b, c, out;
    int status;
    const char* error;
};

class VexaMulAddRejects : public VexaTest, public ::testing::WithParamInterface<Rejection> {};

TEST_P(VexaMulAddRejects, WithAStatusAndAText) {
    const Rejection r = GetParam();
    Buffer a(r.a), b(r.b), c(r.c), out(r.out);
    const int64_t executors = vexaLiveExecutors();
    // Junk in both outputs, so that the null and zero below show the refusing query reset them.
    uint64_t ws = 17;
    kriOpExecutor* ex = reinterpret_cast<kriOpExecutor*>(&ws);
    EXPECT_EQ(MulAddQuery()(a.handle.get(), b.handle.get(), c.handle.get(), out.handle.get(), &ws, &ex), r.status);
    EXPECT_STREQ(kriGetRecentErrMsg(), r.error);
    EXPECT_EQ(ex, nullptr);
    EXPECT_EQ(ws, 0u);
    EXPECT_EQ(vexaLiveExecutors(), executors);
    const auto queries = Entries("query");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["status"], r.status);
    EXPECT_EQ(queries[0]["executor"], 0);
}

const int64_t kMax = std::numeric_limits<int64_t>::max();

// Most cases spoil one operand and leave the rest valid, so the text can point at just one cause.
// UnsupportedDtype changes all four, since a single int32 operand would be reported as a mismatch
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, VexaMulAddRejects,
    ::testing::Values(
        Rejection{"NullA", With(kA, [](Operand& o) { o.null = true; }), kA, kC, kA, VEXA_STATUS_NULL_ARGUMENT,
                  "krinnMulAdd: a is null"},
        Rejection{"NullOut", kA, kA, kC, With(kA, [](Operand& o) { o.null = true; }), VEXA_STATUS_NULL_ARGUMENT,
                  "krinnMulAdd: out is null"},
        Rejection{"ViewPastStorage", With(kA, [](Operand& o) { o.storage = 23; }), kA, kC, kA,
                  VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: a lies outside its storage (last element at 23, storage holds 23 elements)"},
        Rejection{"OffsetPastStorage", kA, With(kA, [](Operand& o) { o.offset = 1; }), kC, kA,
                  VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: b lies outside its storage (last element at 24, storage holds 24 elements)"},
        Rejection{"StridePastStorage", kA, kA,
                  With(kC,
                       [](Operand& o) {
                           // Last element at 1 * 4 + 3 * 2 = 10, beyond the 8 stored.
                           o.strides = {4, 4, 2};
                       }),
                  kA, VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: c lies outside its storage (last element at 10, storage holds 8 elements)"},
        Rejection{"NoStorageDims", kA, kA, kC, With(kA, [](Operand& o) { o.storage = -1; }),
                  VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: out lies outside its storage (last element at 23, storage holds 0 elements)"},
        Rejection{"NegativeStride", kA,
                  With(kA,
                       [](Operand& o) {
                           o.strides = {12, -4, 1};
                       }),
                  kC, kA, VEXA_STATUS_INVALID_ARGUMENT, "krinnMulAdd: b has a negative size or stride"},
        Rejection{"NegativeOffset", With(kA, [](Operand& o) { o.offset = -1; }), kA, kC, kA,
                  VEXA_STATUS_INVALID_ARGUMENT, "krinnMulAdd: a has a negative offset"},
        Rejection{"NoData", kA, kA, kC, With(kA, [](Operand& o) { o.nullData = true; }), VEXA_STATUS_NULL_ARGUMENT,
                  "krinnMulAdd: out has no data address"},
        Rejection{"SizeOverflow",
                  With(kA,
                       [](Operand& o) {
                           // 2^40 * 2^40 is 2^80, too large for an int64_t element count.
                           o.sizes = {int64_t{1} << 40, int64_t{1} << 40, 4};
                       }),
                  kA, kC, kA, VEXA_STATUS_INVALID_ARGUMENT, "krinnMulAdd: a is too large"},
        Rejection{"ExtentOverflow",
                  With(kA,
                       [](Operand& o) {
                           // The first term, (2 - 1) * kMax, still fits by itself; adding 2 * 4 +
                           // 3 for the other dimensions is what overflows.
                           o.strides = {kMax, 4, 1};
                       }),
                  kA, kC, kA, VEXA_STATUS_INVALID_ARGUMENT, "krinnMulAdd: a is too large"},
        Rejection{"RankOfA",
                  With(kA,
                       [](Operand& o) {
                           // 1 * 2 * 3 * 4 = 24 elements fill the storage exactly, so nothing but
                           // the rank is wrong.
                           o = {{1, 2, 3, 4}, {24, 12, 4, 1}, 0, 24};
                       }),
                  kA, kC, kA, VEXA_STATUS_INVALID_ARGUMENT, "krinnMulAdd: a must have rank 3, got 4"},
        Rejection{"RankOfC", kA, kA,
                  With(kC,
                       [](Operand& o) {
                           o = {{2, 4}, {4, 1}, 0, 8};
                       }),
                  kA, VEXA_STATUS_INVALID_ARGUMENT, "krinnMulAdd: c must have rank 3, got 2"},
        Rejection{"DtypeMismatch", kA, kA, With(kC, [](Operand& o) { o.dtype = 11; }), kA, VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: a, b, c and out must share one dtype, got 0 (float32), 0 (float32), 11 (float64), 0 "
                  "(float32)"},
        Rejection{"UnsupportedDtype", With(kA, [](Operand& o) { o.dtype = 3; }),
                  With(kA, [](Operand& o) { o.dtype = 3; }), With(kC, [](Operand& o) { o.dtype = 3; }),
                  With(kA, [](Operand& o) { o.dtype = 3; }), VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: a has unsupported dtype 3 (int32)"},
        Rejection{"SizesOfB", kA,
                  With(kA,
                       [](Operand& o) {
                           // The strides stay as they were, which puts the last element at 12 + 4
                           // + 3 = 19, inside the storage. The sizes are thus the sole reason to
                           // refuse.
                           o.sizes = {2, 2, 4};
                       }),
                  kC, kA, VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: b must have the sizes of a [2, 3, 4], got [2, 2, 4]"},
        Rejection{"SizesOfC", kA, kA, With(kA, [](Operand& o) {}), kA, VEXA_STATUS_INVALID_ARGUMENT,
                  "krinnMulAdd: c must be [2, 1, 4], got [2, 3, 4]"},
        Rejection{"SizesOfOut", kA, kA, kC,
                  With(kA,
                       [](Operand& o) {
                           // Strides and storage are changed along with the sizes: the last
                           // element is at 15 + 10 + 4 = 29 of 30, so the view is sound and the
                           // comparison with a fails.
                           o = {{2, 3, 5}, {15, 5, 1}, 0, 30};
                       }),
                  VEXA_STATUS_INVALID_ARGUMENT, "krinnMulAdd: out must have the sizes of a [2, 3, 4], got [2, 3, 5]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VexaMulAddOutPointers, NullOutPointersAreRefused) {
    FloatMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    // The operands and the other output pointer are valid in both calls, so each text has to name
    // the pointer that is null.
    EXPECT_EQ(m.Query(nullptr, &ex), VEXA_STATUS_NULL_ARGUMENT);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnMulAdd: workspaceSize is null");
    EXPECT_EQ(m.Query(&ws, nullptr), VEXA_STATUS_NULL_ARGUMENT);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnMulAdd: executor is null");
}

}  // namespace
