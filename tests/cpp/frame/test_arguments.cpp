// Every argument kind the frame converts, as the vendor operator receives it:
// optional tensors and lists, integer arrays, wrappers with data type
// requests (the 4-bit packed types included), plain values and text.
#include <limits>

#include <ATen/ATen.h>

#include "frame/exec_npu_cmd.h"
#include "qeltrix/testing.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace {

constexpr char kTestArgs[] = "krinnTestArgs";
using zebtest::kNpu;
using Json = nlohmann::json;

// Zeroed uint8 tensor on the device. One element is one byte, so the expected 4-bit storage sizes
// below are twice the element count.
at::Tensor Bytes(c10::IntArrayRef sizes) {
    return at::zeros(sizes, at::TensorOptions().dtype(at::kByte).device(kNpu));
}

// Runs the argument-recording test operator; returns its arguments as the
// vendor stand-in saw them.
struct ArgsCall {
    // The defaults make a valid call on their own: small device tensors, absent optionals and
    // empty lists. A test sets only the fields it is about.
    at::Tensor tensor = at::ones({2}).to(kNpu);
    std::optional<at::Tensor> optTensor;
    at::Tensor wrapped = at::ones({2}).to(kNpu);
    std::optional<int64_t> wrappedRequest;
    std::optional<at::Tensor> optWrapped;
    std::optional<int64_t> optRequest;
    std::vector<at::Tensor> list;
    std::optional<int64_t> listRequest;
    std::vector<int64_t> array;
    std::optional<std::vector<int64_t>> optArray;
    double d = 0.0;
    int64_t i = 0;
    bool b = false;
    uint32_t u = 0;
    std::string text = "BNSD";

    // Starts from a reset record, so a test may call Run twice and still find one query each time.
    // The record can still be read after Run returns, which the tests of failures and launches
    // rely on.
    Json Run() {
        zebtest::VexaReset vexa;
        std::optional<c10::ArrayRef<int64_t>> optArrayRef;
        if (optArray.has_value()) {
            // Only a view of optArray; the member outlives the call.
            optArrayRef = c10::ArrayRef<int64_t>(*optArray);
        }
        EXEC_NPU_CMD<kTestArgs>(tensor, optTensor, MakeTensorWrapper(wrapped, wrappedRequest),
                                MakeOptionalTensorWrapper(optWrapped, optRequest),
                                MakeTensorListWrapper(list, listRequest), c10::ArrayRef<int64_t>(array), optArrayRef, d,
                                i, b, u, text.c_str());
        qeltrix::testing::synchronize();
        auto queries = zebtest::VexaCalls("query", kTestArgs);
        // EXPECT rather than ASSERT, because ASSERT can only return from a void function. The next
        // line covers an empty record by returning a null value.
        EXPECT_EQ(queries.size(), 1u);
        return queries.empty() ? Json() : queries[0]["args"];
    }
};

// Compares the number of live runtime handles before and after each test, so a handle leaked by a
// conversion that throws halfway fails the test too. The queue is drained first, since a pending
// launch may still hold handles.
class Arguments : public ::testing::Test {
protected:
    void SetUp() override { handles_ = kriInspectLiveHandles(); }
    void TearDown() override {
        qeltrix::testing::synchronize();
        EXPECT_EQ(kriInspectLiveHandles(), handles_);
    }
    int64_t handles_ = 0;
};

TEST_F(Arguments, NamesAndKindsInOrder) {
    ArgsCall call;
    call.d = 0.1;
    // The smallest int64 and, below, the largest uint32 would show a value that is narrowed or
    // changes sign on the way.
    call.i = std::numeric_limits<int64_t>::min();
    call.b = true;
    call.u = std::numeric_limits<uint32_t>::max();
    call.text = "TND";
    Json args = call.Run();
    // Stops here on a wrong count, because the checks below index up to position 11.
    ASSERT_EQ(args.size(), 12u);
    const std::vector<std::string> kinds = {"tensor",    "tensor", "tensor", "tensor", "tensor_list", "int_array",
                                            "int_array", "double", "int64",  "bool",   "uint32",      "string"};
    for (size_t k = 0; k < kinds.size(); ++k) {
        EXPECT_EQ(args[k]["kind"], kinds[k]) << "position " << k + 1;
    }
    EXPECT_EQ(args[7]["value"].get<double>(), 0.1);
    EXPECT_EQ(args[8]["value"].get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(args[9]["value"], true);
    EXPECT_EQ(args[10]["value"].get<uint64_t>(), 4294967295u);
    EXPECT_EQ(args[11]["value"], "TND");
}

TEST_F(Arguments, AbsentAndEmptyAreDifferent) {
    ArgsCall call;
    Json absent = call.Run();
    EXPECT_EQ(absent[1]["null"], true) << "absent optional tensor";
    EXPECT_EQ(absent[3]["null"], true) << "absent optional wrapper";
    EXPECT_EQ(absent[5]["null"], false) << "an empty list is still an array";
    EXPECT_EQ(absent[5]["values"], Json::array());
    EXPECT_EQ(absent[6]["null"], true) << "absent optional list";
    EXPECT_EQ(absent[4]["null"], false);
    EXPECT_EQ(absent[4]["elements"], Json::array());

    call.optTensor = at::Tensor();  // present but undefined
    call.optWrapped = at::Tensor();
    // A present but empty list must arrive as an array of no values, unlike the absent one above.
    // The two tensors set above are present but undefined and still arrive as null.
    call.optArray = std::vector<int64_t>{};
    call.array = {3, -1, 0};
    Json present = call.Run();
    EXPECT_EQ(present[1]["null"], true);
    EXPECT_EQ(present[3]["null"], true);
    EXPECT_EQ(present[5]["values"], Json::array({3, -1, 0}));
    EXPECT_EQ(present[6]["null"], false);
    EXPECT_EQ(present[6]["values"], Json::array());
}

TEST_F(Arguments, UndefinedTensorInAListKeepsItsPlace) {
    ArgsCall call;
    // The undefined tensor stands in the middle, so dropping it would move the third one to index
    // 1. The different sizes and data type tell the elements apart.
    call.list = {at::ones({2, 3}).to(kNpu), at::Tensor(), at::ones({4}, at::kHalf).to(kNpu)};
    Json list = call.Run()[4];
    ASSERT_EQ(list["elements"].size(), 3u);
    EXPECT_EQ(list["elements"][0]["null"], false);
    EXPECT_EQ(list["elements"][0]["sizes"], Json::array({2, 3}));
    EXPECT_EQ(list["elements"][1]["null"], true);
    EXPECT_EQ(list["elements"][2]["dtype"], 1);
}

// One tensor with a data type request and the description expected for it. Sizes, strides and
// storage are counted in elements of the resulting type, not in bytes.
struct WrapperCase {
    std::string name;
    at::Tensor tensor;
    std::optional<int64_t> request;
    int32_t dtype;
    std::vector<int64_t> sizes;
    std::vector<int64_t> strides;
    std::vector<int64_t> storage;
};

TEST_F(Arguments, DataTypeRequests) {
    at::Tensor packed = Bytes({4, 64});
    // In the 4-bit rows a byte holds two elements. For {4, 64} the dimension with stride 1 doubles
    // to 128, the other stride doubles from 64 to 128, and 256 bytes become 512 elements. The
    // transposed row doubles the first dimension instead, as that one has stride 1. When both
    // strides are 1, the dimension of size 1 takes the doubling: {4, 1} becomes {4, 2}, and {1, 6}
    // becomes {2, 6}. The last four rows keep the tensor's own type code: the request is unknown,
    // absent or made on a tensor that is not uint8.
    std::vector<WrapperCase> cases = {
        {"4-bit row major", packed, 296, 40, {4, 128}, {128, 1}, {512}},
        {"4-bit transposed", Bytes({4, 64}).t(), 296, 40, {128, 4}, {1, 128}, {512}},
        {"4-bit rank 3", Bytes({3, 2, 8}), 296, 40, {3, 2, 16}, {32, 16, 1}, {96}},
        {"4-bit rank 1", Bytes({10}), 296, 40, {20}, {1}, {20}},
        {"4-bit unit last dim", Bytes({4, 1}), 296, 40, {4, 2}, {2, 1}, {8}},
        {"4-bit unit prev dim", Bytes({1, 6}), 296, 40, {1, 12}, {12, 1}, {12}},
        {"4-bit both unit strides", Bytes({6}).as_strided({1, 6}, {1, 1}), 296, 40, {2, 6}, {1, 2}, {12}},
        {"e8m0", Bytes({4, 64}), 293, 37, {4, 64}, {64, 1}, {256}},
        {"kvfloat8", Bytes({2, 3}), 290, 34, {2, 3}, {3, 1}, {6}},
        {"unknown request", Bytes({2, 3}), 7, 4, {2, 3}, {3, 1}, {6}},
        {"no request", Bytes({2, 3}), std::nullopt, 4, {2, 3}, {3, 1}, {6}},
        {"request on half", at::zeros({2, 3}, at::kHalf).to(kNpu), 296, 1, {2, 3}, {3, 1}, {6}},
        {"request on int8", at::zeros({5}, at::kChar).to(kNpu), 293, 2, {5}, {1}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same request reaches a plain wrapper, an optional one and a list.
        ArgsCall call;
        call.wrapped = c.tensor;
        call.wrappedRequest = c.request;
        call.optWrapped = c.tensor;
        call.optRequest = c.request;
        call.list = {c.tensor, c.tensor};
        call.listRequest = c.request;
        Json args = call.Run();
        for (const Json& t : {args[2], args[3], args[4]["elements"][0], args[4]["elements"][1]}) {
            EXPECT_EQ(t["dtype"], c.dtype);
            EXPECT_EQ(t["sizes"].get<std::vector<int64_t>>(), c.sizes);
            EXPECT_EQ(t["strides"].get<std::vector<int64_t>>(), c.strides);
            EXPECT_EQ(t["storage_dims"].get<std::vector<int64_t>>(), c.storage);
            EXPECT_EQ(t["offset"], c.tensor.storage_offset());
            // The address is the start of the tensor's own storage, which shows that a request
            // changes the description and copies nothing.
            EXPECT_EQ(t["data"].get<uint64_t>(), reinterpret_cast<uint64_t>(c.tensor.storage().data()));
        }
    }
}

// With no dimensions there is none to double, so the conversion has to throw, and no query may be
// recorded.
TEST_F(Arguments, FourBitOnAZeroDimensionalTensorFails) {
    ArgsCall call;
    call.wrapped = Bytes({});
    call.wrappedRequest = 296;
    EXPECT_TORCH_ERROR(call.Run(), "unsupported tensor size in 4-bit dtype.");
    EXPECT_TRUE(zebtest::VexaCalls("query").empty());
}

TEST_F(Arguments, FourBitSizesOrStridesPastInt64Fail) {
    // An expanded byte row of 2^62 and an empty tensor with a leading stride
    // of 2^62 bytes cannot be counted in 4-bit elements.
    const int64_t huge = int64_t{1} << 62;
    // Doubling 2^62 gives 2^63, one more than int64 can hold. The first tensor overflows in its
    // size and the second in its stride, while their storage stays at one byte and at none.
    for (const at::Tensor& t : {Bytes({1}).expand({huge}), Bytes({0}).as_strided({0, 5}, {huge, 1})}) {
        ArgsCall call;
        call.wrapped = t;
        call.wrappedRequest = 296;
        EXPECT_TORCH_ERROR(call.Run(), "4-bit sizes and strides of the tensor overflow int64.");
        EXPECT_TRUE(zebtest::VexaCalls("query").empty());
    }
}

TEST_F(Arguments, WrapperOfATypeWithoutVendorCodeFails) {
    ArgsCall call;
    // A supported tensor stands before the unsupported one, so a handle already made for it must
    // be released when the error is thrown.
    call.list = {at::ones({2}).to(kNpu), at::zeros({2}, at::kUInt32).to(kNpu)};
    EXPECT_TORCH_ERROR(call.Run(), "UInt32 has not been supported");
    ArgsCall wrapped;
    wrapped.wrapped = at::zeros({2}, at::kComplexHalf).to(kNpu);
    EXPECT_TORCH_ERROR(wrapped.Run(), "ComplexHalf has not been supported");
}

// A number the framework wrapped is host memory: a wrapper hands the vendor
// a device copy of it, as a plain tensor argument does. The launch checks
// that every tensor is live memory of its device.
TEST_F(Arguments, WrappersCopyAWrappedNumberToTheDevice) {
    // Builds a zero-dimensional double on the host and sets the flag that the framework puts on
    // Python numbers.
    const auto number = [](double value) {
        at::Tensor t = c10::scalar_to_tensor(c10::Scalar(value));
        t.unsafeGetTensorImpl()->set_wrapped_number(true);
        return t;
    };
    // The last list element holds the same number on the device.
    ArgsCall call;
    call.wrapped = number(0.25);
    call.optWrapped = number(0.25);
    call.list = {number(0.25), at::full({}, 0.25, at::kDouble).to(kNpu)};
    // Digests are needed for this one launch only. Run waits for the queue before it returns, so
    // the launch is over when they are switched off.
    vexaSetLaunchDigests(1);
    Json args = call.Run();
    vexaSetLaunchDigests(0);
    const std::vector<std::pair<Json, const at::Tensor*>> copies = {
        {args[2], &call.wrapped}, {args[3], &*call.optWrapped}, {args[4]["elements"][0], &call.list[0]}};
    for (const auto& [arg, host] : copies) {
        EXPECT_EQ(arg["dtype"], 11);
        EXPECT_EQ(arg["sizes"], Json::array());
        EXPECT_EQ(arg["storage_dims"], Json::array({1}));
        // The same address would mean that the vendor was handed the host memory itself.
        EXPECT_NE(arg["data"].get<uint64_t>(), reinterpret_cast<uint64_t>(host->storage().data()));
    }
    auto launches = zebtest::VexaCalls("launch", kTestArgs);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["status"], 0) << launches[0];
    std::map<std::string, Json> reads;
    for (const auto& r : launches[0]["reads"]) {
        reads[r["name"].get<std::string>()] = r;
    }
    // The element that was on the device from the start is the reference: equal checksums mean
    // that the three copies hold the same bytes of 0.25.
    ASSERT_EQ(reads.count("list[1]"), 1u);
    for (const std::string name : {"wrapped", "opt_wrapped", "list[0]"}) {
        EXPECT_EQ(reads[name]["crc32"], reads["list[1]"]["crc32"]) << name;
    }
}

// The frame takes a closed set of argument kinds; anything else does not
// compile (EXEC_NPU_CMD static_asserts on this trait).
static_assert(IsFrameArg<at::Tensor>::value && IsFrameArg<std::optional<at::Tensor>>::value);
static_assert(IsFrameArg<c10::ArrayRef<int64_t>>::value && IsFrameArg<std::optional<c10::ArrayRef<int64_t>>>::value);
static_assert(IsFrameArg<TensorWrapper>::value && IsFrameArg<OptionalTensorWrapper>::value &&
              IsFrameArg<TensorListWrapper>::value);
static_assert(IsFrameArg<double>::value && IsFrameArg<int64_t>::value && IsFrameArg<bool>::value &&
              IsFrameArg<uint32_t>::value && IsFrameArg<const char*>::value && IsFrameArg<char*>::value);
// The match is on the exact type. An int would convert to int64_t in an ordinary call, but here
// the caller has to convert it first.
static_assert(!IsFrameArg<int>::value && !IsFrameArg<float>::value && !IsFrameArg<std::string>::value);
// Callers turn these into c10::ArrayRef or an optional of it, as Run does with its vectors.
static_assert(!IsFrameArg<c10::OptionalArrayRef<int64_t>>::value && !IsFrameArg<std::vector<int64_t>>::value);
static_assert(!IsFrameArg<c10::Scalar>::value && !IsFrameArg<at::TensorList>::value);

}  // namespace
