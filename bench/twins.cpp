// Null twins of the operators, in the benchmark-only namespace `zebbench`:
// the same schemas (taken from the registered `sorvilsd` ones), the same C++
// signatures bound under the same keys (both from the operator declarations,
// dispatch/sorvil_ops.h), and bodies that only allocate the outputs the
// operator returns (no checks, no argument conversion, no vendor call). They
// measure the floor a call cannot go below: dispatch plus output allocation.
// An operator without a twin is not measured; zeb_bench_host names it.
//
// This library depends on libZEBExtensionOPS.so (DT_NEEDED), so the loader
// has registered `sorvilsd` before the schemas below are read.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include "dispatch/sorvil_ops.h"
#include "qeltrix/qeltrix.h"

namespace zebbench {

using zeb::TensorPair;
using zeb::TensorTriple;
namespace {

using at_npu::native::empty_with_format;
using at_npu::native::get_npu_format;

constexpr int64_t kNd = 2;

// Outputs that the operator places on the current device name no index.
at::TensorOptions OnCurrentDevice(const at::Tensor& like) {
    return like.options().device(c10::DeviceType::PrivateUse1);
}

}  // namespace

TensorPair la(const at::Tensor& query, const at::Tensor&, const at::Tensor&, const std::optional<at::Tensor>&,
              const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, double, int64_t, std::string, double,
              int64_t, int64_t, bool) {
    const auto options = query.options().dtype(at::kFloat);
    const int64_t format = get_npu_format(query);
    const auto s = query.sizes();
    return {empty_with_format({s[0], s[1], s[2]}, options, format, false),
            empty_with_format(s, options, format, false)};
}

at::Tensor adaln(const at::Tensor& x, const at::Tensor&, const at::Tensor&, const std::optional<at::Tensor>&,
                 const std::optional<at::Tensor>&, const std::optional<double>&) {
    return empty_with_format(x.sizes(), x.options(), get_npu_format(x), false);
}

TensorTriple adaln_v2(const at::Tensor& x, const at::Tensor&, const at::Tensor&, const std::optional<at::Tensor>&,
                      const std::optional<at::Tensor>&, const std::optional<double>&) {
    const auto options = x.options();
    const int64_t format = get_npu_format(x);
    const auto s = x.sizes();
    const int64_t reduced[] = {s[0], s[1], 1};
    return {empty_with_format(s, options, format, false), empty_with_format(reduced, options, format, false),
            empty_with_format(reduced, options, format, false)};
}

TensorTriple la_preprocess(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value, int64_t align_len) {
    const auto options = query.options().dtype(at::kHalf);
    const int64_t format = get_npu_format(query);
    const auto out = [&](const at::Tensor& t) {
        const auto s = t.sizes();
        const int64_t aligned = (s[1] + align_len - 1) / align_len * align_len;
        return empty_with_format({s[0], s[2], aligned, s[3]}, options, format, false);
    };
    return {out(query), out(key), out(value)};
}

TensorPair rainfusionattention(const at::Tensor& query, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                               const at::Tensor&, c10::ArrayRef<int64_t>, const std::optional<at::Tensor>&,
                               c10::OptionalArrayRef<int64_t>, c10::OptionalArrayRef<int64_t>,
                               const std::optional<at::Tensor>&, std::string, std::string, int64_t, int64_t, double,
                               int64_t, int64_t) {
    const auto options = query.options();
    const int64_t format = get_npu_format(query);
    const auto s = query.sizes();
    return {empty_with_format(s, options, format, false),
            empty_with_format({s[0], s[1], s[2]}, options, format, false)};
}

at::Tensor ada_block_sparse_attention(const at::Tensor& query, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                      const at::Tensor&, std::string, int64_t, int64_t, int64_t, double, bool, int64_t,
                                      int64_t, int64_t, c10::OptionalArrayRef<int64_t>,
                                      c10::OptionalArrayRef<int64_t>) {
    return empty_with_format(query.sizes(), query.options(), get_npu_format(query), false);
}

// BNSD query: blocks of sparse_size positions along S.
TensorPair sparse_block_estimate(const at::Tensor& query, const at::Tensor&, c10::OptionalArrayRef<int64_t>,
                                 c10::OptionalArrayRef<int64_t>, std::string, int64_t, int64_t sparse_size, int64_t,
                                 int64_t, double, double, bool, bool, bool, double) {
    const auto options = query.options();
    const int64_t format = get_npu_format(query);
    const auto s = query.sizes();
    const int64_t blocks = (s[2] + sparse_size - 1) / sparse_size;
    const int64_t aligned = (blocks + 31) / 32 * 32;
    return {empty_with_format({s[0], s[1], blocks, aligned}, options.dtype(at::kChar), format, false),
            empty_with_format({s[0], s[1], blocks}, options.dtype(at::kInt), format, false)};
}

TensorTriple layernorm(const at::Tensor& input, c10::ArrayRef<int64_t> normalized_shape,
                       const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, double, int64_t) {
    const auto options = input.options();
    const int64_t format = get_npu_format(input);
    const auto s = input.sizes();
    c10::SmallVector<int64_t, 8> reduced(s.begin(), s.end());
    for (size_t i = s.size() - normalized_shape.size(); i < s.size(); ++i) {
        reduced[i] = 1;
    }
    return {empty_with_format(s, options, format, false), empty_with_format(reduced, options, format, false),
            empty_with_format(reduced, options, format, false)};
}

// Output and log-sum-exp of a BNSD query, as both block-sparse operators
// allocate them for the benchmark's inputs (no scales, no output type).
TensorPair BlockSparseOutputs(const at::Tensor& query) {
    const auto options = query.options();
    const int64_t format = get_npu_format(query);
    const auto s = query.sizes();
    return {empty_with_format(s, options, format, false),
            empty_with_format({s[0], s[1], s[2], 1}, options.dtype(at::kFloat), format, false)};
}

// BNSD query.
TensorPair block_sparse_attention(const at::Tensor& query, const at::Tensor&, const at::Tensor&,
                                  const std::optional<at::Tensor>&, c10::ArrayRef<int64_t>, std::string, std::string,
                                  int64_t, double, int64_t, c10::OptionalArrayRef<int64_t>,
                                  c10::OptionalArrayRef<int64_t>, int64_t, const std::optional<at::Tensor>&,
                                  const std::optional<at::Tensor>&, const std::optional<at::Tensor>&) {
    return BlockSparseOutputs(query);
}

// BNSD query.
TensorPair eagle_quant_block_sparse_attention(
    const at::Tensor& query, const at::Tensor&, const at::Tensor&, const std::optional<at::Tensor>&,
    c10::ArrayRef<int64_t>, std::string, std::string, int64_t, double, int64_t, c10::OptionalArrayRef<int64_t>,
    c10::OptionalArrayRef<int64_t>, int64_t, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<c10::ScalarType>&, const std::optional<c10::ScalarType>&,
    const std::optional<c10::ScalarType>&, const std::optional<c10::ScalarType>&) {
    return BlockSparseOutputs(query);
}

// BSND in and out, no log-sum-exp requested.
TensorPair quant_flash_attn(const at::Tensor& query, const at::Tensor&, const at::Tensor& value, const at::Tensor&,
                            const at::Tensor&, const at::Tensor&, int64_t, int64_t, int64_t,
                            const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                            const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                            const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                            const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                            const std::optional<int64_t>&, const std::optional<int64_t>&, const std::optional<int64_t>&,
                            const std::optional<int64_t>&, const std::optional<int64_t>&, const std::optional<int64_t>&,
                            int64_t, int64_t, int64_t, double, int64_t, int64_t, int64_t, int64_t, int64_t, std::string,
                            std::string, std::string, int64_t, int64_t) {
    const auto options = OnCurrentDevice(query);
    const int64_t format = get_npu_format(query);
    const auto s = query.sizes();
    return {empty_with_format({s[0], s[1], s[2], value.sizes()[3]}, options.dtype(at::kBFloat16), format, false),
            empty_with_format({0}, options.dtype(at::kFloat), format, false)};
}

at::Tensor quant_flash_attn_metadata(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                     const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                                     const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                                     const std::optional<int64_t>&, const std::optional<int64_t>&,
                                     const std::optional<int64_t>&, const std::optional<int64_t>&,
                                     const std::optional<int64_t>&, const std::optional<int64_t>&,
                                     const std::optional<int64_t>&, const std::optional<int64_t>&,
                                     const std::optional<int64_t>&, const std::optional<std::string>&,
                                     const std::optional<std::string>&, const std::optional<std::string>&) {
    return empty_with_format({4096}, at::TensorOptions().device(c10::DeviceType::PrivateUse1).dtype(at::kInt), kNd,
                             false);
}

// BNSD in and out, no paged cache, no log-sum-exp requested.
TensorPair fused_infer_attention_score_v2(
    const at::Tensor& query, const at::Tensor&, const at::Tensor& value, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    c10::OptionalArrayRef<int64_t>, c10::OptionalArrayRef<int64_t>, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, int64_t,
    int64_t, double, int64_t, int64_t, std::string, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, bool,
    const std::optional<int64_t>&, const std::optional<int64_t>&, const std::optional<int64_t>&,
    const std::optional<int64_t>&, const std::optional<int64_t>&, const std::optional<int64_t>&,
    const std::optional<int64_t>&, const std::optional<int64_t>&, const std::optional<int64_t>&,
    const std::optional<int64_t>&, const std::optional<int64_t>&, const std::optional<c10::ScalarType>&) {
    const auto options = OnCurrentDevice(query);
    const int64_t format = get_npu_format(query);
    const auto s = query.sizes();
    return {empty_with_format({s[0], s[1], s[2], value.sizes()[3]}, options, format, false),
            empty_with_format({0}, options.dtype(at::kFloat), format, false)};
}

at::Tensor mul_add(const at::Tensor& a, const at::Tensor&, const at::Tensor&) {
    return empty_with_format(a.sizes(), a.options(), get_npu_format(a), false);
}

// [B, S, N, D] inputs and encoder inputs: [B, N, S_encoder + S, D] results
// and eight float32 reduced outputs.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
           at::Tensor, at::Tensor>
norm_rope_concat(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                 const std::optional<at::Tensor>& encoder_query, const std::optional<at::Tensor>& encoder_key,
                 const std::optional<at::Tensor>& encoder_value, const std::optional<at::Tensor>&,
                 const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                 const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                 const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
                 int64_t, int64_t, int64_t, int64_t, double, bool) {
    const auto q = query.sizes();
    const int64_t B = q[0], S = q[1], N = q[2], D = q[3];
    const int64_t Sk = key.sizes()[1], Sv = value.sizes()[1];
    const int64_t Eq = encoder_query->sizes()[1], Ek = encoder_key->sizes()[1], Ev = encoder_value->sizes()[1];
    const auto options = query.options();
    const int64_t format = get_npu_format(query);
    const auto reduced = options.dtype(at::kFloat);
    const int64_t qShape[] = {B, S, N, 1};
    const int64_t kShape[] = {B, Sk, N, 1};
    const int64_t eqShape[] = {B, Eq, N, 1};
    const int64_t ekShape[] = {B, Ek, N, 1};
    return {empty_with_format({B, N, S + Eq, D}, options, format, false),
            empty_with_format({B, N, Sk + Ek, D}, options, format, false),
            empty_with_format({B, N, Sv + Ev, D}, options, format, false),
            empty_with_format(qShape, reduced, kNd, false),
            empty_with_format(qShape, reduced, kNd, false),
            empty_with_format(kShape, reduced, kNd, false),
            empty_with_format(kShape, reduced, kNd, false),
            empty_with_format(eqShape, reduced, kNd, false),
            empty_with_format(eqShape, reduced, kNd, false),
            empty_with_format(ekShape, reduced, kNd, false),
            empty_with_format(ekShape, reduced, kNd, false)};
}

at::Tensor frequency_regulator(int64_t) {
    at::Tensor result =
        empty_with_format({1}, at::TensorOptions().device(c10::DeviceType::PrivateUse1).dtype(at::kInt), kNd, false);
    return result.to(at::kLong);
}

// Which twin stands for which operator, by the operator's implementation
// function: TwinOf<&implementation>::kTwin, a null pointer where there is none.
template <auto Implementation>
struct TwinOf {
    static constexpr std::nullptr_t kTwin = nullptr;
};
#define ZEB_TWIN(implementation, twin)       \
    template <>                              \
    struct TwinOf<&zeb::implementation> {    \
        static constexpr auto kTwin = &twin; \
    };
ZEB_TWIN(la_sorvil_sd_impl_npu, la)
ZEB_TWIN(adaln_sorvil_sd_impl_npu, adaln)
ZEB_TWIN(adaln_v2_sorvil_sd_impl_npu, adaln_v2)
ZEB_TWIN(la_preprocess_sorvil_sd_impl_npu, la_preprocess)
ZEB_TWIN(rainfusionattention_sorvil_sd_impl_npu, rainfusionattention)
ZEB_TWIN(ada_block_sparse_attention_impl_npu, ada_block_sparse_attention)
ZEB_TWIN(sparse_block_estimate_sorvil_sd_impl_npu, sparse_block_estimate)
ZEB_TWIN(layernorm_sorvil_sd_impl_npu, layernorm)
ZEB_TWIN(block_sparse_attention_impl_npu, block_sparse_attention)
ZEB_TWIN(eagle_quant_block_sparse_attention_impl_npu, eagle_quant_block_sparse_attention)
ZEB_TWIN(quant_flash_attn_impl_npu, quant_flash_attn)
ZEB_TWIN(quant_flash_attn_metadata_impl_npu, quant_flash_attn_metadata)
ZEB_TWIN(fused_infer_attention_score_v2_impl_npu, fused_infer_attention_score_v2)
ZEB_TWIN(mul_add_sorvil_sd_impl_npu, mul_add)
ZEB_TWIN(norm_rope_concat_sorvil_sd_impl_npu, norm_rope_concat)
ZEB_TWIN(frequency_regulator_impl_npu, frequency_regulator)
#undef ZEB_TWIN

namespace {

// The registered `sorvilsd` schema under this namespace's name.
c10::FunctionSchema TwinSchema(const char* name) {
    const auto op = c10::Dispatcher::singleton().findSchema({std::string("sorvilsd::") + name, ""});
    TORCH_CHECK(op.has_value(), "zebbench: sorvilsd::", name,
                " is not registered; libZEBExtensionOPS.so must be loaded before the twins");
    const c10::FunctionSchema& schema = op->schema();
    c10::FunctionSchema twin = schema.cloneWithName(std::string("zebbench::") + name, schema.overload_name());
    twin.setAliasAnalysis(schema.aliasAnalysis());
    return twin;
}

// Defines the twin of the operator `name` and binds it under the device key
// and the operator's other keys beyond Meta and Autograd.
template <auto Implementation>
void DefineTwin(torch::Library& m, const char* name, std::initializer_list<c10::DispatchKey> extraKeys) {
    constexpr auto twin = TwinOf<Implementation>::kTwin;
    if constexpr (!std::is_null_pointer_v<decltype(twin)>) {
        // Same C++ signature as the operator: the dispatcher does the same
        // work for a twin as for its operator.
        static_assert(std::is_same_v<std::remove_const_t<decltype(twin)>, decltype(Implementation)>,
                      "a twin has the signature of its operator's implementation function");
        m.def(TwinSchema(name));
        m.impl(name, torch::dispatch(c10::DispatchKey::PrivateUse1, twin));
        for (const c10::DispatchKey key : extraKeys) {
            m.impl(name, torch::dispatch(key, twin));
        }
    }
}

}  // namespace
}  // namespace zebbench

TORCH_LIBRARY(zebbench, m) {
#define ZEB_DEFINE_TWIN(op, implementation, ...) zebbench::DefineTwin<&zeb::implementation>(m, #op, {__VA_ARGS__});
    ZEB_OPERATORS(ZEB_DEFINE_TWIN)
#undef ZEB_DEFINE_TWIN
}
