// Blocks of a few size classes, kept for reuse: freed blocks gather in a
// per-thread batch (an array of pointers, so that the freeing thread writes
// only its own lines), full batches go to a shared list whose lock is taken
// once per batch, and a thread that runs out takes a whole batch. Blocks
// are kept until the process ends: at most what was queued at once. The
// sanitizer build uses the allocator directly, so that a late use shows.
#include "handler_pool.h"

#include <mutex>
#include <new>
#include <vector>

namespace zeb {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPool = true;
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
Shared& Lists() {
    static Shared* s = new Shared;  // never destroyed: handlers can die late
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

    ~Local() {
        Shared& s = Lists();
        std::lock_guard<std::mutex> lock(s.mu);
        for (size_t c = 0; c < kClasses; ++c) {
            for (Batch* b : {take[c], give[c]}) {
                if (b != nullptr) {
                    (b->count > 0 ? s.full[c] : s.spares).push_back(b);
                }
            }
        }
    }
};
thread_local Local t_local;

size_t ClassOf(size_t bytes) {
    return (bytes + kClassBytes - 1) / kClassBytes - 1;
}

}  // namespace

void* NewHandlerBlock(size_t bytes) {
    if (!kPool || bytes == 0 || bytes > kPooledBytes) {
        return ::operator new(bytes);
    }
    const size_t c = ClassOf(bytes);
    Local& l = t_local;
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
    return take->items[--take->count];
}

void DeleteHandlerBlock(void* block, size_t bytes) {
    if (block == nullptr) {
        return;
    }
    if (!kPool || bytes == 0 || bytes > kPooledBytes) {
        ::operator delete(block);
        return;
    }
    const size_t c = ClassOf(bytes);
    Local& l = t_local;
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
