// The command queue of the simulated device (OpCommand, synchronisation,
// asynchronous errors) and the stream-ordered allocator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <c10/core/CachingDeviceAllocator.h>

#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"
#include "test_adapter_support.h"

using adapter_test::npu;
using qeltrix::testing::PoisonMode;
using qeltrix::testing::QueueMode;
using zebtest::ErrorOf;

namespace {

// Submits small handlers as npu commands and checks when and in which order they run, how their
// errors reach the caller, and when freed memory may be reused. A handler has run by the time
// run() returns in Sync mode; in Async mode it waits in a queue that tests hold, release or drain
// with synchronize(). Holding the queue fixes the order of a submission against a later free or
// read, so the outcome does not depend on timing. Queue mode, depth, poison mode and memory limits
// are settings outside the commands, which the fixtures or tests choose before submitting.
void run(const std::string& name, std::function<int()> handler) {
    at_npu::native::OpCommand cmd;
    cmd.Name(name);
    cmd.SetCustomHandler(std::move(handler));
    // In Async mode cmd is destroyed here while its handler may still be waiting. Whatever a
    // handler captures by reference must therefore live until the queue has been drained.
    cmd.Run();
}

// Commands that record what they saw, from whichever thread runs them.
class Journal {
public:
    void add(int value) {
        std::lock_guard<std::mutex> lock(mu_);
        values_.push_back(value);
    }
    // Returns a copy made under the lock, so a test can compare it while handlers may still be
    // adding values.
    std::vector<int> values() {
        std::lock_guard<std::mutex> lock(mu_);
        return values_;
    }

private:
    std::mutex mu_;
    std::vector<int> values_;
};

// Reads the memory when it is called, so inside a handler the result shows what the block held at
// that command's turn in the queue.
float sum_at(const void* p, int64_t n) {
    float s = 0;
    for (int64_t i = 0; i < n; ++i) {
        s += static_cast<const float*>(p)[i];
    }
    return s;
}

// True for n = 0. Used to tell a block filled with the poison byte from one that merely holds
// other values.
bool all_bytes(const void* p, size_t n, unsigned char value) {
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<const unsigned char*>(p)[i] != value) {
            return false;
        }
    }
    return true;
}

class QueueBothModes : public ::testing::TestWithParam<QueueMode> {
protected:
    void SetUp() override { qeltrix::testing::set_queue_mode(GetParam()); }
    zebtest::DeviceState state_;
};

TEST_P(QueueBothModes, EachHandlerRunsOnceInSubmissionOrder) {
    Journal journal;
    std::vector<int> expected;
    for (int i = 0; i < 64; ++i) {
        // The handler takes i by value because the loop has moved on by the time a queued handler
        // runs; journal is taken by reference and outlives the synchronize() below.
        run("krinnOrder", [&journal, i] {
            journal.add(i);
            return 0;
        });
        expected.push_back(i);
    }
    qeltrix::testing::synchronize();
    EXPECT_EQ(journal.values(), expected);
    qeltrix::testing::synchronize();
    EXPECT_EQ(journal.values(), expected) << "a second synchronize runs nothing again";
}

TEST_P(QueueBothModes, HandlerRunsOnTheDeviceCurrentAtRun) {
    Journal journal;
    void* handle = nullptr;
    qeltrix::testing::set_device(1);
    run("krinnDevice", [&] {
        journal.add(qeltrix::testing::current_device());
        handle = c10_npu::getCurrentNPUStream(-1).stream(false);
        return 0;
    });
    // The device changes between submission and synchronisation. A queue that looked up the
    // current device only when running the handler would record 0 instead of 1.
    qeltrix::testing::set_device(0);
    qeltrix::testing::synchronize();
    EXPECT_EQ(journal.values(), std::vector<int>{1});
    EXPECT_EQ(handle, c10_npu::getCurrentNPUStream(1).stream(false));
}

TEST_P(QueueBothModes, CommandWithoutHandler) {
    at_npu::native::OpCommand never_set;
    never_set.Name("krinnNone");
    // The missing handler is reported by Run() itself in both modes, not at a later
    // synchronisation.
    EXPECT_EQ(ErrorOf([&] { never_set.Run(); }), "npu command krinnNone has no handler");

    at_npu::native::OpCommand twice;
    twice.Name("krinnTwice");
    int calls = 0;
    twice.SetCustomHandler([&calls] { return ++calls, 0; });
    twice.Run();
    // The first Run() takes the handler out of the command, so a second one finds none and does
    // not repeat the work; calls stays at 1.
    EXPECT_EQ(ErrorOf([&] { twice.Run(); }), "npu command krinnTwice has no handler");
    qeltrix::testing::synchronize();
    EXPECT_EQ(calls, 1);
}

TEST_P(QueueBothModes, LiveBytesReturnToBaselineOnceResultsAreDropped) {
    // Settles frees that are still waiting for the queue, so that the baselines do not include
    // memory about to disappear.
    qeltrix::testing::synchronize();
    const int64_t base0 = qeltrix::testing::live_bytes(0);
    const int64_t base1 = qeltrix::testing::live_bytes(1);
    const int64_t pinned = qeltrix::testing::live_bytes(-1);
    {
        at::Tensor host = at::randn({33, 7});
        at::Tensor a = host.to(npu(0));
        // The pinned tensor is a temporary that dies at the end of this statement, perhaps before
        // its queued copy has run; its bytes must still be returned in the end.
        at::Tensor b = host.pin_memory().to(at::TensorOptions().device(npu(1)), /*non_blocking=*/true);
        // On device 0 only a is alive here, and the count is exact: 33 * 7 floats are 924 bytes,
        // without rounding to a block size.
        EXPECT_EQ(qeltrix::testing::live_bytes(0) - base0, static_cast<int64_t>(host.nbytes()));
        // The clone and its half-precision conversion are temporaries on device 0; just the final
        // copy on device 1 survives the statement.
        at::Tensor c = a.clone().to(at::kHalf).to(npu(1));
        at::Tensor d = at::add(a, 1);
        at::Tensor e = at_npu::native::empty_with_format({0}, at::TensorOptions().device(npu(1)), 29, false);
        // Growing b replaces its storage, so the old block is freed while commands that use it may
        // still be queued.
        b.resize_({100, 100});
        EXPECT_GT(qeltrix::testing::live_bytes(1), base1);
    }
    qeltrix::testing::synchronize();
    EXPECT_EQ(qeltrix::testing::live_bytes(0), base0);
    EXPECT_EQ(qeltrix::testing::live_bytes(1), base1);
    EXPECT_EQ(qeltrix::testing::live_bytes(-1), pinned);
    // No live bytes is not enough: freed blocks that still wait for the queue are counted apart
    // and must be gone too.
    for (int device : {0, 1, -1}) {
        EXPECT_EQ(qeltrix::testing::pending_bytes(device), 0) << device;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueBothModes, ::testing::Values(QueueMode::Sync, QueueMode::Async),
                         [](const auto& info) { return info.param == QueueMode::Sync ? "Sync" : "Async"; });

class SyncQueue : public ::testing::Test {
protected:
    void SetUp() override { qeltrix::testing::set_queue_mode(QueueMode::Sync); }
    zebtest::DeviceState state_;
};

TEST_F(SyncQueue, HandlerErrorsComeOutOfRun) {
    EXPECT_EQ(ErrorOf([] {
                  run("krinnFail", [] {
                      TORCH_CHECK(false, "call krinnFail failed, detail:", 7);
                      return 0;
                  });
              }),
              "call krinnFail failed, detail:7");
    // The exception leaves run() with its own type, without being wrapped in the framework's error
    // class.
    EXPECT_EQ(
        ErrorOf<std::invalid_argument>([] { run("krinnFail", []() -> int { throw std::invalid_argument("bad"); }); }),
        "bad");
    // A handler can also fail by returning a nonzero status, which becomes an error carrying the
    // command's name and the status.
    EXPECT_EQ(ErrorOf([] { run("krinnStatus", [] { return 3; }); }), "npu command krinnStatus returned status 3");
    EXPECT_EQ(qeltrix::testing::queue_pending(), 0);
    EXPECT_NO_THROW(qeltrix::testing::synchronize()) << "nothing is left pending";
}

TEST_F(SyncQueue, HoldDoesNotDelayInlineCommands) {
    qeltrix::testing::queue_hold();
    bool ran = false;
    // The comma expression sets the flag and returns status 0. No synchronisation follows, since
    // in Sync mode the handler must run inside run() even while the queue is held.
    run("krinnNow", [&ran] { return ran = true, 0; });
    EXPECT_TRUE(ran);
}

class AsyncQueue : public ::testing::Test {
protected:
    void SetUp() override { qeltrix::testing::set_queue_mode(QueueMode::Async); }
    zebtest::DeviceState state_;
};

TEST_F(AsyncQueue, RunReturnsBeforeTheHandlerRuns) {
    std::promise<void> go;
    // A std::function needs a copyable callable. A plain future can only be moved, so the handler
    // captures a shared one.
    std::shared_future<void> started = go.get_future().share();
    std::atomic<bool> released{false};
    run("krinnWait", [started, &released] {
        // Bounded, so that a Run() that ran us inline fails instead of hanging.
        released = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return 0;
    });
    // Reached only after run() has returned. Had run() executed the handler inline, the wait would
    // have timed out after 20 seconds and left released false.
    go.set_value();
    qeltrix::testing::synchronize();
    EXPECT_TRUE(released.load());
}

TEST_F(AsyncQueue, HeldQueueRunsNothingUntilReleased) {
    Journal journal;
    qeltrix::testing::queue_hold();
    for (int i = 0; i < 3; ++i) {
        run("krinnHeld", [&journal, i] { return journal.add(i), 0; });
    }
    // Gives a worker that ignores the hold time to show itself. A slow machine can hide such a
    // mistake but cannot make the test fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(journal.values().empty());
    EXPECT_EQ(qeltrix::testing::queue_pending(), 3);
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();
    EXPECT_EQ(journal.values(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(qeltrix::testing::queue_pending(), 0);
}

// The ring has a fixed depth: a producer facing a full ring waits, as on a
// device, and nothing it submitted is lost.
class FullQueue : public AsyncQueue {
protected:
    void SetUp() override {
        AsyncQueue::SetUp();
        // Remembers the depth before shrinking it to 4, so that TearDown can put it back for tests
        // that run later.
        depth_ = qeltrix::testing::queue_depth();
        qeltrix::testing::set_queue_depth(4);
    }
    void TearDown() override { qeltrix::testing::set_queue_depth(depth_); }
    int64_t depth_ = 0;
};

TEST_F(FullQueue, ProducerWaitsUntilThereIsRoomAndLosesNothing) {
    EXPECT_EQ(qeltrix::testing::queue_depth(), 4);
    Journal journal;
    std::atomic<int> returned{0};
    qeltrix::testing::queue_hold();
    std::thread producer([&] {
        for (int i = 0; i < 10; ++i) {
            run("krinnFill", [&journal, i] { return journal.add(i), 0; });
            ++returned;
        }
    });
    // Waits up to about two seconds for the four submissions that fit, and leaves early once they
    // have returned.
    for (int i = 0; i < 2000 && returned.load() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room to overrun, if it could
    // The counter rises after run() returns, so the submission blocked on the full ring is not
    // counted: four returned, four pending, none run.
    EXPECT_EQ(returned.load(), 4) << "the fifth submission waits for room";
    EXPECT_EQ(qeltrix::testing::queue_pending(), 4);
    EXPECT_TRUE(journal.values().empty());
    // Must come before join(). While the ring is held and full the producer cannot finish, and the
    // join would wait for ever.
    qeltrix::testing::queue_release();
    producer.join();
    qeltrix::testing::synchronize();
    EXPECT_EQ(journal.values(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(FullQueue, SeveralProducersEachKeepTheirOrder) {
    constexpr int kProducers = 3, kEach = 300;
    Journal journal;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&journal, p] {
            for (int i = 0; i < kEach; ++i) {
                // The value encodes both producer and position: producer 2 at i = 4 adds 2 * 300 +
                // 4 = 604, which the check below splits into 604 / 300 = 2 and 604 % 300 = 4.
                run("krinnMany", [&journal, p, i] { return journal.add(p * kEach + i), 0; });
            }
        });
    }
    for (std::thread& t : producers)
        t.join();
    qeltrix::testing::synchronize();
    const std::vector<int> values = journal.values();
    ASSERT_EQ(values.size(), static_cast<size_t>(kProducers * kEach));
    // next[p] is the position expected from producer p. Producers may interleave freely: the
    // sequence 0, 300, 1 is fine, since producer 0 goes 0, 1 and producer 1 starts at 0.
    std::vector<int> next(kProducers, 0);
    for (int v : values) {
        const int p = v / kEach;
        EXPECT_EQ(v % kEach, next[p]) << "producer " << p;
        // Continues from the value actually seen, so one misplaced value does not make all later
        // ones of that producer fail.
        next[p] = v % kEach + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

TEST_F(FullQueue, DepthMustBeFromOneTo65536) {
    // The values lie just outside both ends, plus one far beyond 32 bits: the low 32 bits of 1 <<
    // 62 are all zero, so a narrowed value would be reported as 0.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "npu queue depth must be positive, got 0"},
        {-3, "npu queue depth must be positive, got -3"},
        {65537, "npu queue depth must be at most 65536, got 65537"},
        {int64_t{1} << 62, "npu queue depth must be at most 65536, got 4611686018427387904"},
    };
    const int64_t depth = qeltrix::testing::queue_depth();
    // The init-capture copies the structured binding, which C++17 does not let a lambda capture
    // directly.
    for (const auto& [value, message] : cases)
        EXPECT_EQ(ErrorOf([value = value] { qeltrix::testing::set_queue_depth(value); }), message);
    EXPECT_EQ(qeltrix::testing::queue_depth(), depth) << "unchanged";
}

TEST_F(AsyncQueue, SynchronisingDrainsAHeldQueueWhichStaysHeld) {
    Journal journal;
    qeltrix::testing::queue_hold();
    run("krinnFirst", [&journal] { return journal.add(1), 0; });
    // Draining runs what is queued at this moment but does not lift the hold, so the second
    // command below stays pending until queue_release().
    qeltrix::testing::synchronize();
    EXPECT_EQ(journal.values(), std::vector<int>{1});
    EXPECT_TRUE(qeltrix::testing::queue_held());
    run("krinnSecond", [&journal] { return journal.add(2), 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(qeltrix::testing::queue_pending(), 1);
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();
    EXPECT_EQ(journal.values(), (std::vector<int>{1, 2}));
}

TEST_F(AsyncQueue, HostReadsWaitForTheQueue) {
    at::Tensor t = at::zeros({4}).to(npu(1));
    float* p = static_cast<float*>(t.data_ptr());
    qeltrix::testing::queue_hold();
    run("krinnWrite", [p] {
        for (int i = 0; i < 4; ++i) {
            p[i] = 42.0f + i;
        }
        return 0;
    });
    // The read has to drain the queue although it is held; otherwise it would see the zeros from
    // before the write. The hold stays in place for the item() check that follows.
    EXPECT_TRUE(t.cpu().equal(at::arange(42, 46, at::kFloat)));
    run("krinnWrite", [p] { return p[0] = -1.0f, 0; });
    EXPECT_EQ(t[0].item<float>(), -1.0f);
}

// Operations after which a queued error must have been raised.
struct SyncOp {
    // Becomes the test's name suffix. The op receives a tensor of three floats on the default
    // device and must succeed when there is no error to report.
    const char* name;
    std::function<void(const at::Tensor&)> op;
};

class AsyncErrors : public ::testing::TestWithParam<SyncOp> {
protected:
    void SetUp() override { qeltrix::testing::set_queue_mode(QueueMode::Async); }
    zebtest::DeviceState state_;
};

TEST_P(AsyncErrors, SurfaceAtTheNextSynchronisingOperationOnce) {
    at::Tensor t = at::ones({3}).to(npu());
    // Held so that the failing command is still waiting when the clone and the allocation below
    // are made, whatever the worker's speed.
    qeltrix::testing::queue_hold();
    run("krinnFail", [] {
        TORCH_CHECK(false, "call krinnFail failed, detail:", "device fault");
        return 0;
    });
    // Device work and allocation do not report it.
    at::Tensor copy = t.clone();
    at::Tensor more = at::empty({5}, npu());
    // The failing command and the clone make two. The allocation adds nothing, because it needs no
    // command in the queue.
    EXPECT_EQ(qeltrix::testing::queue_pending(), 2);
    // The operation drains the queue, which runs the failing command, and then raises the stored
    // error; repeating the same operation must succeed because raising it cleared it.
    EXPECT_EQ(ErrorOf([&] { GetParam().op(t); }), "call krinnFail failed, detail:device fault");
    EXPECT_NO_THROW(GetParam().op(t)) << "reported once";
    EXPECT_NO_THROW(qeltrix::testing::synchronize());
    EXPECT_TRUE(copy.cpu().equal(at::ones({3}))) << "later commands still ran";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AsyncErrors,
    ::testing::Values(SyncOp{"synchronize", [](const at::Tensor&) { qeltrix::testing::synchronize(); }},
                      SyncOp{"copyToHost", [](const at::Tensor& t) { (void)t.cpu(); }},
                      SyncOp{"item", [](const at::Tensor& t) { (void)t[0].item(); }},
                      SyncOp{"fallbackOp", [](const at::Tensor& t) { (void)at::add(t, t); }},
                      SyncOp{"blockingHostToDevice", [](const at::Tensor& t) { t.copy_(at::ones({3})); }},
                      SyncOp{"deviceSynchronize",
                             [](const at::Tensor&) {
                                 // The framework's own entry point for waiting on a device must
                                 // report the stored error just as the test helper does.
                                 c10::impl::getDeviceGuardImpl(c10::DeviceType::PrivateUse1)->synchronizeDevice(0);
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncQueue, FirstErrorWinsAndKeepsItsType) {
    // Keeps both failures in the queue so that a single synchronisation meets them together.
    qeltrix::testing::queue_hold();
    run("krinnA", []() -> int { throw std::invalid_argument("first"); });
    run("krinnB", [] {
        TORCH_CHECK(false, "second");
        return 0;
    });
    EXPECT_EQ(ErrorOf<std::invalid_argument>([] { qeltrix::testing::synchronize(); }), "first");
    // The second error is dropped and not saved for later, so this call has nothing to raise.
    EXPECT_NO_THROW(qeltrix::testing::synchronize());

    run("krinnOom", [] {
        // An out-of-memory error must keep its class across the queue, so that callers can catch
        // it separately from other failures.
        TORCH_CHECK_WITH(OutOfMemoryError, false, "no room");
        return 0;
    });
    EXPECT_EQ(ErrorOf<c10::OutOfMemoryError>([] { qeltrix::testing::synchronize(); }), "no room");

    run("krinnStatus", [] { return 5; });
    EXPECT_EQ(ErrorOf([] { qeltrix::testing::synchronize(); }), "npu command krinnStatus returned status 5");
}

TEST_F(AsyncQueue, DeviceCopiesAreQueuedInOrder) {
    at::Tensor a = at::arange(8, at::kFloat).to(npu());
    float* p = static_cast<float*>(a.data_ptr());
    qeltrix::testing::queue_hold();
    at::Tensor b = a.clone();
    at::Tensor h = a.to(at::kHalf);
    at::Tensor other = a.to(npu(1));
    // The clone, the conversion to half and the copy to device 1 are queued one command each.
    EXPECT_EQ(qeltrix::testing::queue_pending(), 3) << "the host did not wait";
    // Queued behind the copies. Run in order, they read 0 to 7 and only then does the source
    // become -1; a copy that ran late would pick up -1.
    run("krinnOverwrite", [p] {
        for (int i = 0; i < 8; ++i) {
            p[i] = -1.0f;
        }
        return 0;
    });
    qeltrix::testing::queue_release();
    EXPECT_TRUE(b.cpu().equal(at::arange(8, at::kFloat))) << "copies read the source at their turn";
    EXPECT_TRUE(h.cpu().equal(at::arange(8, at::kHalf)));
    EXPECT_TRUE(other.cpu().equal(at::arange(8, at::kFloat)));
    EXPECT_EQ(other.device(), npu(1));
    EXPECT_TRUE(a.cpu().equal(at::full({8}, -1.0f)));
}

TEST_F(AsyncQueue, HostToDeviceCopies) {
    struct Case {
        const char* name;
        bool pinned;
        bool non_blocking;
        // True only for a pinned source with non_blocking. In the other cases the caller may
        // change or free the host memory once the call returns, so the bytes must have been read
        // by then.
        bool queued;
    };
    for (const Case& c : {Case{"pinnedNonBlocking", true, true, true}, Case{"pinnedBlocking", true, false, false},
                          Case{"pageableNonBlocking", false, true, false}}) {
        at::Tensor host = at::arange(16, at::kFloat);
        if (c.pinned) {
            host = host.pin_memory();
        }
        qeltrix::testing::queue_hold();
        run("krinnBefore", [] { return 0; });
        at::Tensor dev = host.to(at::TensorOptions().device(npu()), c.non_blocking);
        // A queued copy leaves itself and krinnBefore pending. A copy that is not queued first
        // drains the queue, held or not, and so leaves 0.
        EXPECT_EQ(qeltrix::testing::queue_pending(), c.queued ? 2 : 0) << c.name;
        qeltrix::testing::queue_release();
        EXPECT_TRUE(dev.cpu().equal(at::arange(16, at::kFloat))) << c.name;
    }
}

TEST_F(AsyncQueue, PinnedSourceLivesUntilItsCopyRan) {
    // With poisoning on, a pinned block reclaimed too early would be overwritten and the copied
    // values would come out wrong.
    qeltrix::testing::set_poison_mode(PoisonMode::Poison);
    const int64_t pinned_before = qeltrix::testing::live_bytes(-1);
    qeltrix::testing::queue_hold();
    at::Tensor dev;
    {
        at::Tensor host = at::arange(256, at::kFloat).pin_memory();
        dev = host.to(at::TensorOptions().device(npu()), /*non_blocking=*/true);
    }
    // The tensor is gone but its 256 floats, 1024 bytes, still count as live because the queued
    // command owns a reference to them.
    EXPECT_EQ(qeltrix::testing::live_bytes(-1), pinned_before + 1024) << "the queued copy still holds it";
    qeltrix::testing::queue_release();
    EXPECT_TRUE(dev.cpu().equal(at::arange(256, at::kFloat))) << "read before its block was reclaimed";
    EXPECT_EQ(qeltrix::testing::live_bytes(-1), pinned_before);
    EXPECT_EQ(qeltrix::testing::pending_bytes(-1), 0);
}

class Allocator : public ::testing::Test {
protected:
    void SetUp() override {
        qeltrix::testing::set_queue_mode(QueueMode::Async);
        // With poisoning off a reclaimed block goes back to the cache, so address checks can see
        // it reused; tests about poisoning switch the mode themselves.
        qeltrix::testing::set_poison_mode(PoisonMode::Off);
    }
    zebtest::DeviceState state_;
};

TEST_F(Allocator, FreedBlockWaitsForTheQueueBeforeReuse) {
    for (c10::DeviceIndex device : {0, 1}) {
        at::Tensor t = at::empty({256}, npu(device));
        void* first = t.data_ptr();
        qeltrix::testing::queue_hold();
        run("krinnUses", [] { return 0; });
        t.reset();
        // The block was freed behind a command that is still held, so its 256 * 4 bytes are
        // neither live nor reusable yet.
        EXPECT_EQ(qeltrix::testing::pending_bytes(device), 1024);
        at::Tensor u = at::empty({256}, npu(device));
        EXPECT_NE(u.data_ptr(), first) << "the queue has not passed the free";
        qeltrix::testing::queue_release();
        qeltrix::testing::synchronize();
        EXPECT_EQ(qeltrix::testing::pending_bytes(device), 0);
        // u still owns the other block of this size, which leaves the reclaimed one for v.
        at::Tensor v = at::empty({256}, npu(device));
        EXPECT_EQ(v.data_ptr(), first) << "reclaimed once the queue passed it";
    }
}

// A block freed after the queue has passed its last use, before anything
// has read how far the queue got, is handed out again by the next
// allocation of its size, with nothing left waiting.
TEST_F(Allocator, BlockFreedAfterTheQueuePassedItIsReusedWithoutASynchronisation) {
    qeltrix::testing::synchronize();
    // An empty cache means that no other block of 1024 bytes is lying around for the second
    // allocation to pick instead of the freed one.
    c10::getDeviceAllocator(c10::DeviceType::PrivateUse1)->emptyCache();
    at::Tensor t = at::empty({256}, npu());
    void* first = t.data_ptr();
    run("krinnUses", [] { return 0; });
    // Polls the number of pending commands and does not call synchronize(), because the test is
    // about reuse without a synchronisation.
    while (qeltrix::testing::queue_pending() != 0) {
        std::this_thread::yield();
    }
    t.reset();
    at::Tensor u = at::empty({256}, npu());
    EXPECT_EQ(u.data_ptr(), first);
    EXPECT_EQ(qeltrix::testing::pending_bytes(0), 0);
}

TEST_F(Allocator, PoisonsOnReclaimNotOnFree) {
    qeltrix::testing::set_poison_mode(PoisonMode::Poison);
    at::Tensor t = at::arange(64, at::kFloat).to(npu());
    const float* p = static_cast<const float*>(t.data_ptr());
    // The sum of 0 to 63, which is 2016 and exact in float.
    const float expected = 63 * 64 / 2;
    qeltrix::testing::queue_hold();
    float early = 0;
    // Submitted before the free, so this reader is entitled to the old values even though it runs
    // after t is gone.
    run("krinnReadsBeforeFree", [&early, p] { return early = sum_at(p, 64), 0; });
    t.reset();
    EXPECT_EQ(sum_at(p, 64), expected) << "not poisoned at free";
    // Submitted after the free: the block may already be another's.
    float late = 0;
    bool late_saw_poison = false;
    run("krinnReadsAfterFree", [&, p] {
        late = sum_at(p, 64);
        // The 64 floats are 256 bytes, all of which must carry the poison by the time the queue
        // gets past the free.
        late_saw_poison = all_bytes(p, 256, qeltrix::testing::kPoisonByte);
        return 0;
    });
    qeltrix::testing::queue_release();
    qeltrix::testing::synchronize();
    EXPECT_EQ(early, expected);
    EXPECT_TRUE(late_saw_poison);
    EXPECT_NE(late, expected);
}

TEST_F(Allocator, FreeModeGivesBlocksBack) {
    struct Case {
        PoisonMode mode;
        // Whether the address is still known as npu memory after the tensor has died: Off keeps
        // the block in the cache, Free hands it back.
        bool still_ours;
    };
    for (const Case& c : {Case{PoisonMode::Off, true}, Case{PoisonMode::Free, false}}) {
        qeltrix::testing::set_poison_mode(c.mode);
        void* p = nullptr;
        {
            at::Tensor t = at::empty({100}, npu(1));
            p = t.data_ptr();
            // The lookup compares the address and does not read through it, so it can be asked
            // about a block that has been given back.
            EXPECT_EQ(at::globalContext().getDeviceFromPtr(p, c10::DeviceType::PrivateUse1), npu(1));
        }
        if (c.still_ours) {
            EXPECT_EQ(at::globalContext().getDeviceFromPtr(p, c10::DeviceType::PrivateUse1), npu(1));
        } else {
            std::ostringstream expected;
            expected << "The pointer " << p << " is not npu device memory";
            EXPECT_EQ(ErrorOf([&] { at::globalContext().getDeviceFromPtr(p, c10::DeviceType::PrivateUse1); }),
                      expected.str());
        }
    }
}

TEST_F(Allocator, EmptyRequestsGetUniqueBlocks) {
    std::vector<at::Tensor> keep;
    std::set<const void*> seen;
    for (int i = 0; i < 4; ++i) {
        // Alternates between the devices, so addresses must be unique across both and not just
        // within one; keep holds the blocks so that none can be reused.
        keep.push_back(at::empty({0}, npu(i % 2)));
        const void* p = keep.back().storage().data();
        EXPECT_NE(p, nullptr);
        EXPECT_TRUE(seen.insert(p).second);
    }
}

TEST_F(Allocator, RequestBeyondCapacityRaisesOutOfMemory) {
    qeltrix::testing::synchronize();
    c10::getDeviceAllocator(c10::DeviceType::PrivateUse1)->emptyCache();
    const int64_t live = qeltrix::testing::live_bytes(0);
    // Leaves room for exactly 1 MiB. The request below is for (1 << 18) + 1 floats, which is
    // 1048580 bytes and four too many.
    qeltrix::testing::set_capacity(live + (1 << 20));
    std::string expected = "npu out of memory: tried to allocate " + std::to_string((1 << 20) + 4) +
                           " bytes on device 0 (capacity " + std::to_string(live + (1 << 20)) + " bytes, " +
                           std::to_string(live) + " bytes allocated, 0 bytes waiting for the queue)";
    EXPECT_EQ(ErrorOf<c10::OutOfMemoryError>([] { at::empty({(1 << 18) + 1}, npu()); }), expected);
    // Cached blocks of other sizes give way to a request that fits.
    at::empty({600 << 8}, npu()).reset();
    // The cached block takes 600 KiB and this request 700 KiB. Together they exceed the 1 MiB of
    // room, so the cached block has to be released first.
    EXPECT_NO_THROW(at::empty({700 << 8}, npu()));
    EXPECT_EQ(qeltrix::testing::live_bytes(0), live);
}

// Two limits, one behaviour: a request beyond the device's capacity, or one
// the host refuses below it (a memory limit of the process), first waits
// for the queue to pass the blocks freed behind it, unless the queue is
// held; then it raises the framework's out-of-memory error.
struct Limit {
    const char* name;
    bool host;  // the host's limit, else the capacity
};

// Allocator already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class AllocatorPressure : public Allocator, public ::testing::WithParamInterface<Limit> {
protected:
    // Runs after a failed assertion too, so the limit does not carry over into other tests.
    void TearDown() override { qeltrix::testing::set_host_limit(-1); }
};

TEST_P(AllocatorPressure, WaitsForTheQueueUnlessItIsHeld) {
    qeltrix::testing::synchronize();
    c10::getDeviceAllocator(c10::DeviceType::PrivateUse1)->emptyCache();
    const int64_t live = qeltrix::testing::live_bytes(0);
    if (GetParam().host) {
        qeltrix::testing::set_host_limit(qeltrix::testing::host_bytes() + (1 << 20));
    } else {
        qeltrix::testing::set_capacity(live + (1 << 20));
    }
    // 600 KiB, so two blocks of about this size, some 1200 KiB, do not fit into the 1 MiB of room
    // set above.
    const int64_t block = 600 << 10;
    const auto bytes = at::TensorOptions().dtype(at::kByte).device(npu());

    at::Tensor t = at::empty({block}, bytes);
    qeltrix::testing::queue_hold();
    run("krinnSlow", [] { return 0; });
    // Frees the block behind the held command: its 614400 bytes wait for the queue and still take
    // up the room.
    t.reset();
    // The two messages count differently: the capacity check names the 614401 bytes asked for, the
    // host's refusal names 614912, which is 512 more than the block.
    const std::string expected =
        GetParam().host
            ? "npu out of memory: the host could not provide " + std::to_string(block + 512) + " bytes"
            : "npu out of memory: tried to allocate " + std::to_string(block + 1) + " bytes on device 0 (capacity " +
                  std::to_string(live + (1 << 20)) + " bytes, " + std::to_string(live) + " bytes allocated, " +
                  std::to_string(block) + " bytes waiting for the queue)";
    EXPECT_EQ(ErrorOf<c10::OutOfMemoryError>([&] { at::empty({block + 1}, bytes); }), expected);
    qeltrix::testing::queue_release();

    // A running queue is waited for.
    at::Tensor u = at::empty({block}, bytes);
    // The sleep makes it likely that the command is still running when the next request arrives,
    // so that the request really has to wait.
    run("krinnSlow", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return 0;
    });
    u.reset();
    // One byte more than the freed block, so that block cannot simply be reused; it has to be
    // passed by the queue and then released.
    EXPECT_NO_THROW(at::empty({block + 1}, bytes));
}

INSTANTIATE_TEST_SUITE_P(Limits, AllocatorPressure, ::testing::Values(Limit{"Capacity", false}, Limit{"Host", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host refusing a block below the capacity gives cached blocks of other
// sizes back first, as the capacity does (RequestBeyondCapacityRaisesOutOfMemory).
TEST_F(Allocator, HostRefusalGivesCachedBlocksBack) {
    qeltrix::testing::synchronize();
    c10::getDeviceAllocator(c10::DeviceType::PrivateUse1)->emptyCache();
    qeltrix::testing::set_host_limit(qeltrix::testing::host_bytes() + (1 << 20));
    at::empty({600 << 10}, at::TensorOptions().dtype(at::kByte).device(npu(1))).reset();  // cached on device 1
    // The cached 600 KiB belong to device 1 and the request goes to device 0. The host's limit
    // covers both, so the cache of the other device has to give way.
    EXPECT_NO_THROW(at::empty({700 << 10}, at::TensorOptions().dtype(at::kByte).device(npu(0))));
    // The plain Allocator fixture does not reset this limit, so the test does it itself.
    qeltrix::testing::set_host_limit(-1);
}

TEST(AdapterExit, QueuedCommandsRunBeforeTheProcessEnds) {
    // The threadsafe style starts the test binary afresh for the child process, which avoids
    // forking while worker threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qeltrix::testing::set_queue_mode(QueueMode::Async);
            qeltrix::testing::queue_hold();
            for (int i = 0; i < 3; ++i) {
                // The queue is held and nothing synchronises, so these lines appear only if
                // leaving the process through exit() drains the queue. The expected text also
                // fixes their order.
                run("krinnAtExit", [i] {
                    std::fprintf(stderr, "ran %d\n", i);
                    return 0;
                });
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "ran 0\nran 1\nran 2\n");
}

#if defined(__SANITIZE_ADDRESS__)
// What `free` is for: a command that reads a block after its free was
// reclaimed is caught by the sanitizer instead of reading stale data.
TEST(AdapterSanitizer, FreeModeExposesALateReader) {
    // As above, the child must start afresh and not as a fork of a process with running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block is freed before the reader is submitted, so in Free mode the handler reads heap
    // memory already given back and the sanitizer ends the child with the expected report.
    EXPECT_DEATH(
        {
            qeltrix::testing::set_queue_mode(QueueMode::Async);
            qeltrix::testing::set_poison_mode(PoisonMode::Free);
            at::Tensor t = at::arange(64, at::kFloat).to(npu());
            const float* p = static_cast<const float*>(t.data_ptr());
            t.reset();
            run("krinnLate", [p] { return sum_at(p, 64) > 0 ? 0 : 1; });
            qeltrix::testing::synchronize();
        },
        "heap-use-after-free");
}
#endif

}  // namespace
