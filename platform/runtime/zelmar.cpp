// Runtime handles as plain heap records, their inspection, and the
// per-thread recent error text.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kri/kri_inspect.h"

struct kriTensor {
    std::vector<int64_t> sizes;
    std::vector<int64_t> strides;
    std::vector<int64_t> storageDims;
    int64_t offset = 0;
    kriDataType dtype = KRI_DT_UNDEFINED;
    kriFormat format = KRI_FORMAT_ND;
    void* data = nullptr;
};

struct kriIntArray {
    std::vector<int64_t> values;
};

struct kriTensorList {
    std::vector<const kriTensor*> elements;  // owned
};

namespace {

std::atomic<int64_t> g_liveHandles{0};
thread_local std::string t_recentErrMsg;

std::vector<int64_t> CopyDims(const int64_t* dims, uint64_t n) {
    if (dims == nullptr || n == 0) {
        return {};
    }
    return std::vector<int64_t>(dims, dims + n);
}

// snprintf rather than std::to_string: no unique symbols in this library.
void SetCountError(const char* text, uint64_t count) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%s %llu", text, static_cast<unsigned long long>(count));
    kriSetRecentErrMsg(buf);
}

}  // namespace

extern "C" {

kriTensor* kriCreateTensor(const int64_t* viewDims, uint64_t viewDimsNum, kriDataType dataType,
                           const int64_t* stride, int64_t offset, kriFormat format,
                           const int64_t* storageDims, uint64_t storageDimsNum, void* tensorData) {
    // A count without its array cannot be described; no handle rather than a wrong one.
    if (viewDims == nullptr && viewDimsNum > 0) {
        SetCountError("kriCreateTensor: viewDims is null but viewDimsNum is", viewDimsNum);
        return nullptr;
    }
    if (storageDims == nullptr && storageDimsNum > 0) {
        SetCountError("kriCreateTensor: storageDims is null but storageDimsNum is", storageDimsNum);
        return nullptr;
    }
    auto* t = new kriTensor;
    t->sizes = CopyDims(viewDims, viewDimsNum);
    // A missing stride array describes the view as contiguous.
    if (stride != nullptr) {
        t->strides = CopyDims(stride, viewDimsNum);
    } else {
        t->strides.assign(viewDimsNum, 1);
        for (uint64_t i = viewDimsNum; i > 1; --i) {
            t->strides[i - 2] = t->strides[i - 1] * t->sizes[i - 1];
        }
    }
    t->storageDims = CopyDims(storageDims, storageDimsNum);
    t->offset = offset;
    t->dtype = dataType;
    t->format = format;
    t->data = tensorData;
    g_liveHandles.fetch_add(1, std::memory_order_relaxed);
    return t;
}

kriStatus kriDestroyTensor(const kriTensor* tensor) {
    if (tensor != nullptr) {
        delete tensor;
        g_liveHandles.fetch_sub(1, std::memory_order_relaxed);
    }
    return 0;
}

kriIntArray* kriCreateIntArray(const int64_t* value, uint64_t size) {
    if (value == nullptr && size > 0) {
        SetCountError("kriCreateIntArray: value is null but size is", size);
        return nullptr;
    }
    auto* a = new kriIntArray;
    a->values = CopyDims(value, size);
    g_liveHandles.fetch_add(1, std::memory_order_relaxed);
    return a;
}

kriStatus kriDestroyIntArray(const kriIntArray* array) {
    if (array != nullptr) {
        delete array;
        g_liveHandles.fetch_sub(1, std::memory_order_relaxed);
    }
    return 0;
}

kriTensorList* kriCreateTensorList(const kriTensor* const* value, uint64_t size) {
    auto* l = new kriTensorList;
    if (value != nullptr) {
        l->elements.assign(value, value + size);
    } else {
        l->elements.assign(size, nullptr);
    }
    g_liveHandles.fetch_add(1, std::memory_order_relaxed);
    return l;
}

kriStatus kriDestroyTensorList(const kriTensorList* list) {
    if (list != nullptr) {
        for (const kriTensor* t : list->elements) {
            kriDestroyTensor(t);
        }
        delete list;
        g_liveHandles.fetch_sub(1, std::memory_order_relaxed);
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
    return t != nullptr ? t->sizes.size() : 0;
}
const int64_t* kriInspectTensorSizes(const kriTensor* t) {
    return t != nullptr ? t->sizes.data() : nullptr;
}
const int64_t* kriInspectTensorStrides(const kriTensor* t) {
    return t != nullptr ? t->strides.data() : nullptr;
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
    return t != nullptr ? t->storageDims.size() : 0;
}
const int64_t* kriInspectTensorStorageDims(const kriTensor* t) {
    return t != nullptr ? t->storageDims.data() : nullptr;
}
void* kriInspectTensorData(const kriTensor* t) {
    return t != nullptr ? t->data : nullptr;
}
uint64_t kriInspectIntArraySize(const kriIntArray* a) {
    return a != nullptr ? a->values.size() : 0;
}
const int64_t* kriInspectIntArrayData(const kriIntArray* a) {
    return a != nullptr ? a->values.data() : nullptr;
}
uint64_t kriInspectTensorListSize(const kriTensorList* l) {
    return l != nullptr ? l->elements.size() : 0;
}
const kriTensor* kriInspectTensorListAt(const kriTensorList* l, uint64_t i) {
    return (l != nullptr && i < l->elements.size()) ? l->elements[i] : nullptr;
}
int64_t kriInspectLiveHandles(void) {
    return g_liveHandles.load(std::memory_order_relaxed);
}

}  // extern "C"
