"""quant_flash_attn: the data-type checks of byte inputs, the output and LSE
shapes, where the outputs go, and the 33 arguments the vendor receives."""
import gc

import pytest
import torch

import support
from codes import XOVA_DTYPE_FLOAT4_E2M1, XOVA_DTYPE_FLOAT8_E8M0, XOVA_DTYPE_KVFLOAT8
from records import FLOAT4_CODE, described, described_4bit

NPU = "npu"
OP = "krinnQuantFlashAttn"
FLOAT4, FLOAT8_E8M0, KVFLOAT8 = XOVA_DTYPE_FLOAT4_E2M1, XOVA_DTYPE_FLOAT8_E8M0, XOVA_DTYPE_KVFLOAT8

NAMES = ["q", "k", "v", "q_descale", "k_descale", "v_descale"]
RECORD_NAMES = ["query", "key", "value", "q_descale", "k_descale", "v_descale"]


def inputs(q_shape=(2, 16, 4, 8), kv_shape=(2, 32, 4, 8), byte=(), device=NPU):
    """query, key, value and the three scale tensors; those named in `byte`
    are byte tensors, the others float16 (scales float32)."""
    shapes = [q_shape, kv_shape, kv_shape, (2, 4), (2, 4), (2, 4)]
    out = []
    for name, shape in zip(NAMES, shapes):
        if name in byte:
            out.append(torch.randint(0, 255, shape, dtype=torch.uint8).to(device))
        else:
            dtype = torch.float32 if name.endswith("descale") else torch.float16
            out.append(torch.randn(shape).to(dtype).to(device))
    return out


def run(lib, tensors, **kwargs):
    return lib.quant_flash_attn(*tensors, 1, 2, 3, **kwargs)


CHECK_FAILURES = [
    # (byte tensors, codes, message): the first failing check in q, k, v,
    # q_descale, k_descale, v_descale order is the one reported.
    ({"q"}, {}, "q_dtype can not be None when q is torch.uint8."),
    ({"q"}, {"q_dtype": FLOAT8_E8M0}, "q_dtype must be qeltrix.float4_e2m1fn_x2 or qeltrix.kvfloat8."),
    ({"k"}, {"k_dtype": FLOAT8_E8M0}, "k_dtype must be qeltrix.float4_e2m1fn_x2 or qeltrix.kvfloat8."),
    ({"v"}, {}, "v_dtype can not be None when v is torch.uint8."),
    ({"v"}, {"v_dtype": 0}, "v_dtype must be qeltrix.float4_e2m1fn_x2 or qeltrix.kvfloat8."),
    ({"q_descale"}, {}, "q_descale_dtype can not be None when q_descale is torch.uint8."),
    ({"k_descale"}, {"k_descale_dtype": KVFLOAT8}, "k_descale_dtype must be qeltrix.float8_e8m0fnu."),
    ({"v_descale"}, {"v_descale_dtype": FLOAT4}, "v_descale_dtype must be qeltrix.float8_e8m0fnu."),
    # several failures: only the first one
    ({"q", "k"}, {}, "q_dtype can not be None when q is torch.uint8."),
    ({"q", "k"}, {"q_dtype": KVFLOAT8, "k_dtype": 7}, "k_dtype must be qeltrix.float4_e2m1fn_x2 or qeltrix.kvfloat8."),
    ({"v", "q_descale"}, {}, "v_dtype can not be None when v is torch.uint8."),
    ({"k_descale", "v_descale"}, {"v_descale_dtype": 1}, "k_descale_dtype can not be None when k_descale is torch.uint8."),
]


@pytest.mark.parametrize("byte,codes,message", CHECK_FAILURES)
def test_check_failures(lib, calls, byte, codes, message):
    # a query too small for the output shape: the checks come first
    tensors = inputs(q_shape=(2, 16), byte=byte)
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        run(lib, tensors, return_softmax_lse=1, **codes)
    assert str(err.value) == message
    del err
    assert calls.calls() == []
    assert torch.ops.qeltrix.live_bytes(0) == before


@pytest.mark.parametrize("byte,codes,vendor_dtypes", [
    # codes on tensors that are not bytes are accepted and change nothing
    (set(), {}, [1, 1, 1, 0, 0, 0]),
    (set(), {"q_dtype": FLOAT4, "k_dtype": 7, "v_descale_dtype": KVFLOAT8}, [1, 1, 1, 0, 0, 0]),
    # byte tensors take the vendor code their request selects
    ({"q", "k", "v"}, {"q_dtype": KVFLOAT8, "k_dtype": KVFLOAT8, "v_dtype": KVFLOAT8}, [34, 34, 34, 0, 0, 0]),
    ({"k", "v"}, {"k_dtype": FLOAT4, "v_dtype": KVFLOAT8}, [1, 40, 34, 0, 0, 0]),
    (set(NAMES), {"q_dtype": FLOAT4, "k_dtype": FLOAT4, "v_dtype": FLOAT4, "q_descale_dtype": FLOAT8_E8M0,
                  "k_descale_dtype": FLOAT8_E8M0, "v_descale_dtype": FLOAT8_E8M0}, [40, 40, 40, 37, 37, 37]),
])
def test_checks_pass_and_codes_reach_the_vendor(lib, calls, byte, codes, vendor_dtypes):
    tensors = inputs(byte=byte)
    run(lib, tensors, **codes)
    (query,) = calls.calls(kind="query", op=OP)
    assert query["status"] == 0
    for arg, name, t, code in zip(query["args"][:6], RECORD_NAMES, tensors, vendor_dtypes):
        # a packed 4-bit byte tensor is described in 4-bit elements
        assert arg == (described_4bit(name, t) if code == FLOAT4_CODE else described(name, t, code)), name


SHAPES = [
    # (query, value, options, output, LSE when requested)
    ((2, 16, 4, 8), (2, 32, 4, 8), {}, [2, 16, 4, 8], [2, 4, 16]),
    ((2, 16, 4, 8), (2, 32, 4, 8), {"layout_out": "BNSD"}, [2, 4, 16, 8], [2, 4, 16]),
    ((2, 16, 4, 8), (2, 32, 4, 8), {"layout_out": "TND"}, [0, 4, 8], [2, 4, 16]),
    ((2, 4, 16, 8), (2, 4, 32, 8), {"layout_q": "BNSD", "layout_kv": "BNSD"}, [2, 16, 4, 8], [2, 4, 16]),
    ((2, 4, 16, 8), (2, 4, 32, 8), {"layout_q": "BNSD", "layout_out": "BNSD"}, [2, 4, 16, 8], [2, 4, 16]),
    ((64, 4, 8), (96, 4, 8), {"layout_q": "TND", "layout_kv": "TND", "layout_out": "TND"}, [64, 4, 8], [4, 64]),
    # sizes the query layout does not read stay 0
    ((64, 4, 8), (96, 4, 8), {"layout_q": "TND", "layout_kv": "TND"}, [0, 0, 4, 8], [4, 64]),
    # the value gives the head size
    ((2, 16, 4, 8), (2, 32, 4, 6), {}, [2, 16, 4, 6], [2, 4, 16]),
]


@pytest.mark.parametrize("q_shape,kv_shape,options,out_shape,lse_shape", SHAPES)
def test_output_shapes(lib, calls, q_shape, kv_shape, options, out_shape, lse_shape):
    tensors = inputs(q_shape, kv_shape)
    torch.ops.qeltrix.set_format(tensors[0], 29)
    out, lse = run(lib, tensors, **options)
    assert list(out.shape) == out_shape and out.dtype == torch.bfloat16
    assert list(lse.shape) == [0] and lse.dtype == torch.float32
    out, lse = run(lib, tensors, return_softmax_lse=1, **options)
    assert list(out.shape) == out_shape and out.dtype == torch.bfloat16
    assert list(lse.shape) == lse_shape and lse.dtype == torch.float32
    for t in (out, lse):
        assert t.device == torch.device("npu:0")
        assert torch.ops.qeltrix.get_format(t) == 29
    assert [c["status"] for c in calls.calls(kind="query", op=OP)] == [0, 0]


@pytest.mark.parametrize("layout_q,layout_out,q_shape,out_shape", [
    ("BSND", "BSND", (2, 16, 4, 8), [2, 16, 4, 16]),
    ("BSND", "BNSD", (2, 16, 4, 8), [2, 4, 16, 16]),
    ("TND", "TND", (64, 4, 8), [64, 4, 16]),
])
def test_packed_4bit_query_doubles_the_head_size(lib, calls, layout_q, layout_out, q_shape, out_shape):
    kv_shape = (2, 32, 4, 8) if layout_q == "BSND" else (96, 4, 8)
    tensors = inputs(q_shape, kv_shape, byte={"q"})
    out, _ = run(lib, tensors, q_dtype=FLOAT4, layout_q=layout_q, layout_kv=layout_q, layout_out=layout_out)
    assert list(out.shape) == out_shape
    # a kvfloat8 query is one value per byte
    out, _ = run(lib, tensors, q_dtype=KVFLOAT8, layout_q=layout_q, layout_kv=layout_q, layout_out=layout_out)
    assert list(out.shape) == out_shape[:-1] + [8]


def test_unlisted_layouts_are_read_as_bnsd_and_written_as_bsnd(lib, calls):
    tensors = inputs((2, 4, 16, 8), (2, 4, 32, 8))
    options = {"layout_q": "bnsd", "layout_kv": "BNSD", "layout_out": "any", "return_softmax_lse": 1}
    # the strings reach the vendor unchanged; it rejects them
    with pytest.raises(RuntimeError) as err:
        run(lib, tensors, **options)
    assert str(err.value) == (f"call {OP} failed, detail:{OP}: layout_q must be TND, BSND or BNSD, got bnsd\n"
                              f"status 102 returned by {OP}GetWorkspaceSize")
    (query,) = calls.calls(kind="query", op=OP)
    assert [a["value"] for a in query["args"][26:29]] == ["bnsd", "BNSD", "any"]
    calls.null_mode(True)
    try:
        out, lse = run(lib, tensors, **options)
        torch.ops.qeltrix.synchronize()  # the launch must run while the mode is still on
    finally:
        calls.null_mode(False)
    assert list(out.shape) == [2, 16, 4, 8]
    assert list(lse.shape) == [2, 4, 16]


@pytest.mark.parametrize("q_shape,kv_shape,options,message", [
    ((2, 16), (2, 32, 4, 8), {}, "Dimension out of range (expected to be in range of [-2, 1], but got 2)"),
    ((2, 16, 4, 8), (2, 32, 4), {}, "Dimension out of range (expected to be in range of [-3, 2], but got 3)"),
    ((2, 16, 4), (2, 32, 4), {"layout_q": "BNSD"}, "Dimension out of range (expected to be in range of [-3, 2], but got 3)"),
    ((64,), (96, 4, 8), {"layout_q": "TND"}, "Dimension out of range (expected to be in range of [-1, 0], but got 1)"),
    ((64, 4, 8), (96, 4), {"layout_q": "TND"}, "Dimension out of range (expected to be in range of [-2, 1], but got 2)"),
])
def test_too_few_dimensions(lib, calls, q_shape, kv_shape, options, message):
    tensors = inputs(q_shape, kv_shape)
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(IndexError) as err:
        run(lib, tensors, return_softmax_lse=1, **options)
    assert str(err.value) == message
    del err
    assert calls.calls() == []
    assert torch.ops.qeltrix.live_bytes(0) == before


def test_vendor_arguments_with_defaults(lib, calls):
    tensors = inputs()
    out, lse = run(lib, tensors)
    (query,) = calls.calls(kind="query", op=OP)
    args = query["args"]
    assert len(args) == 33
    assert args[:6] == [described(name, t) for name, t in zip(RECORD_NAMES, tensors)]
    assert [a["dtype"] for a in args[:6]] == [1, 1, 1, 0, 0, 0]
    assert args[6:14] == [{"name": n, "kind": "tensor", "null": True} for n in
                          ["block_table", "cu_seqlens_q", "cu_seqlens_kv", "seqused_q", "seqused_kv", "sinks",
                           "attn_mask", "metadata"]]
    assert [(a["kind"], a["value"]) for a in args[14:31]] == [
        ("int64", 1), ("int64", 2), ("int64", 3), ("int64", 128), ("int64", 256), ("int64", 256),
        ("double", 1.0), ("int64", 1), ("int64", -1), ("int64", -1), ("int64", -1), ("int64", -1),
        ("string", "BSND"), ("string", "BSND"), ("string", "BSND"), ("int64", 0), ("int64", 0)]
    assert args[31:] == [described("attention_out", out), described("softmax_lse", lse)]
    assert [(a["dtype"], a["format"]) for a in args[31:]] == [(27, 0), (0, 2)]


def test_vendor_arguments_given(lib, calls):
    tensors = inputs((64, 4, 8), (96, 4, 8))
    # a value viewed at an offset: the handle keeps the offset and the whole storage
    tensors[2] = torch.randn(2, 96, 4, 8).half().to(NPU)[1]
    optional = {
        "block_table": torch.zeros(2, 3, dtype=torch.int32, device=NPU),
        "cu_seqlens_q": torch.tensor([0, 30, 64], dtype=torch.int32, device=NPU),
        "cu_seqlens_kv": torch.tensor([0, 40, 96], dtype=torch.int32, device=NPU),
        "seqused_q": torch.tensor([30, 34], dtype=torch.int32, device=NPU),
        "seqused_kv": torch.tensor([40, 56], dtype=torch.int64, device=NPU),
        "sinks": torch.zeros(4, dtype=torch.float32, device=NPU),
        "attn_mask": torch.zeros(64, 96, dtype=torch.bool, device=NPU),
        "metadata": lib.quant_flash_attn_metadata(4, 4, 8, 1, 2, 3),
    }
    scalars = dict(quant_block_size_qs=32, quant_block_size_ks=64, quant_block_size_vs=16, softmax_scale=0.125,
                   mask_mode=3, win_left=100, win_right=0, max_seqlen_q=34, max_seqlen_kv=56, layout_q="TND",
                   layout_kv="TND", layout_out="TND", softmax_precision=1, return_softmax_lse=3)
    calls.clear()
    out, lse = lib.quant_flash_attn(*tensors, 4, 5, 6, **optional, **scalars)
    (query,) = calls.calls(kind="query", op=OP)
    args = query["args"]
    assert args[:6] == [described(name, t) for name, t in zip(RECORD_NAMES, tensors)]
    assert args[6:14] == [described(name, t) for name, t in optional.items()]
    assert [a["dtype"] for a in args[6:14]] == [3, 3, 3, 3, 9, 0, 12, 3]
    assert [a["value"] for a in args[14:31]] == [4, 5, 6, 32, 64, 16, 0.125, 3, 100, 0, 34, 56, "TND", "TND",
                                                 "TND", 1, 3]
    assert list(lse.shape) == [4, 64]  # any nonzero request
    assert args[31:] == [described("attention_out", out), described("softmax_lse", lse)]


def test_result_patterns(lib, calls, queue_mode):
    tensors = inputs((1, 8, 2, 8), (1, 8, 2, 8))
    out, lse = run(lib, tensors, return_softmax_lse=1)
    expected = (1.0 + torch.arange(out.numel(), dtype=torch.float32)).to(torch.bfloat16).reshape(out.shape)
    assert torch.equal(out.cpu(), expected)
    assert torch.equal(lse.cpu(), 1000.0 + torch.arange(lse.numel(), dtype=torch.float32).reshape(lse.shape))
    out, lse = run(lib, tensors)
    assert torch.equal(out.cpu(), expected) and lse.shape == (0,)


# The device named "npu" is the current one, and the call makes the inputs'
# device current.
@pytest.mark.parametrize("current,inputs_on", [(0, "npu:1"), (1, "npu:0")])
def test_outputs_go_to_the_inputs_device(lib, calls, queue_mode, current, inputs_on):
    with support.DeviceState():
        torch.ops.qeltrix.set_device(current)
        tensors = inputs(device=inputs_on)
        out, lse = run(lib, tensors, return_softmax_lse=1)
        assert out.device == lse.device == torch.device(inputs_on)
        torch.ops.qeltrix.synchronize()
        (launch,) = calls.calls(kind="launch", op=OP)
        assert launch["status"] == 0


def test_vendor_failure_releases_the_outputs(lib, calls):
    tensors = inputs()
    gc.collect()  # earlier tests' garbage must not be freed during the call
    before = torch.ops.qeltrix.live_bytes(0)
    handles = support.live_handles()
    calls.fail(OP, "query", 561000, "bad block size")
    with pytest.raises(RuntimeError) as err:
        run(lib, tensors, return_softmax_lse=1)
    assert str(err.value) == f"call {OP} failed, detail:bad block size\nstatus 561000 returned by {OP}GetWorkspaceSize"
    del err
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert support.live_handles() == handles


def test_no_handles_left(lib, calls, queue_mode):
    tensors = inputs(byte={"q", "k", "v_descale"})
    before = support.live_handles()
    for _ in range(3):
        run(lib, tensors, q_dtype=FLOAT4, k_dtype=KVFLOAT8, v_descale_dtype=FLOAT8_E8M0, return_softmax_lse=1,
            sinks=torch.zeros(4, device=NPU))
    torch.ops.qeltrix.synchronize()
    assert support.live_handles() == before
    assert all(c["status"] == 0 for c in calls.calls(kind="launch", op=OP))


def test_sizes_past_int64_fail(lib, calls):
    byte = dict(dtype=torch.uint8, device=NPU)
    q = torch.empty(1, 1, 1, 1, **byte)
    scale = torch.empty(1, **byte)
    codes = dict(q_dtype=296, k_dtype=296, v_dtype=296, q_descale_dtype=293, k_descale_dtype=293,
                 v_descale_dtype=293)
    # A packed 4-bit query doubles the value's head size of 2**62.
    value = torch.empty(0, 1, 1, 2 ** 62, **byte)
    with pytest.raises(RuntimeError) as err:
        lib.quant_flash_attn(q, q, value, scale, scale, scale, 0, 0, 0, **codes)
    assert str(err.value) == "output head size 2 x 4611686018427387904 overflows int64."
    # Counted in 4-bit elements, a stride of 2**62 bytes is no stride.
    key = torch.empty(0, 5, **byte)
    key = key.as_strided([0, 5], [2 ** 62, 1])
    with pytest.raises(RuntimeError) as err:
        lib.quant_flash_attn(q, key, q, scale, scale, scale, 0, 0, 0, **codes)
    assert str(err.value) == "4-bit sizes and strides of the tensor overflow int64."
    assert calls.calls(kind="query") == []
