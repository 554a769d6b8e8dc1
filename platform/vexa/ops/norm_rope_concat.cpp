// krinnNormRopeConcat: normalization of the query and key heads of the main
// and encoder streams, rotary embedding, and concatenation of the two streams
// along the sequence. The fused arithmetic is the kernel's own, so the launch
// writes a pattern into each of the eleven outputs (base 1000 * output number).
#include "core/vexa_op.h"

// Records the arguments, collects the views, and checks ranks, dtypes and the joined sequence
// length before accepting a launch that fills each output with its own pattern. The checks and the
// launch work by position: index 0, 1 and 2 mean query, key and value in inputs, encoder and outs
// alike, and the statistics outputs follow in outs from index 3. Reordering any of these lists
// changes which tensors are compared and which pattern an output receives.
VEXA_QUERY(krinnNormRopeConcat, const kriTensor* query, const kriTensor* key, const kriTensor* value,
           const kriTensor* encoder_query, const kriTensor* encoder_key, const kriTensor* encoder_value,
           const kriTensor* norm_query_weight, const kriTensor* norm_query_bias, const kriTensor* norm_key_weight,
           const kriTensor* norm_key_bias, const kriTensor* norm_added_query_weight,
           const kriTensor* norm_added_query_bias, const kriTensor* norm_added_key_weight,
           const kriTensor* norm_added_key_bias, const kriTensor* rope_sin, const kriTensor* rope_cos,
           int64_t norm_type, int64_t norm_added_type, int64_t rope_type, int64_t concat_order, double eps,
           bool is_training, const kriTensor* query_out, const kriTensor* key_out, const kriTensor* value_out,
           const kriTensor* norm_query_mean, const kriTensor* norm_query_rstd, const kriTensor* norm_key_mean,
           const kriTensor* norm_key_rstd, const kriTensor* norm_added_query_mean,
           const kriTensor* norm_added_query_rstd, const kriTensor* norm_added_key_mean,
           const kriTensor* norm_added_key_rstd) {
    VEXA_RECORD(q)
        .arg("query", query)
        .arg("key", key)
        .arg("value", value)
        .arg("encoder_query", encoder_query)
        .arg("encoder_key", encoder_key)
        .arg("encoder_value", encoder_value)
        .arg("norm_query_weight", norm_query_weight)
        .arg("norm_query_bias", norm_query_bias)
        .arg("norm_key_weight", norm_key_weight)
        .arg("norm_key_bias", norm_key_bias)
        .arg("norm_added_query_weight", norm_added_query_weight)
        .arg("norm_added_query_bias", norm_added_query_bias)
        .arg("norm_added_key_weight", norm_added_key_weight)
        .arg("norm_added_key_bias", norm_added_key_bias)
        .arg("rope_sin", rope_sin)
        .arg("rope_cos", rope_cos)
        .arg("norm_type", norm_type)
        .arg("norm_added_type", norm_added_type)
        .arg("rope_type", rope_type)
        .arg("concat_order", concat_order)
        .arg("eps", eps)
        .arg("is_training", is_training)
        .arg("query_out", query_out)
        .arg("key_out", key_out)
        .arg("value_out", value_out)
        .arg("norm_query_mean", norm_query_mean)
        .arg("norm_query_rstd", norm_query_rstd)
        .arg("norm_key_mean", norm_key_mean)
        .arg("norm_key_rstd", norm_key_rstd)
        .arg("norm_added_query_mean", norm_added_query_mean)
        .arg("norm_added_query_rstd", norm_added_query_rstd)
        .arg("norm_added_key_mean", norm_added_key_mean)
        .arg("norm_added_key_rstd", norm_added_key_rstd);
    // Kept in the order query, key, value so that index i pairs each input with its encoder
    // counterpart and its main output in the loops below.
    const vexa::View inputs[3] = {q.view("query", query), q.view("key", key), q.view("value", value)};
    const vexa::View encoder[3] = {q.optionalView("encoder_query", encoder_query),
                                   q.optionalView("encoder_key", encoder_key),
                                   q.optionalView("encoder_value", encoder_value)};
    // The views of the norm weights, norm biases and rope tensors are not kept, because neither
    // the later checks nor the launch read them.
    q.optionalView("norm_query_weight", norm_query_weight);
    q.optionalView("norm_query_bias", norm_query_bias);
    q.optionalView("norm_key_weight", norm_key_weight);
    q.optionalView("norm_key_bias", norm_key_bias);
    q.optionalView("norm_added_query_weight", norm_added_query_weight);
    q.optionalView("norm_added_query_bias", norm_added_query_bias);
    q.optionalView("norm_added_key_weight", norm_added_key_weight);
    q.optionalView("norm_added_key_bias", norm_added_key_bias);
    q.optionalView("rope_sin", rope_sin);
    q.optionalView("rope_cos", rope_cos);
    // The position fixes the pattern base: query_out is at index 0 and starts at 1000,
    // norm_added_key_rstd is at index 10 and starts at 11000. A new output belongs at the end if
    // the existing bases are to stay as they are.
    const std::vector<vexa::View> outs = {
        q.view("query_out", query_out),
        q.view("key_out", key_out),
        q.view("value_out", value_out),
        q.view("norm_query_mean", norm_query_mean),
        q.view("norm_query_rstd", norm_query_rstd),
        q.view("norm_key_mean", norm_key_mean),
        q.view("norm_key_rstd", norm_key_rstd),
        q.view("norm_added_query_mean", norm_added_query_mean),
        q.view("norm_added_query_rstd", norm_added_query_rstd),
        q.view("norm_added_key_mean", norm_added_key_mean),
        q.view("norm_added_key_rstd", norm_added_key_rstd),
    };
    for (int i = 0; i < 3; ++i) {
        // Rank 4 is what makes the reads of size(1) and size(2) in the sequence check meaningful.
        q.checkRank(inputs[i], 4);
        q.checkRank(encoder[i], 4);
        q.checkRank(outs[i], 4);
        q.checkAccessible(outs[i]);
    }
    // Starts at 3 to skip the main outputs, which have no fixed dtype here; the eight mean and
    // rstd outputs must be float32.
    for (size_t i = 3; i < outs.size(); ++i)
        q.checkDtype(outs[i], {vexa::kFloat32});
    // Stops before the sequence check, which indexes into sizes that a view of the wrong rank may
    // not have.
    if (!q.ok())
        return q.finish();
    // Each main output holds the sequences of both streams.
    for (int i = 0; i < 3; ++i) {
        // The sequence is dim 1 of the inputs but dim 2 of the outputs. A query of [2, 100, 8, 64]
        // with an encoder query of [2, 20, 8, 64] needs 120 in dim 2 of query_out; without the
        // encoder tensor it needs 100. Each of the three encoder tensors is tested for presence on
        // its own.
        const int64_t seq = inputs[i].size(1) + (encoder[i].present ? encoder[i].size(1) : 0);
        q.check(outs[i].size(2) == seq, outs[i].name, " must hold a sequence of ", seq, ", got ", outs[i].sizes);
    }
    // The vector of views is captured by copy, since the local one is gone once this function
    // returns.
    return q.accept(0, [outs](vexa::LaunchContext&) {
        for (size_t i = 0; i < outs.size(); ++i)
            vexa::FillPattern(outs[i], 1000.0 * static_cast<double>(i + 1));
    });
}

VEXA_LAUNCH(krinnNormRopeConcat)
