// Autograd for every operator: the vendor kernels have no gradients, so the
// outputs of a call whose inputs require grad get a backward that raises an
// error naming the operator, instead of leaving the inputs' gradients
// silently None. The forward pass runs as usual.
//
// The kernel is unboxed, with each operator's own signature, so that a call
// without gradients (every inference call) pays one typed redispatch and no
// boxing of its arguments.
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/grad_mode.h>
#include <torch/csrc/autograd/function.h>
#include <torch/csrc/autograd/functions/basic_ops.h>
#include <torch/csrc/autograd/functions/utils.h>
#include <torch/library.h>

#include "dispatch/device_guard.h"
#include "dispatch/sorvil_ops.h"

namespace zeb {

namespace {

using torch::autograd::Edge;

bool WantsGradient(const at::Tensor& t) {
    return t.defined() && t.requires_grad();
}
bool WantsGradient(const std::optional<at::Tensor>& t) {
    return t.has_value() && WantsGradient(*t);
}
template <class T>
bool WantsGradient(const T&) {
    return false;
}

void AddEdge(std::vector<Edge>& edges, const at::Tensor& t) {
    if (WantsGradient(t)) {
        edges.push_back(torch::autograd::impl::gradient_edge(t));
    }
}
void AddEdge(std::vector<Edge>& edges, const std::optional<at::Tensor>& t) {
    if (t.has_value()) {
        AddEdge(edges, *t);
    }
}
template <class T>
void AddEdge(std::vector<Edge>&, const T&) {}

void SetHistory(const at::Tensor& t, const c10::intrusive_ptr<torch::autograd::Node>& node) {
    if (t.defined() && torch::autograd::isDifferentiableType(t.scalar_type())) {
        torch::autograd::set_history(t, node);
    }
}
template <class... T>
void SetHistory(const std::tuple<T...>& outputs, const c10::intrusive_ptr<torch::autograd::Node>& node) {
    std::apply([&](const auto&... t) { (SetHistory(t, node), ...); }, outputs);
}

template <class Fn, const char* Name>
struct NoBackward;

template <class Ret, class... Args, const char* Name>
struct NoBackward<Ret(Args...), Name> {
    static Ret Call(c10::DispatchKeySet keys, Args... args) {
        static const auto op = c10::Dispatcher::singleton().findSchemaOrThrow(Name, "").template typed<Ret(Args...)>();
        const c10::DispatchKeySet below = keys & c10::after_ADInplaceOrView_keyset;
        if (!at::GradMode::is_enabled() || !(WantsGradient(args) || ...)) {
            at::AutoDispatchBelowADInplaceOrView guard;
            return op.redispatch(below, std::forward<Args>(args)...);
        }
        std::vector<Edge> edges;
        (AddEdge(edges, args), ...);
        auto node = c10::make_intrusive<torch::autograd::Error>(
            std::string(Name) + " has no backward; call it under torch.no_grad() or torch.inference_mode()",
            std::move(edges));
        Ret outputs = [&] {
            at::AutoDispatchBelowADInplaceOrView guard;
            return op.redispatch(below, std::forward<Args>(args)...);
        }();
        SetHistory(outputs, node);
        return outputs;
    }
};

// The kernel as the dispatcher holds it: a functor of our own type, so that
// its boxed entry checks dtype arguments before they are narrowed.
template <class Fn, const char* Name>
struct NoBackwardFunctor;

template <class Ret, class... Args, const char* Name>
struct NoBackwardFunctor<Ret(Args...), Name> {
    Ret operator()(c10::DispatchKeySet keys, Args... args) const {
        return NoBackward<Ret(Args...), Name>::Call(keys, std::forward<Args>(args)...);
    }
};

}  // namespace

template <class Fn, const char* Name>
inline constexpr bool kChecksStackDtypes<NoBackwardFunctor<Fn, Name>> = true;

namespace {

// One entry per operator: its qualified name and its device kernel's
// signature (the one the framework checked against the schema).
#define ZEB_NO_BACKWARD(op, kernel, ...)           \
    constexpr char op##_name[] = "sorvilsd::" #op; \
    using op##_kernel = NoBackwardFunctor<std::remove_pointer_t<decltype(&kernel)>, op##_name>;
ZEB_OPERATORS(ZEB_NO_BACKWARD)
#undef ZEB_NO_BACKWARD

}  // namespace

// Every operator of the namespace.
TORCH_LIBRARY_IMPL(sorvilsd, Autograd, m) {
#define ZEB_BIND(op, kernel, ...) m.impl(#op, op##_kernel{});
    ZEB_OPERATORS(ZEB_BIND)
#undef ZEB_BIND
}

}  // namespace zeb
