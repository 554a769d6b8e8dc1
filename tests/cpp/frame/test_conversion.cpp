// Tensor conversion into runtime handles: data type codes, formats by rank,
// views of a larger storage, wrapped numbers.
#include <ATen/ATen.h>

#include "frame/exec_npu_cmd.h"
#include "qeltrix/testing.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace {

using zebtest::kNpu;

// Converts tensors with ConvertType and reads the resulting handle back through the inspect
// functions, field by field. A successful conversion gives the caller a handle to destroy, which
// HandleGuard does at the end of the scope, even when a check fails; conversions that throw or
// return null are checked against the count of live handles instead. The wrapped number tests go
// through a whole command on a held queue, to see which memory the copy uses and for how long. The
// last test covers the opposite direction, from a tensor to a scalar.
struct HandleGuard {
    kriTensor* handle;
    ~HandleGuard() { kriDestroyTensor(handle); }
};

// Copies a pointer and a length into a vector, so that arrays can be compared as a whole. A length
// of 0 gives an empty vector.
std::vector<int64_t> Vec(const int64_t* data, uint64_t n) {
    return std::vector<int64_t>(data, data + n);
}

TEST(ConvertToKriDataType, CoversTheWholeEnumeration) {
    // The scalar types with a vendor code. Each type missing here is expected to give
    // KRI_DT_UNDEFINED, so a newly supported type needs a row.
    const std::map<c10::ScalarType, kriDataType> known = {
        {c10::ScalarType::Byte, 4},          {c10::ScalarType::Char, 2},
        {c10::ScalarType::Short, 6},         {c10::ScalarType::Int, 3},
        {c10::ScalarType::Long, 9},          {c10::ScalarType::Half, 1},
        {c10::ScalarType::Float, 0},         {c10::ScalarType::Double, 11},
        {c10::ScalarType::ComplexFloat, 16}, {c10::ScalarType::ComplexDouble, 17},
        {c10::ScalarType::Bool, 12},         {c10::ScalarType::BFloat16, 27},
        {c10::ScalarType::Float8_e5m2, 35},  {c10::ScalarType::Float8_e4m3fn, 36},
    };
    // Counts the rows that the macro reaches. If it ends below the size of the table, some row was
    // never checked.
    size_t listed = 0;
#define ZEB_EXPECT_CODE(_, name)                                                    \
    {                                                                               \
        auto it = known.find(c10::ScalarType::name);                                \
        const kriDataType want = it == known.end() ? KRI_DT_UNDEFINED : it->second; \
        listed += it == known.end() ? 0 : 1;                                        \
        EXPECT_EQ(ConvertToKriDataType(c10::ScalarType::name), want) << #name;      \
    }
    AT_FORALL_SCALAR_TYPES_WITH_COMPLEX_AND_QINTS(ZEB_EXPECT_CODE)
#undef ZEB_EXPECT_CODE
    EXPECT_EQ(listed, known.size());
    // The macro does not list Undefined, so it is checked on its own.
    EXPECT_EQ(ConvertToKriDataType(c10::ScalarType::Undefined), KRI_DT_UNDEFINED);
    // No enumerator has this value, so the conversion must cope with input from outside the
    // enumeration.
    EXPECT_EQ(ConvertToKriDataType(static_cast<c10::ScalarType>(200)), KRI_DT_UNDEFINED);
}

TEST(ConvertType, RejectsTypesWithoutAVendorCode) {
    for (auto type : {c10::ScalarType::Float8_e8m0fnu, c10::ScalarType::UInt16, c10::ScalarType::ComplexHalf,
                      c10::ScalarType::UInt32, c10::ScalarType::Float8_e4m3fnuz}) {
        at::Tensor t = at::empty({2}, at::TensorOptions().dtype(type).device(kNpu));
        // Taken after the tensor is made, so the comparison below covers the failed conversion
        // alone.
        const int64_t before = kriInspectLiveHandles();
        EXPECT_TORCH_ERROR(ConvertType(t), std::string(c10::toString(type)) + " has not been supported");
        EXPECT_EQ(kriInspectLiveHandles(), before);
    }
}

TEST(ConvertType, FormatFollowsTheRank) {
    // The index is the rank: 3, 4 and 5 have formats of their own, and the other ranks tested give
    // 2.
    const std::vector<kriFormat> byRank = {2, 2, 2, 47, 0, 30, 2};
    for (size_t rank = 0; rank < byRank.size(); ++rank) {
        // Each dimension has size 2, so rank 3 gives {2, 2, 2}, and rank 0 gives a
        // zero-dimensional tensor.
        std::vector<int64_t> sizes(rank, 2);
        at::Tensor t = at::empty(sizes, at::TensorOptions().dtype(at::kFloat).device(kNpu));
        HandleGuard h{ConvertType(t)};
        EXPECT_EQ(kriInspectTensorFormat(h.handle), byRank[rank]) << "rank " << rank;
        EXPECT_EQ(kriInspectTensorRank(h.handle), rank);
    }
}

TEST(ConvertType, ZeroDimensionalTensor) {
    at::Tensor t = at::full({}, 3.0, at::TensorOptions().dtype(at::kHalf).device(kNpu));
    HandleGuard h{ConvertType(t)};
    EXPECT_EQ(kriInspectTensorRank(h.handle), 0u);
    EXPECT_EQ(kriInspectTensorDataType(h.handle), 1);
    EXPECT_EQ(kriInspectTensorFormat(h.handle), 2);
    // The tensor has no dimensions, but its storage is still described as one dimension of one
    // element.
    EXPECT_EQ(Vec(kriInspectTensorStorageDims(h.handle), kriInspectTensorStorageRank(h.handle)),
              std::vector<int64_t>{1});
}

TEST(ConvertType, SliceDescribesTheWholeStorageWithoutCopy) {
    at::Tensor whole = at::arange(60, at::TensorOptions().dtype(at::kFloat)).reshape({3, 4, 5}).to(kNpu);
    // The select skips 2 rows of 5, which gives offset 10, and the narrow adds 1. Stride 20 is the
    // distance between the outer blocks of 4 times 5 elements.
    at::Tensor slice = whole.select(1, 2).narrow(1, 1, 3);  // [3, 3], strides [20, 1], offset 11
    HandleGuard h{ConvertType(slice)};
    EXPECT_EQ(Vec(kriInspectTensorSizes(h.handle), kriInspectTensorRank(h.handle)), (std::vector<int64_t>{3, 3}));
    EXPECT_EQ(Vec(kriInspectTensorStrides(h.handle), kriInspectTensorRank(h.handle)), (std::vector<int64_t>{20, 1}));
    EXPECT_EQ(kriInspectTensorOffset(h.handle), 11);
    EXPECT_EQ(Vec(kriInspectTensorStorageDims(h.handle), kriInspectTensorStorageRank(h.handle)),
              std::vector<int64_t>{60});
    // The handle holds the start of the storage, not the first element of the slice; the offset of
    // 11 carries the difference. Adding it to the address as well would count it twice.
    EXPECT_EQ(kriInspectTensorData(h.handle), whole.data_ptr());
    // The format follows the rank 2 of the slice. The rank 3 of the whole tensor would give 47.
    EXPECT_EQ(kriInspectTensorFormat(h.handle), 2);
    EXPECT_EQ(kriInspectTensorDataType(h.handle), 0);
}

TEST(ConvertType, StorageDimsCountElementsOfTheWholeStorage) {
    // An int16 view over a storage of 10 bytes: 5 elements.
    at::Tensor base = at::zeros({5}, at::TensorOptions().dtype(at::kShort).device(kNpu));
    HandleGuard h{ConvertType(base.narrow(0, 1, 2))};
    // Neither the 2 elements of the view nor the 10 bytes of the storage.
    EXPECT_EQ(kriInspectTensorStorageDims(h.handle)[0], 5);
    EXPECT_EQ(kriInspectTensorDataType(h.handle), 6);
}

// An undefined tensor, an absent optional and an optional holding an undefined tensor all give
// null, and no handle is made for any of them.
TEST(ConvertType, UndefinedTensorIsNull) {
    const int64_t before = kriInspectLiveHandles();
    EXPECT_EQ(ConvertType(at::Tensor()), nullptr);
    EXPECT_EQ(ConvertType(std::optional<at::Tensor>()), nullptr);
    EXPECT_EQ(ConvertType(std::optional<at::Tensor>(at::Tensor())), nullptr);
    EXPECT_EQ(kriInspectLiveHandles(), before);
}

class WrappedNumber : public ::testing::TestWithParam<int> {
protected:
    // A held queue keeps commands back only in asynchronous mode.
    void SetUp() override { qeltrix::testing::set_queue_mode(qeltrix::testing::QueueMode::Async); }
    // Releases the queue here as well, because a test that stops early may leave it held, and
    // waiting for a held queue would not end.
    void TearDown() override {
        qeltrix::testing::queue_release();
        qeltrix::testing::synchronize();
    }
    zebtest::DeviceState device_;
};

// A number the framework wrapped into a tensor reaches the vendor as a
// zero-dimensional device tensor on the current device, holding the value.
TEST_P(WrappedNumber, ReachesTheVendorAsADeviceScalarOnTheCurrentDevice) {
    // Static, because a template argument that points to an object needs one with static storage.
    static constexpr char kTestCopy[] = "krinnTestCopy";
    const int device = GetParam();
    // Maps 0 to 1 and 1 to 0, so the test needs two devices.
    const int other = 1 - device;
    // A wrapped number has no device of its own, so the current device decides where its copy
    // goes.
    c10::DeviceGuard guard(c10::Device(c10::DeviceType::PrivateUse1, device));
    zebtest::VexaReset vexa;
    at::Tensor wrapped = c10::scalar_to_tensor(c10::Scalar(0.5));
    wrapped.unsafeGetTensorImpl()->set_wrapped_number(true);
    at::Tensor out = at::empty({}, at::TensorOptions().dtype(at::kDouble).device(kNpu));
    // The output is already allocated, and waiting here lets earlier work finish, so the byte
    // counts below change only through the command under test.
    qeltrix::testing::synchronize();
    const int64_t pinnedBefore = qeltrix::testing::live_bytes(-1);
    const int64_t deviceBefore = qeltrix::testing::live_bytes(device);
    const int64_t otherBefore = qeltrix::testing::live_bytes(other);
    // Keep the device busy so that the launch reads the copy late.
    qeltrix::testing::queue_hold();
    EXEC_NPU_CMD<kTestCopy>(wrapped, out);
    // Queued: the copy from pinned host memory (which must stay pinned and
    // alive until the copy runs) into one double on the current device.
    EXPECT_EQ(qeltrix::testing::live_bytes(-1) - pinnedBefore, 8) << "pinned source of the non-blocking copy";
    EXPECT_EQ(qeltrix::testing::live_bytes(device) - deviceBefore, 8) << "device copy on npu:" << device;
    EXPECT_EQ(qeltrix::testing::live_bytes(other), otherBefore) << "nothing on npu:" << other;
    // Has to come before item(), which needs the result of the launch that is being held back.
    qeltrix::testing::queue_release();
    EXPECT_EQ(out.item<double>(), 0.5);
    // Both temporary copies are given up only once the launch is done, so the counts are compared
    // after another wait.
    qeltrix::testing::synchronize();
    EXPECT_EQ(qeltrix::testing::live_bytes(-1), pinnedBefore);
    EXPECT_EQ(qeltrix::testing::live_bytes(device), deviceBefore);

    auto queries = zebtest::VexaCalls("query", kTestCopy);
    ASSERT_EQ(queries.size(), 1u);
    const auto& arg = queries[0]["args"][0];
    EXPECT_EQ(arg["kind"], "tensor");
    EXPECT_EQ(arg["dtype"], 11);
    EXPECT_EQ(arg["sizes"], nlohmann::json::array());
    EXPECT_EQ(arg["format"], 2);
    EXPECT_EQ(arg["storage_dims"], nlohmann::json::array({1}));
    EXPECT_NE(arg["data"], reinterpret_cast<uint64_t>(wrapped.data_ptr())) << "must be a device copy";
}

// Running on both devices shows that the copy follows the current device and does not simply land
// on device 0.
INSTANTIATE_TEST_SUITE_P(Devices, WrappedNumber, ::testing::Values(0, 1));

TEST(ConvertTensorToScalar, ReadsEveryListedType) {
    struct Case {
        at::Tensor t;
        c10::Scalar want;
    };
    // The half, float and bfloat16 values, such as 1.5 and 3.5, are exact in their types, so the
    // results can be compared for equality.
    std::vector<Case> cases = {
        {at::full({}, 7, at::kInt), c10::Scalar(int64_t{7})},
        {at::full({}, -9, at::kLong), c10::Scalar(int64_t{-9})},
        {at::full({}, 1.5, at::kHalf), c10::Scalar(1.5)},
        {at::full({}, 2.25, at::kFloat), c10::Scalar(2.25)},
        {at::full({}, 0.1, at::kDouble), c10::Scalar(0.1)},
        {at::full({}, true, at::kBool), c10::Scalar(int64_t{1})},
        {at::full({}, 3.5, at::kBFloat16), c10::Scalar(3.5)},
        {at::full({}, 4, at::kShort), c10::Scalar(int64_t{0})},  // not listed: the integer 0
    };
    for (const auto& c : cases) {
        c10::Scalar got = ConvertTensorToScalar(c.t);
        EXPECT_EQ(got.toDouble(), c.want.toDouble()) << c.t.scalar_type();
        // Passing false leaves bool out of the integral types, so the bool tensor has to come back
        // as the integer 1 and not as a bool scalar.
        EXPECT_EQ(got.isIntegral(false), c.want.isIntegral(false)) << c.t.scalar_type();
    }
    at::Tensor z = at::full({}, c10::complex<double>(1.0, -2.0), at::kComplexDouble);
    EXPECT_EQ(ConvertTensorToScalar(z).toComplexDouble(), c10::complex<double>(1.0, -2.0));
}

}  // namespace
