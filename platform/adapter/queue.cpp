// The command queue: OpCommand, the submission thread, synchronisation and
// asynchronous error reporting.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <c10/util/Exception.h>

#include "internal.h"
#include "qeltrix/qeltrix.h"
#include "qeltrix/testing.h"

namespace qeltrix::detail {
namespace {

struct Command {
    std::function<int()> fn;
    std::string name;
    uint64_t seq;
    c10::DeviceIndex device;
};

testing::QueueMode mode_from_env() {
    const char* v = std::getenv("QELTRIX_QUEUE_MODE");
    if (v != nullptr && std::strcmp(v, "sync") == 0) {
        return testing::QueueMode::Sync;
    }
    return testing::QueueMode::Async;
}

struct Queue {
    std::mutex mu;
    std::condition_variable work_cv;  // the submission thread waits here
    std::condition_variable done_cv;  // waiters for a queue position
    std::atomic<int> waiters{0};       // threads in done_cv.wait
    std::deque<Command> fifo;
    std::atomic<uint64_t> submitted{0};
    std::atomic<uint64_t> completed{0};
    uint64_t drain_target = 0;  // runs up to here even while held
    bool held = false;
    bool worker_idle = false;
    bool stopping = false;
    bool stopped = false;
    std::thread worker;
    std::exception_ptr error;  // first error of a queued command, until reported
    std::atomic<testing::QueueMode> mode{mode_from_env()};

    bool runnable() const {
        return !fifo.empty() && (!held || stopping || fifo.front().seq <= drain_target);
    }
};

// Never destroyed: frees and commands may still arrive during static
// destruction of other libraries.
Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

thread_local bool t_on_worker = false;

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

void worker_loop() {
    t_on_worker = true;
    Queue& q = queue();
    std::vector<Command> batch;
    std::unique_lock<std::mutex> lock(q.mu);
    for (;;) {
        while (!q.runnable()) {
            if (q.stopping && q.fifo.empty()) {
                q.stopped = true;
                return;
            }
            q.worker_idle = true;
            q.work_cv.wait(lock);
            q.worker_idle = false;
        }
        // Everything runnable at once: submitters and the worker meet on
        // the lock once per batch, not once per command.
        do {
            batch.push_back(std::move(q.fifo.front()));
            q.fifo.pop_front();
        } while (q.runnable());
        lock.unlock();

        for (Command& cmd : batch) {
            set_current_device(cmd.device);
            std::exception_ptr error;
            try {
                int status = cmd.fn();
                if (status != 0) {
                    error = status_error(cmd.name, status);
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Captures die before the position moves on, so what they free
            // is tagged behind this command.
            cmd.fn = nullptr;
            if (error) {
                std::lock_guard<std::mutex> guard(q.mu);
                if (!q.error) {
                    q.error = std::move(error);
                }
            }
            q.completed.store(cmd.seq);
            if (q.waiters.load() > 0) {
                std::lock_guard<std::mutex> guard(q.mu);
                q.done_cv.notify_all();
            }
            if (has_pending_blocks()) {
                reclaim_passed();
            }
        }
        batch.clear();
        lock.lock();
    }
}

// Waits, with the lock held by `lock`, until command `seq` has finished.
void wait_completed(Queue& q, std::unique_lock<std::mutex>& lock, uint64_t seq) {
    ++q.waiters;
    q.done_cv.wait(lock, [&] { return q.completed.load() >= seq; });
    --q.waiters;
}

void shutdown_queue() {
    Queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mu);
    if (q.stopping) {
        return;
    }
    q.stopping = true;
    q.work_cv.notify_one();
    lock.unlock();
    if (q.worker.get_id() == std::this_thread::get_id()) {
        q.worker.detach();  // exit() called from a command
    } else {
        q.worker.join();
    }
}

}  // namespace

uint64_t queue_submitted() { return queue().submitted.load(std::memory_order_acquire); }
uint64_t queue_completed() { return queue().completed.load(std::memory_order_acquire); }
bool on_submission_thread() { return t_on_worker; }

// The name is copied only when the command is queued: the synchronous
// path runs it before returning.
void submit(std::function<int()> fn, std::string_view name) {
    Queue& q = queue();
    if (q.mode.load(std::memory_order_relaxed) == testing::QueueMode::Sync) {
        run_inline(fn, name);
        return;
    }
    c10::DeviceIndex device = current_device();
    std::unique_lock<std::mutex> lock(q.mu);
    if (q.stopped) {
        // After the exit drain: run here, keep the error for a later sync.
        lock.unlock();
        std::exception_ptr error;
        try {
            run_inline(fn, name);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !q.error) {
            q.error = std::move(error);
        }
        return;
    }
    if (!q.worker.joinable()) {
        q.worker = std::thread(worker_loop);
        // Registered now, after the libraries whose commands it will run
        // were loaded, so it runs before their static destructors.
        std::atexit(shutdown_queue);
    }
    uint64_t seq = q.submitted.load(std::memory_order_relaxed) + 1;
    q.fifo.push_back(Command{std::move(fn), std::string(name), seq, device});
    q.submitted.store(seq, std::memory_order_release);
    bool wake = q.worker_idle && q.runnable();
    lock.unlock();
    if (wake) {
        q.work_cv.notify_one();
    }
}

void drain() {
    if (t_on_worker) {
        return;  // everything before the running command has already run
    }
    Queue& q = queue();
    if (q.completed.load(std::memory_order_acquire) >= q.submitted.load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock<std::mutex> lock(q.mu);
    uint64_t target = q.submitted.load(std::memory_order_relaxed);
    if (target > q.drain_target) {
        q.drain_target = target;
    }
    if (q.worker_idle) {
        q.work_cv.notify_one();
    }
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
    if (q.held && !q.stopping && seq > q.drain_target) {
        return q.completed.load(std::memory_order_relaxed) >= seq;
    }
    wait_completed(q, lock, seq);
    return true;
}

void synchronize() {
    drain();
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

QueueMode queue_mode() { return detail::queue().mode.load(); }

void set_queue_mode(QueueMode mode) {
    detail::drain();
    detail::queue().mode.store(mode);
}

void queue_hold() {
    detail::Queue& q = detail::queue();
    std::lock_guard<std::mutex> lock(q.mu);
    q.held = true;
}

void queue_release() {
    detail::Queue& q = detail::queue();
    std::lock_guard<std::mutex> lock(q.mu);
    q.held = false;
    q.work_cv.notify_one();
}

bool queue_held() {
    detail::Queue& q = detail::queue();
    std::lock_guard<std::mutex> lock(q.mu);
    return q.held;
}

int64_t queue_pending() {
    return static_cast<int64_t>(detail::queue_submitted() - detail::queue_completed());
}

void synchronize() { detail::synchronize(); }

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

void OpCommand::SetCustomHandler(Handler handler) { handler_ = std::move(handler); }

void OpCommand::Run() {
    const std::string_view name =
        nameSize_ <= kInlineName ? std::string_view(inlineName_, nameSize_) : std::string_view(longName_);
    TORCH_CHECK(static_cast<bool>(handler_), "npu command ", name, " has no handler");
    qeltrix::detail::submit(std::move(handler_), name);
    handler_ = nullptr;
}

}  // namespace at_npu::native
