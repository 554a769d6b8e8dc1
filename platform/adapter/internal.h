// Pieces of the simulated device shared between the adapter's sources.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <ATen/Tensor.h>
#include <ATen/core/CachingHostAllocator.h>
#include <c10/core/Allocator.h>
#include <c10/core/CachingDeviceAllocator.h>
#include <c10/core/Device.h>

#include "qeltrix/testing.h"

namespace qeltrix::detail {

constexpr c10::DeviceIndex kDeviceCount = 2;
constexpr int64_t kDefaultFormat = 2;  // plain ND

// ---- platform variables (settings.cpp) ----
constexpr uint64_t kMaxQueueDepth = 65536;
// QELTRIX_QUEUE_MODE, QELTRIX_QUEUE_DEPTH, QELTRIX_DEVICE_CAPACITY and
// QELTRIX_ALLOC_POISON as read at load; `error` names the first variable
// whose value was refused (the others keep their defaults).
struct Settings {
    testing::QueueMode queue_mode;
    uint64_t queue_depth;
    int64_t capacity;
    testing::PoisonMode poison;
    std::string error;
};
const Settings& settings();
// Raises the refusal, if any: called by every device operation.
void check_settings();
// Mode names, in any case.
std::optional<testing::QueueMode> queue_mode_named(std::string_view name);
std::optional<testing::PoisonMode> poison_mode_named(std::string_view name);

// ---- devices (device.cpp) ----
c10::DeviceIndex current_device();
void set_current_device(c10::DeviceIndex index);  // checked
void check_device_index(int64_t index);
// A concrete index: -1 becomes the current device.
c10::DeviceIndex resolve_device(c10::DeviceIndex index);

// ---- command queue (queue.cpp) ----
// Queue positions: every queued command gets the next sequence number;
// `completed` is the number of the last one that finished.
uint64_t queue_submitted();
uint64_t queue_completed();
// True on the submission thread (which never waits for itself).
bool on_submission_thread();
// Runs `fn` in stream order: inline in the synchronous mode, else queued.
void submit(std::function<int()> fn, std::string_view name);
// Waits until the queue has run everything submitted so far (even if held);
// does not raise pending errors.
void drain();
// Waits until the queue has run command `seq`, unless it is held; returns
// false when it could not wait (held queue, or on the submission thread).
bool wait_for_position(uint64_t seq);
// drain(), then raises the first error a queued command reported.
void synchronize();

// ---- the fork rule (queue.cpp) ----
// Raises in a child forked from a process that had used the device.
void check_not_forked();
// Marks the device as used by this process (memory or commands).
void note_device_used();
bool forked_after_use();

// ---- allocator (allocator.cpp) ----
struct Block {
    void* ptr = nullptr;
    size_t size = 0;               // bytes requested
    size_t reserved = 0;           // bytes taken from the device
    c10::DeviceIndex device = -1;  // -1: pinned host memory
    std::atomic<int64_t> format{kDefaultFormat};
    uint64_t free_tag = 0;  // queue position when freed
};

c10::DeviceAllocator* device_allocator();
at::HostAllocator* pinned_allocator();
bool is_pinned_ptr(const void* ptr);
// Device of the block holding `ptr`; -2 when it is not ours.
c10::DeviceIndex device_of_ptr(const void* ptr);
// Reclaims blocks the queue has passed (called by the submission thread).
void reclaim_passed();
bool has_pending_blocks();
// Whether reclaimed blocks are poisoned or freed (a fault-finding mode).
bool reclaim_eagerly();
// Grows (or shrinks) a device storage to `nbytes`, keeping its content
// (copied in stream order) and its format.
void resize_storage_bytes(const c10::Storage& storage, size_t nbytes);

void device_free(void* ctx);
// The block behind a DataPtr when our device allocator made it.
inline Block* device_block(const c10::DataPtr& data) {
    return data.get_deleter() == &device_free ? static_cast<Block*>(data.get_context()) : nullptr;
}

// ---- host view of device memory (kernels.cpp) ----
// A CPU tensor aliasing the memory of a device (or CPU) tensor; the caller
// makes sure the queue is done with it.
at::Tensor host_alias(const at::Tensor& t);

}  // namespace qeltrix::detail
