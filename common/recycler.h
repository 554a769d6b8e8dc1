// Per-thread recycling of items (memory blocks, pooled objects) that one
// thread takes and another gives back. A queued launch makes its records
// on the calling thread and the device queue's thread releases them; with
// the C allocator, blocks that always travel from one thread to the other
// make both threads take its arena lock on every launch. Here each thread
// takes from and gives to batches of its own, and full batches move
// between threads through a shared list whose lock is taken once per batch.
//
// Thread end: a pthread key's destructor hands the thread's batches to the
// shared list. A call made on that thread afterwards (from a later thread-end
// callback) uses the shared list under its lock. A plain thread_local
// pointer and a key, because a thread_local with a destructor would keep a
// dlopen'ed library from unloading.
//
// Unload: close(), called by the user's static cleanup, deletes the key (a
// thread that ends later calls nothing of the unloaded library), frees
// every thread's batches and hands every kept item to `dispose`. After
// close(), take() returns null and give() refuses.
//
// One recycler per Tag: everything is static. Declare the Tag in an
// anonymous namespace, so that each library has its own recycler.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zeb_common {

template <class Tag>
class Recycler {
public:
    static constexpr size_t kBatch = 64;

    // An item given back earlier (by any thread), or null: the caller makes
    // a new one.
    static void* take() {
        Local* l = local();
        if (l == nullptr) {
            return takeShared();
        }
        if (l->take == nullptr || l->take->count == 0) {
            refill(*l);
            if (l->take == nullptr || l->take->count == 0) {
                return nullptr;
            }
        }
        return l->take->items[--l->take->count];
    }

    // Keeps `item` for a later take(). False once closed: the caller then
    // disposes of the item itself.
    static bool give(void* item) {
        Local* l = local();
        if (l == nullptr) {
            return giveShared(item);
        }
        if (l->give == nullptr) {
            if (l->take != nullptr && l->take->count < kBatch) {
                l->take->items[l->take->count++] = item;  // back where this thread takes from
                return true;
            }
            std::lock_guard<std::mutex> lock(mu_);
            l->give = spare();
        }
        l->give->items[l->give->count++] = item;
        if (l->give->count == kBatch) {
            std::lock_guard<std::mutex> lock(mu_);
            push(full_, l->give);
            l->give = spare();
        }
        return true;
    }

    // At unload (or exit): no more recycling. Every kept item goes to
    // `dispose` (none when it is null: the items belong to someone else).
    static void close(void (*dispose)(void*)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_.exchange(true)) {
            return;
        }
        if (keyMade_) {
            pthread_key_delete(key_);
            keyMade_ = false;
        }
        while (threads_ != nullptr) {
            Local* l = threads_;
            threads_ = l->next;
            handOver(*l);
            delete l;
        }
        for (Batch* list : {std::exchange(full_, nullptr), std::exchange(spares_, nullptr)}) {
            while (list != nullptr) {
                Batch* b = list;
                list = b->next;
                for (size_t i = 0; dispose != nullptr && i < b->count; ++i) {
                    dispose(b->items[i]);
                }
                delete b;
            }
        }
    }

    // For tests: threads holding batches of their own.
    static size_t threadsForTest() {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const Local* l = threads_; l != nullptr; l = l->next) {
            ++n;
        }
        return n;
    }

private:
    struct Batch {
        Batch* next = nullptr;
        size_t count = 0;
        void* items[kBatch];
    };
    struct Local {
        Batch* take = nullptr;  // items to hand out
        Batch* give = nullptr;  // items given back here, not yet a full batch
        Local* prev = nullptr;  // every thread's, under mu_
        Local* next = nullptr;
    };

    // This thread's batches, made on first use; null once the thread has
    // ended or the recycler is closed (or no key could be made), when the
    // shared list serves it. Checked before the thread's pointer is read:
    // after close() it points at freed memory.
    static Local* local() {
        if (closed_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        Local* l = t_local;
        if (l == ended()) {
            return nullptr;
        }
        return l != nullptr ? l : start();
    }

    static Local* ended() { return reinterpret_cast<Local*>(uintptr_t{1}); }

    static Local* start() {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        if (!keyMade_) {
            keyMade_ = pthread_key_create(&key_, &threadEnded) == 0;
            if (!keyMade_) {
                return nullptr;
            }
        }
        auto* l = new Local;
        l->next = threads_;
        if (threads_ != nullptr) {
            threads_->prev = l;
        }
        threads_ = l;
        pthread_setspecific(key_, l);
        t_local = l;
        return l;
    }

    // The key's destructor, on the ending thread.
    static void threadEnded(void* p) {
        auto* l = static_cast<Local*>(p);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A close() that ran first has freed `l` already.
            if (!closed_.load(std::memory_order_relaxed)) {
                (l->prev != nullptr ? l->prev->next : threads_) = l->next;
                if (l->next != nullptr) {
                    l->next->prev = l->prev;
                }
                handOver(*l);
                delete l;
            }
        }
        t_local = ended();
    }

    // Under mu_.
    static void handOver(Local& l) {
        for (Batch* b : {l.take, l.give}) {
            if (b != nullptr) {
                push(b->count > 0 ? full_ : spares_, b);
            }
        }
        l.take = nullptr;
        l.give = nullptr;
    }
    static void push(Batch*& list, Batch* b) {
        b->next = list;
        list = b;
    }
    static Batch* spare() {
        if (spares_ == nullptr) {
            return new Batch;
        }
        Batch* b = spares_;
        spares_ = b->next;
        b->next = nullptr;
        return b;
    }

    // This thread's take batch is empty: its give batch, else a full batch.
    static void refill(Local& l) {
        if (l.give != nullptr && l.give->count > 0) {
            std::swap(l.take, l.give);
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (full_ == nullptr) {
            return;
        }
        Batch* b = full_;
        full_ = b->next;
        b->next = nullptr;
        if (l.take != nullptr) {
            push(spares_, l.take);
        }
        l.take = b;
    }

    static void* takeShared() {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_.load(std::memory_order_relaxed) || full_ == nullptr) {
            return nullptr;
        }
        Batch* b = full_;
        void* item = b->items[--b->count];
        if (b->count == 0) {
            full_ = b->next;
            push(spares_, b);
        }
        return item;
    }

    static bool giveShared(void* item) {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) {
            return false;
        }
        if (full_ == nullptr || full_->count == kBatch) {
            push(full_, spare());
        }
        full_->items[full_->count++] = item;
        return true;
    }

    static inline thread_local Local* t_local = nullptr;
    static inline std::mutex mu_;
    static inline std::atomic<bool> closed_{false};
    static inline bool keyMade_ = false;  // under mu_
    static inline pthread_key_t key_{};   // under mu_
    static inline Local* threads_ = nullptr;
    static inline Batch* full_ = nullptr;  // batches holding items, some perhaps not full
    static inline Batch* spares_ = nullptr;
};

}  // namespace zeb_common
