// The library's launch handlers come from per-thread batches
// (frame/handler_pool.h, common/recycler.h) and are freed on the device
// queue's thread: operator calls from threads that end before their
// launches run, on both devices, and a handler block asked for from a
// thread-end callback after the pool's own callback ran.
#include <pthread.h>

#include <cstring>
#include <thread>
#include <vector>

#include <ATen/ATen.h>

#include <ATen/core/dispatch/Dispatcher.h>
#include "frame/handler_pool.h"
#include "qeltrix/testing.h"
#include "vexa/vexa_trace.h"
#include "zeb_test_support.h"

using qeltrix::testing::QueueMode;

namespace {

// Several threads call mul_add on both devices while the queue is held,
// more times each than a batch of handler blocks holds, and end: their
// launches run afterwards, each with its own handler, handles and executor.
TEST(HandlerThreads, OperatorCallsFromThreadsThatEndWhileQueued) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    zebtest::DeviceState device;
    zebtest::VexaReset vexa;
    qeltrix::testing::set_queue_mode(QueueMode::Async);
    const int64_t handles = kriInspectLiveHandles();
    const int64_t executors = vexaLiveExecutors();
    struct Inputs {
        at::Tensor a, b, c, expected;
    };
    std::vector<Inputs> inputs;
    for (int t = 0; t < kThreads; ++t) {
        at::Tensor a = at::randn({2, 3, 4}), b = at::randn({2, 3, 4}), c = at::randn({2, 1, 4});
        const c10::Device npu(c10::DeviceType::PrivateUse1, static_cast<c10::DeviceIndex>(t % 2));
        inputs.push_back({a.to(npu), b.to(npu), c.to(npu),
                          (a.to(at::kDouble) + b.to(at::kDouble) * c.to(at::kDouble)).to(at::kFloat)});
    }
    qeltrix::testing::queue_hold();
    // Through the dispatcher, as users call it: the call runs on its tensors' device.
    const auto mulAdd = c10::Dispatcher::singleton()
                            .findSchemaOrThrow("sorvilsd::mul_add", "")
                            .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&)>();
    std::vector<std::vector<at::Tensor>> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                outputs[t].push_back(mulAdd.call(inputs[t].a, inputs[t].b, inputs[t].c));
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(qeltrix::testing::queue_pending(), kThreads * kEach) << "nothing ran while held";
    qeltrix::testing::queue_release();
    for (int t = 0; t < kThreads; ++t) {
        for (const at::Tensor& out : outputs[t]) {
            EXPECT_EQ(out.device().index(), t % 2);
            EXPECT_TRUE(at::equal(out.cpu(), inputs[t].expected)) << "thread " << t;
        }
    }
    EXPECT_EQ(kriInspectLiveHandles(), handles);
    EXPECT_EQ(vexaLiveExecutors(), executors);
}

// A later thread-end callback (a key's destructor in the next round) asks
// the pool for a handler block after the pool's own callback has taken the
// thread's batches away.
struct LateBlock {
    pthread_key_t key{};
    int round = 0;
    bool usable = false;
};

void LateBlockCallback(void* p) {
    auto* late = static_cast<LateBlock*>(p);
    if (++late->round == 1) {
        pthread_setspecific(late->key, late);  // once more, after every first-round destructor
        return;
    }
    constexpr size_t kBytes = 200;
    void* block = zeb::NewHandlerBlock(kBytes);
    std::memset(block, 0x5A, kBytes);
    late->usable = static_cast<unsigned char*>(block)[kBytes - 1] == 0x5A;
    zeb::DeleteHandlerBlock(block, kBytes);
}

TEST(HandlerThreads, BlockFromACallbackAfterThePoolsCallback) {
    LateBlock late;
    ASSERT_EQ(pthread_key_create(&late.key, &LateBlockCallback), 0);
    std::thread([&] {
        zeb::DeleteHandlerBlock(zeb::NewHandlerBlock(200), 200);  // the pool's state of this thread exists now
        pthread_setspecific(late.key, &late);
    }).join();
    pthread_key_delete(late.key);
    EXPECT_EQ(late.round, 2);
    EXPECT_TRUE(late.usable);
}

}  // namespace
