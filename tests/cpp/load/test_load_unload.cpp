// Loading the library registers its operators; unloading it takes them
// away again; loading it once more brings them all back. Unloading while
// another thread that called an operator is idle leaves nothing of the
// library for that thread's end.
#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>

#include "qeltrix/testing.h"
#include "zeb_test_support.h"

namespace {

size_t CountSorvilOps() {
    size_t n = 0;
    for (const auto& name : c10::Dispatcher::singleton().getAllOpNames()) {
        n += name.name.rfind("sorvilsd::", 0) == 0 ? 1 : 0;
    }
    return n;
}

at::Tensor CallMulAdd(const at::Tensor& a, const at::Tensor& c) {
    return c10::Dispatcher::singleton()
        .findSchemaOrThrow("sorvilsd::mul_add", "")
        .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const at::Tensor&)>()
        .call(a, a, c);
}

bool HasMulAddKernel() {
    auto op = c10::Dispatcher::singleton().findOp({"sorvilsd::mul_add", ""});
    return op.has_value() && op->hasKernelForDispatchKey(c10::DispatchKey::PrivateUse1);
}

TEST(LoadUnload, UnloadRemovesTheOperatorsAndReloadRestoresThem) {
    const std::string path = zebtest::LibDir() + "/libZEBExtensionOPS.so";
    ASSERT_EQ(CountSorvilOps(), 0u);

    // Which operators a load registers is the registration test's; here the
    // second load must bring back all that the first one registered.
    size_t firstLoad = 0;
    for (int round = 0; round < 2; ++round) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        const size_t loaded = CountSorvilOps();
        EXPECT_GT(loaded, 0u);
        if (round == 0) {
            firstLoad = loaded;
        }
        EXPECT_EQ(loaded, firstLoad) << "round " << round;
        EXPECT_TRUE(HasMulAddKernel());
        // Run an operator so that its lookup caches and queued handler exist.
        const c10::Device npu(c10::DeviceType::PrivateUse1);
        at::Tensor a = at::ones({1, 2, 3}).to(npu);
        at::Tensor c = at::full({1, 1, 3}, 2.0).to(npu);
        EXPECT_TRUE(at::equal(CallMulAdd(a, c).cpu(), at::full({1, 2, 3}, 3.0)));

        // Nothing of the library may still be queued when its code goes away.
        qeltrix::testing::synchronize();
        ASSERT_EQ(dlclose(handle), 0);
        EXPECT_EQ(CountSorvilOps(), 0u) << "round " << round;
        EXPECT_FALSE(c10::Dispatcher::singleton().findOp({"sorvilsd::mul_add", ""}).has_value());
        // The library really left the process.
        EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
}

// A thread calls operators (its handler blocks come from per-thread batches
// of the library) and stays idle while the library unloads; it ends
// afterwards.
TEST(LoadUnload, UnloadWhileAnotherThreadIsIdleInThePools) {
    const std::string path = zebtest::LibDir() + "/libZEBExtensionOPS.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::mutex mu;
    std::condition_variable cv;
    int stage = 0;  // 1: the thread is idle; 2: it may end
    std::thread idle([&] {
        const c10::Device npu(c10::DeviceType::PrivateUse1);
        at::Tensor a = at::ones({1, 2, 3}).to(npu);
        at::Tensor c = at::full({1, 1, 3}, 2.0).to(npu);
        for (int i = 0; i < 100; ++i)
            CallMulAdd(a, c);
        EXPECT_TRUE(at::equal(CallMulAdd(a, c).cpu(), at::full({1, 2, 3}, 3.0)));
        std::unique_lock<std::mutex> lock(mu);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stage == 1; });
    }
    qeltrix::testing::synchronize();
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    EXPECT_EQ(CountSorvilOps(), 0u);
    {
        std::lock_guard<std::mutex> lock(mu);
        stage = 2;
        cv.notify_all();
    }
    idle.join();
}

}  // namespace
