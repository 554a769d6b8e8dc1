// The per-thread recycler shared by the stand-ins and the library
// (common/recycler.h): items cross threads whole, a thread's end hands its
// batches on, a call made after that end still works, and closing (the
// library unloading) while another thread is idle in the recycler frees
// that thread's batches and refuses later calls.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "recycler.h"

namespace {

// Each test has a recycler of its own: closing one is for good.
struct CrossTag;
struct EndTag;
struct CloseTag;

// The items: plain heap blocks, counted while alive.
std::atomic<int> g_alive{0};
void* MakeItem() {
    ++g_alive;
    return new int(0);
}
void DisposeItem(void* p) {
    --g_alive;
    delete static_cast<int*>(p);
}

// Items given back on other threads, in several batches and a partial one,
// come back here whole: each exactly once, then none.
TEST(Recycler, ItemsGivenOnThreadsThatEndComeBackWhole) {
    using R = zeb_common::Recycler<CrossTag>;
    ASSERT_EQ(R::take(), nullptr);
    constexpr size_t kItems = 3 * R::kBatch + 5;
    std::set<void*> made;
    for (size_t i = 0; i < kItems; ++i)
        made.insert(MakeItem());
    std::vector<void*> firstHalf(made.begin(), std::next(made.begin(), kItems / 2));
    std::vector<void*> secondHalf(std::next(made.begin(), kItems / 2), made.end());
    for (const auto* half : {&firstHalf, &secondHalf}) {
        std::thread([half] {
            for (void* item : *half)
                EXPECT_TRUE(R::give(item));
        }).join();
    }
    std::multiset<void*> again;
    while (void* item = R::take())
        again.insert(item);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), made);
    EXPECT_EQ(again.size(), made.size()) << "an item came back twice";
    for (void* item : again)
        DisposeItem(item);
}

// A thread-end callback that runs after the recycler's own (a later key's
// destructor, in the next round) still takes and gives: through the shared
// list, not through the batches its thread no longer has.
struct EndProbe {
    pthread_key_t key{};
    int round = 0;
    bool gave = false;
    void* taken = nullptr;
};

void LateCallback(void* p) {
    auto* probe = static_cast<EndProbe*>(p);
    using R = zeb_common::Recycler<EndTag>;
    if (++probe->round == 1) {
        pthread_setspecific(probe->key, probe);  // once more, after every first-round destructor
        return;
    }
    probe->taken = R::take();
    probe->gave = R::give(MakeItem());
}

TEST(Recycler, CallsFromALaterThreadEndCallbackUseTheSharedList) {
    using R = zeb_common::Recycler<EndTag>;
    const size_t threads = R::threadsForTest();
    EndProbe probe;
    ASSERT_EQ(pthread_key_create(&probe.key, &LateCallback), 0);
    void* kept = MakeItem();
    std::thread([&] {
        EXPECT_TRUE(R::give(kept));  // this thread's batches exist now
        EXPECT_EQ(R::take(), kept);
        EXPECT_TRUE(R::give(kept));
        EXPECT_EQ(R::threadsForTest(), threads + 1);
        pthread_setspecific(probe.key, &probe);
    }).join();
    pthread_key_delete(probe.key);
    EXPECT_EQ(probe.round, 2);
    EXPECT_EQ(probe.taken, kept) << "the ended thread's batch went to the shared list";
    EXPECT_TRUE(probe.gave);
    EXPECT_EQ(R::threadsForTest(), threads) << "the thread's batches were freed at its end";
    void* late = R::take();
    ASSERT_NE(late, nullptr) << "what the callback gave is kept";
    EXPECT_EQ(R::take(), nullptr);
    DisposeItem(late);
    DisposeItem(probe.taken);
}

// Closing, as the library's unload does, while another thread holds
// batches and sits idle: every kept item is disposed of, that thread's
// batches are freed, and its later calls are refused, not served from
// freed memory. Its end calls nothing (the key is gone).
TEST(Recycler, CloseWhileAnotherThreadIsIdleInIt) {
    using R = zeb_common::Recycler<CloseTag>;
    const int alive = g_alive.load();
    std::mutex mu;
    std::condition_variable cv;
    int stage = 0;  // 1: the thread holds items; 2: closed
    bool gaveAfter = true;
    void* takenAfter = reinterpret_cast<void*>(1);
    std::thread idle([&] {
        for (int i = 0; i < 70; ++i)
            R::give(MakeItem());  // a full batch shared, the rest in this thread's batches
        std::unique_lock<std::mutex> lock(mu);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
        void* late = MakeItem();
        gaveAfter = R::give(late);
        if (!gaveAfter)
            DisposeItem(late);
        takenAfter = R::take();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stage == 1; });
    }
    EXPECT_EQ(g_alive.load(), alive + 70);
    R::close(&DisposeItem);
    EXPECT_EQ(g_alive.load(), alive) << "every kept item disposed of";
    EXPECT_EQ(R::threadsForTest(), 0u);
    {
        std::lock_guard<std::mutex> lock(mu);
        stage = 2;
        cv.notify_all();
    }
    idle.join();
    EXPECT_FALSE(gaveAfter);
    EXPECT_EQ(takenAfter, nullptr);
    EXPECT_EQ(g_alive.load(), alive);
}

}  // namespace
