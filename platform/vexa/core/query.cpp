// The workspace query side: recording, argument validation, the result.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "executor.h"
#include "json.h"
#include "vexa_op.h"

namespace vexa {

namespace {

constexpr std::string_view kQuerySuffix = "GetWorkspaceSize";

// The suffix comes off only when something is left in front of it. The result still points into
// the caller's literal, so no NUL follows its last character: code below prints it with a length
// or copies it into a std::string before passing it as a C string.
std::string_view BaseName(std::string_view name) {
    if (name.size() > kQuerySuffix.size() && name.ends_with(kQuerySuffix)) {
        name.remove_suffix(kQuerySuffix.size());
    }
    return name;
}

// a * b + c style arithmetic on sizes without signed overflow.
bool MulAdd(int64_t a, int64_t b, int64_t* acc) {
    int64_t product = 0;
    // A failed product leaves *acc alone, but a failed sum has already stored the wrapped value,
    // so a caller must drop the total on false.
    return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(*acc, product, acc);
}

// Bytes from the storage base to the end of element `last`; one byte per
// element for a code of unknown size.
uint64_t ReachBytes(int32_t dtype, int64_t last) {
    // Widened before the addition, so that the largest int64_t index does not overflow.
    const auto elements = static_cast<uint64_t>(last) + 1;
    uint64_t item = 1;
    switch (dtype) {
        case 29:
        // Rounded up so a half-used byte counts: last = 4 is 5 elements, (5 + 1) / 2 = 3 bytes.
        case 40: return (elements + 1) / 2;  // two 4-bit values per byte
        case 1:
        case 6:
        case 27: item = 2; break;
        case 0:
        case 3:
        case 8: item = 4; break;
        case 9:
        case 11:
        case 16: item = 8; break;
        case 17: item = 16; break;
        default: break;
    }
    uint64_t bytes = 0;
    // Saturates instead of wrapping: 2^61 elements of 8 bytes would wrap to 0 and make a huge
    // reach look empty.
    return __builtin_mul_overflow(elements, item, &bytes) ? UINT64_MAX : bytes;
}

}  // namespace

// A null out-parameter becomes the kept failure instead of an early return, so the body still runs
// and its arguments are still recorded. The accept path relies on this: once failed_ is known to
// be false, both pointers can be written through.
Query::Query(std::string_view queryFunctionName, uint64_t* workspaceSize, kriOpExecutor** executor)
    : op_(BaseName(queryFunctionName)),
      workspaceSize_(workspaceSize),
      executor_(executor),
      recording_(RecordOn()),
      ex_(detail::AcquireExecutor()) {
    if (recording_)
        args_.reserve(512);
    if (workspaceSize_ == nullptr) {
        fail(VEXA_STATUS_NULL_ARGUMENT, "workspaceSize is null");
    } else if (executor_ == nullptr) {
        fail(VEXA_STATUS_NULL_ARGUMENT, "executor is null");
    }
}

Query::~Query() {
    if (!finished_) {
        // A pair returned without accept()/reject(): a bug in the pair.
        std::fprintf(stderr, "vexa: %.*sGetWorkspaceSize returned without accept() or reject()\n",
                     static_cast<int>(op_.size()), op_.data());
        std::abort();
    }
    // Still set when the query failed or a fault was injected; completeAccept() clears it once the
    // caller holds the executor. Discarding also drops the reads, reach and names gathered so far.
    if (ex_ != nullptr)
        detail::DiscardExecutor(ex_);
}

detail::Executor* Query::executor() {
    return ex_;
}

// Opens the argument's JSON object and leaves it open: the caller must append the value and the
// closing brace. The separating comma depends on args_ being empty, so nothing else may be written
// there first.
Query& Query::named(const char* name, const char* kind) {
    if (!args_.empty())
        args_ += ',';
    args_ += "{\"name\":";
    json::String(args_, name);
    args_ += ",\"kind\":\"";
    args_ += kind;
    args_ += '"';
    return *this;
}

void Query::recordArg(const char* name, const kriTensor* v) {
    if (!args_.empty())
        args_ += ',';
    // Writes a whole object, name and kind included, which is why this overload adds its own comma
    // and does not go through named().
    json::Tensor(args_, name, v);
}

void Query::recordArg(const char* name, const kriTensorList* v) {
    named(name, "tensor_list");
    if (v == nullptr) {
        args_ += ",\"null\":true}";
        return;
    }
    args_ += ",\"null\":false,\"elements\":[";
    const uint64_t n = kriInspectTensorListSize(v);
    for (uint64_t i = 0; i < n; ++i) {
        if (i != 0)
            args_ += ',';
        // List elements are recorded without a name; their position in the array identifies them.
        json::Tensor(args_, nullptr, kriInspectTensorListAt(v, i));
    }
    args_ += "]}";
}

void Query::recordArg(const char* name, const kriIntArray* v) {
    named(name, "int_array");
    if (v == nullptr) {
        args_ += ",\"null\":true}";
        return;
    }
    args_ += ",\"null\":false,\"values\":";
    json::Ints(args_, kriInspectIntArrayData(v), kriInspectIntArraySize(v));
    args_ += '}';
}

void Query::recordArg(const char* name, double v) {
    named(name, "double");
    args_ += ",\"value\":";
    json::Double(args_, v);
    args_ += '}';
}

void Query::recordArg(const char* name, int64_t v) {
    named(name, "int64");
    args_ += ",\"value\":";
    json::Int(args_, v);
    args_ += '}';
}

void Query::recordArg(const char* name, bool v) {
    named(name, "bool");
    args_ += v ? ",\"value\":true}" : ",\"value\":false}";
}

void Query::recordArg(const char* name, uint32_t v) {
    named(name, "uint32");
    args_ += ",\"value\":";
    json::UInt(args_, v);
    args_ += '}';
}

void Query::recordArg(const char* name, const char* v) {
    named(name, "string");
    // A null pointer and an empty string stay distinguishable in the record.
    if (v == nullptr) {
        args_ += ",\"null\":true}";
        return;
    }
    args_ += ",\"null\":false,\"value\":";
    json::String(args_, v);
    args_ += '}';
}

// Keeps the first failure and ignores later ones. Callers that test failed_ beforehand do so to
// avoid building a text that would be dropped here.
void Query::fail(int status, std::string text) {
    if (failed_)
        return;
    failed_ = true;
    status_ = status;
    message_.reserve(op_.size() + 2 + text.size());
    message_.append(op_).append(": ").append(text);
}

// Copies the handle's fields first and validates afterwards. When a check fails, or one had failed
// earlier, the view comes back with numel still 0; that is harmless to a launch because the sticky
// failure keeps accept() from storing the closure.
View Query::readTensor(std::string_view name, const kriTensor* t, bool required) {
    View v;
    v.name.assign(name);
    if (t == nullptr) {
        if (required && !failed_)
            fail(VEXA_STATUS_NULL_ARGUMENT, v.name + " is null");
        return v;
    }
    v.present = true;
    kriTensorView h;
    kriInspectTensor(t, &h);
    const uint64_t rank = h.rank;
    v.dtype = h.dataType;
    v.format = h.format;
    v.sizes.assign(h.sizes, h.sizes + rank);
    v.strides.assign(h.strides, h.strides + rank);
    v.offset = h.offset;
    v.data = h.data;
    if (failed_)
        return v;

    // The handle's arrays, not the view's copies: no inline-or-heap test per element.
    for (uint64_t d = 0; d < rank; ++d) {
        // With sizes and strides non-negative, the element with the highest index in every
        // dimension is also the furthest in storage, so the single bound check on `last` below
        // covers the whole view.
        if (h.sizes[d] < 0 || h.strides[d] < 0) {
            fail(VEXA_STATUS_INVALID_ARGUMENT, v.name + " has a negative size or stride");
            return v;
        }
    }
    if (v.offset < 0) {
        fail(VEXA_STATUS_INVALID_ARGUMENT, v.name + " has a negative offset");
        return v;
    }
    // Starts at 1, so a rank-0 tensor counts as one element.
    int64_t numel = 1;
    for (uint64_t d = 0; d < rank; ++d) {
        if (__builtin_mul_overflow(numel, h.sizes[d], &numel)) {
            fail(VEXA_STATUS_INVALID_ARGUMENT, v.name + " is too large");
            return v;
        }
    }
    int64_t storageElements = 1;
    for (uint64_t d = 0; d < h.storageRank; ++d) {
        const int64_t s = h.storageDims[d];
        if (s < 0) {
            fail(VEXA_STATUS_INVALID_ARGUMENT, v.name + " has a negative storage dim");
            return v;
        }
        if (__builtin_mul_overflow(storageElements, s, &storageElements)) {
            fail(VEXA_STATUS_INVALID_ARGUMENT, v.name + " is too large");
            return v;
        }
    }
    // The empty product would be 1; without storage dims there is no storage, and a non-empty view
    // must fail the bound check.
    if (h.storageRank == 0)
        storageElements = 0;
    v.storageElements = storageElements;
    // An empty view touches no memory, so it may have a null address or an offset past its
    // storage, and it leaves no reach entry.
    if (numel > 0) {
        if (v.data == nullptr) {
            fail(VEXA_STATUS_NULL_ARGUMENT, v.name + " has no data address");
            return v;
        }
        // Offset 2, sizes {2, 3} and strides {4, 1} give 2 + 1*4 + 2*1 = 8, so the storage must
        // hold at least 9 elements.
        int64_t last = v.offset;
        for (uint64_t d = 0; d < rank; ++d) {
            if (!MulAdd(h.sizes[d] - 1, h.strides[d], &last)) {
                fail(VEXA_STATUS_INVALID_ARGUMENT, v.name + " is too large");
                return v;
            }
        }
        if (last >= storageElements) {
            fail(VEXA_STATUS_INVALID_ARGUMENT, detail::Concat(v.name, " lies outside its storage (last element at ",
                                                              last, ", storage holds ", storageElements, " elements)"));
            return v;
        }
        if (AddressCheckOn()) {
            // The name is kept as an offset because names may reallocate as later arguments are
            // appended. The offset must be taken before the append below; the launch's address
            // check turns it back into a pointer.
            ex_->reach.push_back(detail::Reach{ex_->names.size(), v.data, ReachBytes(v.dtype, last)});
            ex_->names.append(v.name.c_str(), v.name.size() + 1);  // with its NUL
        }
    }
    v.numel = numel;
    // Only the view is kept here; the elements are hashed when the launch runs, just before its
    // closure.
    if (recording_ && DigestsOn())
        ex_->reads.push_back(v);
    return v;
}

View Query::view(const char* name, const kriTensor* t) {
    return readTensor(name, t, true);
}

View Query::optionalView(const char* name, const kriTensor* t) {
    return readTensor(name, t, false);
}

std::vector<View> Query::views(const char* name, const kriTensorList* list) {
    std::vector<View> out;
    if (list == nullptr) {
        if (!failed_)
            fail(VEXA_STATUS_NULL_ARGUMENT, std::string(name) + " is null");
        return out;
    }
    const uint64_t n = kriInspectTensorListSize(list);
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        // Read as optional, so a null element keeps its slot and the views' indices match the
        // list's.
        out.push_back(readTensor(detail::Concat(name, "[", i, "]"), kriInspectTensorListAt(list, i), false));
    }
    return out;
}

std::vector<int64_t> Query::ints(const char* name, const kriIntArray* a) {
    if (a == nullptr) {
        if (!failed_)
            fail(VEXA_STATUS_NULL_ARGUMENT, std::string(name) + " is null");
        return {};
    }
    const int64_t* data = kriInspectIntArrayData(a);
    return std::vector<int64_t>(data, data + kriInspectIntArraySize(a));
}

std::optional<std::vector<int64_t>> Query::optionalInts(const char* name, const kriIntArray* a) {
    if (a == nullptr)
        return std::nullopt;
    return ints(name, a);
}

std::string Query::text(const char* name, const char* s) {
    if (s == nullptr) {
        if (!failed_)
            fail(VEXA_STATUS_NULL_ARGUMENT, std::string(name) + " is null");
        return {};
    }
    return std::string(s);
}

bool Query::checkRank(const View& v, int64_t rank) {
    if (!failed_ && v.present && v.rank() != rank) {
        fail(VEXA_STATUS_INVALID_ARGUMENT, detail::Concat(v.name, " must have rank ", rank, ", got ", v.rank()));
    }
    return !failed_;
}

bool Query::checkDtype(const View& v, std::initializer_list<int32_t> allowed) {
    // An absent view has to leave before the loop, since its undefined dtype would be compared
    // with the allowed codes.
    if (failed_ || !v.present)
        return !failed_;
    for (int32_t code : allowed) {
        if (code == v.dtype)
            return true;
    }
    fail(VEXA_STATUS_INVALID_ARGUMENT, detail::Concat(v.name, " has unsupported dtype ", Dt{v.dtype}));
    return false;
}

bool Query::checkAccessible(const View& v) {
    // The element accessors throw for such a dtype, so refusing it here gives a query error
    // instead of an internal one at launch.
    if (!failed_ && v.present && ElementSize(v.dtype) == 0) {
        fail(VEXA_STATUS_INVALID_ARGUMENT, detail::Concat(v.name, " has unsupported dtype ", Dt{v.dtype}));
    }
    return !failed_;
}

int Query::record(int status, uint64_t workspace, int64_t executorId) {
    // Set even with the record off: the destructor aborts without it. Both the failing and the
    // accepting paths end in this method.
    finished_ = true;
    if (!recording_)
        return status;
    std::string fields;
    fields.reserve(args_.size() + 160);
    json::EntryHead(fields, "query", std::string(op_).c_str());
    fields += ", \"status\": ";
    json::Int(fields, status);
    fields += ", \"workspace_size\": ";
    json::UInt(fields, workspace);
    fields += ", \"executor\": ";
    json::Int(fields, executorId);
    fields += ", \"args\": [";
    fields += args_;
    fields += ']';
    vexaTraceAppend(fields.c_str());
    return status;
}

int Query::finish() {
    // Reached with no failure kept, the query has nothing to hand out, so it is turned into an
    // internal error instead of a success without an executor.
    if (!failed_)
        fail(VEXA_STATUS_INTERNAL, "query finished without accepting");
    int status = status_;
    // An injected status replaces the kept one, and the kept message is then not published.
    const int32_t injected = FaultsSet() ? vexaTraceFault(std::string(op_).c_str(), VEXA_STAGE_QUERY) : 0;
    if (injected != 0) {
        status = injected;
    } else {
        kriSetRecentErrMsg(message_.c_str());
    }
    // Either pointer may be null here, since that is itself one of the failures. Clearing the
    // outputs keeps a caller from launching a stale handle.
    if (workspaceSize_ != nullptr)
        *workspaceSize_ = 0;
    if (executor_ != nullptr)
        *executor_ = nullptr;
    return record(status, 0, 0);
}

// Returns true when the closure may be stored. On false the outputs are cleared and the call is
// recorded already, and *status is what accept() must return.
bool Query::prepareAccept(uint64_t* workspaceBytes, int* status) {
    if (failed_) {
        *status = finish();
        return false;
    }
    if (!FaultsSet())
        return true;
    const std::string op(op_);  // the trace's lookups take C strings
    const int32_t injected = vexaTraceFault(op.c_str(), VEXA_STAGE_QUERY);
    if (injected != 0) {
        *workspaceSize_ = 0;
        *executor_ = nullptr;
        *status = record(injected, 0, 0);
        return false;
    }
    uint64_t forced = 0;
    // The forced size replaces the pair's own and is also stored in the executor, so the launch
    // compares against it: forced to 4096, a launch with 1024 bytes is refused even if the pair
    // asked for 0.
    if (vexaTraceForcedWorkspace(op.c_str(), &forced) != 0) {
        *workspaceBytes = forced;
    }
    return true;
}

// Runs after the closure is in place. The fields must be filled before PublishExecutor(), whose
// release store pairs with the launch's acquiring exchange from live to running; a launch on
// another thread then sees them complete.
int Query::completeAccept(uint64_t workspaceBytes) {
    detail::Executor* ex = ex_;
    ex->op = op_;
    ex->workspace = workspaceBytes;
    ex->id = vexaTraceExecutorCreated();
    detail::PublishExecutor(ex);
    // Ownership has passed to the caller's handle; left set, the destructor would recycle an
    // executor that is waiting for its launch.
    ex_ = nullptr;
    *workspaceSize_ = workspaceBytes;
    *executor_ = reinterpret_cast<kriOpExecutor*>(ex);
    return record(0, workspaceBytes, ex->id);
}

}  // namespace vexa
