// The command queue: OpCommand, the submission thread, synchronisation,
// asynchronous error reporting and the fork rule.
//
// The asynchronous mode is a ring of fixed depth: producers (one at a time,
// through a small lock that is uncontended in the common single-producer
// case) write a slot and publish its position; the worker runs the slots in
// order, spinning briefly when it runs dry before it parks. A producer wakes
// the worker only when it is parked, and waits when the ring is full.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include <c10/util/Exception.h>

#include "internal.h"
#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"

namespace qeltrix::detail {
namespace {

// How long the worker looks for more work before it parks, and how long a
// producer facing a full ring looks for a free slot before it sleeps.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr auto kProducerSpin = std::chrono::microseconds(20);
// The worker's look-out starts with pause instructions (a few µs) and goes
// on with yields: on a machine with a core to spare a yield returns at
// once, and on a busy one the caller it waits for may be the thread
// waiting for this core.
constexpr int kPauseRounds = 64;

// Slots from `completed` to `submitted` hold a command; the worker empties
// a slot once its command has run. Each slot has cache lines of its own, so
// that the producer filling one does not take the line of the one the
// worker is reading.
using Command = std::function<int()>;
struct alignas(64) Slot {
    Command fn;
    std::string name;  // keeps its buffer from one use of the slot to the next
    c10::DeviceIndex device = 0;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Fields grouped by who writes them, a cache line per group: on every
// launch the producer writes `submitted` and takes `submit_mu`, the worker
// writes `completed`, and each reads the rest; a write must not take a line
// the other thread is reading away from it.
struct Queue {
    alignas(64) std::mutex submit_mu;         // one producer at a time; guards the ring and its depth
    bool started = false;                     // the worker runs (under submit_mu)
    bool closing = false;                     // exit drain begun: later commands run in place (under submit_mu)
    uint64_t depth = settings().queue_depth;  // the ring's size once made (under submit_mu)

    alignas(64) std::atomic<uint64_t> submitted{0};
    alignas(64) std::atomic<uint64_t> completed{0};

    // Read on every launch, written rarely. Made by the first queued
    // command: a depth the host cannot provide is that command's error.
    alignas(64) std::vector<Slot> ring;
    std::atomic<uint64_t> drain_target{0};  // runs up to here even while held
    std::atomic<bool> held{false};
    std::atomic<bool> stopping{false};
    std::atomic<testing::QueueMode> mode{settings().queue_mode};
    std::atomic<int> waiters{0};  // threads in done_cv.wait
    std::atomic<bool> parked{false};

    alignas(64) std::mutex mu;        // parking, waiting, the hold, the error
    std::condition_variable work_cv;  // the parked worker
    std::condition_variable done_cv;  // waiters for a queue position
    std::exception_ptr error;         // first error of a queued command, until reported
    std::thread worker;

    bool runnable() const {
        const uint64_t done = completed.load(std::memory_order_seq_cst);
        if (done >= submitted.load(std::memory_order_seq_cst)) {
            return false;
        }
        return !held.load(std::memory_order_seq_cst) || stopping.load(std::memory_order_seq_cst) ||
               done < drain_target.load(std::memory_order_seq_cst);
    }
    bool finished() const { return stopping.load() && completed.load() >= submitted.load(); }
};

// A ring of `depth` slots, or a clear error when the host cannot provide it.
std::vector<Slot> make_ring(uint64_t depth) {
    try {
        return std::vector<Slot>(depth);
    } catch (const std::bad_alloc&) {
        TORCH_CHECK_WITH(OutOfMemoryError, false, "npu command queue: the host could not provide ",
                         depth * sizeof(Slot), " bytes for a queue of depth ", depth);
    }
    return {};
}

// Never destroyed: frees and commands may still arrive during static
// destruction of other libraries.
Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

thread_local bool t_on_worker = false;

// ---- the fork rule ----
// A forked child has none of its parent's threads: a queue worker, a held
// lock or a half-finished command of the parent would never move again. So
// a child of a process that used the device refuses every device operation
// with an error instead of hanging; a child of a process that never used it
// starts from a clean state and works.
std::atomic<bool> g_device_used{false};
std::atomic<bool> g_forked_after_use{false};

void on_fork_child() {
    if (g_device_used.load(std::memory_order_relaxed)) {
        g_forked_after_use.store(true, std::memory_order_relaxed);
    }
}

[[maybe_unused]] const bool g_atfork_registered = [] {
    pthread_atfork(nullptr, nullptr, &on_fork_child);
    return true;
}();

std::exception_ptr status_error(std::string_view name, int status) {
    try {
        TORCH_CHECK(false, "npu command ", name, " returned status ", status);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void run_inline(std::function<int()>& fn, std::string_view name) {
    int status = fn();
    if (status != 0) {
        std::rethrow_exception(status_error(name, status));
    }
}

// Runs `fn` now and keeps its error for the next synchronisation.
void run_in_place(Queue& q, std::function<int()>& fn, std::string_view name) {
    std::exception_ptr error;
    try {
        run_inline(fn, name);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        std::lock_guard<std::mutex> lock(q.mu);
        if (!q.error) {
            q.error = std::move(error);
        }
    }
}

// Waits, with the lock held by `lock`, until command `seq` has finished.
void wait_completed(Queue& q, std::unique_lock<std::mutex>& lock, uint64_t seq) {
    ++q.waiters;
    q.done_cv.wait(lock, [&] { return q.completed.load() >= seq; });
    --q.waiters;
}

void wake_worker(Queue& q) {
    if (q.parked.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(q.mu);
        q.work_cv.notify_one();
    }
}

void worker_loop() {
    t_on_worker = true;
    Queue& q = queue();
    for (;;) {
        if (!q.runnable()) {
            if (q.finished()) {
                std::lock_guard<std::mutex> lock(q.mu);
                q.done_cv.notify_all();
                return;
            }
            // Look for more work for a little while: a steady producer then
            // never pays for a wake-up.
            const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
            bool found = false;
            for (int i = 1; !found; ++i) {
                if (i <= kPauseRounds) {
                    cpu_relax();
                } else {
                    std::this_thread::yield();
                }
                found = q.runnable() || q.stopping.load();
                if ((i & 15) == 0 && std::chrono::steady_clock::now() >= until) {
                    break;
                }
            }
            if (!found) {
                // Otherwise blocks freed behind the commands run so far are
                // reclaimed before parking, not after every command: the
                // allocator's lock is the producer's too, and the producer
                // reclaims passed blocks itself whenever it allocates.
                if (has_pending_blocks()) {
                    reclaim_passed();
                }
                std::unique_lock<std::mutex> lock(q.mu);
                q.parked.store(true, std::memory_order_seq_cst);
                // Checked after `parked` is visible: a producer that published
                // before it sees the work here, one after it sees `parked`.
                while (!q.runnable() && !q.stopping.load()) {
                    q.work_cv.wait(lock);
                }
                q.parked.store(false, std::memory_order_seq_cst);
            }
            continue;
        }
        const uint64_t seq = q.completed.load(std::memory_order_relaxed) + 1;
        Slot& slot = q.ring[(seq - 1) % q.ring.size()];
        set_current_device(slot.device);
        std::exception_ptr error;
        try {
            int status = slot.fn();
            if (status != 0) {
                error = status_error(slot.name, status);
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Captures die before the position moves on, so what they free is
        // tagged behind this command.
        slot.fn = nullptr;
        if (error) {
            std::lock_guard<std::mutex> guard(q.mu);
            if (!q.error) {
                q.error = std::move(error);
            }
        }
        q.completed.store(seq, std::memory_order_seq_cst);
        if (q.waiters.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> guard(q.mu);
            q.done_cv.notify_all();
        }
        // Poisoning or freeing reclaimed blocks shows a late use of a freed
        // block: there, blocks are reclaimed as soon as the queue passes them.
        // The mode first: the count is a line the allocating thread writes.
        if (reclaim_eagerly() && has_pending_blocks()) {
            reclaim_passed();
        }
    }
}

// Waits until command `seq` has finished, spinning briefly first.
void wait_position(Queue& q, uint64_t seq) {
    const auto until = std::chrono::steady_clock::now() + kProducerSpin;
    for (int i = 1; q.completed.load() < seq; ++i) {
        cpu_relax();
        if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) {
            std::unique_lock<std::mutex> lock(q.mu);
            wait_completed(q, lock, seq);
            return;
        }
    }
}

void shutdown_queue() {
    if (g_forked_after_use.load()) {
        return;  // the parent's worker does not exist in this process
    }
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> submit(q.submit_mu);
        if (q.closing) {
            return;
        }
        q.closing = true;
    }
    {
        std::lock_guard<std::mutex> lock(q.mu);
        q.stopping.store(true);
        q.work_cv.notify_one();
    }
    if (q.worker.get_id() == std::this_thread::get_id()) {
        q.worker.detach();  // exit() called from a command
    } else {
        q.worker.join();
    }
}

}  // namespace

void check_not_forked() {
    if (g_forked_after_use.load(std::memory_order_relaxed)) {
        TORCH_CHECK(false,
                    "Cannot use the npu device in a forked child process: the parent process had already used "
                    "it, and its device state does not survive fork(). Start child processes that use the npu "
                    "device with the 'spawn' start method (multiprocessing.set_start_method('spawn') or "
                    "multiprocessing.get_context('spawn')).");
    }
}

void note_device_used() {
    if (!g_device_used.load(std::memory_order_relaxed)) {
        g_device_used.store(true, std::memory_order_relaxed);
    }
}

bool forked_after_use() {
    return g_forked_after_use.load(std::memory_order_relaxed);
}

uint64_t queue_submitted() {
    return queue().submitted.load(std::memory_order_acquire);
}
uint64_t queue_completed() {
    return queue().completed.load(std::memory_order_acquire);
}
bool on_submission_thread() {
    return t_on_worker;
}

// The name is copied only when the command is queued: the synchronous
// path runs it before returning.
void submit(std::function<int()> fn, std::string_view name) {
    check_settings();
    check_not_forked();
    note_device_used();
    Queue& q = queue();
    if (q.mode.load(std::memory_order_relaxed) == testing::QueueMode::Sync) {
        run_inline(fn, name);
        return;
    }
    c10::DeviceIndex device = current_device();
    // A command submitting from the worker must not wait for a producer
    // that may itself be waiting for the worker (a full ring): it runs in
    // place when the lock is taken.
    std::unique_lock<std::mutex> submit_lock(q.submit_mu, std::defer_lock);
    if (!t_on_worker) {
        submit_lock.lock();
    } else if (!submit_lock.try_lock()) {
        run_in_place(q, fn, name);
        return;
    }
    if (q.closing) {
        // After the exit drain began: run here, in order, keep the error.
        submit_lock.unlock();
        if (!t_on_worker) {
            wait_position(q, q.submitted.load());
        }
        run_in_place(q, fn, name);
        return;
    }
    if (!q.started) {
        q.ring = make_ring(q.depth);
        q.started = true;
        q.worker = std::thread(worker_loop);
        // Registered now, after the libraries whose commands it will run
        // were loaded, so it runs before their static destructors.
        std::atexit(shutdown_queue);
    }
    const uint64_t depth = q.ring.size();
    const uint64_t seq = q.submitted.load(std::memory_order_relaxed) + 1;
    if (seq - q.completed.load(std::memory_order_acquire) > depth) {
        if (t_on_worker) {
            // A command submitting into its own full ring cannot wait for
            // itself: it runs now, behind everything that has already run.
            submit_lock.unlock();
            run_in_place(q, fn, name);
            return;
        }
        // Full, as a device queue gets: wait for the slot to be free.
        wait_position(q, seq - depth);
    }
    Slot& slot = q.ring[(seq - 1) % depth];
    slot.fn = std::move(fn);
    slot.name.assign(name.data(), name.size());
    slot.device = device;
    q.submitted.store(seq, std::memory_order_seq_cst);
    submit_lock.unlock();
    wake_worker(q);
}

void drain() {
    if (t_on_worker) {
        return;  // everything before the running command has already run
    }
    Queue& q = queue();
    if (q.completed.load(std::memory_order_acquire) >= q.submitted.load(std::memory_order_acquire)) {
        return;
    }
    check_not_forked();
    std::unique_lock<std::mutex> lock(q.mu);
    uint64_t target = q.submitted.load();
    if (target > q.drain_target.load()) {
        q.drain_target.store(target);
    }
    q.work_cv.notify_one();
    wait_completed(q, lock, target);
}

bool wait_for_position(uint64_t seq) {
    Queue& q = queue();
    if (q.completed.load(std::memory_order_acquire) >= seq) {
        return true;
    }
    if (t_on_worker) {
        return false;
    }
    std::unique_lock<std::mutex> lock(q.mu);
    if (q.held.load() && !q.stopping.load() && seq > q.drain_target.load()) {
        return q.completed.load() >= seq;
    }
    wait_completed(q, lock, seq);
    return true;
}

void synchronize() {
    check_settings();
    check_not_forked();
    drain();
    // What was freed behind the commands is free now.
    if (has_pending_blocks()) {
        reclaim_passed();
    }
    Queue& q = queue();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(q.mu);
        error = std::move(q.error);
        q.error = nullptr;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace qeltrix::detail

namespace qeltrix::testing {

QueueMode queue_mode() {
    return detail::queue().mode.load();
}

void set_queue_mode(QueueMode mode) {
    detail::drain();
    detail::queue().mode.store(mode);
}

int64_t queue_depth() {
    detail::Queue& q = detail::queue();
    std::lock_guard<std::mutex> submit(q.submit_mu);
    return static_cast<int64_t>(q.depth);
}

void set_queue_depth(int64_t depth) {
    TORCH_CHECK(depth > 0, "npu queue depth must be positive, got ", depth);
    TORCH_CHECK(static_cast<uint64_t>(depth) <= detail::kMaxQueueDepth, "npu queue depth must be at most ",
                detail::kMaxQueueDepth, ", got ", depth);
    detail::Queue& q = detail::queue();
    std::lock_guard<std::mutex> submit(q.submit_mu);
    detail::drain();  // the worker then touches no slot until the next submit
    if (q.started) {
        q.ring = detail::make_ring(static_cast<uint64_t>(depth));
    }
    q.depth = static_cast<uint64_t>(depth);
}

void queue_hold() {
    detail::Queue& q = detail::queue();
    std::lock_guard<std::mutex> lock(q.mu);
    q.held.store(true);
}

void queue_release() {
    detail::Queue& q = detail::queue();
    std::lock_guard<std::mutex> lock(q.mu);
    q.held.store(false);
    q.work_cv.notify_one();
}

bool queue_held() {
    return detail::queue().held.load();
}

int64_t queue_pending() {
    return static_cast<int64_t>(detail::queue_submitted() - detail::queue_completed());
}

void synchronize() {
    detail::synchronize();
}

}  // namespace qeltrix::testing

namespace at_npu::native {

OpCommand::OpCommand() = default;
OpCommand::~OpCommand() = default;

OpCommand& OpCommand::Name(const std::string& name) {
    nameSize_ = name.size();
    if (nameSize_ <= kInlineName) {
        std::memcpy(inlineName_, name.data(), nameSize_);
    } else {
        longName_ = name;
    }
    return *this;
}

void OpCommand::SetCustomHandler(Handler handler) {
    handler_ = std::move(handler);
}

void OpCommand::Run() {
    const std::string_view name =
        nameSize_ <= kInlineName ? std::string_view(inlineName_, nameSize_) : std::string_view(longName_);
    TORCH_CHECK(static_cast<bool>(handler_), "npu command ", name, " has no handler");
    qeltrix::detail::submit(std::move(handler_), name);
    handler_ = nullptr;
}

}  // namespace at_npu::native
