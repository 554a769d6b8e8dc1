// The launch side: the executor registry, the common launch, hooks.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "executor.h"
#include "json.h"
#include "recycler.h"
#include "vexa_op.h"

namespace vexa {

namespace {

// Executors are made in chunks that live as long as the library, so that a
// launch tells this library's handles from anything else by address, without
// a lock, and takes one by switching its state from live to running. Once
// launched (or refused by a failed query) an executor is emptied and goes
// back through the recycler: queries take them on the calling thread and
// launches give them back on the queue's, so blocks of the C allocator
// would travel between the two threads on every call.
constexpr size_t kChunk = 64;
constexpr size_t kMaxChunks = size_t{1} << 14;  // a million executors

enum State : int { kIdle, kLive, kRunning };

struct ExecutorTag;
using Pool = zeb_common::Recycler<ExecutorTag>;

struct Registry {
    std::atomic<detail::Executor*> chunks[kMaxChunks];  // arrays of kChunk executors
    std::atomic<size_t> chunkCount{0};
    std::mutex mu;  // making chunks
    // Launches in progress, and whether the library is going away: the
    // cleanup frees the chunks only when no launch can be looking at them.
    std::atomic<int> launches{0};
    std::atomic<bool> closing{false};
};

// Static storage, never destroyed, so a launch racing process exit finds a
// valid (possibly empty) registry; no heap block of it outlives an unload.
alignas(Registry) unsigned char g_registryStorage[sizeof(Registry)];

Registry& Reg() {
    static Registry* r = new (g_registryStorage) Registry;
    return *r;
}

// At unload (or exit): the recycler first (no thread's end may call into
// this library any more), then the executors, the unlaunched ones counted
// as released. A launch still running (exit() while the queue's thread is
// in one) keeps everything: the process is ending.
struct RegistryCleanup {
    ~RegistryCleanup() {
        Pool::close(nullptr);  // the executors belong to the chunks
        Registry& r = Reg();
        r.closing.store(true);
        if (r.launches.load() != 0)
            return;
        std::lock_guard<std::mutex> lock(r.mu);
        const size_t n = r.chunkCount.exchange(0);
        size_t unlaunched = 0;
        for (size_t c = 0; c < n; ++c) {
            detail::Executor* chunk = r.chunks[c].exchange(nullptr);
            for (size_t k = 0; k < kChunk; ++k)
                unlaunched += chunk[k].state.load() == kLive ? 1 : 0;
            delete[] chunk;
        }
        for (size_t i = 0; i < unlaunched; ++i)
            vexaTraceExecutorReleased();
    }
} g_registryCleanup;

bool Owns(const Registry& r, const detail::Executor* ex) {
    const auto p = reinterpret_cast<uintptr_t>(ex);
    const size_t n = r.chunkCount.load(std::memory_order_acquire);
    for (size_t c = 0; c < n; ++c) {
        const auto first = reinterpret_cast<uintptr_t>(r.chunks[c].load(std::memory_order_relaxed));
        if (p >= first && p < first + kChunk * sizeof(detail::Executor))
            return (p - first) % sizeof(detail::Executor) == 0;
    }
    return false;
}

// Counts a launch in for as long as it may look at the chunks; none is
// counted in once the library is closing.
class LaunchScope {
public:
    LaunchScope() : r_(Reg()) {
        r_.launches.fetch_add(1);
        open_ = !r_.closing.load();
    }
    ~LaunchScope() { r_.launches.fetch_sub(1); }
    LaunchScope(const LaunchScope&) = delete;
    LaunchScope& operator=(const LaunchScope&) = delete;

    detail::Executor* take(kriOpExecutor* handle) const {
        if (!open_ || handle == nullptr)
            return nullptr;
        auto* ex = reinterpret_cast<detail::Executor*>(handle);
        if (!Owns(r_, ex))
            return nullptr;
        int expected = kLive;
        return ex->state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel) ? ex : nullptr;
    }

private:
    Registry& r_;
    bool open_ = false;
};

// Ready for reuse; its closure's captures die here.
void Empty(detail::Executor* ex) {
    ex->launch.reset();
    ex->reads.clear();
    ex->reach.clear();
    ex->names.clear();
    ex->state.store(kIdle, std::memory_order_relaxed);
}

void Recycle(detail::Executor* ex) {
    Empty(ex);
    Pool::give(ex);  // refused only while the library unloads, when the chunk goes anyway
}

// Whole bytes per element of a vendor dtype code, 0 where an element is not
// a whole number of bytes or the code is unknown.
int64_t DigestElementBytes(int32_t dtype) {
    switch (dtype) {
        case 2:
        case 4:
        case 12:
        case 34:
        case 35:
        case 36:
        case 37: return 1;
        case 1:
        case 6:
        case 27: return 2;
        case 0:
        case 3:
        case 8: return 4;
        case 9:
        case 11:
        case 16: return 8;
        case 17: return 16;
        default: return 0;
    }
}

uint32_t Crc32Update(uint32_t crc, const unsigned char* p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

// "reads": the CRC-32 (as zlib computes it) of each tensor's elements in
// logical row-major order, null where the dtype has no whole-byte element.
void AppendDigests(std::string& fields, const std::vector<View>& reads) {
    fields += ", \"reads\": [";
    for (size_t r = 0; r < reads.size(); ++r) {
        const View& v = reads[r];
        if (r != 0)
            fields += ", ";
        fields += "{\"name\": ";
        json::String(fields, v.name.c_str());
        fields += ", \"data\": ";
        json::Address(fields, v.data);
        fields += ", \"crc32\": ";
        const int64_t item = DigestElementBytes(v.dtype);
        if (item == 0) {
            fields += "null}";
            continue;
        }
        uint32_t crc = 0xFFFFFFFFu;
        for (int64_t i = 0; i < v.numel; ++i) {
            const auto* base = static_cast<const unsigned char*>(v.data);
            crc = Crc32Update(crc, base + v.storageIndex(i) * item, static_cast<size_t>(item));
        }
        json::UInt(fields, crc ^ 0xFFFFFFFFu);
        fields += '}';
    }
    fields += ']';
}

// Every tensor the query read must be live memory of the launch's device,
// which the stream names. A launch without a runtime stream (null, or a
// pointer the runtime did not make: callers with no device, such as the
// stand-in's own tests over host buffers) is not checked.
bool CheckAddresses(const detail::Executor& ex, void* stream, std::string* message) {
    if (!AddressCheckOn())
        return true;
    const int32_t device = kriStreamDevice(stream);
    if (device < 0)
        return true;
    for (const detail::Reach& r : ex.reach) {
        const int32_t holder = kriMemoryDevice(r.data, r.bytes);
        if (holder == device)
            continue;
        const char* name = ex.names.c_str() + r.nameAt;
        *message = holder < 0
                       ? detail::Concat(name, " is not live device memory (launch on device ", device, ")")
                       : detail::Concat(name, " is memory of device ", holder, ", not of the launch's device ", device);
        return false;
    }
    return true;
}

}  // namespace

namespace detail {

Executor* AcquireExecutor() {
    if (void* p = Pool::take())
        return static_cast<Executor*>(p);
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    const size_t n = r.chunkCount.load(std::memory_order_relaxed);
    if (n == kMaxChunks)
        throw std::bad_alloc();
    auto* chunk = new Executor[kChunk];
    r.chunks[n].store(chunk, std::memory_order_relaxed);
    r.chunkCount.store(n + 1, std::memory_order_release);
    for (size_t k = kChunk - 1; k > 0; --k)
        Pool::give(&chunk[k]);
    return &chunk[0];
}

void DiscardExecutor(Executor* ex) {
    Recycle(ex);
}

Closure& LaunchOf(Executor* ex) {
    return ex->launch;
}

void PublishExecutor(Executor* ex) {
    ex->state.store(kLive, std::memory_order_release);
}

}  // namespace detail

int NullQuery(uint64_t* workspaceSize, kriOpExecutor** executor) {
    if (workspaceSize != nullptr)
        *workspaceSize = 0;
    if (executor != nullptr)
        *executor = nullptr;
    return 0;
}

int Launch(const char* op, void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream) {
    // The launch consumes its executor whatever happens next.
    const LaunchScope scope;
    detail::Executor* ex = scope.take(executor);
    int status = vexaTraceFault(op, VEXA_STAGE_LAUNCH);
    std::string digests;
    if (status == 0) {
        std::string message;
        if (executor == nullptr) {
            status = VEXA_STATUS_BAD_EXECUTOR;
            message = "executor is null";
        } else if (ex == nullptr) {
            status = VEXA_STATUS_BAD_EXECUTOR;
            message = "unknown executor (already launched, or not made by this library)";
        } else if (ex->op != op) {
            status = VEXA_STATUS_BAD_EXECUTOR;
            message = detail::Concat("executor was made by ", ex->op, "GetWorkspaceSize");
        } else if (workspace == nullptr && workspaceSize > 0) {
            status = VEXA_STATUS_BAD_WORKSPACE;
            message = detail::Concat("workspace is null but its size is ", workspaceSize);
        } else if (workspaceSize < ex->workspace) {
            status = VEXA_STATUS_BAD_WORKSPACE;
            message = detail::Concat("workspace of ", workspaceSize, " bytes is smaller than the ", ex->workspace,
                                     " bytes queried");
        } else if (!CheckAddresses(*ex, stream, &message)) {
            status = VEXA_STATUS_BAD_ADDRESS;
        } else {
            if (!ex->reads.empty())
                AppendDigests(digests, ex->reads);
            // Touch every byte: a freed or short workspace shows under ASan.
            if (workspaceSize > 0)
                std::memset(workspace, 0xA5, workspaceSize);
            LaunchContext ctx{op, workspace, workspaceSize, stream, ex->id};
            try {
                ex->launch(ctx);
            } catch (const std::exception& e) {
                status = VEXA_STATUS_INTERNAL;
                message = e.what();
            } catch (...) {
                status = VEXA_STATUS_INTERNAL;
                message = "unknown error";
            }
        }
        if (status != 0) {
            kriSetRecentErrMsg((std::string(op) + ": " + message).c_str());
        }
    }

    if (RecordOn()) {
        std::string fields;
        fields.reserve(192);
        json::EntryHead(fields, "launch", op);
        fields += ", \"status\": ";
        json::Int(fields, status);
        fields += ", \"executor\": ";
        json::Int(fields, ex != nullptr ? ex->id : 0);
        fields += ", \"workspace\": ";
        json::Address(fields, workspace);
        fields += ", \"workspace_size\": ";
        json::UInt(fields, workspaceSize);
        fields += ", \"stream\": ";
        json::Address(fields, stream);
        fields += digests;
        vexaTraceAppend(fields.c_str());
    }
    if (ex != nullptr) {
        Recycle(ex);
        vexaTraceExecutorReleased();
    }
    return status;
}

void RecordHook(const char* name, void* ptr, bool flag) {
    if (NullMode() || !RecordOn())
        return;
    std::string fields;
    json::EntryHead(fields, "hook", name);
    fields += ", \"ptr\": ";
    json::Address(fields, ptr);
    fields += flag ? ", \"flag\": true" : ", \"flag\": false";
    // Runtime handles alive when the hook ran: shows whether the caller
    // released its handles before calling it.
    fields += ", \"live_handles\": ";
    json::Int(fields, kriInspectLiveHandles());
    vexaTraceAppend(fields.c_str());
}

}  // namespace vexa
