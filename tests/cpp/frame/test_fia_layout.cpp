// Layout inference of fused_infer_attention_score_v2, called directly: the
// layout table, the failures the operator cannot reach with its table, the
// function each failure names, and short tensors.
#include <algorithm>
#include <functional>

#include <ATen/ATen.h>

#include "frame/exec_npu_cmd.h"
#include "ops/fused_infer_attention_score.h"
#include "zeb_test_support.h"

using namespace zeb;

namespace {

// The contents are left uninitialised, which is enough here because the tests below use only rank
// and sizes, never values.
at::Tensor Npu(std::vector<int64_t> sizes) {
    return at::empty(sizes, at::TensorOptions().dtype(at::kHalf).device(zebtest::kNpu));
}

TEST(FiaLayoutMap, HoldsExactlyTheFourteenLayouts) {
    using Entry = std::tuple<std::string, std::string, std::string, int64_t>;
    // Each entry is key, query layout, output layout and query rank. A joined key splits at the
    // underscore: BNSD_BSND takes a BNSD query of rank 4 and gives BSND. A plain key has the same
    // layout on both sides.
    std::vector<Entry> expected = {
        {"BSH", "BSH", "BSH", 3},       {"BSND", "BSND", "BSND", 4},      {"BNSD", "BNSD", "BNSD", 4},
        {"TND", "TND", "TND", 3},       {"NTD", "NTD", "NTD", 3},         {"BNSD_BSND", "BNSD", "BSND", 4},
        {"BSH_BNSD", "BSH", "BNSD", 3}, {"BSND_BNSD", "BSND", "BNSD", 4}, {"NTD_TND", "NTD", "TND", 3},
        {"BSH_NBSD", "BSH", "NBSD", 3}, {"BSND_NBSD", "BSND", "NBSD", 4}, {"BNSD_NBSD", "BNSD", "NBSD", 4},
        {"TND_NTD", "TND", "NTD", 3},   {"NSD", "NSD", "NSD", 3},
    };
    // Only the expected side is sorted, so the comparison relies on FIA_LAYOUT_MAP iterating in
    // ascending key order. Keys are unique, so they alone settle the tuple order.
    std::sort(expected.begin(), expected.end());
    std::vector<Entry> actual;
    for (const auto& [key, info] : FIA_LAYOUT_MAP) {
        actual.emplace_back(key, info.queryLayout, info.outLayout, info.queryDim);
    }
    // Comparing whole vectors also catches a layout added to the table or dropped from it, not
    // just a changed field.
    EXPECT_EQ(actual, expected);
}

struct Failure {
    std::string name;
    // Deferred so that the throw happens inside the loop's try block, not while the table is being
    // built.
    std::function<void()> call;
    std::string message;
    std::string reporter;  // the function users see in the error
};

TEST(FiaLayoutInference, EachFailureNamesItsFunction) {
    // Rank 3 suits BSH and TND alike, so one tensor serves both families and the layout name
    // decides the outcome.
    const at::Tensor q3 = Npu({2, 3, 32});
    const at::Tensor q4 = Npu({2, 4, 3, 8});
    const std::optional<at::Tensor> paged = Npu({2, 4});
    const std::optional<at::Tensor> unpaged;
    // When an inference function relies on a helper, the reporter is the helper: InferAttentionOut
    // asked for NTD from a BSH query fails in GetQueryTnd.
    const std::vector<Failure> failures = {
        {"unknown input layout", [&] { GetFiaLayouts(q3, "bsh"); },
         "unsupported fused_infer_attention_score input_layout: bsh", "GetFiaLayouts"},
        {"query rank", [&] { GetFiaLayouts(q3, "BNSD_NBSD"); }, "query dim does not match input_layout BNSD_NBSD",
         "GetFiaLayouts"},
        {"paged value rank",
         [&] {
             GetValueD(paged, q4, Npu({2, 4}), "BNSD", 1);
         },
         "when page attention is enabled, value dim should be 3, 4, or 5, but got 2", "GetValueD"},
        {"unpaged value rank",
         [&] {
             // The value has rank 3 and the query rank 4; without paging the two must match.
             GetValueD(unpaged, q4, Npu({2, 4, 3}), "BNSD", 1);
         },
         "when page attention is disabled, value dim should equal query dim.", "GetValueD"},
        {"value of a joined layout",
         [&] {
             // Both ranks are 3, so the rank check passes and the joined layout name is what gets
             // refused.
             GetValueD(unpaged, q3, Npu({2, 7, 32}), "BSH_BNSD", 4);
         },
         "unsupported query layout for value dim inference: BSH_BNSD", "GetValueD"},
        {"BNSD tuple of TND", [&] { GetQueryBnsd(q3, "TND", 4); },
         "layout is not supported as BNSD-like query layout: TND", "GetQueryBnsd"},
        {"TND tuple of BSH", [&] { GetQueryTnd(q3, "BSH"); }, "layout is not supported as TND-like query layout: BSH",
         "GetQueryTnd"},
        {"unknown output layout", [&] { InferAttentionOut(q3, "BSH", "SBH", 4, 8, at::kHalf); },
         "unsupported fused_infer_attention_score output layout: SBH", "InferAttentionOut"},
        {"TND output of a BSH query", [&] { InferAttentionOut(q3, "BSH", "NTD", 4, 8, at::kHalf); },
         "layout is not supported as TND-like query layout: BSH", "GetQueryTnd"},
        {"BNSD output of a TND query", [&] { InferAttentionOut(q3, "TND", "NBSD", 4, 8, at::kHalf); },
         "layout is not supported as BNSD-like query layout: TND", "GetQueryBnsd"},
        {"TND LSE of a BSND query", [&] { InferLseOut(q4, "NTD_TND", "BSND", 4, true); },
         "layout is not supported as TND-like query layout: BSND", "GetQueryTnd"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        try {
            f.call();
            // Reached only when the call returns normally; it records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "expected an error";
        } catch (const c10::Error& e) {
            EXPECT_EQ(e.msg(), f.message);
            // The raising function appears in what(), not in msg(). Moving a check into a lambda
            // would change the reported name and break this match.
            EXPECT_NE(std::string(e.what()).find("Exception raised from " + f.reporter + " at "), std::string::npos)
                << e.what();
        }
    }
}

// A tensor of rank r accepts dimension indices from -r to r-1, so each message shows both the rank
// given and the index that was read.
TEST(FiaLayoutInference, ShortTensorsGiveTheDimensionError) {
    const std::optional<at::Tensor> unpaged;
    struct Short {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Short> calls = {
        {"BSH query of rank 2",
         [&] {
             // H is index 2 in BSH, but rank 2 ends at index 1.
             GetQueryBnsd(Npu({2, 16}), "BSH", 1);
         },
         "Dimension out of range (expected to be in range of [-2, 1], but got 2)"},
        {"BSND query of rank 3",
         [&] {
             // D is index 3 in BSND, one past the end of a rank-3 tensor.
             GetQueryBnsd(Npu({2, 16, 8}), "BSND", 1);
         },
         "Dimension out of range (expected to be in range of [-3, 2], but got 3)"},
        {"NTD query of rank 2",
         [&] {
             GetQueryTnd(Npu({8, 16}), "NTD");
         },
         "Dimension out of range (expected to be in range of [-2, 1], but got 2)"},
        {"BSND value of rank 2",
         [&] {
             // Query and value share rank 2, so the equal-rank check lets them through and reading
             // D at index 3 fails instead.
             GetValueD(unpaged, Npu({2, 3}), Npu({2, 3}), "BSND", 1);
         },
         "Dimension out of range (expected to be in range of [-2, 1], but got 3)"},
        {"BSH output of a rank-2 query",
         [&] {
             InferAttentionOut(Npu({2, 16}), "BSH", "BSH", 1, 8, at::kHalf);
         },
         "Dimension out of range (expected to be in range of [-2, 1], but got 2)"},
    };
    for (const Short& c : calls) {
        SCOPED_TRACE(c.name);
        // The expected type here is the narrower c10::IndexError, and the raising function is not
        // compared.
        EXPECT_EQ(zebtest::ErrorOf<c10::IndexError>(c.call), c.message);
    }
}

}  // namespace
