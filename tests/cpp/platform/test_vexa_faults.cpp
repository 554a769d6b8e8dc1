// Fault injection (operators and hooks), forced workspace sizes, and the
// launch protocol the stand-in enforces (executors consumed once, workspace
// at least as queried).
#include <set>
#include <thread>

#include "test_vexa_support.h"

namespace {

using namespace vexa_test;

// Drives the query and launch calls of two operators and checks what injected faults, forced
// workspace sizes and unsuitable executors do to them. A query fills in a workspace size and an
// executor, and a launch takes both and uses the executor up. Results are read from the returned
// status, the recent error text and the recorded entries. Faults and forced sizes are keyed by
// operator name and stay in force until they are removed or cleared, so they are set before the
// call they should affect. Live executor counts are compared with a value read at the start of a
// test, not with zero.
class VexaFaults : public VexaTest {};

TEST_F(VexaFaults, QueryFaultReturnsItsStatusAndText) {
    FloatMulAdd m;
    const int64_t executors = vexaLiveExecutors();
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 561002, "shape of c is not supported");
    // Both outputs start with junk, a size of 5 and a non-null pointer, so the zero and null
    // expected below prove that the failing query wrote them. The pointer is never dereferenced.
    uint64_t ws = 5;
    kriOpExecutor* ex = reinterpret_cast<kriOpExecutor*>(&ws);
    EXPECT_EQ(m.Query(&ws, &ex), 561002);
    EXPECT_STREQ(kriGetRecentErrMsg(), "shape of c is not supported");
    EXPECT_EQ(ws, 0u);
    EXPECT_EQ(ex, nullptr);
    // A failed query must not leave an executor behind, because the caller gets no handle with
    // which to launch it.
    EXPECT_EQ(vexaLiveExecutors(), executors);
    const auto queries = Entries("query");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["status"], 561002);
    EXPECT_EQ(queries[0]["executor"], 0);
    EXPECT_EQ(queries[0]["args"].size(), 4u) << "arguments are still recorded";
}

// The injected fault wins over the stand-in's own validation.
TEST_F(VexaFaults, QueryFaultAppliesToInvalidArgumentsToo) {
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 3, "injected");
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    // Without the fault, four null operands would give a null-argument status, so getting 3 shows
    // that the fault is looked at first.
    EXPECT_EQ(MulAddQuery()(nullptr, nullptr, nullptr, nullptr, &ws, &ex), 3);
    EXPECT_STREQ(kriGetRecentErrMsg(), "injected");
}

TEST_F(VexaFaults, LaunchFaultReturnsItsStatusAndTextAndComputesNothing) {
    FloatMulAdd m;
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_LAUNCH, 507011, "device lost");
    const int64_t executors = vexaLiveExecutors();
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    // ASSERT rather than EXPECT, since the launch below depends on the executor this query
    // returns.
    ASSERT_EQ(m.Query(&ws, &ex), 0) << "the query is not affected";
    EXPECT_EQ(vexaLiveExecutors(), executors + 1);
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 507011);
    EXPECT_STREQ(kriGetRecentErrMsg(), "device lost");
    EXPECT_EQ(vexaLiveExecutors(), executors) << "the failed launch still consumed its executor";
    // The value -7 is what out holds before a launch, so finding it in each element shows the
    // failed launch wrote nothing.
    for (float v : m.out)
        EXPECT_EQ(v, -7.0f);
    const auto launches = Entries("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["status"], 507011);
    // The failed launch keeps the executor id of its query, so the two entries can still be
    // paired.
    EXPECT_EQ(launches[0]["executor"], Entries("query")[0]["executor"]);
}

// A fault injected for a hook's name: the hook still runs, is recorded and
// returns as usual, and leaves the injected text as the recent error text.
TEST_F(VexaFaults, HookFaultLeavesItsTextAndTheHookStillRuns) {
    // The pointer type has to match each hook's real signature: the init hook returns int, the
    // other two return nothing. Calling a function through the wrong type is undefined behaviour.
    const auto callHook = [](const std::string& name) {
        if (name == "InitHugeMemThreadLocal") {
            EXPECT_EQ(DefaultVexa().get<int (*)(void*, bool)>(name.c_str())(nullptr, false), 0);
        } else {
            DefaultVexa().get<void (*)(void*, bool)>(name.c_str())(nullptr, false);
        }
    };
    for (const std::string name : {"InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal", "ReleaseHugeMem"}) {
        SCOPED_TRACE(name);
        // Trace and faults are cleared for each hook, otherwise the fault of the previous round
        // and its entries would carry over into the counts below.
        vexaTraceClear();
        vexaClearFaults();
        kriSetRecentErrMsg("before");
        callHook(name);
        EXPECT_STREQ(kriGetRecentErrMsg(), "before") << "without a fault the hook leaves the text alone";

        const std::string text = name + ": huge memory runtime call failed";
        // Status 7 does not reach the caller: callHook still expects 0 from the init hook. Just
        // the text shows that a fault was set.
        vexaInjectFault(name.c_str(), VEXA_STAGE_LAUNCH, 7, text.c_str());
        callHook(name);
        EXPECT_EQ(std::string(kriGetRecentErrMsg()), text);

        const auto hooks = Entries("hook", name);
        // One entry from the call without a fault and one from the call with it; the second is
        // examined.
        ASSERT_EQ(hooks.size(), 2u);
        EXPECT_EQ(hooks[1]["ptr"], 0);
        EXPECT_EQ(hooks[1]["flag"], false);
        EXPECT_EQ(hooks[1]["lib"], "libvexa.so");
    }
}

TEST_F(VexaFaults, ErrorTextIsSetOnTheCallingThread) {
    FloatMulAdd m;
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 1, "from the worker");
    kriSetRecentErrMsg("main");
    std::string seen;
    // The worker's query fails, so it leaves no executor to launch. The join ends the thread
    // before seen is read, which makes the unguarded write to it well defined.
    std::thread([&] {
        uint64_t ws = 0;
        kriOpExecutor* ex = nullptr;
        m.Query(&ws, &ex);
        seen = kriGetRecentErrMsg();
    }).join();
    EXPECT_EQ(seen, "from the worker");
    EXPECT_STREQ(kriGetRecentErrMsg(), "main");
}

TEST_F(VexaFaults, FaultsArePerOperatorAndRemovable) {
    FloatMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    vexaInjectFault("krinnTestCopy", VEXA_STAGE_QUERY, 9, "copy only");
    EXPECT_EQ(m.Query(&ws, &ex), 0) << "another operator's fault";
    // Run just to use up the executor of the query above; its result is not of interest here.
    LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr);

    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 9, "x");
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 0, "");
    EXPECT_EQ(m.Query(&ws, &ex), 0) << "status 0 removes the fault";
    LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr);

    // Sets one of each kind, a query fault, a launch fault and a forced size, so that a single
    // clear has to remove all three. A size of 0 from the next query shows the forced one is gone.
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 9, "x");
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_LAUNCH, 9, "x");
    vexaSetWorkspaceSize("krinnMulAdd", 128);
    vexaClearFaults();
    EXPECT_EQ(m.Query(&ws, &ex), 0);
    EXPECT_EQ(ws, 0u);
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
}

TEST_F(VexaFaults, ForcedWorkspaceSizeReachesTheLaunch) {
    FloatMulAdd m;
    vexaSetWorkspaceSize("krinnMulAdd", 4096);
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(m.Query(&ws, &ex), 0);
    EXPECT_EQ(ws, 4096u);
    // Zero-filled, so a non-zero first and last byte after the launch can only have been written
    // by it.
    std::vector<unsigned char> workspace(ws, 0);
    ASSERT_EQ(LaunchOf("krinnMulAdd")(workspace.data(), ws, ex, nullptr), 0) << kriGetRecentErrMsg();
    EXPECT_EQ(m.out[7], m.Expected(7));
    EXPECT_NE(workspace.front(), 0);
    EXPECT_NE(workspace.back(), 0) << "the launch uses all of its workspace";
    EXPECT_EQ(Entries("query")[0]["workspace_size"], 4096);
    const auto launches = Entries("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["workspace_size"], 4096);
    EXPECT_EQ(launches[0]["workspace"], reinterpret_cast<uintptr_t>(workspace.data()));
}

struct BadLaunch {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores but
    // no spaces.
    const char* what;
    bool nullWorkspace;
    uint64_t size;  // passed as the workspace size
    int status;
    // Compared as a whole, so the wording and both byte counts matter.
    const char* error;
};

class VexaWorkspace : public VexaTest, public ::testing::WithParamInterface<BadLaunch> {};

// A launch whose workspace does not match its query is refused, not run.
TEST_P(VexaWorkspace, LaunchRefusesAWorkspaceThatDoesNotMatch) {
    const BadLaunch c = GetParam();
    FloatMulAdd m;
    // The other launches of this operator pass a null workspace of size 0, so a size must be
    // forced before any workspace can be too small.
    vexaSetWorkspaceSize("krinnMulAdd", 256);
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(m.Query(&ws, &ex), 0);
    std::vector<unsigned char> workspace(c.size);
    EXPECT_EQ(LaunchOf("krinnMulAdd")(c.nullWorkspace ? nullptr : workspace.data(), c.size, ex, nullptr), c.status);
    EXPECT_STREQ(kriGetRecentErrMsg(), c.error);
    for (float v : m.out)
        EXPECT_EQ(v, -7.0f);
}

// 255 is one byte short of the 256 queried. With a null pointer and size 0 the size is what gets
// reported; the null pointer is named once the size is large enough, as with 256.
INSTANTIATE_TEST_SUITE_P(
    Cases, VexaWorkspace,
    ::testing::Values(BadLaunch{"Smaller", false, 255, VEXA_STATUS_BAD_WORKSPACE,
                                "krinnMulAdd: workspace of 255 bytes is smaller than the 256 bytes queried"},
                      BadLaunch{"Missing", true, 0, VEXA_STATUS_BAD_WORKSPACE,
                                "krinnMulAdd: workspace of 0 bytes is smaller than the 256 bytes queried"},
                      BadLaunch{"NullWithSize", true, 256, VEXA_STATUS_BAD_WORKSPACE,
                                "krinnMulAdd: workspace is null but its size is 256"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(VexaFaults, ExecutorIsConsumedByItsFirstLaunch) {
    FloatMulAdd m;
    const int64_t executors = vexaLiveExecutors();
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(m.Query(&ws, &ex), 0);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
    EXPECT_EQ(vexaLiveExecutors(), executors);
    // The first launch has used the executor up, so the same pointer is now just an unknown value
    // to the library and must be refused by lookup.
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), VEXA_STATUS_BAD_EXECUTOR);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnMulAdd: unknown executor (already launched, or not made by this library)");
    const auto launches = Entries("launch");
    ASSERT_EQ(launches.size(), 2u);
    // An executor the library does not know has no id, so the entry holds 0 instead.
    EXPECT_EQ(launches[1]["executor"], 0);
    EXPECT_EQ(launches[1]["status"], VEXA_STATUS_BAD_EXECUTOR);
}

// Launches run on the device queue's thread and give their executors back
// there; they reach the querying thread again a batch at a time, so a
// steady loop reuses the executors of the first chunk (the library makes
// them 64 at a time) instead of making new ones. Executors of a thread
// that has ended go back to the library once launched.
TEST_F(VexaFaults, ExecutorsLaunchedElsewhereAreReused) {
    FloatMulAdd m;
    const int64_t executors = vexaLiveExecutors();
    // Returns the executor without launching it, which lets the two loops below choose the thread
    // for each step.
    const auto queryOne = [&] {
        uint64_t ws = 0;
        kriOpExecutor* ex = nullptr;
        EXPECT_EQ(m.Query(&ws, &ex), 0);
        return ex;
    };
    const auto launch = [](kriOpExecutor* ex) {
        EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0) << kriGetRecentErrMsg();
    };

    // Counts distinct addresses. If nothing came back to this thread, 1000 queries would need far
    // more than the 64 executors of one chunk.
    std::set<kriOpExecutor*> seen;
    for (int i = 0; i < 1000; ++i) {
        kriOpExecutor* ex = queryOne();
        seen.insert(ex);
        std::thread([&] { launch(ex); }).join();
    }
    EXPECT_LE(seen.size(), 64u) << "the querying thread reuses what another thread launched";

    // Second half with the roles swapped: short-lived threads query and this thread launches. The
    // bound is looser than 64 because the executors now belong to threads that have ended.
    seen.clear();
    for (int i = 0; i < 1000; ++i) {
        kriOpExecutor* ex = nullptr;
        std::thread([&] { ex = queryOne(); }).join();
        seen.insert(ex);
        launch(ex);
    }
    EXPECT_LT(seen.size(), 200u) << "executors of ended threads are reused";
    EXPECT_EQ(vexaLiveExecutors(), executors);
}

TEST_F(VexaFaults, LaunchRefusesANullOrForeignExecutor) {
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, nullptr, nullptr), VEXA_STATUS_BAD_EXECUTOR);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnMulAdd: executor is null");

    // Made by another pair's query.
    std::vector<float> src(4, 1.0f), dst(4, 0.0f);
    // After sizes and strides come the offset, the dtype and the storage size: here offset 0,
    // dtype 0 (float32) and 4 elements.
    TensorPtr s = MakeTensor({4}, {1}, 0, 0, 4, src.data());
    TensorPtr d = MakeTensor({4}, {1}, 0, 0, 4, dst.data());
    auto copy = DefaultVexa().get<int (*)(const kriTensor*, const kriTensor*, uint64_t*, kriOpExecutor**)>(
        "krinnTestCopyGetWorkspaceSize");
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(copy(s.get(), d.get(), &ws, &ex), 0);
    // The executor is genuine but comes from the copy query. The error names that query, and dst
    // staying zero shows that the copy was not run either.
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), VEXA_STATUS_BAD_EXECUTOR);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnMulAdd: executor was made by krinnTestCopyGetWorkspaceSize");
    EXPECT_EQ(dst, std::vector<float>(4, 0.0f));

    // Made by the same pair in another library.
    Library pkg(BuildDir() + "/packages/pkg_muladd/op_api/lib/libcust_vexa.so");
    FloatMulAdd m;
    ASSERT_EQ(m.Query(&ws, &ex, pkg), 0);
    // Being refused here does not use the executor up: the launch through its own library just
    // after still succeeds.
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), VEXA_STATUS_BAD_EXECUTOR);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnMulAdd: unknown executor (already launched, or not made by this library)");
    EXPECT_EQ(LaunchOf("krinnMulAdd", pkg)(nullptr, 0, ex, nullptr), 0) << "its own library runs it";
    EXPECT_EQ(m.out[3], m.Expected(3));
}

// A view keeps a few dimensions in place and more on the heap: either way
// the launch sees every one, and so do the query's messages.
TEST_F(VexaFaults, ViewsOfEveryRankReachTheLaunchAndTheMessages) {
    auto copy = DefaultVexa().get<int (*)(const kriTensor*, const kriTensor*, uint64_t*, kriOpExecutor**)>(
        "krinnTestCopyGetWorkspaceSize");
    for (size_t rank : {1, 6, 7, 9}) {
        SCOPED_TRACE(rank);
        std::vector<int64_t> sizes(rank, 1);
        // The last size is multiplied, not set, because at rank 1 it is also the first: rank 1
        // gives [6], rank 6 gives [2, 1, 1, 1, 1, 3]. Each shape holds 6 elements and so fits the
        // same data.
        sizes[0] = 2;
        sizes[rank - 1] *= 3;
        std::vector<float> src = {1, 2, 3, 4, 5, 6}, dst(6, 0.0f);
        TensorPtr s = MakeTensor(sizes, Contiguous(sizes), 0, 0, 6, src.data());
        TensorPtr d = MakeTensor(sizes, Contiguous(sizes), 0, 0, 6, dst.data());
        uint64_t ws = 0;
        kriOpExecutor* ex = nullptr;
        ASSERT_EQ(copy(s.get(), d.get(), &ws, &ex), 0);
        ASSERT_EQ(LaunchOf("krinnTestCopy")(nullptr, 0, ex, nullptr), 0);
        EXPECT_EQ(dst, src);

        // Shrinking the last size to 1 keeps the view inside the 6-element storage, so the
        // differing sizes are the one thing to complain about. Rank 1 compares [6] with [1].
        std::vector<int64_t> other = sizes;
        other[rank - 1] = 1;
        TensorPtr o = MakeTensor(other, Contiguous(other), 0, 0, 6, dst.data());
        EXPECT_EQ(copy(s.get(), o.get(), &ws, &ex), VEXA_STATUS_INVALID_ARGUMENT);
        // Rebuilds the list format of the library's messages, such as [2, 1, 3], so a dimension
        // lost or garbled at a high rank shows up as a text mismatch.
        auto text = [](const std::vector<int64_t>& dims) {
            std::string t = "[";
            for (size_t i = 0; i < dims.size(); ++i)
                t += (i ? ", " : "") + std::to_string(dims[i]);
            return t + "]";
        };
        EXPECT_EQ(std::string(kriGetRecentErrMsg()),
                  "krinnTestCopy: dst must have the sizes of src " + text(sizes) + ", got " + text(other));
    }
}

}  // namespace
