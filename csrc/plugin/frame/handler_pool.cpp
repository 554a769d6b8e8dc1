// Blocks of a few size classes, kept for reuse: freed blocks gather in a
// per-thread batch (an array of pointers, so that the freeing thread writes
// only its own lines), full batches go to a shared list whose lock is taken
// once per batch, and a thread that runs out takes a whole batch. Blocks
// are kept until the library unloads: at most what was queued at once. The
// sanitizer build uses the allocator directly, so that a late use shows.
#include "frame/handler_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace zeb {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPool = false;
#else
constexpr bool kPool = true;
#endif
constexpr size_t kClassBytes = 64;
constexpr size_t kClasses = kPooledBytes / kClassBytes;
constexpr size_t kBatch = 64;

struct Batch {
    size_t count = 0;
    void* items[kBatch];
};

struct Shared {
    std::mutex mu;
    std::vector<Batch*> full[kClasses];
    std::vector<Batch*> spares;
};
// Static storage, never destroyed (handlers can die late); the cleanup at
// unload empties it.
alignas(Shared) unsigned char g_listsStorage[sizeof(Shared)];
Shared& Lists() {
    static Shared* s = new (g_listsStorage) Shared;
    return *s;
}

Batch* Spare(Shared& s) {
    if (s.spares.empty()) {
        return new Batch;
    }
    Batch* b = s.spares.back();
    s.spares.pop_back();
    return b;
}

struct Local {
    Batch* take[kClasses] = {};  // blocks to hand out
    Batch* give[kClasses] = {};  // blocks freed here, not yet a full batch

    // To the shared lists (under their lock).
    void handOver(Shared& s) {
        for (size_t c = 0; c < kClasses; ++c) {
            for (Batch* b : {take[c], give[c]}) {
                if (b != nullptr) {
                    (b->count > 0 ? s.full[c] : s.spares).push_back(b);
                }
            }
            take[c] = nullptr;
            give[c] = nullptr;
        }
    }
};

// Each thread's batches are found through a plain thread_local pointer; a
// pthread key hands them over when the thread ends. (A thread_local
// with a destructor would keep the library from unloading.)
thread_local Local* t_local = nullptr;

struct Locals {
    pthread_key_t key{};
    bool keyMade = false;
    std::vector<Local*> all;  // under the shared lists' lock
};
Locals g_locals;
std::atomic<bool> g_closed{false};  // the library is unloading: no pooling

void ThreadEnded(void* p) {
    auto* l = static_cast<Local*>(p);
    Shared& s = Lists();
    std::lock_guard<std::mutex> lock(s.mu);
    l->handOver(s);
    std::erase(g_locals.all, l);
    delete l;
}

Local& ThisThread() {
    Local* l = t_local;
    if (l != nullptr) {
        return *l;
    }
    l = new Local;
    Shared& s = Lists();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!g_locals.keyMade) {
            g_locals.keyMade = pthread_key_create(&g_locals.key, ThreadEnded) == 0;
        }
        g_locals.all.push_back(l);
    }
    if (g_locals.keyMade) {
        pthread_setspecific(g_locals.key, l);
    }
    t_local = l;
    return *l;
}

// At unload (or exit, after the queue has drained): every pooled block goes
// back to the allocator. Blocks freed later go there directly.
struct PoolCleanup {
    ~PoolCleanup() {
        Shared& s = Lists();
        std::lock_guard<std::mutex> lock(s.mu);
        g_closed.store(true, std::memory_order_relaxed);
        if (g_locals.keyMade) {
            pthread_key_delete(g_locals.key);
            g_locals.keyMade = false;
        }
        for (Local* l : g_locals.all) {
            l->handOver(s);
            delete l;
        }
        g_locals.all.clear();
        g_locals.all.shrink_to_fit();
        for (std::vector<Batch*>& full : s.full) {
            for (Batch* b : full) {
                for (size_t i = 0; i < b->count; ++i) {
                    ::operator delete(b->items[i]);
                }
                delete b;
            }
            full.clear();
            full.shrink_to_fit();
        }
        for (Batch* b : s.spares) {
            delete b;
        }
        s.spares.clear();
        s.spares.shrink_to_fit();
    }
} g_poolCleanup;

// The queue's thread last wrote a freed block (a handler marks its handles
// released). The block handed out next is asked for, for writing, now: by
// the next launch its lines are back on this core, and the handler's
// construction does not wait for them. (The stand-ins have a helper like
// this; the library takes nothing from them.)
void AskForWriting(const void* block, size_t bytes) {
    const auto first = reinterpret_cast<uintptr_t>(block) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(block) + bytes;
    for (uintptr_t line = first; line < end; line += 64) {
#if defined(__x86_64__)
        asm volatile("prefetchw (%0)" ::"r"(line));  // the builtin emits a read prefetch here
#else
        __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
#endif
    }
}

bool Pooled(size_t bytes) {
    return kPool && bytes > 0 && bytes <= kPooledBytes && !g_closed.load(std::memory_order_relaxed);
}

size_t ClassOf(size_t bytes) {
    return (bytes + kClassBytes - 1) / kClassBytes - 1;
}

}  // namespace

void* NewHandlerBlock(size_t bytes) {
    if (!Pooled(bytes)) {
        return ::operator new(bytes);
    }
    const size_t c = ClassOf(bytes);
    Local& l = ThisThread();
    Batch*& take = l.take[c];
    if (take == nullptr || take->count == 0) {
        if (l.give[c] != nullptr && l.give[c]->count > 0) {
            std::swap(take, l.give[c]);
        } else {
            Shared& s = Lists();
            std::lock_guard<std::mutex> lock(s.mu);
            if (!s.full[c].empty()) {
                if (take != nullptr) {
                    s.spares.push_back(take);
                }
                take = s.full[c].back();
                s.full[c].pop_back();
            }
        }
    }
    if (take == nullptr || take->count == 0) {
        return ::operator new((c + 1) * kClassBytes);
    }
    void* block = take->items[--take->count];
    if (take->count > 0) {
        AskForWriting(take->items[take->count - 1], (c + 1) * kClassBytes);
    }
    return block;
}

void DeleteHandlerBlock(void* block, size_t bytes) {
    if (block == nullptr) {
        return;
    }
    if (!Pooled(bytes)) {
        ::operator delete(block);
        return;
    }
    const size_t c = ClassOf(bytes);
    Local& l = ThisThread();
    if (l.give[c] == nullptr) {
        if (l.take[c] != nullptr && l.take[c]->count < kBatch) {
            l.take[c]->items[l.take[c]->count++] = block;  // back where this thread takes from
            return;
        }
        Shared& s = Lists();
        std::lock_guard<std::mutex> lock(s.mu);
        l.give[c] = Spare(s);
    }
    Batch*& give = l.give[c];
    give->items[give->count++] = block;
    if (give->count == kBatch) {
        Shared& s = Lists();
        std::lock_guard<std::mutex> lock(s.mu);
        s.full[c].push_back(give);
        give = Spare(s);
    }
}

}  // namespace zeb
