"""One small valid call of each operator and what its outputs must hold, for
tests that run every operator through one harness (a test checks that no
declared operator is missing).

    for case in catalogue.CASES:
        call = case.make("npu")          # inputs on the device, host copies kept
        result = call.run(torch.ops.sorvilsd)
        call.drop_inputs()               # optional: only host copies remain
        case.check(result, call)

Each call passes the optional tensors and lists that make the vendor read
the most while its outputs stay checkable: where the vendor stand-in
computes (mul_add, layernorm, la_preprocess, dense la) the values are
compared with a host computation, elsewhere with the pattern base + i the
stand-in writes. `Call.inputs` names every device tensor passed, so a test
can match them with the vendor's record.
"""
import math

import torch

from codes import INT32_MAX


class Call:
    """The arguments of one operator call, their host copies and the
    expected outputs."""

    def __init__(self, op, args, kwargs):
        self.op = op
        self.args = list(args)
        self.kwargs = dict(kwargs)
        # Host copies, taken now: the device tensors may be dropped before
        # the outputs are checked.
        self.host = {name: t.cpu() for name, t in self.inputs().items()}

    def inputs(self):
        """Every device tensor passed, by argument name (a list contributes
        name[i])."""
        named = {f"arg{i}": a for i, a in enumerate(self.args)}
        named.update(self.kwargs)
        out = {}
        for name, value in named.items():
            if isinstance(value, torch.Tensor):
                out[name] = value
        return out

    def run(self, lib):
        return getattr(lib, self.op)(*self.args, **self.kwargs)

    def drop_inputs(self):
        """Forgets every device tensor of the call (the host copies stay)."""
        self.args = [None if isinstance(a, torch.Tensor) else a for a in self.args]
        self.kwargs = {k: (None if isinstance(v, torch.Tensor) else v) for k, v in self.kwargs.items()}


class Case:
    def __init__(self, op, vendor, make, expected):
        self.op = op            # name under torch.ops.sorvilsd
        self.vendor = vendor    # the vendor operator it launches (default library)
        self._make = make       # device -> (args, kwargs)
        self._expected = expected  # Call -> list of (shape, dtype, host values or None)

    def __repr__(self):
        return self.op

    def make(self, device="npu", seed=0):
        generator = torch.Generator().manual_seed(seed)
        args, kwargs = self._make(lambda *shape, dtype=torch.float32: _rand(generator, shape, dtype, device),
                                  device)
        return Call(self.op, args, kwargs)

    def check(self, result, call):
        """Asserts the outputs' shapes, dtypes, device type and values."""
        outputs = list(result) if isinstance(result, (tuple, list)) else [result]
        expected = self._expected(call)
        assert len(outputs) == len(expected), f"{self.op}: {len(outputs)} outputs"
        for i, (out, (shape, dtype, values)) in enumerate(zip(outputs, expected)):
            where = f"{self.op} output {i}"
            assert out.device.type == "npu", where
            assert tuple(out.shape) == tuple(shape), f"{where}: shape {tuple(out.shape)}, want {tuple(shape)}"
            assert out.dtype == dtype, f"{where}: dtype {out.dtype}, want {dtype}"
            if values is not None:
                got = out.cpu()
                if dtype.is_floating_point and values.dtype == torch.float64:
                    torch.testing.assert_close(got.double(), values, atol=1e-3, rtol=1e-3, msg=where)
                else:
                    assert torch.equal(got, values.to(dtype)), f"{where}: values differ"


def _rand(generator, shape, dtype, device):
    if dtype.is_floating_point:
        t = torch.randn(shape, generator=generator).to(dtype)
    elif dtype == torch.bool:
        t = torch.randint(0, 2, shape, generator=generator).bool()
    else:
        t = torch.randint(0, 100, shape, generator=generator).to(dtype)
    return t.to(device)


def pattern(shape, dtype, base):
    """base + i in element i, as the vendor stand-in writes it."""
    n = math.prod(shape)
    return (base + torch.arange(n, dtype=torch.float64)).to(dtype).reshape(shape)


def _same(shape, dtype):
    return (shape, dtype, None)


# ---------------------------------------------------------------------------
# The operators, in registration order
# ---------------------------------------------------------------------------
def _la(r, device):
    q, k, v = r(1, 2, 3, 4, dtype=torch.float16), r(1, 2, 5, 4, dtype=torch.float16), r(1, 2, 5, 4,
                                                                                          dtype=torch.float16)
    # BNSD, no masks, keep_prob 1 and a window over every key: dense attention.
    return [q, k, v], dict(scale_value=0.5, head_num=2, input_layout="BNSD", pre_tokens=INT32_MAX,
                           next_tokens=INT32_MAX)


def _la_expected(call):
    q, k, v = (call.host[n].double() for n in ("arg0", "arg1", "arg2"))
    scores = 0.5 * q @ k.transpose(-1, -2)
    return [((1, 2, 3), torch.float32, torch.logsumexp(scores, -1)),
            ((1, 2, 3, 4), torch.float32, torch.softmax(scores, -1) @ v)]


def _adaln(r, device):
    return [r(1, 3, 8), r(1, 1, 8), r(1, 1, 8)], dict(weight=r(8), bias=r(8), epsilon=1e-3)


def _adaln_expected(call):
    return [((1, 3, 8), torch.float32, pattern((1, 3, 8), torch.float32, 1.0))]


def _adaln_v2_expected(call):
    return [((1, 3, 8), torch.float32, pattern((1, 3, 8), torch.float32, 1.0)),
            ((1, 3, 1), torch.float32, pattern((1, 3, 1), torch.float32, 2000.0)),
            ((1, 3, 1), torch.float32, pattern((1, 3, 1), torch.float32, 3000.0))]


def _la_preprocess(r, device):
    return [r(1, 3, 2, 4), r(1, 5, 2, 4), r(1, 5, 2, 4)], dict(align_len=4)


def _la_preprocess_expected(call):
    out = []
    for name in ("arg0", "arg1", "arg2"):
        src = call.host[name]
        seq = -(-src.shape[1] // 4) * 4
        want = torch.zeros(src.shape[0], src.shape[2], seq, src.shape[3], dtype=torch.float16)
        want[:, :, :src.shape[1]] = src.transpose(1, 2).to(torch.float16)
        out.append((tuple(want.shape), torch.float16, want))
    return out


def _rainfusion(r, device):
    return [r(16, 2, 4, dtype=torch.float16), r(16, 2, 4, dtype=torch.float16), r(16, 2, 4, dtype=torch.float16),
            r(2, 4, dtype=torch.int64), r(2, dtype=torch.int64), [64, 64]], dict(
        attn_mask=r(16, 16, dtype=torch.bool), actual_seq_qlen=[16], actual_seq_kvlen=[16],
        block_table=r(1, 4, dtype=torch.int32), q_input_layout="TND", kv_input_layout="TND", head_num=2,
        mask_type=1, scale=0.5, block_size=128)


def _rainfusion_expected(call):
    return [((16, 2, 4), torch.float16, pattern((16, 2, 4), torch.float16, 200)),
            ((16, 2, 4), torch.float16, pattern((16, 2, 4), torch.float16, -200))]


def _ada_bsa(r, device):
    return [r(1, 2, 3, 4), r(1, 2, 3, 4), r(1, 2, 3, 4), r(1, 2, 1, 32, dtype=torch.int8),
            r(1, 2, 1, dtype=torch.int32)], dict(input_layout="BNSD", sparse_size=64, num_heads=2,
                                                 num_key_value_heads=2, actual_seq_lengths=[3],
                                                 actual_seq_lengths_kv=[3])


def _ada_bsa_expected(call):
    return [((1, 2, 3, 4), torch.float32, pattern((1, 2, 3, 4), torch.float32, 600))]


def _sbe(r, device):
    return [r(1, 2, 3, 4, dtype=torch.float16), r(1, 2, 3, 4, dtype=torch.float16)], dict(
        actual_seq_lengths=[3], actual_seq_lengths_kv=[3], sparse_size=64, num_heads=2, num_key_value_heads=2)


def _sbe_expected(call):
    return [((1, 2, 1, 32), torch.int8, (1 + torch.arange(64)).clamp(max=127).to(torch.int8).reshape(1, 2, 1, 32)),
            ((1, 2, 1), torch.int32, (500 + torch.arange(2, dtype=torch.int32)).reshape(1, 2, 1))]


def _layernorm(r, device):
    return [r(2, 3, 8), [8]], dict(weight=r(8), bias=r(8), eps=1e-3, impl_mode=1)


def _layernorm_expected(call):
    x, w, b = call.host["arg0"].double(), call.host["weight"].double(), call.host["bias"].double()
    mean = x.mean(-1, keepdim=True)
    rstd = 1 / torch.sqrt(x.var(-1, unbiased=False, keepdim=True) + 1e-3)
    return [((2, 3, 8), torch.float32, torch.nn.functional.layer_norm(x, [8], w, b, 1e-3)),
            ((2, 3, 1), torch.float32, mean), ((2, 3, 1), torch.float32, rstd)]


def _bsa(r, device):
    # A dequantisation scale of the query makes the output bfloat16.
    return [r(1, 2, 3, 4), r(1, 2, 3, 4), r(1, 2, 3, 4)], dict(
        block_sparse_mask=r(2, 1, 1, dtype=torch.bool), block_shape=[64, 64], num_key_value_heads=2,
        scale_value=0.5, inner_precise=1, actual_seq_lengths=[3], actual_seq_lengths_kv=[3], softmax_lse_flag=1,
        q_dequant_scale=r(1), k_dequant_scale=r(1), v_dequant_scale=r(1))


def _bsa_expected(call):
    return [((1, 2, 3, 4), torch.bfloat16, pattern((1, 2, 3, 4), torch.bfloat16, 400)),
            ((1, 2, 3, 1), torch.float32, pattern((1, 2, 3, 1), torch.float32, -400))]


def _eqbsa(r, device):
    return [r(1, 2, 3, 4, dtype=torch.float16), r(1, 2, 3, 4, dtype=torch.float16),
            r(1, 2, 3, 4, dtype=torch.float16)], dict(
        block_sparse_mask=r(2, 1, 1, dtype=torch.int8), block_shape=[64, 64], num_key_value_heads=2,
        scale_value=0.5, actual_seq_lengths=[3], actual_seq_lengths_kv=[3], softmax_lse_flag=1,
        query_scale=r(1), key_scale=r(1), value_scale=r(1), output_dtype=torch.float16)


def _eqbsa_expected(call):
    return [((1, 2, 3, 4), torch.float16, pattern((1, 2, 3, 4), torch.float16, 3.0)),
            ((1, 2, 3, 1), torch.float32, pattern((1, 2, 3, 1), torch.float32, 2000.0))]


def _qfa(r, device):
    return [r(1, 8, 2, 8, dtype=torch.float16), r(1, 8, 2, 8, dtype=torch.float16),
            r(1, 8, 2, 8, dtype=torch.float16), r(2, 4), r(2, 4), r(2, 4), 1, 2, 3], dict(
        block_table=r(1, 2, dtype=torch.int32), cu_seqlens_q=r(2, dtype=torch.int32),
        cu_seqlens_kv=r(2, dtype=torch.int32), seqused_q=r(1, dtype=torch.int32),
        seqused_kv=r(1, dtype=torch.int32), sinks=r(2), attn_mask=r(8, 8, dtype=torch.bool),
        metadata=r(4096, dtype=torch.int32), softmax_scale=0.5, return_softmax_lse=1)


def _qfa_expected(call):
    return [((1, 8, 2, 8), torch.bfloat16, pattern((1, 8, 2, 8), torch.bfloat16, 1.0)),
            ((1, 2, 8), torch.float32, pattern((1, 2, 8), torch.float32, 1000.0))]


def _qfa_metadata(r, device):
    return [8, 2, 128, 1, 2, 3], dict(
        cu_seqlens_q=r(3, dtype=torch.int32), cu_seqlens_kv=r(3, dtype=torch.int32),
        seqused_q=r(2, dtype=torch.int32), seqused_kv=r(2, dtype=torch.int64), max_seqlen_q=64,
        max_seqlen_kv=64, layout_q="BSND", layout_kv="BSND", layout_out="BSND")


def _qfa_metadata_expected(call):
    return [((4096,), torch.int32, pattern((4096,), torch.int32, 7000.0))]


def _fia(r, device):
    return [r(5, 2, 4, dtype=torch.float16), r(9, 2, 6, dtype=torch.float16), r(9, 2, 6, dtype=torch.float16)], dict(
        pse_shift=r(2), atten_mask=r(5, 9, dtype=torch.bool), actual_seq_qlen=[5], actual_seq_kvlen=[9],
        dequant_scale_query=r(1), learnable_sink=r(2), num_query_heads=2, num_key_value_heads=2,
        softmax_scale=0.5, input_layout="TND", return_softmax_lse=True)


def _fia_expected(call):
    return [((5, 2, 6), torch.float16, pattern((5, 2, 6), torch.float16, 3)),
            ((5, 2, 1), torch.float32, pattern((5, 2, 1), torch.float32, 5))]


def _mul_add(r, device):
    return [r(2, 3, 4), r(2, 3, 4), r(2, 1, 4)], {}


def _mul_add_expected(call):
    a, b, c = (call.host[n].double() for n in ("arg0", "arg1", "arg2"))
    return [((2, 3, 4), torch.float32, a + b * c)]


NRC_OPTIONAL = ["norm_query_weight", "norm_query_bias", "norm_key_weight", "norm_key_bias",
                "norm_added_query_weight", "norm_added_query_bias", "norm_added_key_weight", "norm_added_key_bias"]


def _nrc(r, device):
    kwargs = dict(encoder_query=r(1, 2, 2, 4), encoder_key=r(1, 2, 2, 4), encoder_value=r(1, 2, 2, 4))
    kwargs.update({name: r(4) for name in NRC_OPTIONAL})
    kwargs.update(rope_sin=r(5, 4), rope_cos=r(5, 4), norm_type=1, norm_added_type=1, rope_type=1,
                  concat_order=0, eps=1e-3, is_training=True)
    return [r(1, 3, 2, 4), r(1, 3, 2, 4), r(1, 3, 2, 4)], kwargs


def _nrc_expected(call):
    shapes = [(1, 2, 5, 4)] * 3 + [(1, 3, 2, 1)] * 4 + [(1, 2, 2, 1)] * 4
    return [(s, torch.float32, pattern(s, torch.float32, 1000.0 * (i + 1))) for i, s in enumerate(shapes)]


def _freq(r, device):
    return [1800], {}


def _freq_expected(call):
    return [((1,), torch.int64, torch.tensor([1800]))]


CASES = [
    Case("la", "krinnLaserAttention", _la, _la_expected),
    Case("adaln", "krinnAdaLayerNorm", _adaln, _adaln_expected),
    Case("adaln_v2", "krinnAdaLayerNormV2", _adaln, _adaln_v2_expected),
    Case("la_preprocess", "krinnLaPreprocess", _la_preprocess, _la_preprocess_expected),
    Case("rainfusionattention", "krinnRainFusionAttention", _rainfusion, _rainfusion_expected),
    Case("ada_block_sparse_attention", "krinnAdaBlockSparseAttention", _ada_bsa, _ada_bsa_expected),
    Case("sparse_block_estimate", "krinnSparseBlockEstimate", _sbe, _sbe_expected),
    Case("layernorm", "krinnLayerNormWithImplMode", _layernorm, _layernorm_expected),
    Case("block_sparse_attention", "krinnBlockSparseAttentionV2", _bsa, _bsa_expected),
    Case("eagle_quant_block_sparse_attention", "krinnEagleQuantBlockSparseAttention", _eqbsa, _eqbsa_expected),
    Case("quant_flash_attn", "krinnQuantFlashAttn", _qfa, _qfa_expected),
    Case("quant_flash_attn_metadata", "krinnQuantFlashAttnMetadata", _qfa_metadata, _qfa_metadata_expected),
    Case("fused_infer_attention_score_v2", "krinnEagleFusedInferAttentionScoreV5", _fia, _fia_expected),
    Case("mul_add", "krinnMulAdd", _mul_add, _mul_add_expected),
    Case("norm_rope_concat", "krinnNormRopeConcat", _nrc, _nrc_expected),
    Case("frequency_regulator", "krinnFrequencyRegulator", _freq, _freq_expected),
]

BY_NAME = {case.op: case for case in CASES}
