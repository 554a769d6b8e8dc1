// The invocation frame: lookup and its cache, workspace, hooks, failures and
// the handles they leave behind, in both queue modes.
#include <dlfcn.h>
#include <malloc.h>

#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <ATen/ATen.h>

#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/handler_pool.h"
#include "qeltrix/testing.h"
#include "search_log_lines.h"
#include "zeb_test_support.h"

using namespace zeb;

using qeltrix::testing::QueueMode;

namespace {

constexpr char kMulAdd[] = "krinnMulAdd";
constexpr char kTestCopy[] = "krinnTestCopy";
constexpr char kTestNegate[] = "krinnTestNegate";
constexpr char kMissing[] = "krinnMissingOp";

at::Tensor Npu(const at::Tensor& t) {
    return t.to(zebtest::kNpu);
}

struct MulAddInputs {
    at::Tensor a = at::randn({2, 3, 4});
    at::Tensor b = at::randn({2, 3, 4});
    at::Tensor c = at::randn({2, 1, 4});
    // The vendor computes in double and rounds once; a float reference would
    // round the product too and miss by an ulp where a and b * c cancel.
    at::Tensor Expected() const { return (a.to(at::kDouble) + b.to(at::kDouble) * c.to(at::kDouble)).to(at::kFloat); }
};

class FrameTest : public ::testing::TestWithParam<QueueMode> {
protected:
    void SetUp() override {
        qeltrix::testing::set_queue_mode(GetParam());
        handlesBefore_ = kriInspectLiveHandles();
    }
    void TearDown() override {
        qeltrix::testing::queue_release();
        try {
            qeltrix::testing::synchronize();
        } catch (const c10::Error&) {
        }
        EXPECT_EQ(kriInspectLiveHandles(), handlesBefore_) << "runtime handles left alive";
    }
    bool Async() const { return GetParam() == QueueMode::Async; }

    zebtest::DeviceState device_;
    zebtest::VexaReset vexa_;
    int64_t handlesBefore_ = 0;
};

TEST_P(FrameTest, ZeroWorkspaceReachesTheLaunchAsNull) {
    MulAddInputs in;
    at::Tensor out = mul_add_sorvil_sd_impl_npu(Npu(in.a), Npu(in.b), Npu(in.c));
    EXPECT_TRUE(at::equal(out.cpu(), in.Expected()));
    auto launches = zebtest::VexaCalls("launch", kMulAdd);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["workspace"], 0);
    EXPECT_EQ(launches[0]["workspace_size"], 0);
}

TEST_P(FrameTest, WorkspaceIsDeviceMemoryAliveUntilTheLaunch) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    qeltrix::testing::synchronize();
    const int64_t before = qeltrix::testing::live_bytes(0);
    vexaSetWorkspaceSize(kMulAdd, 1 << 20);
    if (Async()) {
        qeltrix::testing::queue_hold();
    }
    at::Tensor out = mul_add_sorvil_sd_impl_npu(a, b, c);
    if (Async()) {
        // The frame has returned; the workspace must still be held for the launch.
        EXPECT_GE(qeltrix::testing::live_bytes(0) - before, (1 << 20) + out.nbytes());
        qeltrix::testing::queue_release();
    }
    EXPECT_TRUE(at::equal(out.cpu(), in.Expected()));
    auto launches = zebtest::VexaCalls("launch", kMulAdd);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(launches[0]["workspace"], 0);
    EXPECT_EQ(launches[0]["workspace_size"], 1 << 20);
    out.reset();
    qeltrix::testing::synchronize();
    EXPECT_EQ(qeltrix::testing::live_bytes(0), before);
}

TEST_P(FrameTest, HugeMemHooksBracketTheCall) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    if (Async()) {
        qeltrix::testing::queue_hold();  // makes the interleaving deterministic
    }
    at::Tensor out = mul_add_sorvil_sd_impl_npu(a, b, c);
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();
    std::vector<std::string> order;
    std::map<std::string, uint64_t> thread;
    std::map<std::string, int64_t> handles;  // alive when each hook ran, over the baseline
    for (const auto& call : zebtest::VexaCalls()) {
        const bool hook = call["kind"] == "hook";
        const std::string what = call[hook ? "op" : "kind"].get<std::string>();
        if (hook) {
            EXPECT_EQ(call["ptr"], 0) << what;
            EXPECT_EQ(call["flag"], false) << what;
            handles[what] = call["live_handles"].get<int64_t>() - handlesBefore_;
        }
        order.push_back(what);
        thread[what] = call["thread"].get<uint64_t>();
    }
    // Release runs once the launch's four tensor handles are gone; with the
    // launch still queued, uninit sees them held by the queued launch.
    const std::map<std::string, int64_t> expectedHandles = {
        {"InitHugeMemThreadLocal", 0}, {"UnInitHugeMemThreadLocal", Async() ? 4 : 0}, {"ReleaseHugeMem", 0}};
    EXPECT_EQ(handles, expectedHandles);
    const std::vector<std::string> expected =
        Async() ? std::vector<std::string>{"InitHugeMemThreadLocal", "query", "UnInitHugeMemThreadLocal", "launch",
                                           "ReleaseHugeMem"}
                : std::vector<std::string>{"InitHugeMemThreadLocal", "query", "launch", "ReleaseHugeMem",
                                           "UnInitHugeMemThreadLocal"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(thread["InitHugeMemThreadLocal"], thread["query"]);
    EXPECT_EQ(thread["UnInitHugeMemThreadLocal"], thread["query"]);
    EXPECT_EQ(thread["ReleaseHugeMem"], thread["launch"]);
    if (Async()) {
        EXPECT_NE(thread["launch"], thread["query"]) << "the launch runs on the submission thread";
    } else {
        EXPECT_EQ(thread["launch"], thread["query"]);
    }
}

TEST_P(FrameTest, WorkspaceQueryFailureNamesTheBaseName) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    vexaInjectFault(kMulAdd, VEXA_STAGE_QUERY, 161001, "shape of c is not supported");
    EXPECT_TORCH_ERROR(mul_add_sorvil_sd_impl_npu(a, b, c),
                       "call krinnMulAdd failed, detail:shape of c is not supported\n"
                       "status 161001 returned by krinnMulAddGetWorkspaceSize");
    EXPECT_TRUE(zebtest::VexaCalls("launch").empty());
    EXPECT_EQ(zebtest::VexaCalls("hook", "InitHugeMemThreadLocal").size(),
              zebtest::VexaCalls("hook", "UnInitHugeMemThreadLocal").size());
}

TEST_P(FrameTest, EmptyErrorTextStillFormsTheMessage) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    vexaInjectFault(kMulAdd, VEXA_STAGE_QUERY, 1, "");
    EXPECT_TORCH_ERROR(mul_add_sorvil_sd_impl_npu(a, b, c),
                       "call krinnMulAdd failed, detail:\nstatus 1 returned by krinnMulAddGetWorkspaceSize");
}

TEST_P(FrameTest, LaunchFailureSurfacesWhereTheHandlerRuns) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    vexaInjectFault(kMulAdd, VEXA_STAGE_LAUNCH, 507011, "device lost");
    // The release hook runs between the launch and the error: its own text
    // must not replace the launch's.
    vexaInjectFault("ReleaseHugeMem", VEXA_STAGE_LAUNCH, 1, "release hook text");
    const std::string msg = "call krinnMulAdd failed, detail:device lost\nstatus 507011 returned by krinnMulAdd";
    if (Async()) {
        at::Tensor out = mul_add_sorvil_sd_impl_npu(a, b, c);
        EXPECT_TORCH_ERROR(qeltrix::testing::synchronize(), msg);
        qeltrix::testing::synchronize();  // reported once
    } else {
        kriSetRecentErrMsg("");
        EXPECT_TORCH_ERROR(mul_add_sorvil_sd_impl_npu(a, b, c), msg);
        // The launch ran on this thread and the hook did leave its text: read
        // after the hook, the message would have shown it.
        EXPECT_STREQ(kriGetRecentErrMsg(), "release hook text");
    }
    // The failed launch still released its handles and called the release hook.
    EXPECT_EQ(zebtest::VexaCalls("hook", "ReleaseHugeMem").size(), 1u);
}

TEST_P(FrameTest, ConversionFailureReleasesWhatWasCreated) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b);
    at::Tensor bad =
        at::empty({2, 1, 4}, at::TensorOptions().dtype(at::kComplexHalf).device(c10::DeviceType::PrivateUse1));
    at::Tensor out = at::empty_like(a);
    EXPECT_TORCH_ERROR(EXEC_NPU_CMD<kMulAdd>(a, b, bad, out), "ComplexHalf has not been supported");
    EXPECT_TRUE(zebtest::VexaCalls("query").empty());
    EXPECT_EQ(zebtest::VexaCalls("hook", "InitHugeMemThreadLocal").size(), 1u);
    EXPECT_EQ(zebtest::VexaCalls("hook", "UnInitHugeMemThreadLocal").size(), 1u);
}

// A workspace that does not fit even once the device has given back what
// it can: the error names the operator and the size, everything of the call
// is released but its executor, which only a launch could consume.
TEST_P(FrameTest, WorkspaceThatDoesNotFitReleasesAllButTheExecutor) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    qeltrix::testing::synchronize();
    const int64_t before = qeltrix::testing::live_bytes(0);
    const int64_t executors = vexaLiveExecutors();
    const int64_t capacity = qeltrix::testing::capacity();
    struct Case {
        uint64_t size;
        std::string message;
    };
    const std::string huge = std::to_string(capacity + 1);
    const std::vector<Case> cases = {
        // The output (24 floats) is allocated before the workspace.
        {static_cast<uint64_t>(capacity) + 1,
         "krinnMulAdd: the workspace of " + huge + " bytes does not fit in device memory\n" +
             "npu out of memory: tried to allocate " + huge + " bytes on device 0 (capacity " +
             std::to_string(capacity) + " bytes, " + std::to_string(before + 96) +
             " bytes allocated, 0 bytes waiting for the queue)"},
        // Past what the framework's signed sizes hold.
        {uint64_t{1} << 63, "krinnMulAdd: the workspace of 9223372036854775808 bytes does not fit in device memory"},
        {~uint64_t{0}, "krinnMulAdd: the workspace of 18446744073709551615 bytes does not fit in device memory"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].size);
        vexaTraceClear();
        vexaSetWorkspaceSize(kMulAdd, cases[i].size);
        EXPECT_EQ(zebtest::ErrorOf<c10::OutOfMemoryError>([&] { mul_add_sorvil_sd_impl_npu(a, b, c); }),
                  cases[i].message);
        EXPECT_TRUE(zebtest::VexaCalls("launch").empty());
        EXPECT_EQ(zebtest::VexaCalls("hook", "UnInitHugeMemThreadLocal").size(), 1u);
        qeltrix::testing::synchronize();
        EXPECT_EQ(qeltrix::testing::live_bytes(0), before) << "the output must be freed too";
        EXPECT_EQ(vexaLiveExecutors(), executors + static_cast<int64_t>(i) + 1) << "one executor per call";
    }
}

// Queued launches hold their workspaces until they have run: a workspace
// that fits once they have is allocated after waiting for them, and nothing
// is abandoned.
TEST_P(FrameTest, WorkspaceThatFitsOnceTheQueueHasRunIsAllocated) {
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    qeltrix::testing::synchronize();
    const int64_t before = qeltrix::testing::live_bytes(0);
    const int64_t executors = vexaLiveExecutors();
    constexpr int64_t kWorkspace = 1 << 20;
    // Room for two workspaces and the outputs, not for three.
    qeltrix::testing::set_capacity(before + 3 * kWorkspace - 1);
    vexaSetWorkspaceSize(kMulAdd, kWorkspace);
    if (Async()) {
        qeltrix::testing::queue_hold();
    }
    std::vector<at::Tensor> outs;
    for (int i = 0; i < 5; ++i) {
        outs.push_back(mul_add_sorvil_sd_impl_npu(a, b, c));
    }
    qeltrix::testing::queue_release();
    for (const at::Tensor& out : outs) {
        EXPECT_TRUE(at::equal(out.cpu(), in.Expected()));
    }
    EXPECT_EQ(zebtest::VexaCalls("launch", kMulAdd).size(), 5u);
    EXPECT_EQ(vexaLiveExecutors(), executors);
    outs.clear();
    qeltrix::testing::synchronize();
    EXPECT_EQ(qeltrix::testing::live_bytes(0), before);
}

// Waiting for the queue to give memory back is a synchronising operation:
// it meets an earlier launch's failure, which the call reports once its own
// launch is queued, so that its executor is not abandoned.
TEST_P(FrameTest, EarlierFailureMetWhileWaitingForMemoryIsReportedAfterTheLaunchIsQueued) {
    if (!Async()) {
        GTEST_SKIP() << "a failed launch is reported at once in the synchronous queue";
    }
    MulAddInputs in;
    at::Tensor a = Npu(in.a), b = Npu(in.b), c = Npu(in.c);
    at::Tensor src = Npu(at::arange(4, at::kFloat));
    at::Tensor dst = at::empty_like(src);
    qeltrix::testing::synchronize();
    const int64_t before = qeltrix::testing::live_bytes(0);
    const int64_t executors = vexaLiveExecutors();
    constexpr int64_t kWorkspace = 1 << 20;
    qeltrix::testing::set_capacity(before + 2 * kWorkspace - 1);
    vexaSetWorkspaceSize(kMulAdd, kWorkspace);
    vexaInjectFault(kTestNegate, VEXA_STAGE_LAUNCH, 507011, "device lost");
    qeltrix::testing::queue_hold();
    EXEC_NPU_CMD<kTestNegate>(src, dst);
    at::Tensor first = mul_add_sorvil_sd_impl_npu(a, b, c);
    at::Tensor second;
    EXPECT_TORCH_ERROR(second = mul_add_sorvil_sd_impl_npu(a, b, c),
                       "call krinnTestNegate failed, detail:device lost\nstatus 507011 returned by krinnTestNegate");
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();  // reported once
    EXPECT_TRUE(at::equal(first.cpu(), in.Expected()));
    EXPECT_EQ(zebtest::VexaCalls("launch", kMulAdd).size(), 2u) << "the second call's launch was queued";
    EXPECT_EQ(vexaLiveExecutors(), executors);
}

// The command object's std::function may copy the handler it is given:
// every copy is the same launch, which runs once and releases its handles
// once, after the launch or with the last copy when it never ran.
TEST(LaunchHandlerCopies, AreTheSameLaunch) {
    zebtest::DeviceState device;
    zebtest::VexaReset vexa;
    using Tuple = ConvertedTuple<at::Tensor, at::Tensor, uint64_t*, kriOpExecutor**>;
    using Handler = LaunchHandler<kTestNegate, Tuple>;
    const VexaOpFuncs funcs = LookupVexaOpFuncs(kTestNegate);
    at::Tensor src = Npu(at::arange(4, at::kFloat));
    at::Tensor dst = at::zeros_like(src);
    const int64_t handles = kriInspectLiveHandles();
    const int64_t executors = vexaLiveExecutors();
    // A handler ready to launch, as the frame makes it.
    const auto prepared = [&] {
        SharedLaunch<Handler> launch(std::in_place, funcs.launch, funcs.releaseHook);
        uint64_t workspaceSize = 0;
        kriOpExecutor* executor = nullptr;
        PrepareParamsAndCalcWorkspaceSize<kTestNegate>(*launch, funcs.workspace, &workspaceSize, &executor, src, dst);
        (*launch).executor = executor;
        (*launch).stream = c10_npu::getCurrentNPUStream(-1).stream(false);
        return std::function<int()>(std::move(launch));
    };

    std::function<int()> original = prepared();
    std::function<int()> copy = original;
    EXPECT_EQ(kriInspectLiveHandles(), handles + 2);
    EXPECT_EQ(copy(), 0);
    EXPECT_EQ(kriInspectLiveHandles(), handles) << "released by the launch";
    EXPECT_TORCH_ERROR(original(), "the launch of krinnTestNegate has already run");
    copy = nullptr;
    original = nullptr;
    EXPECT_EQ(kriInspectLiveHandles(), handles);
    EXPECT_TRUE(at::equal(dst.cpu(), -at::arange(4, at::kFloat)));
    EXPECT_EQ(zebtest::VexaCalls("launch", kTestNegate).size(), 1u);
    EXPECT_EQ(vexaLiveExecutors(), executors);

    // Never run: the last copy to go releases the handles (the executor,
    // never launched, stays with the vendor).
    std::function<int()> unrun = prepared();
    std::function<int()> kept = unrun;
    unrun = nullptr;
    EXPECT_EQ(kriInspectLiveHandles(), handles + 2);
    kept = nullptr;
    EXPECT_EQ(kriInspectLiveHandles(), handles);
    EXPECT_EQ(zebtest::VexaCalls("launch", kTestNegate).size(), 1u);
}

// The runtime's error text is per thread and kept: cleared before each
// query and launch through the runtime's setter, found beside its getter.
TEST(RecentErrorText, ClearedThroughTheRuntimesSetter) {
    void* runtime = dlopen("libzelmar.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(runtime, nullptr) << dlerror();
    EXPECT_EQ(FindFunctionBeside(dlsym(runtime, "kriGetRecentErrMsg"), "kriSetRecentErrMsg"),
              dlsym(runtime, "kriSetRecentErrMsg"));
    dlclose(runtime);
    // A library without it (nor any dependency's function stands for it).
    void* other = dlopen((zebtest::BuildDir() + "/testlibs/libabszero.so").c_str(), RTLD_LAZY);
    ASSERT_NE(other, nullptr) << dlerror();
    EXPECT_EQ(FindFunctionBeside(dlsym(other, "zebAbsZeroAnchor"), "kriSetRecentErrMsg"), nullptr);
    EXPECT_EQ(FindFunctionBeside(dlsym(other, "zebAbsZeroAnchor"), "malloc"), nullptr);
    dlclose(other);
    kriSetRecentErrMsg("an earlier failure");
    ClearRecentErrMsg();
    EXPECT_STREQ(kriGetRecentErrMsg(), "");
}

TEST_P(FrameTest, OperatorsWithTheSameArgumentTypesCallTheirOwnQuery) {
    at::Tensor src = Npu(at::arange(4, at::kFloat));
    at::Tensor copied = at::empty_like(src);
    at::Tensor negated = at::empty_like(src);
    EXEC_NPU_CMD<kTestCopy>(src, copied);
    EXEC_NPU_CMD<kTestNegate>(src, negated);
    EXPECT_TRUE(at::equal(copied.cpu(), at::arange(4, at::kFloat)));
    EXPECT_TRUE(at::equal(negated.cpu(), -at::arange(4, at::kFloat)));
    auto queries = zebtest::VexaCalls("query");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0]["op"], kTestCopy);
    EXPECT_EQ(queries[1]["op"], kTestNegate);
}

TEST_P(FrameTest, LaunchRunsOnTheCurrentDevicesStream) {
    c10::DeviceGuard guard(c10::Device(c10::DeviceType::PrivateUse1, 1));
    MulAddInputs in;
    at::Tensor out = mul_add_sorvil_sd_impl_npu(Npu(in.a), Npu(in.b), Npu(in.c));
    EXPECT_EQ(out.device().index(), 1);
    EXPECT_TRUE(at::equal(out.cpu(), in.Expected()));
    auto launches = zebtest::VexaCalls("launch", kMulAdd);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["stream"].get<uint64_t>(),
              reinterpret_cast<uint64_t>(c10_npu::getCurrentNPUStream(1).stream(false)));
}

INSTANTIATE_TEST_SUITE_P(Queue, FrameTest, ::testing::Values(QueueMode::Sync, QueueMode::Async),
                         [](const auto& info) { return info.param == QueueMode::Sync ? "Sync" : "Async"; });

// Each operator place looks each of its functions up once per process. A
// package root without a library makes every lookup log "is not in custom
// lib.", which counts the lookups.
// Queued handlers are made on the calling thread and destroyed on the
// queue's: their blocks come back to the calling thread for reuse instead of
// travelling through the C allocator.
TEST(HandlerBlocks, FreedOnAnotherThreadAreReusedHere) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build allocates every handler, so that a late use shows";
#endif
    constexpr size_t kBytes = 200;
    constexpr int kCount = 200;
    std::set<void*> made;
    for (int i = 0; i < kCount; ++i) {
        void* block = NewHandlerBlock(kBytes);
        std::memset(block, i, kBytes);  // the whole size is usable
        made.insert(block);
    }
    ASSERT_EQ(made.size(), static_cast<size_t>(kCount));
    std::thread([&] {
        for (void* block : made)
            DeleteHandlerBlock(block, kBytes);
    }).join();
    std::vector<void*> again(kCount);
    const size_t heapBefore = mallinfo2().uordblks;
    for (void*& block : again)
        block = NewHandlerBlock(kBytes);
    // Only the pool's own lists may grow, by a few pointers.
    EXPECT_LT(mallinfo2().uordblks - heapBefore, kBytes) << "blocks taken from the C allocator";
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(made.count(again[static_cast<size_t>(i)]), 1u) << "block " << i << " is a new one";
    for (void* block : again)
        DeleteHandlerBlock(block, kBytes);
}

TEST(FrameLookupChild, EachPlaceLooksUpItsFunctionsOnce) {
    ZEB_CHILD_ONLY();
    zebtest::LogCapture log(KRI_LOG_INFO);
    at::Tensor src = Npu(at::arange(4, at::kFloat));
    at::Tensor dst = at::empty_like(src);
    for (int i = 0; i < 3; ++i) {
        EXEC_NPU_CMD<kTestCopy>(src, dst);
        EXEC_NPU_CMD<kTestNegate>(src, dst);
    }
    qeltrix::testing::synchronize();
    EXPECT_EQ(log.Count("[ZEB]:krinnTestCopyGetWorkspaceSize is not in custom lib."), 1u);
    EXPECT_EQ(log.Count("[ZEB]:krinnTestCopy is not in custom lib."), 1u);
    EXPECT_EQ(log.Count("[ZEB]:krinnTestNegate is not in custom lib."), 1u);
    // The hooks belong to each place: looked up once by each of the two.
    EXPECT_EQ(log.Count("[ZEB]:InitHugeMemThreadLocal is not in custom lib."), 2u);
    EXPECT_EQ(log.Count("[ZEB]:ReleaseHugeMem is not in custom lib."), 2u);
}

TEST(FrameLookup, EachPlaceLooksUpItsFunctionsOnce) {
    zebtest::ExpectChildPasses("FrameLookupChild.EachPlaceLooksUpItsFunctionsOnce",
                               {{"TEVRAN_CUSTOM_OPP_PATH", "/nonexistent/zeb-package"}});
}

// A missing vendor operator fails every call with the same message; the
// failed search is cached with the rest and not repeated.
TEST(FrameLookupChild, MissingOperatorFailsEveryCallAndIsLookedUpOnce) {
    ZEB_CHILD_ONLY();
    zebtest::VexaReset vexa;
    zebtest::LogCapture log(KRI_LOG_WARNING);
    const int64_t handles = kriInspectLiveHandles();
    at::Tensor x = Npu(at::ones({2}));
    const std::string msg =
        "krinnMissingOp or krinnMissingOpGetWorkspaceSize not in libvexa.so, or libvexa.so not found.";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TORCH_ERROR(EXEC_NPU_CMD<kMissing>(x, x), msg);
    }
    // Nothing was converted or called, not even a hook.
    EXPECT_TRUE(zebtest::VexaCalls().empty());
    EXPECT_EQ(kriInspectLiveHandles(), handles);
    const std::string vexaPath = zebtest::LibDir() + "/libvexa.so";
    std::vector<zebtest::LogLine> expected;
    for (const std::string name : {"krinnMissingOpGetWorkspaceSize", "krinnMissingOp"}) {
        expected.push_back(searchlog::DlsymFailed(name, "libvexa.so", zebtest::UndefinedSymbol(vexaPath, name)));
    }
    EXPECT_EQ(log.Parsed(), expected);
}

TEST(FrameLookup, MissingOperatorFailsEveryCallAndIsLookedUpOnce) {
    zebtest::ExpectChildPasses("FrameLookupChild.MissingOperatorFailsEveryCallAndIsLookedUpOnce",
                               {{"TEVRAN_CUSTOM_OPP_PATH", "<unset>"}, {"TEVRAN_OPP_PATH", "<unset>"}});
}

// Many threads making the first call of one operator at once: one lookup.
TEST(FrameLookupChild, ConcurrentFirstCallsLookUpOnce) {
    ZEB_CHILD_ONLY();
    zebtest::LogCapture log(KRI_LOG_INFO);
    at::Tensor src = Npu(at::arange(64, at::kFloat));
    std::vector<at::Tensor> outs(8);
    for (auto& o : outs) {
        o = at::empty_like(src);
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
        threads.emplace_back([&, i] { EXEC_NPU_CMD<kTestNegate>(src, outs[i]); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& o : outs) {
        EXPECT_TRUE(at::equal(o.cpu(), -src.cpu()));
    }
    EXPECT_EQ(log.Count("[ZEB]:krinnTestNegateGetWorkspaceSize is not in custom lib."), 1u);
    EXPECT_EQ(log.Count("[ZEB]:krinnTestNegate is not in custom lib."), 1u);
}

TEST(FrameLookup, ConcurrentFirstCallsLookUpOnce) {
    zebtest::ExpectChildPasses("FrameLookupChild.ConcurrentFirstCallsLookUpOnce",
                               {{"TEVRAN_CUSTOM_OPP_PATH", "/nonexistent/zeb-package"}});
}

}  // namespace
