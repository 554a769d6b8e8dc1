// The vendor stand-in's call record: entries of queries, launches and hooks,
// every argument kind, null mode, concurrent callers.
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "test_vexa_support.h"

namespace {

using namespace vexa_test;

// Makes a few calls into the vendor libraries and compares the JSON record they leave with values
// worked out in the test. A query and its launch are tied by the executor id, and seq orders the
// entries. Null mode, the record switch and the entry limit affect the whole process, so tests
// that share a process set null mode and the limit back when done. Settings taken from the
// environment need a fresh process: a parent test starts one with RunChild, naming the test to run
// in it and the variables to set.
class VexaRecord : public VexaTest {};

TEST_F(VexaRecord, MulAddQueryAndLaunchAreRecordedWithEveryArgument) {
    ViewMulAdd m;
    uint64_t ws = 99;
    kriOpExecutor* ex = nullptr;
    ASSERT_EQ(m.Query(&ws, &ex), 0) << kriGetRecentErrMsg();
    // Only its address matters: the launch entry must repeat that address as the stream.
    int stream = 0;
    ASSERT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, &stream), 0) << kriGetRecentErrMsg();

    const Json record = zebtest::VexaCalls();
    // Stops here on a wrong count, since the entries are indexed below.
    ASSERT_EQ(record.size(), 2u);
    const Json& query = record[0];
    // Compares the complete key list, so adding or dropping a field in the record means changing
    // this test too.
    EXPECT_EQ(Keys(query), (std::vector<std::string>{"args", "executor", "kind", "lib", "op", "seq", "status", "thread",
                                                     "workspace_size"}));
    EXPECT_EQ(query["kind"], "query");
    EXPECT_EQ(query["op"], "krinnMulAdd");
    EXPECT_EQ(query["lib"], "libvexa.so");
    EXPECT_EQ(query["thread"], gettid());
    EXPECT_EQ(query["status"], 0);
    EXPECT_EQ(query["workspace_size"], 0);
    EXPECT_EQ(ws, 0u);
    EXPECT_GT(query["executor"].get<int64_t>(), 0);
    // The views are recorded as given, with strides and offset. The address is that of the
    // storage, not of the first element: a has offset 4, yet aStore.data() is expected.
    const Json expectedArgs = {
        TensorJson("a", 0, {2, 3, 4}, {20, 4, 1}, 4, 40, m.aStore.data()),
        TensorJson("b", 0, {2, 3, 4}, {12, 1, 3}, 0, 24, m.bStore.data()),
        TensorJson("c", 0, {2, 1, 4}, {4, 4, 1}, 0, 8, m.c.data()),
        TensorJson("out", 0, {2, 3, 4}, {12, 4, 1}, 0, 24, m.out.data()),
    };
    EXPECT_EQ(query["args"], expectedArgs);

    const Json& launch = record[1];
    EXPECT_EQ(Keys(launch), (std::vector<std::string>{"executor", "kind", "lib", "op", "seq", "status", "stream",
                                                      "thread", "workspace", "workspace_size"}));
    EXPECT_EQ(launch["kind"], "launch");
    EXPECT_EQ(launch["op"], "krinnMulAdd");
    EXPECT_EQ(launch["lib"], "libvexa.so");
    EXPECT_EQ(launch["executor"], query["executor"]);
    EXPECT_EQ(launch["workspace"], 0);
    EXPECT_EQ(launch["workspace_size"], 0);
    EXPECT_EQ(launch["stream"], reinterpret_cast<uintptr_t>(&stream));
    EXPECT_EQ(launch["status"], 0);
    // Nothing else was recorded between the two calls, so their numbers are adjacent.
    EXPECT_EQ(launch["seq"].get<int64_t>(), query["seq"].get<int64_t>() + 1);
}

// krinnVexaProbe takes one argument of every kind.
struct ProbeArgs {
    std::vector<double> in = {1.0, 2.0};
    std::vector<float> out = std::vector<float>(2);
    std::vector<int32_t> listStore = {5, 6, 7};
    // Members are initialised in the order they are declared, so in and out have to come before
    // the tensors that point into them.
    TensorPtr tin = MakeTensor({2}, {1}, 0, 11, 2, in.data());
    TensorPtr tout = MakeTensor({2}, {1}, 0, 0, 2, out.data());
    std::vector<int64_t> values = {3, -1};
    kriTensorList* list = nullptr;
    kriIntArray* ints = nullptr;
    ProbeArgs() {
        // release() takes the tensor away from its TensorPtr, which would otherwise destroy it at
        // the end of this statement while the list still refers to it. The second element is null
        // to cover a gap in a list.
        const kriTensor* elements[] = {MakeTensor({3}, {1}, 0, 3, 3, listStore.data()).release(), nullptr};
        list = kriCreateTensorList(elements, 2);
        ints = kriCreateIntArray(values.data(), values.size());
    }
    // Just the two raw pointers need destroying by hand, the tensors clean up after themselves.
    // The listed tensor has no owner here other than the list.
    ~ProbeArgs() {
        kriDestroyTensorList(list);
        kriDestroyIntArray(ints);
    }
};

TEST_F(VexaRecord, EveryArgumentKindIsDescribed) {
    ProbeArgs p;
    // A quote, a backslash, a newline, a tab and a control character: each needs escaping in JSON,
    // and the value must come back unchanged.
    const char* text = "B\"N\\S\nD\t\x01";
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    auto query = ProbeLib().get<ProbeQueryFn>("krinnVexaProbeGetWorkspaceSize");
    ASSERT_EQ(query(p.tin.get(), p.tout.get(), p.list, p.ints, 0.1, int64_t{1}, true, 2u, text, &ws, &ex), 0)
        << kriGetRecentErrMsg();
    // The launch passes no workspace although the query asked for 64 bytes, so it is refused. The
    // query's entry is what gets examined below.
    ASSERT_EQ(ProbeLib().get<LaunchFn>("krinnVexaProbe")(nullptr, 0, ex, nullptr), VEXA_STATUS_BAD_WORKSPACE)
        << "flag true asks for 64 bytes";

    const auto queries = Entries("query", "krinnVexaProbe");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["lib"], "vexa_probe");
    EXPECT_EQ(queries[0]["workspace_size"], 64);
    // Lists the arguments in call order. Inside a tensor list the elements carry no name, hence
    // the nullptr.
    const Json expected = {
        TensorJson("in", 11, {2}, {1}, 0, 2, p.in.data()),
        TensorJson("out", 0, {2}, {1}, 0, 2, p.out.data()),
        {{"name", "list"},
         {"kind", "tensor_list"},
         {"null", false},
         {"elements",
          {TensorJson(nullptr, 3, {3}, {1}, 0, 3, p.listStore.data()), {{"kind", "tensor"}, {"null", true}}}}},
        {{"name", "ints"}, {"kind", "int_array"}, {"null", false}, {"values", {3, -1}}},
        {{"name", "scale"}, {"kind", "double"}, {"value", 0.1}},
        {{"name", "mode"}, {"kind", "int64"}, {"value", 1}},
        {{"name", "flag"}, {"kind", "bool"}, {"value", true}},
        {{"name", "count"}, {"kind", "uint32"}, {"value", 2}},
        {{"name", "text"}, {"kind", "string"}, {"null", false}, {"value", "B\"N\\S\nD\t\x01"}},
    };
    EXPECT_EQ(queries[0]["args"], expected);
}

// Null handles are described as null; the probe then rejects the required ones.
TEST_F(VexaRecord, NullArgumentsAreDescribedAsNull) {
    ProbeArgs p;
    auto query = ProbeLib().get<ProbeQueryFn>("krinnVexaProbeGetWorkspaceSize");
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    // in is null as well, but the text names list. All arguments are still recorded, although the
    // query fails.
    ASSERT_EQ(query(nullptr, p.tout.get(), nullptr, nullptr, 1.0, 1, false, 0u, nullptr, &ws, &ex),
              VEXA_STATUS_NULL_ARGUMENT);
    EXPECT_STREQ(kriGetRecentErrMsg(), "krinnVexaProbe: list is null");
    const auto queries = Entries("query");
    ASSERT_EQ(queries.size(), 1u);
    const Json& args = queries[0]["args"];
    // Whole objects are compared, so a null argument must carry no fields beyond name, kind and
    // null.
    EXPECT_EQ(args[0], (Json{{"name", "in"}, {"kind", "tensor"}, {"null", true}}));
    EXPECT_EQ(args[2], (Json{{"name", "list"}, {"kind", "tensor_list"}, {"null", true}}));
    EXPECT_EQ(args[3], (Json{{"name", "ints"}, {"kind", "int_array"}, {"null", true}}));
    EXPECT_EQ(args[8], (Json{{"name", "text"}, {"kind", "string"}, {"null", true}}));
    EXPECT_EQ(queries[0]["status"], VEXA_STATUS_NULL_ARGUMENT);
    EXPECT_EQ(queries[0]["executor"], 0);
}

// Scalars survive the trip through JSON exactly.
TEST_F(VexaRecord, ScalarValuesRoundTrip) {
    ProbeArgs p;
    auto query = ProbeLib().get<ProbeQueryFn>("krinnVexaProbeGetWorkspaceSize");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double scale;
        int64_t mode;
        uint32_t count;
        // What the record should hold for scale. It is a string for infinities and NaN, which JSON
        // numbers cannot express.
        Json scaleJson;
    };
    // Chosen at the edges: negative zero, the subnormal 1e-310, the largest double, both ends of
    // int64_t and the largest uint32_t, 4294967295.
    const std::vector<Case> cases = {
        {0.1, 0, 0u, 0.1},
        {-0.0, std::numeric_limits<int64_t>::min(), 4294967295u, -0.0},
        {1.0, std::numeric_limits<int64_t>::max(), 1u, 1.0},
        {1e-310, -1, 7u, 1e-310},
        {1.7976931348623157e308, 2, 0u, 1.7976931348623157e308},
        {inf, 0, 0u, "inf"},
        {-inf, 0, 0u, "-inf"},
        {std::nan(""), 0, 0u, "nan"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that exactly one query is found below.
        vexaTraceClear();
        uint64_t ws = 0;
        kriOpExecutor* ex = nullptr;
        query(p.tin.get(), p.tout.get(), p.list, p.ints, c.scale, c.mode, false, c.count, "", &ws, &ex);
        const auto queries = Entries("query");
        ASSERT_EQ(queries.size(), 1u);
        const Json& args = queries[0]["args"];
        EXPECT_EQ(args[4]["value"], c.scaleJson) << c.scale;
        if (c.scaleJson.is_number()) {
            // Bit-exact, sign of zero included.
            EXPECT_TRUE(args[4]["value"].is_number_float());
            // -0.0 == 0.0 holds, so the comparison above would miss a lost sign.
            EXPECT_EQ(std::signbit(args[4]["value"].get<double>()), std::signbit(c.scale));
        }
        EXPECT_EQ(args[5]["value"].get<int64_t>(), c.mode);
        EXPECT_EQ(args[7]["value"].get<uint64_t>(), c.count);
        // Uses up the executor so that the cases do not pile them up. With flag false no workspace
        // is passed.
        LaunchOf("krinnVexaProbe", ProbeLib())(nullptr, 0, ex, nullptr);
    }
}

TEST_F(VexaRecord, HooksAreRecordedWithTheirArguments) {
    auto init = DefaultVexa().get<int (*)(void*, bool)>("InitHugeMemThreadLocal");
    auto uninit = DefaultVexa().get<void (*)(void*, bool)>("UnInitHugeMemThreadLocal");
    auto release = DefaultVexa().get<void (*)(void*, bool)>("ReleaseHugeMem");
    int marker = 0;
    // Other handles may be alive already, so the hooks' counts are checked relative to this one.
    const int64_t handles = kriInspectLiveHandles();
    EXPECT_EQ(init(nullptr, false), 0);
    const int64_t values[] = {1};
    kriIntArray* held = kriCreateIntArray(values, 1);  // alive during the second hook only
    uninit(&marker, true);
    kriDestroyIntArray(held);
    // Called from another thread so that its entry has a thread id different from the first
    // hook's.
    std::thread([&] { release(nullptr, false); }).join();

    const auto hooks = Entries("hook");
    ASSERT_EQ(hooks.size(), 3u);
    const std::vector<std::string> names = {"InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal", "ReleaseHugeMem"};
    const std::vector<uintptr_t> ptrs = {0, reinterpret_cast<uintptr_t>(&marker), 0};
    const std::vector<bool> flags = {false, true, false};
    for (size_t i = 0; i < hooks.size(); ++i) {
        EXPECT_EQ(Keys(hooks[i]),
                  (std::vector<std::string>{"flag", "kind", "lib", "live_handles", "op", "ptr", "seq", "thread"}));
        // held exists during the second hook alone, so the count is one higher for i == 1 and back
        // at the start value for i == 2.
        EXPECT_EQ(hooks[i]["live_handles"], handles + (i == 1 ? 1 : 0)) << names[i];
        EXPECT_EQ(hooks[i]["op"], names[i]);
        EXPECT_EQ(hooks[i]["lib"], "libvexa.so");
        EXPECT_EQ(hooks[i]["ptr"], ptrs[i]);
        EXPECT_EQ(hooks[i]["flag"], flags[i]);
    }
    EXPECT_EQ(hooks[0]["thread"], gettid());
    EXPECT_NE(hooks[2]["thread"], gettid()) << "recorded on the thread that called it";
}

TEST_F(VexaRecord, ClearDropsEntriesButSeqKeepsCounting) {
    auto init = DefaultVexa().get<int (*)(void*, bool)>("InitHugeMemThreadLocal");
    init(nullptr, false);
    const int64_t first = Entries("hook")[0]["seq"];
    EXPECT_EQ(vexaTraceCount(), 1);
    vexaTraceClear();
    EXPECT_EQ(vexaTraceCount(), 0);
    EXPECT_TRUE(zebtest::VexaCalls().empty());
    init(nullptr, false);
    // Numbers are not reused after a clear, so entries from before and after it can still be put
    // in order.
    EXPECT_GT(Entries("hook")[0]["seq"].get<int64_t>(), first);
}

// Null mode: nothing is validated, recorded or computed.
TEST_F(VexaRecord, NullModeReturnsAtOnce) {
    FloatMulAdd m;
    vexaSetNullMode(1);
    EXPECT_EQ(vexaNullMode(), 1);
    const int64_t executors = vexaLiveExecutors();
    uint64_t ws = 77;
    // A non-null junk pointer, so the null expected below shows that the query still sets its
    // outputs in null mode.
    kriOpExecutor* ex = reinterpret_cast<kriOpExecutor*>(&ws);
    EXPECT_EQ(MulAddQuery()(nullptr, nullptr, nullptr, nullptr, &ws, &ex), 0) << "not validated";
    EXPECT_EQ(ws, 0u);
    EXPECT_EQ(ex, nullptr);
    EXPECT_EQ(m.Query(&ws, &ex), 0);
    // ex is null here. Outside null mode this launch would return VEXA_STATUS_BAD_EXECUTOR.
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 5, "ignored");
    EXPECT_EQ(m.Query(&ws, &ex), 0) << "faults do not apply";
    DefaultVexa().get<int (*)(void*, bool)>("InitHugeMemThreadLocal")(nullptr, false);
    EXPECT_EQ(vexaTraceCount(), 0);
    EXPECT_EQ(vexaLiveExecutors(), executors);
    for (float v : m.out)
        EXPECT_EQ(v, -7.0f) << "nothing computed";

    vexaSetNullMode(0);
    // The fault injected above was ignored but is still set. Without this clear the next query
    // would return 5.
    vexaClearFaults();
    EXPECT_EQ(m.Query(&ws, &ex), 0);
    EXPECT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
    // One query and one launch, both made after null mode was switched off; the earlier calls left
    // nothing behind.
    EXPECT_EQ(vexaTraceCount(), 2);
    EXPECT_EQ(m.out[5], m.Expected(5));
}

TEST(VexaNullModeChild, IsOnWhenSetAtLoad) {
    ZEB_CHILD_ONLY();
    EXPECT_EQ(vexaNullMode(), 1);
    FloatMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    EXPECT_EQ(m.Query(&ws, &ex), 0);
    EXPECT_EQ(vexaTraceCount(), 0);
}

TEST(VexaNullMode, EnvironmentTurnsItOnAtLoad) {
    // The variable is expected to take effect when the library loads, which has already happened
    // in this process, so a child is needed.
    const auto child = zebtest::RunChild("VexaNullModeChild.IsOnWhenSetAtLoad", {{"VEXA_NULL_MODE", "1"}});
    EXPECT_EQ(child.exitCode, 0) << child.output;
    // The exit code alone is not enough: a filter that matches no test also exits with 0, but then
    // reports 0 tests passed.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// Many threads querying and launching at once: every call recorded once, in
// seq order, each launch matching one query of its own thread.
TEST_F(VexaRecord, ConcurrentCallsAreEachRecordedOnce) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element and no lock is needed. The
    // main thread reads them after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            // Each thread has its own operands, so the launches never share an out buffer.
            FloatMulAdd m;
            for (int i = 0; i < kCalls; ++i) {
                uint64_t ws = 0;
                kriOpExecutor* ex = nullptr;
                failures[t] += m.Query(&ws, &ex) != 0;
                failures[t] += LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr) != 0;
            }
            for (int i = 0; i < 24; ++i)
                failures[t] += m.out[i] != m.Expected(i);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

    const Json record = zebtest::VexaCalls();
    // 4 threads * 25 calls * 2 entries = 200.
    ASSERT_EQ(record.size(), static_cast<size_t>(2 * kThreads * kCalls));
    std::map<int64_t, int64_t> queryThread;  // executor id -> thread
    std::set<int64_t> launched;
    int64_t previous = 0;
    for (const Json& e : record) {
        // Strictly rising numbers rule out both duplicates and entries stored out of order.
        EXPECT_GT(e["seq"].get<int64_t>(), previous);
        previous = e["seq"].get<int64_t>();
        const int64_t id = e["executor"];
        if (e["kind"] == "query") {
            // emplace reports false when the id is already there, which would mean two queries had
            // been given the same id.
            EXPECT_TRUE(queryThread.emplace(id, e["thread"].get<int64_t>()).second) << "executor ids are unique";
        } else {
            ASSERT_EQ(queryThread.count(id), 1u) << "launch before its query";
            EXPECT_EQ(queryThread[id], e["thread"].get<int64_t>());
            EXPECT_TRUE(launched.insert(id).second) << "one launch per executor";
        }
    }
    // 100 distinct ids: together with the checks above, each query was launched once.
    EXPECT_EQ(launched.size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace

// The record is off by default: a long-running process must not grow with
// its calls. In a child that keeps the platform's defaults.
TEST(VexaRecordDefaultChild, IsOffAndRecordsNothing) {
    ZEB_CHILD_ONLY();
    const char* env = std::getenv("VEXA_RECORD");
    // The parent runs this test with three settings. The record must be on for "1" and off for
    // "<unset>" and "0".
    EXPECT_EQ(vexaRecordEnabled(), env != nullptr && std::string(env) == "1" ? 1 : 0);
    // With the record on, the rest does not apply, so the child started with "1" ends after this
    // check.
    if (vexaRecordEnabled() != 0)
        return;
    FloatMulAdd m;
    uint64_t ws = 0;
    kriOpExecutor* ex = nullptr;
    const int64_t executors = vexaLiveExecutors();
    ASSERT_EQ(m.Query(&ws, &ex), 0);
    EXPECT_EQ(vexaLiveExecutors(), executors + 1) << "executors keep working";
    ASSERT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
    DefaultVexa().get<int (*)(void*, bool)>("InitHugeMemThreadLocal")(nullptr, false);
    EXPECT_EQ(m.out[5], m.Expected(5)) << "still computed";
    vexaInjectFault("krinnMulAdd", VEXA_STAGE_QUERY, 7, "injected");
    EXPECT_EQ(m.Query(&ws, &ex), 7) << "faults keep working";
    EXPECT_STREQ(kriGetRecentErrMsg(), "injected");
    vexaClearFaults();
    // Two queries, a launch and a hook have run by now, one query with a fault, and none of them
    // may have left an entry.
    EXPECT_EQ(vexaTraceCount(), 0);
    EXPECT_TRUE(zebtest::VexaCalls().empty());

    vexaSetRecord(1);
    ASSERT_EQ(m.Query(&ws, &ex), 0);
    ASSERT_EQ(LaunchOf("krinnMulAdd")(nullptr, 0, ex, nullptr), 0);
    // Exactly one, because switching the record on does not bring back the calls made before.
    EXPECT_EQ(Entries("query").size(), 1u);
    EXPECT_EQ(Entries("launch").size(), 1u);
}

TEST(VexaRecordDefault, OffUnlessTheEnvironmentTurnsItOn) {
    for (const char* value : {"<unset>", "0", "1"}) {
        const auto child = zebtest::RunChild("VexaRecordDefaultChild.IsOffAndRecordsNothing",
                                             {{"ZEB_PLATFORM_DEFAULTS", "1"}, {"VEXA_RECORD", value}});
        EXPECT_EQ(child.exitCode, 0) << value << "\n" << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << value << "\n" << child.output;
    }
}

TEST_F(VexaRecord, LimitKeepsTheLatestEntries) {
    auto init = DefaultVexa().get<int (*)(void*, bool)>("InitHugeMemThreadLocal");
    vexaSetRecordLimit(3);
    for (int i = 0; i < 5; ++i)
        init(nullptr, false);
    const auto hooks = Entries("hook");
    // Lifted before the assertions, since a failing ASSERT returns at once and would leave the
    // limit in place for later tests.
    vexaSetRecordLimit(0);
    ASSERT_EQ(hooks.size(), 3u);
    // Five calls with a limit of 3 leave three entries with consecutive numbers, so none was
    // dropped from the middle.
    EXPECT_EQ(hooks[1]["seq"].get<int64_t>(), hooks[0]["seq"].get<int64_t>() + 1);
    EXPECT_EQ(hooks[2]["seq"].get<int64_t>(), hooks[0]["seq"].get<int64_t>() + 2);
    for (int i = 0; i < 5; ++i)
        init(nullptr, false);
    // The 3 entries kept plus 5 new ones.
    EXPECT_EQ(vexaTraceCount(), 8) << "no limit again";
}
