// Device and pinned host memory. Blocks freed while commands are queued are
// reused only once the queue has passed the free (stream-ordered reuse).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <c10/util/Exception.h>

#include "internal.h"
#include "kri/kri_runtime.h"
#include "qeltrix/testing.h"

namespace qeltrix::detail {
namespace {

constexpr size_t kGranule = 512;
constexpr int kPinnedPool = kDeviceCount;

struct Pool {
    size_t reserved = 0;  // bytes of every block held: live, pending, cached
    size_t live = 0;      // requested bytes of blocks held by storages
    size_t pending_bytes = 0;
    std::deque<Block*> pending;                             // freed, queue not yet past; tags ascending
    std::unordered_map<size_t, std::vector<Block*>> cache;  // by reserved size
};

// The queue's thread reads the poison mode after every command, and the
// allocating thread writes the pending count on every free: each has a line
// of its own, or every free would take the line from the other core.
struct State {
    std::mutex mu;
    Pool pools[kDeviceCount + 1];            // devices, then pinned host memory
    std::map<uintptr_t, Block*> by_address;  // every block held
    int64_t host_limit = -1;                 // test control: bytes the host provides, -1 no limit (under mu)
    alignas(64) std::atomic<size_t> pending_blocks{0};
    alignas(64) std::atomic<testing::PoisonMode> poison{settings().poison};
    std::atomic<int64_t> capacity{settings().capacity};
};

State& state() {
    static State* s = new State;  // never destroyed: frees can come late
    return *s;
}

int pool_index(c10::DeviceIndex device) {
    return device < 0 ? kPinnedPool : device;
}

// Device memory comes from the runtime, which then knows its device;
// pinned blocks are host memory. Null when the host refuses.
size_t host_bytes_locked(const State& s) {
    size_t held = 0;
    for (const Pool& pool : s.pools) {
        held += pool.reserved;
    }
    return held;
}

void* take_memory(const State& s, c10::DeviceIndex device, size_t bytes) {
    if (s.host_limit >= 0 && host_bytes_locked(s) + bytes > static_cast<uint64_t>(s.host_limit)) {
        return nullptr;
    }
    void* ptr = nullptr;
    if (device < 0) {
        if (posix_memalign(&ptr, 64, bytes) != 0) {
            ptr = nullptr;
        }
    } else if (kriMalloc(&ptr, bytes, device) != 0) {
        ptr = nullptr;
    }
    return ptr;
}

void release_block(State& s, Pool& pool, Block* b) {
    s.by_address.erase(reinterpret_cast<uintptr_t>(b->ptr));
    pool.reserved -= b->reserved;
    if (b->device < 0) {
        std::free(b->ptr);
    } else {
        kriFree(b->ptr);
    }
    delete b;
}

void flush_cache(State& s, Pool& pool) {
    for (auto& [size, blocks] : pool.cache) {
        for (Block* b : blocks) {
            release_block(s, pool, b);
        }
    }
    pool.cache.clear();
}

// The queue has passed the block's free: it may be handed out again.
void reclaim(State& s, Pool& pool, Block* b) {
    switch (s.poison.load(std::memory_order_relaxed)) {
        case testing::PoisonMode::Free: release_block(s, pool, b); return;
        case testing::PoisonMode::Poison: std::memset(b->ptr, testing::kPoisonByte, b->reserved); break;
        case testing::PoisonMode::Off: break;
    }
    pool.cache[b->reserved].push_back(b);
}

void reclaim_passed_locked(State& s) {
    if (s.pending_blocks.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const uint64_t done = queue_completed();
    for (Pool& pool : s.pools) {
        while (!pool.pending.empty() && pool.pending.front()->free_tag <= done) {
            Block* b = pool.pending.front();
            pool.pending.pop_front();
            pool.pending_bytes -= b->size;
            // Written under mu only: a plain store, not a locked instruction.
            s.pending_blocks.store(s.pending_blocks.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            reclaim(s, pool, b);
        }
    }
}

Block* take_cached(Pool& pool, size_t reserved) {
    auto it = pool.cache.find(reserved);
    if (it == pool.cache.end() || it->second.empty()) {
        return nullptr;
    }
    Block* b = it->second.back();
    it->second.pop_back();
    return b;
}

[[noreturn]] void out_of_memory(c10::DeviceIndex device, size_t nbytes, int64_t capacity, const Pool& pool) {
    TORCH_CHECK_WITH(OutOfMemoryError, false, "npu out of memory: tried to allocate ", nbytes, " bytes on device ",
                     static_cast<int>(device), " (capacity ", capacity, " bytes, ", pool.live, " bytes allocated, ",
                     pool.pending_bytes, " bytes waiting for the queue)");
    std::abort();  // unreachable
}

// What a device does before it reports out of memory: cached blocks go
// back, and, if that is not `enough` and the queue is not held, it waits
// for the commands queued so far (blocks freed behind them, and blocks their
// captures hold, are freed by then), and gives back what they freed too.
// `all`: every pool, for memory the host refused; else only `pool`, for its
// capacity.
template <class Enough>
void give_back(State& s, std::unique_lock<std::mutex>& lock, Pool& pool, bool all, Enough enough) {
    const auto flush = [&] {
        if (all) {
            for (Pool& p : s.pools) {
                flush_cache(s, p);
            }
        } else {
            flush_cache(s, pool);
        }
    };
    flush();
    const uint64_t last = queue_submitted();
    if (enough() || queue_completed() >= last) {
        return;
    }
    lock.unlock();
    const bool passed = wait_for_position(last);
    lock.lock();
    if (passed) {
        reclaim_passed_locked(s);
        flush();
    }
}

Block* allocate_block(c10::DeviceIndex device, size_t nbytes) {
    check_settings();
    check_not_forked();
    note_device_used();
    State& s = state();
    const bool pinned = device < 0;
    const int64_t capacity = s.capacity.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(s.mu);
    Pool& pool = s.pools[pool_index(device)];
    if (!pinned && nbytes > static_cast<uint64_t>(capacity)) {
        out_of_memory(device, nbytes, capacity, pool);
    }
    TORCH_CHECK_WITH(OutOfMemoryError, nbytes <= (SIZE_MAX >> 1), "pinned host allocation of ", nbytes,
                     " bytes is too large");

    const bool exact = s.poison.load(std::memory_order_relaxed) == testing::PoisonMode::Free;
    // Exact sizes under `free`, so the address sanitizer sees every overrun.
    const size_t reserved =
        exact ? std::max<size_t>(nbytes, 1) : std::max<size_t>((nbytes + kGranule - 1) / kGranule * kGranule, kGranule);
    // Blocks freed behind queued commands are reclaimed when the cache has
    // no block of the size asked for, not on every allocation: how far the
    // queue has got is a line its thread writes on every command, and each
    // read of it costs the calling thread a transfer from the other core.
    // The queue's thread reclaims them before it parks, and so does every
    // synchronisation.
    Block* b = exact ? nullptr : take_cached(pool, reserved);
    if (b == nullptr) {
        reclaim_passed_locked(s);
        if (!exact) {
            b = take_cached(pool, reserved);
        }
    }
    if (b == nullptr) {
        const auto fits = [&] { return pinned || pool.reserved + reserved <= static_cast<uint64_t>(capacity); };
        if (!fits()) {
            give_back(s, lock, pool, false, fits);
            if (!fits()) {
                out_of_memory(device, nbytes, capacity, pool);
            }
        }
        void* ptr = take_memory(s, device, reserved);
        if (ptr == nullptr) {
            // The host refused below the capacity (a memory limit of the
            // process or its container): the same again, over every pool.
            give_back(s, lock, pool, true, [] { return false; });
            ptr = take_memory(s, device, reserved);
        }
        if (ptr == nullptr) {
            TORCH_CHECK_WITH(OutOfMemoryError, false, "npu out of memory: the host could not provide ", reserved,
                             " bytes");
        }
        b = new Block;
        b->ptr = ptr;
        b->reserved = reserved;
        b->device = device;
        pool.reserved += reserved;
        s.by_address.emplace(reinterpret_cast<uintptr_t>(ptr), b);
    }
    b->size = nbytes;
    b->format.store(kDefaultFormat, std::memory_order_relaxed);
    pool.live += nbytes;
    return b;
}

void free_block(Block* b) {
    if (forked_after_use()) {
        return;  // the parent's block: this child's copy of it stays as it is
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    Pool& pool = s.pools[pool_index(b->device)];
    pool.live -= b->size;
    // Position first: commands queued up to here may still use the block.
    uint64_t tag = queue_submitted();
    if (queue_completed() >= tag) {
        reclaim(s, pool, b);
        return;
    }
    b->free_tag = tag;
    pool.pending.push_back(b);
    pool.pending_bytes += b->size;
    s.pending_blocks.store(s.pending_blocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void pinned_free(void* ctx) {
    free_block(static_cast<Block*>(ctx));
}

const Block* find_block(const State& s, const void* ptr) {
    auto p = reinterpret_cast<uintptr_t>(ptr);
    auto it = s.by_address.upper_bound(p);
    if (it == s.by_address.begin()) {
        return nullptr;
    }
    --it;
    return p < it->first + it->second->reserved ? it->second : nullptr;
}

struct NpuAllocator final : c10::DeviceAllocator {
    c10::DataPtr allocate(size_t nbytes) override {
        c10::DeviceIndex device = current_device();
        Block* b = allocate_block(device, nbytes);
        return {b->ptr, b, &device_free, c10::Device(c10::DeviceType::PrivateUse1, device)};
    }
    // Host access to device memory waits for the queue.
    void copy_data(void* dest, const void* src, std::size_t count) const override {
        drain();
        default_copy_data(dest, src, count);
    }
    bool initialized() override { return true; }
    void emptyCache(c10::MempoolId_t) override {
        check_not_forked();
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        reclaim_passed_locked(s);
        for (int i = 0; i < kDeviceCount; ++i) {
            flush_cache(s, s.pools[i]);
        }
    }
    // One queue serves every stream: queue order already protects the block.
    void recordStream(const c10::DataPtr&, c10::Stream) override {}
    c10::CachingDeviceAllocator::DeviceStats getDeviceStats(c10::DeviceIndex device) override {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        const Pool& pool = s.pools[resolve_device(device)];
        c10::CachingDeviceAllocator::DeviceStats stats;
        auto aggregate = static_cast<size_t>(c10::CachingAllocator::StatType::AGGREGATE);
        stats.allocated_bytes[aggregate].current = static_cast<int64_t>(pool.live);
        stats.requested_bytes[aggregate].current = static_cast<int64_t>(pool.live);
        stats.reserved_bytes[aggregate].current = static_cast<int64_t>(pool.reserved);
        return stats;
    }
    void resetAccumulatedStats(c10::DeviceIndex) override {}
    void resetPeakStats(c10::DeviceIndex) override {}
    std::pair<size_t, size_t> getMemoryInfo(c10::DeviceIndex device) override {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        auto capacity = static_cast<size_t>(s.capacity.load());
        size_t used = s.pools[resolve_device(device)].reserved;
        return {used < capacity ? capacity - used : 0, capacity};
    }
};

struct PinnedAllocator final : at::HostAllocator {
    c10::DataPtr allocate(size_t nbytes) override {
        Block* b = allocate_block(-1, nbytes);
        return {b->ptr, b, &pinned_free, c10::Device(c10::DeviceType::CPU)};
    }
    void copy_data(void* dest, const void* src, std::size_t count) const override {
        default_copy_data(dest, src, count);
    }
    bool record_event(void*, void*, c10::Stream) override { return true; }
    void empty_cache() override {
        check_not_forked();
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        reclaim_passed_locked(s);
        flush_cache(s, s.pools[kPinnedPool]);
    }
    at::HostStats get_stats() override { return {}; }
    void reset_accumulated_stats() override {}
    void reset_peak_stats() override {}
};

}  // namespace

void device_free(void* ctx) {
    free_block(static_cast<Block*>(ctx));
}

c10::DeviceAllocator* device_allocator() {
    static auto* a = new NpuAllocator;
    return a;
}

at::HostAllocator* pinned_allocator() {
    static auto* a = new PinnedAllocator;
    return a;
}

bool is_pinned_ptr(const void* ptr) {
    if (ptr == nullptr || forked_after_use()) {
        return false;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Block* b = find_block(s, ptr);
    return b != nullptr && b->device < 0;
}

c10::DeviceIndex device_of_ptr(const void* ptr) {
    check_not_forked();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Block* b = find_block(s, ptr);
    return b != nullptr && b->device >= 0 ? b->device : -2;
}

bool has_pending_blocks() {
    return state().pending_blocks.load(std::memory_order_relaxed) != 0;
}

bool reclaim_eagerly() {
    return state().poison.load(std::memory_order_relaxed) != testing::PoisonMode::Off;
}

void reclaim_passed() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    reclaim_passed_locked(s);
}

void resize_storage_bytes(const c10::Storage& storage, size_t nbytes) {
    c10::StorageImpl* impl = storage.unsafeGetStorageImpl();
    TORCH_CHECK(impl->resizable(), "Trying to resize storage that is not resizable");
    const size_t old_nbytes = impl->nbytes();
    int64_t format = kDefaultFormat;
    if (const Block* old = device_block(impl->data_ptr())) {
        format = old->format.load(std::memory_order_relaxed);
    }
    c10::DeviceIndex previous = current_device();
    set_current_device(resolve_device(impl->device().index()));
    c10::DataPtr fresh;
    try {
        fresh = device_allocator()->allocate(nbytes);
    } catch (...) {
        set_current_device(previous);
        throw;
    }
    set_current_device(previous);
    device_block(fresh)->format.store(format, std::memory_order_relaxed);
    void* dst = fresh.get();
    c10::DataPtr old = impl->set_data_ptr(std::move(fresh));
    impl->set_nbytes(nbytes);
    const size_t keep = std::min(old_nbytes, nbytes);
    if (keep > 0 && old.get() != nullptr) {
        // The old block lives until the copy has run.
        auto source = std::make_shared<c10::DataPtr>(std::move(old));
        submit(
            [source, dst, keep]() {
                std::memcpy(dst, source->get(), keep);
                return 0;
            },
            "resize_storage");
    }
}

}  // namespace qeltrix::detail

namespace qeltrix::testing {

PoisonMode poison_mode() {
    return detail::state().poison.load();
}

void set_poison_mode(PoisonMode mode) {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.poison.store(mode);
    if (mode == PoisonMode::Free) {
        // Cached blocks were sized for reuse; from now on none is kept.
        for (auto& pool : s.pools) {
            detail::flush_cache(s, pool);
        }
    }
}

int64_t live_bytes(int device) {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    return static_cast<int64_t>(s.pools[detail::pool_index(device < 0 ? -1 : detail::resolve_device(device))].live);
}

int64_t pending_bytes(int device) {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    detail::reclaim_passed_locked(s);
    return static_cast<int64_t>(
        s.pools[detail::pool_index(device < 0 ? -1 : detail::resolve_device(device))].pending_bytes);
}

int64_t format_at(uintptr_t address) {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    const detail::Block* b = detail::find_block(s, reinterpret_cast<const void*>(address));
    TORCH_CHECK(b != nullptr && b->device >= 0, "format_at: no npu block holds address ", address);
    return b->format.load(std::memory_order_relaxed);
}

int64_t capacity() {
    return detail::state().capacity.load();
}

void set_capacity(int64_t bytes) {
    TORCH_CHECK(bytes >= 0, "npu capacity must not be negative, got ", bytes);
    detail::state().capacity.store(bytes);
}

void set_host_limit(int64_t bytes) {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.host_limit = bytes < 0 ? -1 : bytes;
}

int64_t host_limit() {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.host_limit;
}

int64_t host_bytes() {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mu);
    return static_cast<int64_t>(detail::host_bytes_locked(s));
}

}  // namespace qeltrix::testing
