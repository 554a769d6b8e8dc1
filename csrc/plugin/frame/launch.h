// The launch of one vendor operator: EXEC_NPU_CMD checks the call's
// argument list against the pair's declaration, finds the pair (once per
// operator), converts the arguments, runs the workspace query, allocates the
// workspace and queues the launch through the adapter's command object,
// bracketed by the huge-memory hooks.
#pragma once

#include <cstdint>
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

inline void* AllocateWorkspace(uint64_t size, at::Tensor& holder) {
    if (size == 0) {
        return nullptr;
    }
    holder = at::empty({static_cast<int64_t>(size)},
                       at::TensorOptions().dtype(at::kByte).device(qeltrix::utils::get_npu_device_type()));
    return StorageBase(holder);
}

// The launch handler and everything one queued launch needs. The command
// object holds it (one pooled block per call) until the handler has run, so
// the workspace and the wrapped-number device copies live that long too.
// Handles are released exactly once: by the handler after the launch, or by
// the destructor when the handler never ran (a failure on the way to the
// queue). Moving hands the handles over.
template <const char* ApiName, typename Tuple>
struct LaunchHandler {
    Tuple params{};
    bool released = false;
    at::Tensor workspaceHolder;
    std::vector<at::Tensor> keepAlive;  // wrapped-number device copies
    void* workspace = nullptr;
    uint64_t workspaceSize = 0;
    kriOpExecutor* executor = nullptr;
    void* stream = nullptr;
    void* launch = nullptr;
    void* releaseHook = nullptr;

    LaunchHandler(void* launchAddr, void* releaseHookAddr) : launch(launchAddr), releaseHook(releaseHookAddr) {}
    LaunchHandler(LaunchHandler&& other) noexcept
        : params(other.params),
          released(other.released),
          workspaceHolder(std::move(other.workspaceHolder)),
          keepAlive(std::move(other.keepAlive)),
          workspace(other.workspace),
          workspaceSize(other.workspaceSize),
          executor(other.executor),
          stream(other.stream),
          launch(other.launch),
          releaseHook(other.releaseHook) {
        other.released = true;
    }
    // The command object needs a copyable handler but never copies it; a
    // copy would own the same handles twice.
    LaunchHandler(const LaunchHandler&) { TORCH_CHECK(false, "the launch handler of ", ApiName, " is not copyable"); }
    LaunchHandler& operator=(const LaunchHandler&) = delete;
    LaunchHandler& operator=(LaunchHandler&&) = delete;
    ~LaunchHandler() { ReleaseHandles(); }

    // The command object allocates its copy of the handler with these.
    static void* operator new(size_t bytes) { return NewHandlerBlock(bytes); }
    static void operator delete(void* block, size_t bytes) { DeleteHandlerBlock(block, bytes); }

    void ReleaseHandles() {
        if (!released) {
            released = true;
            ReleaseConvertTypes(params);
        }
    }

    int operator()() {
        auto launchFunc = FunctionPointerConverter<VexaLaunchFunc>::Convert(launch);
        const int status = launchFunc(workspace, workspaceSize, executor, stream);
        // The launch's own error text, before releasing can replace it.
        std::string detail;
        if (status != 0) {
            const char* text = kriGetRecentErrMsg();
            detail = text != nullptr ? text : "";
        }
        ReleaseHandles();
        ReleaseHugeMemResource(releaseHook);
        TORCH_CHECK(status == 0, "call ", ApiName, " failed, detail:", detail);
        return status;
    }
};

// Calls the uninit hook on every way out of the frame once init was called.
struct HugeMemScope {
    void* uninit;
    explicit HugeMemScope(void* init, void* uninitHook) : uninit(uninitHook) { InitHugeMemCustom(init); }
    ~HugeMemScope() { UnInitHugeMem(uninit); }
    HugeMemScope(const HugeMemScope&) = delete;
    HugeMemScope& operator=(const HugeMemScope&) = delete;
};

// Only plain and optional tensors take the wrapped-number path.
inline bool IsWrappedNumber(const at::Tensor& tensor) {
    return tensor.defined() && tensor.unsafeGetTensorImpl()->is_wrapped_number();
}
inline bool IsWrappedNumber(const std::optional<at::Tensor>& tensor) {
    return tensor.has_value() && IsWrappedNumber(*tensor);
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
    const int status = Call(workspaceFunc, record.params);
    TORCH_CHECK(status == 0, "call ", ApiName, " failed, detail:", kriGetRecentErrMsg());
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

        HugeMemScope hugeMem(funcs.initHook, funcs.uninitHook);
        LaunchHandler<ApiName, Tuple> handler(funcs.launch, funcs.releaseHook);
        uint64_t workspaceSize = 0;
        kriOpExecutor* executor = nullptr;
        PrepareParamsAndCalcWorkspaceSize<ApiName>(handler, funcs.workspace, &workspaceSize, &executor,
                                                   static_cast<const std::decay_t<Args>&>(args)...);
        handler.workspace = AllocateWorkspace(workspaceSize, handler.workspaceHolder);
        handler.workspaceSize = workspaceSize;
        handler.executor = executor;
        handler.stream = c10_npu::getCurrentNPUStream(-1).stream(false);

        at_npu::native::OpCommand cmd;
        cmd.Name(funcs.apiName);
        cmd.SetCustomHandler(std::move(handler));
        cmd.Run();
    }
}

}  // namespace zeb
