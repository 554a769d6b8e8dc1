// The declared vendor pairs: for every pair, the argument list the frame
// converts from its declaration passes the check, and a list with an
// argument missing, one too many or one of the wrong type fails it; and
// every pair the stand-in defines is exported by the default library.
#include <dlfcn.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "frame/exec_npu_cmd.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace {

// What the frame converts an argument into, for a declared parameter type.
template <typename P>
struct ConvertedFromOf {
    using type = P;
};
// One line per kind, as a table.
// clang-format off
template <> struct ConvertedFromOf<const kriTensor*> { using type = kriTensor*; };
template <> struct ConvertedFromOf<const kriIntArray*> { using type = kriIntArray*; };
template <> struct ConvertedFromOf<const kriTensorList*> { using type = kriTensorList*; };
// clang-format on

// Any other type than P for the same argument.
template <typename P>
using WrongFor = std::conditional_t<std::is_same_v<P, double>, int64_t, double>;

template <typename Query>
struct ListsOf;
template <typename First, typename... Rest>
struct ListsOf<int(First, Rest...)> {
    using Declared = std::tuple<typename ConvertedFromOf<First>::type, typename ConvertedFromOf<Rest>::type...>;
    using Missing = std::tuple<typename ConvertedFromOf<Rest>::type...>;
    using Extra = std::tuple<typename ConvertedFromOf<First>::type, typename ConvertedFromOf<Rest>::type..., int64_t>;
    using WrongType = std::tuple<WrongFor<First>, typename ConvertedFromOf<Rest>::type...>;
    // The handle is right, its kind is not: a tensor list for a tensor.
    using WrongHandle =
        std::tuple<std::conditional_t<std::is_same_v<First, const kriTensor*>, kriTensorList*, kriTensor*>,
                   typename ConvertedFromOf<Rest>::type...>;
};

template <typename Query, typename Tuple>
struct MatchesTuple;
template <typename Query, typename... Ts>
struct MatchesTuple<Query, std::tuple<Ts...>> : std::bool_constant<ArgumentsMatch<Query, Ts...>> {};

template <typename Pair>
constexpr bool CheckedLikeDeclared() {
    using Query = typename Pair::Query;
    using Lists = ListsOf<Query>;
    return MatchesTuple<Query, typename Lists::Declared>::value &&
           !MatchesTuple<Query, typename Lists::Missing>::value && !MatchesTuple<Query, typename Lists::Extra>::value &&
           !MatchesTuple<Query, typename Lists::WrongType>::value &&
           !MatchesTuple<Query, typename Lists::WrongHandle>::value;
}

template <size_t... I>
constexpr bool EveryPairCheckedLikeDeclared(std::index_sequence<I...>) {
    return (CheckedLikeDeclared<std::tuple_element_t<I, VendorPairs>>() && ...);
}

// Every declared pair (the last element is the not-found marker).
static_assert(EveryPairCheckedLikeDeclared(std::make_index_sequence<std::tuple_size_v<VendorPairs> - 1>{}),
              "a declared pair accepts a wrong argument list or rejects its own");

constexpr char kMulAddName[] = "krinnMulAdd";
constexpr char kFrequencyRegulator[] = "krinnFrequencyRegulator";
static_assert(std::is_same_v<VendorPairOf<kMulAddName>, krinnMulAddPair>);
static_assert(std::is_same_v<VendorPairOf<kFrequencyRegulator>, krinnFrequencyRegulatorPair>);

// Pairs declared on purpose without a definition anywhere.
bool DeclaredOnly(std::string_view name) {
    return name == "krinnMissingOp";
}

TEST(VendorPairs, EveryDefinedPairIsExportedByTheDefaultLibrary) {
    void* vexa = dlopen((zebtest::LibDir() + "/libvexa.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(vexa, nullptr);
    std::apply(
        [&](auto... pairs) {
            for (std::string_view name : {decltype(pairs)::kName...}) {
                if (name.empty() || DeclaredOnly(name)) {
                    continue;
                }
                const std::string launch(name);
                EXPECT_NE(dlsym(vexa, (launch + "GetWorkspaceSize").c_str()), nullptr) << launch;
                EXPECT_NE(dlsym(vexa, launch.c_str()), nullptr) << launch;
            }
        },
        VendorPairs{});
    dlclose(vexa);
}

}  // namespace
