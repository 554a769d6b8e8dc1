// Runtime handles as plain heap records, their inspection, and the
// per-thread recent error text.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "kri/kri_handles.h"
#include "recycler.h"

// Each handle is one allocation, its arrays stored after the record, as a
// runtime's handles are: creating and destroying them is on every launch.
struct kriTensor {
    uint64_t rank;
    uint64_t storageRank;
    int64_t offset;
    kriDataType dtype;
    kriFormat format;
    void* data;
    int64_t dims[];  // sizes[rank], strides[rank], storage dims[storageRank]

    int64_t* sizes() { return dims; }
    int64_t* strides() { return dims + rank; }
    int64_t* storageDims() { return dims + 2 * rank; }
};

struct kriIntArray {
    uint64_t size;
    int64_t values[];
};

struct kriTensorList {
    uint64_t size;
    const kriTensor* elements[];  // owned
};

namespace {

// Live handles: created and destroyed are counted apart, each on a line of
// its own, because a launch creates its handles on the calling thread and
// the device queue's thread destroys them; one counter written by both
// would move between the two cores with every handle.
struct alignas(64) Counter {
    std::atomic<int64_t> n{0};
};
Counter g_created;
Counter g_destroyed;

// Small handle records are recycled (see recycler.h): a launch makes them
// on one thread and the queue's thread destroys them. The sanitizer build
// frees every record, so that a use after destroy still shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
constexpr size_t kRecordBytes = 256;  // a tensor of rank 8 with 8 storage dims takes 232

struct RecordTag;
using Records = zeb_common::Recycler<RecordTag>;

// At exit (or unload): every kept record back to the C allocator.
struct RecordsCleanup {
    ~RecordsCleanup() {
        Records::close([](void* p) { std::free(p); });
    }
} g_recordsCleanup;

thread_local std::string t_recentErrMsg;

// snprintf rather than std::to_string: no unique symbols in this library.
void SetCountError(const char* text, uint64_t count) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%s %llu", text, static_cast<unsigned long long>(count));
    kriSetRecentErrMsg(buf);
}

// Bytes of a record followed by `count` elements of `elementSize` bytes;
// the sizes come from the caller, so the arithmetic must not wrap.
template <class Record>
size_t RecordBytes(uint64_t count, size_t elementSize) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, elementSize, &bytes) || __builtin_add_overflow(bytes, sizeof(Record), &bytes)) {
        throw std::bad_alloc();
    }
    return bytes;
}

template <class Record>
Record* AllocateRecord(uint64_t count, size_t elementSize) {
    const size_t bytes = RecordBytes<Record>(count, elementSize);
    void* p = nullptr;
    if (kRecycle && bytes <= kRecordBytes) {
        p = Records::take();
        if (p == nullptr)
            p = std::malloc(kRecordBytes);
    } else {
        p = std::malloc(bytes);
    }
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    g_created.n.fetch_add(1, std::memory_order_relaxed);
    return static_cast<Record*>(p);
}

template <class Record>
void FreeRecord(const Record* r, uint64_t count, size_t elementSize) {
    void* p = const_cast<Record*>(r);
    if (!kRecycle || RecordBytes<Record>(count, elementSize) > kRecordBytes || !Records::give(p)) {
        std::free(p);
    }
    g_destroyed.n.fetch_add(1, std::memory_order_release);  // after its creation, for kriInspectLiveHandles
}

// A handful of values: a loop is cheaper than a call to memcpy (the build
// keeps the compiler from turning it back into one).
void CopyDims(int64_t* to, const int64_t* from, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        to[i] = from[i];
    }
}

// Live device allocations by start address. Launches look addresses up
// for every tensor they read: a shared lock and a tree walk. The lock is
// written by every lookup, on the queue's thread: whole lines of its own,
// shared with no other allocation.
struct Allocation {
    uint64_t size;
    int32_t device;
};
struct alignas(64) Memory {
    std::shared_mutex mu;
    std::map<uintptr_t, Allocation> live;
};
Memory& Mem() {
    static Memory* m = new Memory;  // never destroyed: frees can come late
    return *m;
}

struct Stream {
    int32_t device;
};
constexpr Stream kStreams[KRI_MAX_DEVICES] = {{0}, {1}, {2},  {3},  {4},  {5},  {6},  {7},
                                              {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};

}  // namespace

extern "C" {

kriStatus kriMalloc(void** ptr, uint64_t size, int32_t device) {
    if (ptr == nullptr) {
        kriSetRecentErrMsg("kriMalloc: ptr is null");
        return 1;
    }
    *ptr = nullptr;
    if (device < 0 || device >= KRI_MAX_DEVICES) {
        char buf[96];
        std::snprintf(buf, sizeof(buf), "kriMalloc: invalid device %d", device);
        kriSetRecentErrMsg(buf);
        return 1;
    }
    void* p = nullptr;
    if (size > (UINT64_MAX >> 1) || posix_memalign(&p, 64, size > 0 ? size : 1) != 0 || p == nullptr) {
        SetCountError("kriMalloc: the host could not provide the bytes asked for:", size);
        return 1;
    }
    Memory& m = Mem();
    {
        std::unique_lock<std::shared_mutex> lock(m.mu);
        m.live[reinterpret_cast<uintptr_t>(p)] = Allocation{size > 0 ? size : 1, device};
    }
    *ptr = p;
    return 0;
}

kriStatus kriFree(void* ptr) {
    if (ptr == nullptr) {
        return 0;
    }
    Memory& m = Mem();
    {
        std::unique_lock<std::shared_mutex> lock(m.mu);
        auto it = m.live.find(reinterpret_cast<uintptr_t>(ptr));
        if (it == m.live.end()) {
            kriSetRecentErrMsg("kriFree: not a live device allocation");
            return 1;
        }
        m.live.erase(it);
    }
    std::free(ptr);
    return 0;
}

int32_t kriMemoryDevice(const void* ptr, uint64_t size) {
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    if (size == 0) {
        size = 1;
    }
    if (p == 0 || p > UINTPTR_MAX - size) {
        return -1;
    }
    Memory& m = Mem();
    std::shared_lock<std::shared_mutex> lock(m.mu);
    auto it = m.live.upper_bound(p);
    if (it == m.live.begin()) {
        return -1;
    }
    --it;
    const uint64_t offset = p - it->first;
    return offset < it->second.size && size <= it->second.size - offset ? it->second.device : -1;
}

void* kriDeviceStream(int32_t device) {
    if (device < 0 || device >= KRI_MAX_DEVICES) {
        return nullptr;
    }
    return const_cast<Stream*>(&kStreams[device]);
}

int32_t kriStreamDevice(const void* stream) {
    const auto p = reinterpret_cast<uintptr_t>(stream);
    const auto first = reinterpret_cast<uintptr_t>(&kStreams[0]);
    if (p < first || p >= first + sizeof(kStreams) || (p - first) % sizeof(Stream) != 0) {
        return -1;
    }
    return kStreams[(p - first) / sizeof(Stream)].device;
}

kriTensor* kriCreateTensor(const int64_t* viewDims, uint64_t viewDimsNum, kriDataType dataType, const int64_t* stride,
                           int64_t offset, kriFormat format, const int64_t* storageDims, uint64_t storageDimsNum,
                           void* tensorData) {
    // A count without its array cannot be described; no handle rather than a wrong one.
    if (viewDims == nullptr && viewDimsNum > 0) {
        SetCountError("kriCreateTensor: viewDims is null but viewDimsNum is", viewDimsNum);
        return nullptr;
    }
    if (storageDims == nullptr && storageDimsNum > 0) {
        SetCountError("kriCreateTensor: storageDims is null but storageDimsNum is", storageDimsNum);
        return nullptr;
    }
    uint64_t count = 0;
    if (__builtin_mul_overflow(viewDimsNum, uint64_t{2}, &count) ||
        __builtin_add_overflow(count, storageDimsNum, &count)) {
        throw std::bad_alloc();
    }
    kriTensor* t = AllocateRecord<kriTensor>(count, sizeof(int64_t));
    t->rank = viewDimsNum;
    t->storageRank = storageDimsNum;
    t->offset = offset;
    t->dtype = dataType;
    t->format = format;
    t->data = tensorData;
    CopyDims(t->sizes(), viewDims, viewDimsNum);
    // A missing stride array describes the view as contiguous.
    if (stride != nullptr) {
        CopyDims(t->strides(), stride, viewDimsNum);
    } else if (viewDimsNum > 0) {
        int64_t* strides = t->strides();
        strides[viewDimsNum - 1] = 1;
        for (uint64_t i = viewDimsNum - 1; i > 0; --i) {
            strides[i - 1] = strides[i] * viewDims[i];
        }
    }
    CopyDims(t->storageDims(), storageDims, storageDimsNum);
    return t;
}

kriStatus kriDestroyTensor(const kriTensor* tensor) {
    if (tensor != nullptr) {
        FreeRecord(tensor, tensor->rank * 2 + tensor->storageRank, sizeof(int64_t));
    }
    return 0;
}

kriIntArray* kriCreateIntArray(const int64_t* value, uint64_t size) {
    if (value == nullptr && size > 0) {
        SetCountError("kriCreateIntArray: value is null but size is", size);
        return nullptr;
    }
    kriIntArray* a = AllocateRecord<kriIntArray>(size, sizeof(int64_t));
    a->size = size;
    CopyDims(a->values, value, size);
    return a;
}

kriStatus kriDestroyIntArray(const kriIntArray* array) {
    if (array != nullptr) {
        FreeRecord(array, array->size, sizeof(int64_t));
    }
    return 0;
}

kriTensorList* kriCreateTensorList(const kriTensor* const* value, uint64_t size) {
    kriTensorList* l = AllocateRecord<kriTensorList>(size, sizeof(const kriTensor*));
    l->size = size;
    for (uint64_t i = 0; i < size; ++i) {
        l->elements[i] = value != nullptr ? value[i] : nullptr;
    }
    return l;
}

kriStatus kriDestroyTensorList(const kriTensorList* list) {
    if (list != nullptr) {
        for (uint64_t i = 0; i < list->size; ++i) {
            kriDestroyTensor(list->elements[i]);
        }
        FreeRecord(list, list->size, sizeof(const kriTensor*));
    }
    return 0;
}

const char* kriGetRecentErrMsg(void) {
    return t_recentErrMsg.c_str();
}

void kriSetRecentErrMsg(const char* msg) {
    t_recentErrMsg = msg != nullptr ? msg : "";
}

uint64_t kriInspectTensorRank(const kriTensor* t) {
    return t != nullptr ? t->rank : 0;
}
const int64_t* kriInspectTensorSizes(const kriTensor* t) {
    return t != nullptr ? const_cast<kriTensor*>(t)->sizes() : nullptr;
}
const int64_t* kriInspectTensorStrides(const kriTensor* t) {
    return t != nullptr ? const_cast<kriTensor*>(t)->strides() : nullptr;
}
int64_t kriInspectTensorOffset(const kriTensor* t) {
    return t != nullptr ? t->offset : 0;
}
int32_t kriInspectTensorDataType(const kriTensor* t) {
    return t != nullptr ? t->dtype : KRI_DT_UNDEFINED;
}
int32_t kriInspectTensorFormat(const kriTensor* t) {
    return t != nullptr ? t->format : KRI_FORMAT_ND;
}
uint64_t kriInspectTensorStorageRank(const kriTensor* t) {
    return t != nullptr ? t->storageRank : 0;
}
const int64_t* kriInspectTensorStorageDims(const kriTensor* t) {
    return t != nullptr ? const_cast<kriTensor*>(t)->storageDims() : nullptr;
}
void* kriInspectTensorData(const kriTensor* t) {
    return t != nullptr ? t->data : nullptr;
}
void kriInspectTensor(const kriTensor* t, kriTensorView* view) {
    if (view == nullptr) {
        return;
    }
    if (t == nullptr) {
        *view = kriTensorView{0, nullptr, nullptr, 0, KRI_DT_UNDEFINED, KRI_FORMAT_ND, 0, nullptr, nullptr};
        return;
    }
    auto* m = const_cast<kriTensor*>(t);
    *view = kriTensorView{m->rank,   m->sizes(),     m->strides(),     m->offset, m->dtype,
                          m->format, m->storageRank, m->storageDims(), m->data};
}
uint64_t kriInspectIntArraySize(const kriIntArray* a) {
    return a != nullptr ? a->size : 0;
}
const int64_t* kriInspectIntArrayData(const kriIntArray* a) {
    return a != nullptr ? a->values : nullptr;
}
uint64_t kriInspectTensorListSize(const kriTensorList* l) {
    return l != nullptr ? l->size : 0;
}
const kriTensor* kriInspectTensorListAt(const kriTensorList* l, uint64_t i) {
    return (l != nullptr && i < l->size) ? l->elements[i] : nullptr;
}
int64_t kriInspectLiveHandles(void) {
    // Destroyed first: a handle counted there was created before.
    const int64_t destroyed = g_destroyed.n.load(std::memory_order_acquire);
    return g_created.n.load(std::memory_order_acquire) - destroyed;
}

}  // extern "C"
