// The vendor pairs the frame may call, found by base name at compile time,
// and the check that a call's converted argument list is exactly its pair's
// declared parameter list (vexa/vexa_ops.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kri/kri_runtime.h"
#include "vexa/vexa_ops.h"

namespace zeb {

// Signature of every pair's launch.
using VendorLaunch = int(void* workspace, uint64_t workspaceSize, kriOpExecutor* executor, void* stream);

// How a converted argument is declared: the frame owns its handles, the
// vendor only reads them.
template <typename T>
struct PassedAsOf {
    using type = T;
};
// One line per kind, as a table.
// clang-format off
template <> struct PassedAsOf<kriTensor*> { using type = const kriTensor*; };
template <> struct PassedAsOf<kriIntArray*> { using type = const kriIntArray*; };
template <> struct PassedAsOf<kriTensorList*> { using type = const kriTensorList*; };
template <> struct PassedAsOf<char*> { using type = const char*; };
// clang-format on
template <typename T>
using PassedAs = typename PassedAsOf<T>::type;

// True when the converted types, in order, are the query's parameters.
template <typename Query, typename... Converted>
struct ArgumentsMatchOf : std::false_type {};
template <typename... Params, typename... Converted>
struct ArgumentsMatchOf<int(Params...), Converted...> {
    static constexpr bool value = [] {
        if constexpr (sizeof...(Params) != sizeof...(Converted)) {
            return false;
        } else {
            return (std::is_same_v<PassedAs<Converted>, Params> && ...);
        }
    }();
};
template <typename Query, typename... Converted>
inline constexpr bool ArgumentsMatch = ArgumentsMatchOf<Query, Converted...>::value;

// One declared pair. CheckArguments fails the build, naming the operator,
// when a call's converted argument list is not the query's parameter list.
#define ZEB_VENDOR_PAIR(name)                                                                              \
    struct name##Pair {                                                                                    \
        static constexpr std::string_view kName = #name;                                                   \
        using Query = decltype(::name##GetWorkspaceSize);                                                  \
        static_assert(std::is_same_v<decltype(::name), VendorLaunch>, #name ": not the launch signature"); \
        template <typename... Converted>                                                                   \
        static constexpr void CheckArguments() {                                                           \
            static_assert(ArgumentsMatch<Query, Converted...>,                                             \
                          #name ": the argument list is not the declared parameter list of " #name         \
                                "GetWorkspaceSize (vexa/vexa_ops.h)");                                     \
        }                                                                                                  \
    };
VEXA_OPERATOR_PAIRS(ZEB_VENDOR_PAIR)
#undef ZEB_VENDOR_PAIR

#define ZEB_VENDOR_PAIR_TYPE(name) name##Pair,
// The declared pairs, then a marker for a name that has none.
struct NoVendorPair {
    static constexpr std::string_view kName = {};
    using Query = void;
    // The missing declaration is the one error reported.
    template <typename... Converted>
    static constexpr void CheckArguments() {}
};
using VendorPairs = std::tuple<VEXA_OPERATOR_PAIRS(ZEB_VENDOR_PAIR_TYPE) NoVendorPair>;
#undef ZEB_VENDOR_PAIR_TYPE

template <size_t... I>
constexpr size_t FindVendorPair(std::string_view name, std::index_sequence<I...>) {
    size_t found = sizeof...(I) - 1;
    ((std::tuple_element_t<I, VendorPairs>::kName == name ? (found = I, true) : false) || ...);
    return found;
}

template <const char* ApiName>
struct VendorPairOfName {
    static constexpr size_t kIndex =
        FindVendorPair(std::string_view(ApiName), std::make_index_sequence<std::tuple_size_v<VendorPairs>>{});
    using type = std::tuple_element_t<kIndex, VendorPairs>;
    static_assert(!std::is_same_v<type, NoVendorPair>, "no vendor pair of this name is declared in vexa/vexa_ops.h");
};

// The declared pair whose base name is the text of ApiName.
template <const char* ApiName>
using VendorPairOf = typename VendorPairOfName<ApiName>::type;

}  // namespace zeb
