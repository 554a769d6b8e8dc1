// Helpers of the vendor stand-in tests: loading the built libraries by
// path, host-memory tensor handles, a clean record per test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kri/kri_handles.h"
#include "vexa/vexa_trace.h"
#include "zeb_test_support.h"

namespace vexa_test {

using Json = nlohmann::json;

// Entries of the call record of one kind ("query", "launch", "hook"), in order.
inline std::vector<Json> Entries(const std::string& kind, const std::string& op = "") {
    // An empty op matches calls of that kind whatever their op. The whole record is parsed again
    // on each call, so the result is a snapshot that later calls don't change.
    return zebtest::VexaCalls(kind, op);
}

// ---- libraries of the build ----

using zebtest::BuildDir;

// Owns one dlopen handle, which is never null once the constructor returns. Pointers taken from it
// must not be used after it is destroyed, since dlclose may unmap their code.
struct Library {
    void* handle = nullptr;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps these symbols from resolving references in libraries loaded later.
    explicit Library(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    ~Library() {
        if (handle != nullptr)
            dlclose(handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Null means not found, but a symbol whose address is 0 gives null too; get() throws in both
    // cases.
    void* find(const char* name) const { return dlsym(handle, name); }
    // F must be the exact function pointer type of the symbol, as nothing checks the cast.
    template <class F>
    F get(const char* name) const {
        void* p = find(name);
        if (p == nullptr)
            throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<F>(p);
    }
};

using LaunchFn = int (*)(void*, uint64_t, kriOpExecutor*, void*);
using MulAddQueryFn = int (*)(const kriTensor*, const kriTensor*, const kriTensor*, const kriTensor*, uint64_t*,
                              kriOpExecutor**);
using ProbeQueryFn = int (*)(const kriTensor*, const kriTensor*, const kriTensorList*, const kriIntArray*, double,
                             int64_t, bool, uint32_t, const char*, uint64_t*, kriOpExecutor**);

// libvexa.so of the build, opened once for the process.
inline const Library& DefaultVexa() {
    // Never deleted, so function pointers from it stay valid until the process ends. If the
    // constructor throws, the next call tries again.
    static Library* lib = new Library(BuildDir() + "/lib/libvexa.so");
    return *lib;
}

inline const Library& ProbeLib() {
    static Library* lib = new Library(BuildDir() + "/vexa_testing/libvexa_probe.so");
    return *lib;
}

// The default argument is evaluated only when lib is omitted, so passing another library doesn't
// open libvexa.so.
inline MulAddQueryFn MulAddQuery(const Library& lib = DefaultVexa()) {
    return lib.get<MulAddQueryFn>("krinnMulAddGetWorkspaceSize");
}
inline LaunchFn LaunchOf(const char* name, const Library& lib = DefaultVexa()) {
    return lib.get<LaunchFn>(name);
}

// ---- tensor handles over host buffers ----

struct TensorDeleter {
    void operator()(kriTensor* t) const { kriDestroyTensor(t); }
};
using TensorPtr = std::unique_ptr<kriTensor, TensorDeleter>;

// MakeTensor and TensorJson both take the format from here, so a handle and its expected record
// agree.
inline int32_t FormatOfRank(size_t rank) {
    switch (rank) {
        case 3: return KRI_FORMAT_NCL;
        case 4: return KRI_FORMAT_NCHW;
        case 5: return KRI_FORMAT_NCDHW;
        default: return KRI_FORMAT_ND;
    }
}

// Row-major strides in elements, built from the last dimension outwards: {2, 3, 4} gives 1, then
// 1*4 = 4, then 4*3 = 12, so {12, 4, 1}. Stopping at i > 1 keeps ranks 0 and 1 from indexing below
// zero.
inline std::vector<int64_t> Contiguous(const std::vector<int64_t>& sizes) {
    std::vector<int64_t> strides(sizes.size(), 1);
    for (size_t i = sizes.size(); i > 1; --i)
        strides[i - 2] = strides[i - 1] * sizes[i - 1];
    return strides;
}

// Strides, offset and storageElements count elements, not bytes. data is the start of the storage,
// not the view's first element, and the storage is described as one-dimensional.
inline TensorPtr MakeTensor(const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides, int64_t offset,
                            int32_t dtype, int64_t storageElements, void* data) {
    const int64_t storage[1] = {storageElements};
    return TensorPtr(kriCreateTensor(sizes.data(), sizes.size(), dtype, strides.data(), offset,
                                     FormatOfRank(sizes.size()), storage, 1, data));
}

// What a tensor argument's record must be.
inline Json TensorJson(const char* name, int32_t dtype, const std::vector<int64_t>& sizes,
                       const std::vector<int64_t>& strides, int64_t offset, int64_t storageElements, const void* data) {
    Json j = {{"kind", "tensor"},
              {"null", false},
              {"dtype", dtype},
              {"sizes", sizes},
              {"strides", strides},
              {"offset", offset},
              {"format", FormatOfRank(sizes.size())},
              {"storage_dims", std::vector<int64_t>{storageElements}},
              {"data", reinterpret_cast<uintptr_t>(data)}};
    // The key is left out rather than set to null, because JSON equality compares the key sets
    // too.
    if (name != nullptr)
        j["name"] = name;
    return j;
}

inline std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A float32 [2, 3, 4] mul_add over contiguous host buffers.
struct FloatMulAdd {
    // The buffers are declared before the handles, so the handles are destroyed first. Resizing a
    // vector later could leave its handle with a stale pointer.
    std::vector<float> a, b, c, out;
    TensorPtr ta, tb, tc, tout;
    // No expected result goes below -5, so a -7 left in out marks an element that was not written.
    FloatMulAdd() : a(24), b(24), c(8), out(24, -7.0f) {
        // Multiples of 0.25, whole numbers and halves are exact in float, so results can be
        // compared for equality.
        for (int i = 0; i < 24; ++i) {
            a[i] = 0.25f * static_cast<float>(i);
            b[i] = static_cast<float>(i % 5) - 2.0f;
        }
        for (int i = 0; i < 8; ++i)
            c[i] = 0.5f * static_cast<float>(i) - 1.0f;
        ta = MakeTensor({2, 3, 4}, {12, 4, 1}, 0, 0, 24, a.data());
        tb = MakeTensor({2, 3, 4}, {12, 4, 1}, 0, 0, 24, b.data());
        tc = MakeTensor({2, 1, 4}, {4, 4, 1}, 0, 0, 8, c.data());
        tout = MakeTensor({2, 3, 4}, {12, 4, 1}, 0, 0, 24, out.data());
    }
    // c has size 1 in the middle dimension, so that index drops out. For i = 18, batch is 1 and h
    // is 2: 4.5 + 1 * c[6] = 4.5 + 2 = 6.5.
    float Expected(int i) const {
        const int batch = i / 12, h = i % 4;
        return a[i] + b[i] * c[batch * 4 + h];
    }
    int Query(uint64_t* ws, kriOpExecutor** ex, const Library& lib = DefaultVexa()) const {
        return MulAddQuery(lib)(ta.get(), tb.get(), tc.get(), tout.get(), ws, ex);
    }
};

// A float32 [2, 3, 4] mul_add over views: a is a slice at offset 4 of a
// [40] buffer, b a transposed view of a [24] buffer; c and out contiguous.
struct ViewMulAdd {
    std::vector<float> aStore, bStore, c, out;
    TensorPtr ta, tb, tc, tout;
    ViewMulAdd() : aStore(40), bStore(24), c(8, 0.5f), out(24) {
        // Each value encodes its storage index, so a wrong stride or offset shows up in the
        // result.
        for (size_t i = 0; i < aStore.size(); ++i)
            aStore[i] = static_cast<float>(i);
        for (size_t i = 0; i < bStore.size(); ++i)
            bStore[i] = -static_cast<float>(i);
        // Element [1][2][3] sits at 4 + 20 + 8 + 3 = 35, inside the 40; elements 16 to 23 lie
        // between the batches and belong to neither.
        ta = MakeTensor({2, 3, 4}, {20, 4, 1}, 4, 0, 40, aStore.data());
        // Element [0][1][2] sits at 1 + 2*3 = 7 and reads -7; contiguous strides would reach 6.
        tb = MakeTensor({2, 3, 4}, {12, 1, 3}, 0, 0, 24, bStore.data());
        tc = MakeTensor({2, 1, 4}, {4, 4, 1}, 0, 0, 8, c.data());
        tout = MakeTensor({2, 3, 4}, {12, 4, 1}, 0, 0, 24, out.data());
    }
    int Query(uint64_t* ws, kriOpExecutor** ex) const {
        return MulAddQuery()(ta.get(), tb.get(), tc.get(), tout.get(), ws, ex);
    }
};

// Resets the record, the faults and null mode around each test.
class VexaTest : public ::testing::Test {
protected:
    // A derived fixture that overrides this must call it, or it starts with the state left by
    // earlier tests.
    void SetUp() override {
        vexaSetNullMode(0);
        vexaClearFaults();
        vexaTraceClear();
    }
    // The record is left as it is; the next SetUp clears it.
    void TearDown() override {
        vexaSetNullMode(0);
        vexaClearFaults();
    }
};

}  // namespace vexa_test
