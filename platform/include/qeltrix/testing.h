// Test and benchmark controls of the simulated `npu` device. Also reachable
// from Python as torch.ops.qeltrix.* (see platform/adapter/README.md).
#pragma once

#include <cstdint>

#include <ATen/Tensor.h>

#include "qeltrix/qeltrix.h"

namespace qeltrix::testing {

enum class QueueMode { Sync, Async };

// Chosen at load by QELTRIX_QUEUE_MODE=sync|async (default async).
QELTRIX_API QueueMode queue_mode();
// Waits for the queue before switching; a pending error stays pending.
QELTRIX_API void set_queue_mode(QueueMode mode);

// Holds the submission thread: queued commands run only after release()
// or when a synchronising operation drains the queue.
QELTRIX_API void queue_hold();
QELTRIX_API void queue_release();
QELTRIX_API bool queue_held();
// Depth of the asynchronous ring (QELTRIX_QUEUE_DEPTH at load, default
// 1024, at most 65536): a submitter waits while that many commands are
// queued. Setting it drains the queue first.
QELTRIX_API int64_t queue_depth();
QELTRIX_API void set_queue_depth(int64_t depth);
// Number of commands submitted but not yet run.
QELTRIX_API int64_t queue_pending();

// Waits for every queued command (even a held queue); raises the first error
// a queued command reported since the last synchronisation, then clears it.
QELTRIX_API void synchronize();

// Overrides the internal format of an existing device tensor's storage.
QELTRIX_API void set_format(const at::Tensor& tensor, int64_t format);
// Internal format of the device block holding `address`, for memory a test
// only knows by address (an operator's freed working output). A block freed
// but not yet reused keeps the format of its last storage.
QELTRIX_API int64_t format_at(uintptr_t address);

// Allocator.
enum class PoisonMode {
    Off,     // reclaimed blocks are cached as they are
    Poison,  // reclaimed blocks are filled with kPoisonByte
    Free,    // reclaimed blocks go back to free(), exact sizes, no cache
};
constexpr unsigned char kPoisonByte = 0xA5;
// QELTRIX_ALLOC_POISON=off|poison|free at load.
QELTRIX_API PoisonMode poison_mode();
QELTRIX_API void set_poison_mode(PoisonMode mode);
// Requested bytes of the blocks held by storages on a device; -1 means
// pinned host memory.
QELTRIX_API int64_t live_bytes(int device);
// Requested bytes of freed blocks the queue has not yet passed.
QELTRIX_API int64_t pending_bytes(int device);
// Capacity of each device in bytes (QELTRIX_DEVICE_CAPACITY at load,
// default a quarter of the machine's memory, at most 8 GiB). Cached blocks
// count against it until released.
QELTRIX_API int64_t capacity();
QELTRIX_API void set_capacity(int64_t bytes);
// Makes the host refuse device and pinned blocks beyond `bytes` in all
// (reserved bytes of every pool), as a memory limit of the process would;
// -1 (the default) for no limit.
QELTRIX_API void set_host_limit(int64_t bytes);
QELTRIX_API int64_t host_limit();
// Bytes the allocator holds from the host now (every block of every pool:
// live, waiting for the queue, cached).
QELTRIX_API int64_t host_bytes();

// Devices (the calling thread's current device).
QELTRIX_API int current_device();
QELTRIX_API void set_device(int device);
QELTRIX_API int device_count();

}  // namespace qeltrix::testing
