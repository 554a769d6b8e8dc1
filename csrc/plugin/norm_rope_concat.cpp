// norm_rope_concat: one vendor kernel normalizes the query and key heads of
// the main and encoder streams, applies the rotary embedding and concatenates
// the encoder stream with the main one along the sequence. Inputs are
// [B, S, N, D]; the three main results are [B, N, S_encoder + S, D], followed
// by eight float32 per-token, per-head reduced tensors.
#include "exec_npu_cmd.h"
#include "sorvil_ops.h"

namespace zeb {

namespace {
constexpr char NORM_ROPE_CONCAT_NAME[] = "krinnNormRopeConcat";
constexpr int64_t EXPECTED_TENSOR_DIMENSION = 4;
// The reduced outputs are always plain ND, whatever the inputs' formats.
constexpr int64_t REDUCED_FORMAT = 2;

// An encoder optional holding an undefined tensor counts as absent.
int64_t EncoderSeqLen(const std::optional<at::Tensor>& encoder) {
    return encoder.has_value() && encoder->defined() ? encoder->size(1) : 0;
}

// The concatenated sequence; huge empty inputs can take it past int64.
int64_t ConcatSeqLen(const char* name, int64_t seq, int64_t encoderSeq) {
    int64_t total = 0;
    TORCH_CHECK(!__builtin_add_overflow(seq, encoderSeq, &total), name, " sequence length ", seq,
                " plus encoder sequence length ", encoderSeq, " overflows int64.");
    return total;
}
}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
           at::Tensor, at::Tensor, at::Tensor>
norm_rope_concat_sorvil_sd_impl_npu(
    const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
    const std::optional<at::Tensor>& encoder_query, const std::optional<at::Tensor>& encoder_key,
    const std::optional<at::Tensor>& encoder_value, const std::optional<at::Tensor>& norm_query_weight,
    const std::optional<at::Tensor>& norm_query_bias, const std::optional<at::Tensor>& norm_key_weight,
    const std::optional<at::Tensor>& norm_key_bias, const std::optional<at::Tensor>& norm_added_query_weight,
    const std::optional<at::Tensor>& norm_added_query_bias,
    const std::optional<at::Tensor>& norm_added_key_weight,
    const std::optional<at::Tensor>& norm_added_key_bias, const std::optional<at::Tensor>& rope_sin,
    const std::optional<at::Tensor>& rope_cos, int64_t norm_type, int64_t norm_added_type, int64_t rope_type,
    int64_t concat_order, double eps, bool is_training) {
    TORCH_CHECK(query.dim() == EXPECTED_TENSOR_DIMENSION, "query must be 4D [B,S,N,D], got ", query.dim(), "D");
    TORCH_CHECK(key.dim() == EXPECTED_TENSOR_DIMENSION, "key must be 4D [B,S,N,D], got ", key.dim(), "D");
    TORCH_CHECK(value.dim() == EXPECTED_TENSOR_DIMENSION, "value must be 4D [B,S,N,D], got ", value.dim(), "D");

    // B, N and D of every output come from query.
    const int64_t B = query.size(0);
    const int64_t S = query.size(1);
    const int64_t N = query.size(2);
    const int64_t D = query.size(3);
    const int64_t Sk = key.size(1);
    const int64_t Sv = value.size(1);
    const int64_t Eq = EncoderSeqLen(encoder_query);
    const int64_t Ek = EncoderSeqLen(encoder_key);
    const int64_t Ev = EncoderSeqLen(encoder_value);
    const int64_t querySeq = ConcatSeqLen("query", S, Eq);
    const int64_t keySeq = ConcatSeqLen("key", Sk, Ek);
    const int64_t valueSeq = ConcatSeqLen("value", Sv, Ev);

    using at_npu::native::empty_with_format;
    using at_npu::native::get_npu_format;
    at::Tensor queryOut = empty_with_format({B, N, querySeq, D}, query.options(), get_npu_format(query), false);
    at::Tensor keyOut = empty_with_format({B, N, keySeq, D}, key.options(), get_npu_format(key), false);
    at::Tensor valueOut = empty_with_format({B, N, valueSeq, D}, value.options(), get_npu_format(value), false);

    const at::TensorOptions reducedOptions = query.options().dtype(at::kFloat);
    using Shape = c10::SmallVector<int64_t, 4>;
    const Shape queryShape{B, S, N, 1};
    const Shape keyShape{B, Sk, N, 1};
    // With no encoder stream the encoder's reduced outputs still exist, as
    // one-element placeholders.
    const Shape encoderQueryShape = Eq > 0 ? Shape{B, Eq, N, 1} : Shape{1};
    const Shape encoderKeyShape = Ek > 0 ? Shape{B, Ek, N, 1} : Shape{1};
    at::Tensor queryMean = empty_with_format(queryShape, reducedOptions, REDUCED_FORMAT, false);
    at::Tensor queryRstd = empty_with_format(queryShape, reducedOptions, REDUCED_FORMAT, false);
    at::Tensor keyMean = empty_with_format(keyShape, reducedOptions, REDUCED_FORMAT, false);
    at::Tensor keyRstd = empty_with_format(keyShape, reducedOptions, REDUCED_FORMAT, false);
    at::Tensor encoderQueryMean = empty_with_format(encoderQueryShape, reducedOptions, REDUCED_FORMAT, false);
    at::Tensor encoderQueryRstd = empty_with_format(encoderQueryShape, reducedOptions, REDUCED_FORMAT, false);
    at::Tensor encoderKeyMean = empty_with_format(encoderKeyShape, reducedOptions, REDUCED_FORMAT, false);
    at::Tensor encoderKeyRstd = empty_with_format(encoderKeyShape, reducedOptions, REDUCED_FORMAT, false);

    EXEC_NPU_CMD<NORM_ROPE_CONCAT_NAME>(
        query, key, value, encoder_query, encoder_key, encoder_value, norm_query_weight, norm_query_bias,
        norm_key_weight, norm_key_bias, norm_added_query_weight, norm_added_query_bias, norm_added_key_weight,
        norm_added_key_bias, rope_sin, rope_cos, norm_type, norm_added_type, rope_type, concat_order, eps,
        is_training, queryOut, keyOut, valueOut, queryMean, queryRstd, keyMean, keyRstd, encoderQueryMean,
        encoderQueryRstd, encoderKeyMean, encoderKeyRstd);
    return std::make_tuple(queryOut, keyOut, valueOut, queryMean, queryRstd, keyMean, keyRstd, encoderQueryMean,
                           encoderQueryRstd, encoderKeyMean, encoderKeyRstd);
}

}  // namespace zeb
