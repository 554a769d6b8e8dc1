// Handler blocks come from the recycler the stand-ins use too
// (common/recycler.h). Every pooled block has kPooledBytes, whatever the
// handler's size: one size class, and the blocks in circulation are at most
// what is queued plus a few batches. The sanitizer build uses the allocator
// directly, so that a late use shows.
#include "frame/handler_pool.h"

#include <new>

#include "recycler.h"

namespace zeb {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPool = false;
#else
constexpr bool kPool = true;
#endif

struct HandlerTag;
using Blocks = zeb_common::Recycler<HandlerTag>;

bool Pooled(size_t bytes) {
    return kPool && bytes <= kPooledBytes;
}

// At unload, or at exit once the queue has drained: every kept block goes
// back to the allocator; blocks freed later go there directly.
struct BlocksCleanup {
    ~BlocksCleanup() {
        Blocks::close([](void* block) { ::operator delete(block); });
    }
} g_blocksCleanup;

}  // namespace

void* NewHandlerBlock(size_t bytes) {
    if (!Pooled(bytes)) {
        return ::operator new(bytes);
    }
    void* block = Blocks::take();
    return block != nullptr ? block : ::operator new(kPooledBytes);
}

void DeleteHandlerBlock(void* block, size_t bytes) {
    if (block != nullptr && (!Pooled(bytes) || !Blocks::give(block))) {
        ::operator delete(block);
    }
}

}  // namespace zeb
