// Storage of queued launch handlers. A handler is made on the calling
// thread and destroyed on the device queue's thread once it has run: with
// the C allocator, blocks that always travel from one thread to the other
// make both threads take its arena lock on every launch. Handlers of up to
// kPooledBytes are recycled through per-thread batches instead.
#pragma once

#include <cstddef>

namespace zeb {

inline constexpr size_t kPooledBytes = 1024;

void* NewHandlerBlock(size_t bytes);
void DeleteHandlerBlock(void* block, size_t bytes);

}  // namespace zeb
