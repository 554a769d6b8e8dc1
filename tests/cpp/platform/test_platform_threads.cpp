// Launches made the way the library makes them, from threads that end:
// handles and the workspace query on the calling thread, the launch and the
// release of the handles on the device queue's thread. The runtime's handle
// records and the vendor stand-in's executors are recycled per thread
// (common/recycler.h); these are the cases where a thread's end meets them.
#include <pthread.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"
#include "test_vexa_support.h"

namespace {

using namespace vexa_test;
using qeltrix::testing::QueueMode;

// One [2, 3, 4] float32 mul_add whose a, b, c and out lie in runtime memory
// of a device, so that the launch checks them against its stream's device.
class DeviceMulAdd {
public:
    DeviceMulAdd(int32_t device, float seed) : device_(device) {
        void* p = nullptr;
        EXPECT_EQ(kriMalloc(&p, kFloats * sizeof(float), device), 0);
        data_ = static_cast<float*>(p);
        for (int i = 0; i < kFloats; ++i)
            data_[i] = seed + 0.25f * static_cast<float>(i % 7) - static_cast<float>(i % 3);
        for (int i = 0; i < 24; ++i)
            data_[kOut + i] = -1.0f;
    }
    ~DeviceMulAdd() { kriFree(data_); }
    DeviceMulAdd(const DeviceMulAdd&) = delete;
    DeviceMulAdd& operator=(const DeviceMulAdd&) = delete;

    int32_t device() const { return device_; }

    // Makes the handles and queries here, then queues the launch on this
    // thread's current device; the launch releases the handles. The status
    // of the query, or 0.
    int Queue() const {
        qeltrix::testing::set_device(device_);
        kriTensor* a = Tensor({2, 3, 4}, kA);
        kriTensor* b = Tensor({2, 3, 4}, kB);
        kriTensor* c = Tensor({2, 1, 4}, kC);
        kriTensor* out = Tensor({2, 3, 4}, kOut);
        uint64_t ws = 0;
        kriOpExecutor* ex = nullptr;
        const int status = MulAddQuery()(a, b, c, out, &ws, &ex);
        if (status != 0) {
            for (kriTensor* t : {a, b, c, out})
                kriDestroyTensor(t);
            return status;
        }
        at_npu::native::OpCommand cmd;
        cmd.Name("krinnMulAdd");
        cmd.SetCustomHandler([a, b, c, out, ex, stream = kriDeviceStream(device_)] {
            static const LaunchFn launch = LaunchOf("krinnMulAdd");
            const int launched = launch(nullptr, 0, ex, stream);
            for (kriTensor* t : {a, b, c, out})
                kriDestroyTensor(t);
            return launched;
        });
        cmd.Run();
        return 0;
    }

    // Elements of out that are not a + b * c (after the queue has run).
    int Wrong() const {
        int wrong = 0;
        for (int i = 0; i < 24; ++i) {
            const double c = data_[kC + (i / 12) * 4 + i % 4];
            wrong += data_[kOut + i] != static_cast<float>(data_[kA + i] + data_[kB + i] * c) ? 1 : 0;
        }
        return wrong;
    }

private:
    static constexpr int kA = 0, kB = 24, kC = 48, kOut = 56, kFloats = 80;

    kriTensor* Tensor(const std::vector<int64_t>& sizes, int at) const {
        return MakeTensor(sizes, Contiguous(sizes), at, 0, kFloats, data_).release();
    }

    int32_t device_;
    float* data_ = nullptr;
};

class PlatformThreads : public VexaTest {
protected:
    void SetUp() override {
        VexaTest::SetUp();
        handles_ = kriInspectLiveHandles();
        executors_ = vexaLiveExecutors();
    }
    // Every handle released, every executor consumed.
    void ExpectBalanced() {
        EXPECT_EQ(kriInspectLiveHandles(), handles_);
        EXPECT_EQ(vexaLiveExecutors(), executors_);
    }
    zebtest::DeviceState device_;
    int64_t handles_ = 0;
    int64_t executors_ = 0;
};

// Several threads on both devices queue more launches than a batch of
// records or executors holds and end before any has run: what they made
// is released on the queue's thread and goes to the threads that remain.
TEST_F(PlatformThreads, ThreadsEndWhileTheirLaunchesAreQueued) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    qeltrix::testing::set_queue_mode(QueueMode::Async);
    std::vector<std::unique_ptr<DeviceMulAdd>> calls;
    for (int i = 0; i < kThreads * kEach; ++i)
        calls.push_back(std::make_unique<DeviceMulAdd>(i / kEach % 2, static_cast<float>(i)));
    qeltrix::testing::queue_hold();
    std::vector<std::thread> threads;
    std::vector<int> failed(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                failed[t] += calls[t * kEach + i]->Queue() != 0;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failed, std::vector<int>(kThreads, 0));
    EXPECT_EQ(qeltrix::testing::queue_pending(), kThreads * kEach) << "nothing ran while held";
    EXPECT_EQ(kriInspectLiveHandles(), handles_ + 4 * kThreads * kEach);

    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i]->Wrong(), 0) << "call " << i;
    std::map<uintptr_t, int> perStream;
    for (const Json& launch : Entries("launch")) {
        EXPECT_EQ(launch["status"], 0);
        ++perStream[launch["stream"].get<uintptr_t>()];
    }
    const std::map<uintptr_t, int> expected = {{reinterpret_cast<uintptr_t>(kriDeviceStream(0)), kThreads * kEach / 2},
                                               {reinterpret_cast<uintptr_t>(kriDeviceStream(1)), kThreads * kEach / 2}};
    EXPECT_EQ(perStream, expected);
    ExpectBalanced();
}

// A thread-end callback that runs after the pools' own (a key's destructor
// in the next round) makes handles, queries and launches: the pools serve
// it without the batches its thread has given up.
struct LateLaunch {
    pthread_key_t key{};
    int round = 0;
    const DeviceMulAdd* call = nullptr;
    int status = -1;
};

void LateLaunchCallback(void* p) {
    auto* late = static_cast<LateLaunch*>(p);
    if (++late->round == 1) {
        pthread_setspecific(late->key, late);  // once more, after every first-round destructor
        return;
    }
    late->status = late->call->Queue();
}

class PlatformThreadEnd : public PlatformThreads, public ::testing::WithParamInterface<QueueMode> {};

TEST_P(PlatformThreadEnd, LaunchFromACallbackAfterThePoolsCallbacks) {
    qeltrix::testing::set_queue_mode(GetParam());
    DeviceMulAdd first(0, 1.0f), late(1, 2.0f);
    LateLaunch probe;
    probe.call = &late;
    ASSERT_EQ(pthread_key_create(&probe.key, &LateLaunchCallback), 0);
    std::thread([&] {
        EXPECT_EQ(first.Queue(), 0);  // the pools' state of this thread exists now
        pthread_setspecific(probe.key, &probe);
    }).join();
    pthread_key_delete(probe.key);
    qeltrix::testing::synchronize();
    EXPECT_EQ(probe.round, 2);
    EXPECT_EQ(probe.status, 0) << kriGetRecentErrMsg();
    EXPECT_EQ(first.Wrong(), 0);
    EXPECT_EQ(late.Wrong(), 0);
    EXPECT_EQ(Entries("launch").size(), 2u);
    ExpectBalanced();
}

INSTANTIATE_TEST_SUITE_P(Queue, PlatformThreadEnd, ::testing::Values(QueueMode::Sync, QueueMode::Async),
                         [](const auto& info) { return info.param == QueueMode::Sync ? "Sync" : "Async"; });

}  // namespace
