// The launch of one vendor operator: EXEC_NPU_CMD checks the call's
// argument list against the pair's declaration, finds the pair (once per
// operator), converts the arguments, runs the workspace query, allocates the
// workspace and queues the launch through the adapter's command object,
// bracketed by the huge-memory hooks. The cold parts are in launch.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "frame/arg_conversion.h"
#include "frame/handler_pool.h"
#include "frame/vendor_pairs.h"
#include "kri/kri_runtime.h"
#include "qeltrix/qeltrix.h"
#include "search/find_op_path.h"

namespace zeb {

template <typename Function>
struct FunctionPointerConverter {
    static Function Convert(void* addr) { return reinterpret_cast<Function>(addr); }
};

// The typed workspace query: the pair's declared signature, which the
// converted tuple matches (EXEC_NPU_CMD checks it at compile time).
template <typename Query, typename... Ts>
inline Query* ConvertToVexaFunc(const std::tuple<Ts...>& /*params*/, void* addr) {
    static_assert(ArgumentsMatch<Query, Ts...>, "the converted tuple is not the query's parameter list");
    return FunctionPointerConverter<Query*>::Convert(addr);
}

template <typename Function, typename Tuple>
inline int Call(Function f, Tuple& params) {
    return std::apply(f, params);
}

using InitHugeMemThreadLocalFunc = int (*)(void*, bool);
using UnInitHugeMemThreadLocalFunc = void (*)(void*, bool);
using ReleaseHugeMemFunc = void (*)(void*, bool);
using VexaLaunchFunc = VendorLaunch*;

inline void InitHugeMemCustom(void* addr) {
    if (addr != nullptr) {
        FunctionPointerConverter<InitHugeMemThreadLocalFunc>::Convert(addr)(nullptr, false);
    }
}

inline void UnInitHugeMem(void* addr) {
    if (addr != nullptr) {
        FunctionPointerConverter<UnInitHugeMemThreadLocalFunc>::Convert(addr)(nullptr, false);
    }
}

inline void ReleaseHugeMemResource(void* addr) {
    if (addr != nullptr) {
        FunctionPointerConverter<ReleaseHugeMemFunc>::Convert(addr)(nullptr, false);
    }
}

inline void ValidateApiAddresses(void* workspaceAddr, void* launchAddr, std::string_view apiName,
                                 std::string_view workspaceName) {
    TORCH_CHECK(workspaceAddr != nullptr && launchAddr != nullptr, apiName, " or ", workspaceName, " not in ",
                GetVexaLibName(), ", or ", GetVexaLibName(), " not found.");
}

// Allocates the workspace into `holder` and returns its address (null for
// size 0). A workspace that does not fit at first is tried once more after
// the device has given back what it can: queued launches hold their
// workspace and number copies until they have run, and the allocator keeps
// freed blocks cached. If that wait meets an earlier command's error, the
// error is kept in `deviceError` for the caller to raise once this launch is
// queued, so that its executor is not abandoned. A workspace that still does
// not fit raises the framework's out-of-memory error naming the operator and
// the size; its executor is never launched.
void* AllocateWorkspace(uint64_t size, at::Tensor& holder, std::string_view apiName, std::exception_ptr& deviceError);

// Frees what the device can give back: waits for every queued command of
// the current device, then empties the allocator's cache. Returns the error
// a queued command left, if the wait met one.
std::exception_ptr ReclaimDeviceMemory();

// The function `name` of the loaded library that holds `anchor`, or null.
void* FindFunctionBeside(const void* anchor, const char* name);

// The runtime's error text is per thread and kept until replaced: it is
// cleared before each workspace query and launch, so that a failure that
// sets no text does not report an earlier, unrelated one. The runtime's
// setter (kriSetRecentErrMsg, beside kriGetRecentErrMsg) is not part of
// every runtime: without it the text is left as it is.
inline void ClearRecentErrMsg() {
    using SetRecentErrMsgFunc = void (*)(const char*);
    static const auto set = reinterpret_cast<SetRecentErrMsgFunc>(
        FindFunctionBeside(reinterpret_cast<const void*>(&kriGetRecentErrMsg), "kriSetRecentErrMsg"));
    // Reading is cheaper than writing, and the text is empty but after a
    // failure.
    if (set != nullptr) {
        const char* text = kriGetRecentErrMsg();
        if (text != nullptr && *text != '\0') {
            set("");
        }
    }
}

// The launch handler and everything one queued launch needs: the converted
// arguments, the workspace and the wrapped-number device copies, which live
// as long as the handler. Neither copied nor moved: it is built in place
// inside a SharedLaunch. Handles are released exactly once: after the
// launch, or by the destructor when the handler never ran (a failure on the
// way to the queue).
template <const char* ApiName, typename Tuple>
class LaunchHandler {
public:
    Tuple params{};
    at::Tensor workspaceHolder;
    std::vector<at::Tensor> keepAlive;  // wrapped-number device copies
    void* workspace = nullptr;
    uint64_t workspaceSize = 0;
    kriOpExecutor* executor = nullptr;
    void* stream = nullptr;

    LaunchHandler(void* launchAddr, void* releaseHookAddr) : launch_(launchAddr), releaseHook_(releaseHookAddr) {}
    LaunchHandler(const LaunchHandler&) = delete;
    LaunchHandler& operator=(const LaunchHandler&) = delete;
    ~LaunchHandler() { ReleaseHandles(); }

    // Launches once; a second run of the same launch is refused rather than
    // handing the vendor an executor it has already consumed.
    int operator()() {
        TORCH_CHECK(!launched_.exchange(true, std::memory_order_acq_rel), "the launch of ", ApiName,
                    " has already run");
        auto launchFunc = FunctionPointerConverter<VexaLaunchFunc>::Convert(launch_);
        ClearRecentErrMsg();
        const int status = launchFunc(workspace, workspaceSize, executor, stream);
        // The launch's own error text, before releasing can replace it.
        std::string detail;
        if (status != 0) {
            const char* text = kriGetRecentErrMsg();
            detail = text != nullptr ? text : "";
        }
        ReleaseHandles();
        ReleaseHugeMemResource(releaseHook_);
        TORCH_CHECK(status == 0, "call ", ApiName, " failed, detail:", detail, "\nstatus ", status, " returned by ",
                    ApiName);
        return status;
    }

private:
    void ReleaseHandles() {
        if (!released_) {
            released_ = true;
            ReleaseConvertTypes(params);
        }
    }

    void* launch_;
    void* releaseHook_;
    bool released_ = false;
    std::atomic<bool> launched_{false};
};

// What the command object holds. Its handler type, std::function, requires
// a copyable callable and may copy it: every copy refers to the one handler,
// which the last copy destroys. Both the shared handler and the command's
// copy of this come from the handler pool.
template <typename Handler>
class SharedLaunch {
    struct Shared {
        template <typename... A>
        explicit Shared(A&&... args) : handler(std::forward<A>(args)...) {}
        Handler handler;
        std::atomic<uint32_t> owners{1};

        static void* operator new(size_t bytes) { return NewHandlerBlock(bytes); }
        static void operator delete(void* block, size_t bytes) { DeleteHandlerBlock(block, bytes); }
    };

public:
    template <typename... A>
    explicit SharedLaunch(std::in_place_t, A&&... args) : shared_(new Shared(std::forward<A>(args)...)) {}
    SharedLaunch(const SharedLaunch& other) noexcept : shared_(other.shared_) {
        if (shared_ != nullptr) {
            shared_->owners.fetch_add(1, std::memory_order_relaxed);
        }
    }
    SharedLaunch(SharedLaunch&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    SharedLaunch& operator=(SharedLaunch other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~SharedLaunch() {
        if (shared_ != nullptr && shared_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete shared_;
        }
    }

    Handler& operator*() const { return shared_->handler; }
    int operator()() const { return shared_->handler(); }

    // The command object's std::function allocates its copy with these.
    static void* operator new(size_t bytes) { return NewHandlerBlock(bytes); }
    static void operator delete(void* block, size_t bytes) { DeleteHandlerBlock(block, bytes); }

private:
    Shared* shared_;
};

// Calls the uninit hook on every way out of the frame once init was called.
struct HugeMemScope {
    void* uninit;
    explicit HugeMemScope(void* init, void* uninitHook) : uninit(uninitHook) { InitHugeMemCustom(init); }
    ~HugeMemScope() { UnInitHugeMem(uninit); }
    HugeMemScope(const HugeMemScope&) = delete;
    HugeMemScope& operator=(const HugeMemScope&) = delete;
};

// Arguments that may hold a wrapped number, which conversion copies to the
// device.
inline bool IsWrappedNumber(const at::Tensor& tensor) {
    return tensor.defined() && tensor.unsafeGetTensorImpl()->is_wrapped_number();
}
inline bool IsWrappedNumber(const std::optional<at::Tensor>& tensor) {
    return tensor.has_value() && IsWrappedNumber(*tensor);
}
inline bool IsWrappedNumber(const TensorWrapper& wrapper) {
    return IsWrappedNumber(wrapper.tensor);
}
inline bool IsWrappedNumber(const OptionalTensorWrapper& wrapper) {
    return IsWrappedNumber(wrapper.tensor);
}
inline bool IsWrappedNumber(const TensorListWrapper& wrapper) {
    for (const at::Tensor& tensor : wrapper.tensors) {
        if (IsWrappedNumber(tensor)) {
            return true;
        }
    }
    return false;
}
template <typename T>
inline bool IsWrappedNumber(const T&) {
    return false;
}

template <const char* ApiName, typename Record, typename... Args>
inline void PrepareParamsAndCalcWorkspaceSize(Record& record, void* workspaceAddr, uint64_t* workspaceSize,
                                              kriOpExecutor** executor, const Args&... args) {
    // The parking place of device copies is thread-local, which costs a
    // few lookups: set only when an argument will make a copy.
    if ((IsWrappedNumber(args) || ...)) {
        ConversionScope scope(&record.keepAlive);
        ConvertTypes(record.params, args..., workspaceSize, executor);
    } else {
        ConvertTypes(record.params, args..., workspaceSize, executor);
    }
    using Query = typename VendorPairOf<ApiName>::Query;
    static const auto workspaceFunc = ConvertToVexaFunc<Query>(record.params, workspaceAddr);
    ClearRecentErrMsg();
    const int status = Call(workspaceFunc, record.params);
    TORCH_CHECK(status == 0, "call ", ApiName, " failed, detail:", kriGetRecentErrMsg(), "\nstatus ", status,
                " returned by ", ApiName, "GetWorkspaceSize");
}

template <typename T>
constexpr void CheckFrameArg() {
    static_assert(IsFrameArg<std::decay_t<T>>::value, "argument kind not supported by the operator frame");
}

template <const char* ApiName, typename... Args>
void EXEC_NPU_CMD(Args&&... args) {
    using Pair = VendorPairOf<ApiName>;
    // Each wrong call gets exactly one error: an argument kind the frame
    // does not take, else an argument list that is not the pair's declared
    // parameter list (naming the operator).
    if constexpr (!(IsFrameArg<std::decay_t<Args>>::value && ...)) {
        (CheckFrameArg<Args>(), ...);
    } else if constexpr (!ArgumentsMatch<typename Pair::Query, ConvertedType<std::decay_t<Args>>..., uint64_t*,
                                         kriOpExecutor**>) {
        Pair::template CheckArguments<ConvertedType<std::decay_t<Args>>..., uint64_t*, kriOpExecutor**>();
    } else {
        static const VexaOpFuncs funcs = LookupVexaOpFuncs(ApiName);
        ValidateApiAddresses(funcs.workspace, funcs.launch, ApiName, funcs.workspaceName);

        using Tuple = ConvertedTuple<std::decay_t<Args>..., uint64_t*, kriOpExecutor**>;
        using Handler = LaunchHandler<ApiName, Tuple>;

        HugeMemScope hugeMem(funcs.initHook, funcs.uninitHook);
        SharedLaunch<Handler> launch(std::in_place, funcs.launch, funcs.releaseHook);
        Handler& handler = *launch;
        uint64_t workspaceSize = 0;
        kriOpExecutor* executor = nullptr;
        PrepareParamsAndCalcWorkspaceSize<ApiName>(handler, funcs.workspace, &workspaceSize, &executor,
                                                   static_cast<const std::decay_t<Args>&>(args)...);
        std::exception_ptr deviceError;
        handler.workspace = AllocateWorkspace(workspaceSize, handler.workspaceHolder, funcs.apiName, deviceError);
        handler.workspaceSize = workspaceSize;
        handler.executor = executor;
        handler.stream = c10_npu::getCurrentNPUStream(-1).stream(false);

        at_npu::native::OpCommand cmd;
        cmd.Name(funcs.apiName);
        cmd.SetCustomHandler(std::move(launch));
        cmd.Run();
        if (deviceError) {
            std::rethrow_exception(deviceError);
        }
    }
}

}  // namespace zeb
