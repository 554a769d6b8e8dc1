// Framework of the vendor operator stand-ins: one pair is a workspace query
// that records and validates its arguments and hands a launch closure to an
// executor, plus a one-line launch. See platform/vexa/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kri/kri_handles.h"
#include "vexa/vexa_ops.h"
#include "vexa/vexa_trace.h"

#define VEXA_EXPORT __attribute__((visibility("default")))

// The workspace query's signature: the pair's arguments, then the two
// out-parameters `workspaceSize` and `executor`.
#define VEXA_QUERY(name, ...) \
    extern "C" VEXA_EXPORT int name##GetWorkspaceSize(__VA_ARGS__, uint64_t* workspaceSize, kriOpExecutor** executor)

// First statement of a query body: returns at once in null mode, otherwise
// declares the Query `q` and leaves it open for chained .arg(...) calls.
#define VEXA_RECORD(q)                                                                            \
    if (::vexa::NullMode())                                                                       \
        return ::vexa::NullQuery(workspaceSize, executor);                                        \
    ::vexa::Query q(::std::string_view(__func__, sizeof(__func__) - 1), workspaceSize, executor); \
    q

// The launch of a pair; everything it does is common to all pairs.
#define VEXA_LAUNCH(name)                                                                                             \
    extern "C" VEXA_EXPORT int name(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream) { \
        if (::vexa::NullMode())                                                                                       \
            return 0;                                                                                                 \
        return ::vexa::Launch(#name, workspace, workspaceSize, executor, stream);                                     \
    }

namespace vexa {

namespace detail {
// The library's mark in the record's "lib" (core/mark.cpp, one per library).
extern const char kLibMark[];
}  // namespace detail

inline bool NullMode() {
    return __atomic_load_n(&vexaTraceNullModeFlag, __ATOMIC_RELAXED) != 0;
}

// Whether calls are recorded (off by default, see vexa_trace.h).
inline bool RecordOn() {
    return __atomic_load_n(&vexaTraceRecordFlag, __ATOMIC_RELAXED) != 0;
}

// Whether any fault or forced workspace size is set (then a query asks for
// its own), and the switches a query reads per tensor.
inline bool FaultsSet() {
    return __atomic_load_n(&vexaTraceFaultFlag, __ATOMIC_ACQUIRE) != 0;
}
inline bool AddressCheckOn() {
    return __atomic_load_n(&vexaTraceAddressCheckFlag, __ATOMIC_RELAXED) != 0;
}
inline bool DigestsOn() {
    return __atomic_load_n(&vexaTraceDigestsFlag, __ATOMIC_RELAXED) != 0;
}

// What a query does in null mode: workspace size 0, no executor.
int NullQuery(uint64_t* workspaceSize, kriOpExecutor** executor);

// Vendor dtype codes the element accessors read and write.
enum DType : int32_t {
    kFloat32 = KRI_DT_FLOAT,
    kFloat16 = KRI_DT_FLOAT16,
    kInt8 = KRI_DT_INT8,
    kInt32 = KRI_DT_INT32,
    kUInt8 = KRI_DT_UINT8,
    kInt16 = KRI_DT_INT16,
    kInt64 = KRI_DT_INT64,
    kFloat64 = KRI_DT_DOUBLE,
    kBool = KRI_DT_BOOL,
    kBFloat16 = KRI_DT_BF16,
};
inline constexpr std::initializer_list<int32_t> kFloatTypes = {kFloat32, kFloat16, kBFloat16, kFloat64};

// The name of a vendor dtype code ("int32"), "unknown" for a code without one.
const char* DTypeName(int32_t dtype);
// 8-bit float codes: such data means nothing without its scales.
inline bool IsFloat8(int32_t dtype) {
    return dtype == 34 || dtype == 35 || dtype == 36 || dtype == 37;
}

// Bytes per element of an accessible dtype, 0 for any other code.
int64_t ElementSize(int32_t dtype);
// Reads/writes element `index` (in elements from `base`) converted from/to
// double; throws std::invalid_argument for a dtype ElementSize does not know.
// Writes round to nearest (even) for floats and saturate for integers.
double ReadElement(int32_t dtype, const void* base, int64_t index);
void WriteElement(int32_t dtype, void* base, int64_t index, double value);

struct View;
// Fast paths of the computing pairs: a view whose elements lie row-major
// one after the other from its offset (size-1 dimensions aside), of a dtype
// the row functions take (float32, float16, bfloat16, float64).
bool Dense(const View& v);
// Elements [first, first + n) of a Dense view, read as double / written
// from double with the rounding of WriteElement.
void LoadRow(const View& v, int64_t first, int64_t n, double* out);
void StoreRow(const View& v, int64_t first, int64_t n, const double* in);

// A Dense view reduced to what the row functions read. A fast path decided
// at query time captures these rather than whole views: a small call then
// hands the queue's thread a line or two instead of several hundred bytes
// it must fetch from the querying core.
struct Rows {
    int32_t dtype = KRI_DT_UNDEFINED;
    int64_t offset = 0;
    int64_t numel = 0;
    void* data = nullptr;
};
Rows RowsOf(const View& v);
void LoadRow(const Rows& v, int64_t first, int64_t n, double* out);
void StoreRow(const Rows& v, int64_t first, int64_t n, const double* in);

// The dimensions of a view: inline up to kInline of them, so that reading a
// tensor argument and copying its view into a launch allocate nothing in
// the common case (a small call's query would otherwise spend most of its
// time in the C allocator); more spill to the heap.
class Dims {
public:
    static constexpr size_t kInline = 6;

    Dims() = default;
    Dims(const Dims& other) { *this = other; }
    Dims& operator=(const Dims& other) {
        if (this == &other)
            return *this;
        if (other.n_ > kInline) {
            assign(other.begin(), other.end());
        } else {
            n_ = other.n_;
            std::memcpy(inline_, other.inline_, sizeof(inline_));  // whole, without a loop
        }
        return *this;
    }

    void assign(const int64_t* first, const int64_t* last) {
        const auto n = static_cast<size_t>(last - first);
        if (n > kInline && n > n_)
            spill_.reset(new int64_t[n]);
        n_ = n;
        int64_t* out = data();
        for (size_t i = 0; i < n_; ++i)
            out[i] = first[i];
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    int64_t* data() { return n_ > kInline ? spill_.get() : inline_; }
    const int64_t* data() const { return n_ > kInline ? spill_.get() : inline_; }
    const int64_t* begin() const { return data(); }
    const int64_t* end() const { return data() + n_; }
    int64_t operator[](size_t i) const { return data()[i]; }
    int64_t& operator[](size_t i) { return data()[i]; }

    friend bool operator==(const Dims& a, const Dims& b) { return Equal(a.begin(), a.size(), b.begin(), b.size()); }
    friend bool operator==(const Dims& a, const std::vector<int64_t>& b) {
        return Equal(a.begin(), a.size(), b.data(), b.size());
    }
    friend bool operator==(const std::vector<int64_t>& a, const Dims& b) { return b == a; }

private:
    static bool Equal(const int64_t* a, size_t na, const int64_t* b, size_t nb) {
        if (na != nb)
            return false;
        for (size_t i = 0; i < na; ++i) {
            if (a[i] != b[i])
                return false;
        }
        return true;
    }

    size_t n_ = 0;
    int64_t inline_[kInline] = {};
    std::unique_ptr<int64_t[]> spill_;  // when more than kInline
};

// A tensor argument copied out of its handle at query time, so the launch
// does not depend on the handle. Element i is in logical row-major order
// over the view; the accessors check their indices and throw when out of
// range, which the launch reports as VEXA_STATUS_INTERNAL.
// Launch closures hold copies of views, which the launch reads on the
// queue's core: what it reads comes first, the name (read only for
// messages) last, and the storage dims stay with the query, which checks
// them.
struct View {
    bool present = false;  // false for a null handle (absent optional)
    int32_t dtype = KRI_DT_UNDEFINED;
    int32_t format = KRI_FORMAT_ND;
    Dims sizes;
    Dims strides;
    int64_t offset = 0;
    void* data = nullptr;
    int64_t numel = 0;            // valid once the query accepted the view
    int64_t storageElements = 0;  // product of the storage dims
    std::string name;

    int64_t rank() const { return static_cast<int64_t>(sizes.size()); }
    // Size of dimension d (negative counts from the end); 0 when out of range.
    int64_t size(int64_t d) const {
        if (d < 0)
            d += rank();
        return (d >= 0 && d < rank()) ? sizes[static_cast<size_t>(d)] : 0;
    }
    // Storage element index of logical element i, or of a multi-index.
    int64_t storageIndex(int64_t i) const;
    int64_t storageIndex(std::initializer_list<int64_t> index) const;

    double get(int64_t i) const;
    void set(int64_t i, double value) const;
    double at(std::initializer_list<int64_t> index) const;
    void put(std::initializer_list<int64_t> index, double value) const;
};

// Writes base + i into element i of `v`, so tests see that the launch ran
// and on which memory (exact while base + i fits the dtype's precision).
void FillPattern(const View& v, double base);

// What a launch closure sees.
struct LaunchContext {
    const char* op;
    void* workspace;
    uint64_t workspaceSize;
    void* stream;
    int64_t executorId;
};
using LaunchFn = std::function<void(LaunchContext&)>;

// An executor's launch closure, stored in place when it fits (executors are
// recycled, so a small call's closure then costs no allocation), else
// through a LaunchFn in the same place.
class Closure {
public:
    static constexpr size_t kCapacity = 1536;

    Closure() = default;
    ~Closure() { reset(); }
    Closure(const Closure&) = delete;
    Closure& operator=(const Closure&) = delete;

    template <class F>
    void emplace(F&& f) {
        using Fn = std::decay_t<F>;
        reset();
        if constexpr (sizeof(Fn) <= kCapacity && alignof(Fn) <= alignof(std::max_align_t)) {
            new (buf_) Fn(std::forward<F>(f));
            invoke_ = [](void* p, LaunchContext& c) { (*static_cast<Fn*>(p))(c); };
            destroy_ = [](void* p) { static_cast<Fn*>(p)->~Fn(); };
        } else {
            new (buf_) LaunchFn(std::forward<F>(f));
            invoke_ = [](void* p, LaunchContext& c) { (*static_cast<LaunchFn*>(p))(c); };
            destroy_ = [](void* p) { static_cast<LaunchFn*>(p)->~LaunchFn(); };
        }
    }
    void operator()(LaunchContext& c) { invoke_(buf_, c); }
    void reset() {
        if (destroy_ != nullptr)
            destroy_(buf_);
        invoke_ = nullptr;
        destroy_ = nullptr;
    }

private:
    // The pointers first: they share a line with the start of a small closure.
    void (*invoke_)(void*, LaunchContext&) = nullptr;
    void (*destroy_)(void*) = nullptr;
    alignas(std::max_align_t) unsigned char buf_[kCapacity];
};

// A dtype code in a message: "3 (int32)".
struct Dt {
    int32_t code;
};

namespace detail {
struct Executor;
// Executors come from a per-library pool: taken when a query starts, handed
// to the caller by accept(), returned by the launch or by a failed query.
Executor* AcquireExecutor();
void DiscardExecutor(Executor* ex);
Closure& LaunchOf(Executor* ex);

// The memory a tensor argument's view reaches, from its storage base to the
// end of its last element; its name starts at `nameAt` of a names string.
struct Reach {
    size_t nameAt;
    const void* data;
    uint64_t bytes;
};

inline void Put(std::ostringstream& os, Dt d) {
    os << d.code << " (" << DTypeName(d.code) << ')';
}
inline void Put(std::ostringstream& os, const std::vector<int64_t>& dims) {
    os << '[';
    for (size_t i = 0; i < dims.size(); ++i)
        os << (i ? ", " : "") << dims[i];
    os << ']';
}
inline void Put(std::ostringstream& os, const Dims& dims) {
    os << '[';
    for (size_t i = 0; i < dims.size(); ++i)
        os << (i ? ", " : "") << dims[i];
    os << ']';
}
template <class T>
void Put(std::ostringstream& os, const T& v) {
    os << v;
}
template <class... P>
std::string Concat(const P&... pieces) {
    std::ostringstream os;
    (Put(os, pieces), ...);
    return os.str();
}
}  // namespace detail

// One workspace query in progress. Arguments are recorded in order with
// arg(); checks are sticky: the first failure is kept and every later check
// passes without looking, so a body can run all its checks straight through
// and end with accept(), which then returns the failure instead. The error
// text reaching the caller is "<op>: <text>".
class Query {
public:
    // The pair's query function name, "<op>GetWorkspaceSize": a literal
    // that lives as long as the library, as executors do.
    Query(std::string_view queryFunctionName, uint64_t* workspaceSize, kriOpExecutor** executor);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    std::string_view op() const { return op_; }

    // ---- the record: one call per argument, in the pair's order ----
    // Inline: with the record off (the default) there is nothing to do.
    Query& arg(const char* name, const kriTensor* v) { return noted(name, v); }
    Query& arg(const char* name, const kriTensorList* v) { return noted(name, v); }
    Query& arg(const char* name, const kriIntArray* v) { return noted(name, v); }
    Query& arg(const char* name, double v) { return noted(name, v); }
    Query& arg(const char* name, int64_t v) { return noted(name, v); }
    Query& arg(const char* name, bool v) { return noted(name, v); }
    Query& arg(const char* name, uint32_t v) { return noted(name, v); }
    Query& arg(const char* name, const char* v) { return noted(name, v); }
    Query& arg(const char* name, kriTensor* v) { return arg(name, static_cast<const kriTensor*>(v)); }
    Query& arg(const char* name, kriTensorList* v) { return arg(name, static_cast<const kriTensorList*>(v)); }
    Query& arg(const char* name, kriIntArray* v) { return arg(name, static_cast<const kriIntArray*>(v)); }
    Query& arg(const char* name, char* v) { return arg(name, static_cast<const char*>(v)); }
    // Anything else would be recorded as the wrong kind.
    template <class T>
    Query& arg(const char* name, T v) = delete;

    // ---- reading arguments (each validates what it returns) ----
    // A required tensor: non-null, non-negative sizes, strides and offset,
    // the whole view inside its storage, a data address when non-empty.
    View view(const char* name, const kriTensor* t);
    // The same, but a null handle gives an absent view (present == false).
    View optionalView(const char* name, const kriTensor* t);
    // Elements are named "<name>[i]"; null elements are absent views.
    std::vector<View> views(const char* name, const kriTensorList* list);
    std::vector<int64_t> ints(const char* name, const kriIntArray* a);
    std::optional<std::vector<int64_t>> optionalInts(const char* name, const kriIntArray* a);
    // Copied: the caller's text lives only during the query.
    std::string text(const char* name, const char* s);

    // ---- checks; each returns whether the query is still good ----
    // Checks of an absent (optional) view pass.
    bool checkRank(const View& v, int64_t rank);
    bool checkDtype(const View& v, std::initializer_list<int32_t> allowed);
    // The dtype is one ReadElement/WriteElement handle.
    bool checkAccessible(const View& v);
    template <class... P>
    bool check(bool condition, const P&... pieces) {
        if (!failed_ && !condition)
            fail(VEXA_STATUS_INVALID_ARGUMENT, detail::Concat(pieces...));
        return !failed_;
    }
    bool ok() const { return !failed_; }

    // ---- the end of the body: exactly one of these is returned ----
    template <class... P>
    int reject(const P&... pieces) {
        return rejectWith(VEXA_STATUS_INVALID_ARGUMENT, pieces...);
    }
    template <class... P>
    int rejectWith(int status, const P&... pieces) {
        if (!failed_)
            fail(status, detail::Concat(pieces...));
        return finish();
    }
    // Success unless a check failed: sets the workspace size and a new
    // executor that runs `launch` when the pair's launch consumes it.
    template <class F>
    int accept(uint64_t workspaceBytes, F&& launch) {
        int status = 0;
        if (!prepareAccept(&workspaceBytes, &status))
            return status;
        detail::LaunchOf(executor()).emplace(std::forward<F>(launch));
        return completeAccept(workspaceBytes);
    }
    // Returns the kept failure (for an early exit once !ok()).
    int finish();

private:
    void fail(int status, std::string text);
    View readTensor(std::string_view name, const kriTensor* t, bool required);
    int record(int status, uint64_t workspace, int64_t executorId);
    template <class T>
    Query& noted(const char* name, T v) {
        if (recording_)
            recordArg(name, v);
        return *this;
    }
    void recordArg(const char* name, const kriTensor* v);
    void recordArg(const char* name, const kriTensorList* v);
    void recordArg(const char* name, const kriIntArray* v);
    void recordArg(const char* name, double v);
    void recordArg(const char* name, int64_t v);
    void recordArg(const char* name, bool v);
    void recordArg(const char* name, uint32_t v);
    void recordArg(const char* name, const char* v);
    Query& named(const char* name, const char* kind);
    detail::Executor* executor();
    bool prepareAccept(uint64_t* workspaceBytes, int* status);
    int completeAccept(uint64_t workspaceBytes);

    std::string_view op_;
    uint64_t* workspaceSize_;
    kriOpExecutor** executor_;
    bool recording_;  // fixed for the query: arguments and result go together
    std::string args_;
    // Holds what the launch will need (tensors read for digests, the memory
    // they reach and their names) from the start: its buffers are reused.
    detail::Executor* ex_ = nullptr;
    bool failed_ = false;
    bool finished_ = false;
    int status_ = 0;
    std::string message_;
};

// Common body of every launch (VEXA_LAUNCH).
int Launch(const char* op, void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

// Records a huge-memory hook call.
void RecordHook(const char* name, void* ptr, bool flag);

}  // namespace vexa
