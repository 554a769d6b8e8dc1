// The launch side: the executor registry, the common launch, hooks.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "../../common/prefetch.h"
#include "executor.h"
#include "json.h"
#include "vexa_op.h"

namespace vexa {

namespace {

// Executors are pooled, and recycled by the thread that queried them.
// Queries and launches run on different threads (the adapter's queue): a
// launch only marks its executor done, and the querying thread, which keeps
// the executors it handed out in order, empties and reuses the done ones.
// So the launch's thread writes one line of an executor and frees nothing;
// blocks allocated on one thread and freed on the other would cost more in
// the C allocator than the whole launch, and lines written on both would
// travel between cores on every call. Executors are made in chunks that
// live as long as the library, so a launch tells this library's handles
// from anything else by address, without a lock, and takes one by
// switching its state from live to running.
constexpr size_t kChunk = 64;
constexpr size_t kMaxChunks = size_t{1} << 14;  // a million executors
// A thread reuses its executors once it has this many handed out, and
// then looks at that many of them at once: each one's state is a line the
// launch's thread wrote, and asking for all of them before reading any
// overlaps their transfers instead of paying one on every query.
constexpr size_t kReclaimBatch = 32;

enum State : int { kIdle, kLive, kRunning, kDone, kDead };

struct Registry {
    std::atomic<detail::Executor*> chunks[kMaxChunks];  // arrays of kChunk executors
    std::atomic<size_t> chunkCount{0};
    std::mutex acquireMu;                    // the lists below, making chunks
    std::vector<detail::Executor*> idle;     // under acquireMu
    std::vector<detail::Executor*> orphans;  // handed out by threads that have ended (under acquireMu)
};

// Static storage, never destroyed, so a launch racing process exit finds a
// valid (possibly empty) registry; no heap block of it outlives an unload.
alignas(Registry) unsigned char g_registryStorage[sizeof(Registry)];

Registry& Reg() {
    static Registry* r = new (g_registryStorage) Registry;
    return *r;
}

// Executors queried but never launched are freed when the library unloads
// (their closures' code goes with it), not reported as leaks; so are idle
// and done ones. A chunk holding the executor of a launch still running is
// left to that launch.
struct RegistryCleanup {
    ~RegistryCleanup() {
        Registry& r = Reg();
        std::lock_guard<std::mutex> lock(r.acquireMu);
        const size_t n = r.chunkCount.exchange(0);
        size_t unlaunched = 0;
        for (size_t c = 0; c < n; ++c) {
            detail::Executor* chunk = r.chunks[c].exchange(nullptr);
            bool busy = false;
            for (size_t k = 0; k < kChunk; ++k) {
                int state = chunk[k].state.load();
                while (state != kRunning && !chunk[k].state.compare_exchange_weak(state, kDead)) {
                }
                if (state == kRunning) {
                    busy = true;
                } else if (state == kLive) {
                    ++unlaunched;
                }
            }
            if (!busy) {
                delete[] chunk;
                continue;
            }
            for (size_t k = 0; k < kChunk; ++k) {
                if (chunk[k].state.load() == kDead)
                    chunk[k].launch.reset();
            }
        }
        r.idle.clear();
        r.idle.shrink_to_fit();
        r.orphans.clear();
        r.orphans.shrink_to_fit();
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

detail::Executor* Take(kriOpExecutor* handle) {
    if (handle == nullptr)
        return nullptr;
    auto* ex = reinterpret_cast<detail::Executor*>(handle);
    Registry& r = Reg();
    if (!Owns(r, ex))
        return nullptr;
    int expected = kLive;
    return ex->state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel) ? ex : nullptr;
}

// Emptied for reuse, on the thread that reuses it (its closure's captures
// die here), when it is taken: its lines were asked for one query ahead.
void Empty(detail::Executor* ex) {
    ex->launch.reset();
    ex->reads.clear();
    ex->reach.clear();
    ex->names.clear();
    ex->state.store(kIdle, std::memory_order_relaxed);
}

// A reused executor's first lines (its header and the start of its closure,
// all of a small one) and the memory of its tensors' reach were last read by
// the launch's thread. Emptying it and the next query rewrite them: the
// first lines are asked for, for writing, one query ahead (without reading
// them: that would wait for them), the reach once the header is here.
constexpr size_t kRewrittenBytes = 320;

// Whether a handed-out executor may be emptied and reused: its launch has
// finished (the acquire pairs with the launch's release, so the closure is
// no longer in use).
bool Finished(const detail::Executor* ex) {
    return ex->state.load(std::memory_order_acquire) == kDone;
}

// The executors one querying thread handed out, oldest first, and the done
// ones it reuses. The registry owns them; a thread that ends leaves
// its executors to the registry (a pthread key's destructor: a
// thread_local with a destructor would keep the library from unloading).
struct LocalExecutors {
    std::deque<detail::Executor*> out;
    std::vector<detail::Executor*> idle;

    // Looks at the oldest handed-out executors: done ones become idle (to be
    // emptied when taken), others (still queued, or never to be launched)
    // go to the back.
    void reclaim() {
        const size_t n = std::min(out.size(), kReclaimBatch);
        for (size_t i = 0; i < n; ++i)
            platform_common::PrefetchForWrite(&out[i]->state, sizeof(out[i]->state));
        for (size_t i = 0; i < n; ++i) {
            detail::Executor* ex = out.front();
            out.pop_front();
            if (Finished(ex)) {
                idle.push_back(ex);
            } else {
                out.push_back(ex);
            }
        }
    }
};

thread_local LocalExecutors* t_executors = nullptr;

struct Locals {
    pthread_key_t key;
    bool keyMade = false;
    std::vector<LocalExecutors*> all;  // under the registry's acquireMu
};
Locals g_locals;

void ThreadEnded(void* p) {
    auto* l = static_cast<LocalExecutors*>(p);
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.acquireMu);
    r.orphans.insert(r.orphans.end(), l->out.begin(), l->out.end());
    r.idle.insert(r.idle.end(), l->idle.begin(), l->idle.end());
    std::erase(g_locals.all, l);
    delete l;
}

LocalExecutors& Local() {
    LocalExecutors* l = t_executors;
    if (l != nullptr)
        return *l;
    l = new LocalExecutors;
    Registry& r = Reg();
    {
        std::lock_guard<std::mutex> lock(r.acquireMu);
        if (!g_locals.keyMade)
            g_locals.keyMade = pthread_key_create(&g_locals.key, ThreadEnded) == 0;
        g_locals.all.push_back(l);
    }
    if (g_locals.keyMade)
        pthread_setspecific(g_locals.key, l);
    t_executors = l;
    return *l;
}

// At unload, before the executors go: no thread's end may call into this
// library any more, and the lists die with it.
struct LocalsCleanup {
    ~LocalsCleanup() {
        Registry& r = Reg();
        std::lock_guard<std::mutex> lock(r.acquireMu);
        if (g_locals.keyMade) {
            pthread_key_delete(g_locals.key);
            g_locals.keyMade = false;
        }
        for (LocalExecutors* l : g_locals.all)
            delete l;
        g_locals.all.clear();
        g_locals.all.shrink_to_fit();
    }
} g_localsCleanup;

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
    LocalExecutors& l = Local();
    if (l.idle.empty() && l.out.size() >= kReclaimBatch)
        l.reclaim();
    if (!l.idle.empty()) {
        Executor* ex = l.idle.back();
        l.idle.pop_back();
        Empty(ex);
        platform_common::PrefetchForWrite(ex->reach.data(),
                                          std::min<size_t>(ex->reach.capacity() * sizeof(Reach), 256));
        if (!l.idle.empty())
            platform_common::PrefetchForWrite(l.idle.back(), kRewrittenBytes);
        return ex;
    }
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.acquireMu);
    if (r.idle.empty()) {
        // Executors of threads that have ended, once their launches are done.
        size_t kept = 0;
        for (Executor* ex : r.orphans) {
            if (Finished(ex)) {
                r.idle.push_back(ex);
            } else {
                r.orphans[kept++] = ex;
            }
        }
        r.orphans.resize(kept);
    }
    if (r.idle.empty()) {
        const size_t n = r.chunkCount.load(std::memory_order_relaxed);
        if (n == kMaxChunks)
            throw std::bad_alloc();
        auto* chunk = new Executor[kChunk];
        r.idle.reserve(r.idle.size() + kChunk);
        for (size_t k = kChunk; k > 0; --k)
            r.idle.push_back(&chunk[k - 1]);
        r.chunks[n].store(chunk, std::memory_order_relaxed);
        r.chunkCount.store(n + 1, std::memory_order_release);
    }
    Executor* ex = r.idle.back();
    r.idle.pop_back();
    Empty(ex);  // an ended thread's idle ones and orphans are emptied only here
    return ex;
}

void DiscardExecutor(Executor* ex) {
    Empty(ex);
    Local().idle.push_back(ex);
}

Closure& LaunchOf(Executor* ex) {
    return ex->launch;
}

void PublishExecutor(Executor* ex) {
    Local().out.push_back(ex);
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
    detail::Executor* ex = Take(executor);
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
        // Done: its querying thread empties and reuses it. A library
        // unloading meanwhile has marked it dead and left it alone.
        int running = kRunning;
        ex->state.compare_exchange_strong(running, kDone, std::memory_order_release, std::memory_order_relaxed);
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
