// norm_rope_concat: one vendor kernel normalizes the query and key heads of
// the main and encoder streams, applies the rotary embedding and concatenates
// the encoder stream with the main one along the sequence. Inputs are
// [B, S, N, D]; the three main results are [B, N, S_encoder + S, D], followed
// by eight float32 per-token, per-head reduced tensors.
#include "dispatch/sorvil_ops.h"
#include "frame/exec_npu_cmd.h"
#include "frame/outputs.h"

namespace zeb {

namespace {
// One template works out the shapes and allocates all eleven outputs, so the device kernel and the
// Meta kernel cannot disagree about them. Ranks are checked first, then each main length is joined
// with its encoder length, then the three main and eight reduced tensors are created. The device
// kernel hands inputs and outputs to the vendor command, while the Meta kernel stops after the
// allocation. No state is shared: everything passes through the arguments and the returned tuple,
// whose element order is the contract between the steps.
constexpr char NORM_ROPE_CONCAT_NAME[] = "krinnNormRopeConcat";
constexpr int64_t EXPECTED_TENSOR_DIMENSION = 4;
// The reduced outputs are always plain ND, whatever the inputs' formats.
constexpr int64_t REDUCED_FORMAT = 2;

// An encoder optional holding an undefined tensor counts as absent.
template <class Outputs>
typename Outputs::Size EncoderSeqLen(const std::optional<at::Tensor>& encoder) {
    // The presence test must come first, because dereferencing an empty optional is undefined.
    // Dimension 1 is the sequence in [B, S, N, D], so an encoder of sequence length 0 gives the
    // same result as an absent one.
    return encoder.has_value() && encoder->defined() ? Outputs::SizeAt(*encoder, 1) : typename Outputs::Size(0);
}

// The concatenated sequence; huge empty inputs can take it past int64. A
// symbolic length stands for a real tensor's, which the real call checks.
int64_t ConcatSeqLen(const char* name, int64_t seq, int64_t encoderSeq) {
    int64_t total = 0;
    // The builtin returns true when the exact sum does not fit, where a plain signed addition
    // would be undefined behaviour. For example 4096 and 512 give 4608, while INT64_MAX and 1
    // raise the error.
    TORCH_CHECK(!__builtin_add_overflow(seq, encoderSeq, &total), name, " sequence length ", seq,
                " plus encoder sequence length ", encoderSeq, " overflows int64.");
    return total;
}

c10::SymInt ConcatSeqLen(const char* name, const c10::SymInt& seq, const c10::SymInt& encoderSeq) {
    // maybe_as_int gives a value only for a concrete size, so a Meta run with ordinary integer
    // shapes still gets the overflow check.
    const auto s = seq.maybe_as_int();
    const auto e = encoderSeq.maybe_as_int();
    if (!s || !e) {
        // One symbolic operand is enough to keep the sum as a symbolic expression.
        return seq + encoderSeq;
    }
    // The dereferenced values are int64_t, which selects the overload above rather than recursing
    // into this one. Its result converts back to SymInt.
    return ConcatSeqLen(name, *s, *e);
}
}  // namespace

using NormRopeConcatOutputs = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                                         at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>;

namespace infer {
// Checks and outputs of both kernels, named as the device kernel because a
// failing check reports the function it sits in.
template <class Outputs>
NormRopeConcatOutputs norm_rope_concat_sorvil_sd_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& encoder_query, const std::optional<at::Tensor>& encoder_key,
    const std::optional<at::Tensor>& encoder_value, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, const std::optional<at::Tensor>&, int64_t, int64_t, int64_t, int64_t, double,
    bool) {
    // These three checks guard the indexed size reads below, which take positions up to 3 for
    // query and position 1 for key and value.
    TORCH_CHECK(query.dim() == EXPECTED_TENSOR_DIMENSION, "query must be 4D [B,S,N,D], got ", query.dim(), "D");
    TORCH_CHECK(key.dim() == EXPECTED_TENSOR_DIMENSION, "key must be 4D [B,S,N,D], got ", key.dim(), "D");
    TORCH_CHECK(value.dim() == EXPECTED_TENSOR_DIMENSION, "value must be 4D [B,S,N,D], got ", value.dim(), "D");

    // B, N and D of every output come from query.
    using Size = typename Outputs::Size;
    const auto qs = Outputs::Sizes(query);
    const Size& B = qs[0];
    const Size& S = qs[1];
    const Size& N = qs[2];
    const Size& D = qs[3];
    // Sk and Sv are references taken through a temporary, so they rely on Outputs::Sizes returning
    // a view of the tensor's own sizes. A container returned by value would leave them dangling.
    const Size& Sk = Outputs::Sizes(key)[1];
    const Size& Sv = Outputs::Sizes(value)[1];
    const Size Eq = EncoderSeqLen<Outputs>(encoder_query);
    const Size Ek = EncoderSeqLen<Outputs>(encoder_key);
    const Size Ev = EncoderSeqLen<Outputs>(encoder_value);
    // Query, key and value each get their own total, so their lengths may differ. The name
    // argument only serves the error text.
    const Size querySeq = ConcatSeqLen("query", S, Eq);
    const Size keySeq = ConcatSeqLen("key", Sk, Ek);
    const Size valueSeq = ConcatSeqLen("value", Sv, Ev);

    // Heads move in front of the sequence here. A query of [2, 4096, 24, 64] with an encoder
    // length of 512 gives [2, 24, 4608, 64]. Each main output takes the options and format of its
    // own input.
    at::Tensor queryOut = Outputs::Empty({B, N, querySeq, D}, query.options(), Outputs::Format(query));
    at::Tensor keyOut = Outputs::Empty({B, N, keySeq, D}, key.options(), Outputs::Format(key));
    at::Tensor valueOut = Outputs::Empty({B, N, valueSeq, D}, value.options(), Outputs::Format(value));

    // dtype() returns a modified copy, so query's own options stay as they are. The key and
    // encoder statistics are also built from these options.
    const at::TensorOptions reducedOptions = query.options().dtype(at::kFloat);
    using Shape = c10::SmallVector<Size, 4>;
    // The reduced shapes keep the input order B, S, N instead of the transposed one, and use the
    // lengths before concatenation: the encoder tokens have tensors of their own. The final 1
    // stands where D was.
    const Shape queryShape{B, S, N, 1};
    const Shape keyShape{B, Sk, N, 1};
    // With no encoder stream the encoder's reduced outputs still exist, as
    // one-element placeholders.
    const Shape encoderQueryShape = Eq > 0 ? Shape{B, Eq, N, 1} : Shape{1};
    // Key is decided by its own encoder length, independently of query. With B = 2, N = 24 and Ek
    // = 512 the shape is [2, 512, 24, 1]; with Ek = 0 it is [1]. The condition needs a plain bool,
    // so a symbolic length is guarded on at this point.
    const Shape encoderKeyShape = Ek > 0 ? Shape{B, Ek, N, 1} : Shape{1};
    auto reduced = [&](const Shape& shape) { return Outputs::Empty(shape, reducedOptions, REDUCED_FORMAT); };
    at::Tensor queryMean = reduced(queryShape);
    at::Tensor queryRstd = reduced(queryShape);
    at::Tensor keyMean = reduced(keyShape);
    at::Tensor keyRstd = reduced(keyShape);
    at::Tensor encoderQueryMean = reduced(encoderQueryShape);
    at::Tensor encoderQueryRstd = reduced(encoderQueryShape);
    at::Tensor encoderKeyMean = reduced(encoderKeyShape);
    at::Tensor encoderKeyRstd = reduced(encoderKeyShape);
    // All eleven elements have the same type, so the compiler would not notice two of them
    // swapped. Keep this order in step with the structured binding in the device kernel.
    return std::make_tuple(std::move(queryOut), std::move(keyOut), std::move(valueOut), std::move(queryMean),
                           std::move(queryRstd), std::move(keyMean), std::move(keyRstd), std::move(encoderQueryMean),
                           std::move(encoderQueryRstd), std::move(encoderKeyMean), std::move(encoderKeyRstd));
}
}  // namespace infer

NormRopeConcatOutputs norm_rope_concat_sorvil_sd_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& encoder_query, const std::optional<at::Tensor>& encoder_key,
    const std::optional<at::Tensor>& encoder_value, const std::optional<at::Tensor>& norm_query_weight,
    const std::optional<at::Tensor>& norm_query_bias, const std::optional<at::Tensor>& norm_key_weight,
    const std::optional<at::Tensor>& norm_key_bias, const std::optional<at::Tensor>& norm_added_query_weight,
    const std::optional<at::Tensor>& norm_added_query_bias, const std::optional<at::Tensor>& norm_added_key_weight,
    const std::optional<at::Tensor>& norm_added_key_bias, const std::optional<at::Tensor>& rope_sin,
    const std::optional<at::Tensor>& rope_cos, int64_t norm_type, int64_t norm_added_type, int64_t rope_type,
    int64_t concat_order, double eps, bool is_training) {
    // A failed check throws from this call, before anything is launched.
    auto outputs = infer::norm_rope_concat_sorvil_sd_impl_npu<NpuOutputs>(
        query, key, value, encoder_query, encoder_key, encoder_value, norm_query_weight, norm_query_bias,
        norm_key_weight, norm_key_bias, norm_added_query_weight, norm_added_query_bias, norm_added_key_weight,
        norm_added_key_bias, rope_sin, rope_cos, norm_type, norm_added_type, rope_type, concat_order, eps, is_training);
    // The names are references into the tuple, so the tensors passed to the command are the very
    // ones returned.
    auto& [queryOut, keyOut, valueOut, queryMean, queryRstd, keyMean, keyRstd, encoderQueryMean, encoderQueryRstd,
           encoderKeyMean, encoderKeyRstd] = outputs;
    // Arguments go as inputs, then attributes, then outputs, the outputs in tuple order. The
    // encoder, norm and rope optionals are forwarded as they came, including empty ones.
    EXEC_NPU_CMD<NORM_ROPE_CONCAT_NAME>(query, key, value, encoder_query, encoder_key, encoder_value, norm_query_weight,
                                        norm_query_bias, norm_key_weight, norm_key_bias, norm_added_query_weight,
                                        norm_added_query_bias, norm_added_key_weight, norm_added_key_bias, rope_sin,
                                        rope_cos, norm_type, norm_added_type, rope_type, concat_order, eps, is_training,
                                        queryOut, keyOut, valueOut, queryMean, queryRstd, keyMean, keyRstd,
                                        encoderQueryMean, encoderQueryRstd, encoderKeyMean, encoderKeyRstd);
    return outputs;
}

NormRopeConcatOutputs norm_rope_concat_meta(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& encoder_query, const std::optional<at::Tensor>& encoder_key,
    const std::optional<at::Tensor>& encoder_value, const std::optional<at::Tensor>& norm_query_weight,
    const std::optional<at::Tensor>& norm_query_bias, const std::optional<at::Tensor>& norm_key_weight,
    const std::optional<at::Tensor>& norm_key_bias, const std::optional<at::Tensor>& norm_added_query_weight,
    const std::optional<at::Tensor>& norm_added_query_bias, const std::optional<at::Tensor>& norm_added_key_weight,
    const std::optional<at::Tensor>& norm_added_key_bias, const std::optional<at::Tensor>& rope_sin,
    const std::optional<at::Tensor>& rope_cos, int64_t norm_type, int64_t norm_added_type, int64_t rope_type,
    int64_t concat_order, double eps, bool is_training) {
    // The norm weights, rope tensors and attributes are passed only to fit the shared signature;
    // its parameters for them are unnamed and do not affect the shapes.
    return infer::norm_rope_concat_sorvil_sd_impl_npu<MetaOutputs>(
        query, key, value, encoder_query, encoder_key, encoder_value, norm_query_weight, norm_query_bias,
        norm_key_weight, norm_key_bias, norm_added_query_weight, norm_added_query_bias, norm_added_key_weight,
        norm_added_key_bias, rope_sin, rope_cos, norm_type, norm_added_type, rope_type, concat_order, eps, is_training);
}

}  // namespace zeb
