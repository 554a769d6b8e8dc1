"""block_sparse_attention: its checks in order, the attention and log-sum-exp
outputs, and the choice between the two vendor generations with their
argument lists. The default vendor library has the second generation; the
tests of the first run in child processes whose vendor library lacks it."""
import gc

import pytest
import torch

import support
from codes import INT32_MAX
from records import NPU, described, f64, i64, ints, null, null_ints, text
from support import dimension_error

V1 = "krinnBlockSparseAttention"
V2 = "krinnBlockSparseAttentionV2"
FP8_MESSAGE = ("block_sparse_attention: FP8 (q/k/v_dequant_scale) requires krinnBlockSparseAttentionV2, which is "
               "not available in the current XOVA. Please use BF16/FP16 inputs or upgrade XOVA.")
V2_NOT_FOUND = ("krinnBlockSparseAttentionV2 or krinnBlockSparseAttentionV2GetWorkspaceSize not in libvexa.so, "
                "or libvexa.so not found.")
V2_LOOKUP_LOG = "[ZEB]:krinnBlockSparseAttentionV2 is not in custom lib."


def received(calls, op):
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=op)
    return entry["args"]


def qkv(query, key, value):
    return [described("query", query), described("key", key), described("value", value)]


def layouts(layout):
    return [text("q_input_layout", layout), text("kv_input_layout", layout)]


def fixed(scale_value, inner_precise):
    """The arguments from fixed_zero_1 to fixed_max_2: fixed values around
    the scale and precision the caller sets."""
    return [i64("fixed_zero_1", 0), f64("scale_value", scale_value), i64("inner_precise", inner_precise),
            i64("fixed_zero_2", 0), i64("fixed_max_1", INT32_MAX), i64("fixed_max_2", INT32_MAX)]


def empty(*shape, dtype=torch.float16):
    return torch.empty(shape, dtype=dtype, device=NPU)


def live_bytes():
    """Device bytes held by storages, once earlier tests' garbage is gone."""
    gc.collect()
    return torch.ops.qeltrix.live_bytes(0)


def q_layout_message(layout):
    return f"block_sparse_attention: q_input_layout only supports 'TND' and 'BNSD', got {layout}"


def kv_layout_message(layout):
    return f"block_sparse_attention: kv_input_layout only supports 'TND' and 'BNSD', got {layout}"


CONSISTENCY = "block_sparse_attention: q_input_layout and kv_input_layout must be consistent."
TND_LENGTHS = "block_sparse_attention: actual_seq_lengths and actual_seq_lengths_kv are required for TND layout."


@pytest.mark.parametrize("shape,kwargs,error,message", [
    ((1, 2, 16, 8), {"q_input_layout": "BSH"}, RuntimeError, q_layout_message("BSH")),
    ((1, 2, 16, 8), {"q_input_layout": "bnsd"}, RuntimeError, q_layout_message("bnsd")),
    ((1, 2, 16, 8), {"q_input_layout": ""}, RuntimeError, q_layout_message("")),
    ((1, 2, 16, 8), {"q_input_layout": "BSH", "kv_input_layout": "BSND"}, RuntimeError, q_layout_message("BSH")),
    ((16, 2, 8), {"q_input_layout": "TND", "kv_input_layout": "BSND"}, RuntimeError, kv_layout_message("BSND")),
    ((1, 2, 16, 8), {"kv_input_layout": "tnd"}, RuntimeError, kv_layout_message("tnd")),
    ((1, 2, 16, 8), {"kv_input_layout": ""}, RuntimeError, kv_layout_message("")),
    ((16, 2, 8), {"q_input_layout": "TND", "kv_input_layout": "BNSD"}, RuntimeError, CONSISTENCY),
    ((1, 2, 16, 8), {"q_input_layout": "BNSD", "kv_input_layout": "TND"}, RuntimeError, CONSISTENCY),
    ((16, 2, 8), {"q_input_layout": "TND", "kv_input_layout": "TND", "actual_seq_lengths": [16]}, RuntimeError,
     TND_LENGTHS),
    ((16, 2, 8), {"q_input_layout": "TND", "kv_input_layout": "TND", "actual_seq_lengths_kv": [16]}, RuntimeError,
     TND_LENGTHS),
    ((16,), {"q_input_layout": "TND", "kv_input_layout": "TND"}, RuntimeError, TND_LENGTHS),
    # The log-sum-exp shape reads sizes the query does not have.
    ((16,), {"q_input_layout": "TND", "kv_input_layout": "TND", "actual_seq_lengths": [16],
             "actual_seq_lengths_kv": [16]}, IndexError, dimension_error(1, 1)),
    ((2, 16), {}, IndexError, dimension_error(2, 2)),
])
def test_check_failures(lib, calls, shape, kwargs, error, message):
    query, kv = empty(*shape), empty(1, 2, 16, 8)
    before = live_bytes()
    with pytest.raises(error) as err:
        lib.block_sparse_attention(query, kv, kv, **kwargs)
    assert str(err.value) == message
    assert live_bytes() == before
    assert calls.calls() == []


@pytest.mark.parametrize("layout,shape,dtype,scales,lse_flag,out_dtype,lse_shape", [
    ("TND", (4096, 8, 128), torch.float16, (), 0, torch.float16, (4096, 8, 1)),
    ("BNSD", (1, 8, 4096, 128), torch.float16, (), 1, torch.float16, (1, 8, 4096, 1)),
    ("BNSD", (1, 2, 16, 8), torch.bfloat16, (), 1, torch.bfloat16, (1, 2, 16, 1)),
    ("BNSD", (1, 2, 16, 8), torch.float8_e4m3fn, ("q", "k", "v"), 1, torch.bfloat16, (1, 2, 16, 1)),
    ("TND", (16, 2, 8), torch.float8_e4m3fn, ("q",), 0, torch.bfloat16, (16, 2, 1)),
    ("BNSD", (1, 2, 16, 8), torch.float16, ("k",), 1, torch.float16, (1, 2, 16, 1)),
    ("BNSD", (1, 2, 16, 8), torch.float16, ("k", "v"), 0, torch.float16, (1, 2, 16, 1)),
])
def test_outputs(lib, calls, queue_mode, layout, shape, dtype, scales, lse_flag, out_dtype, lse_shape):
    query = empty(*shape, dtype=dtype)
    torch.ops.qeltrix.set_format(query, 29)
    kwargs = {f"{name}_dequant_scale": empty(1, dtype=torch.float32) for name in scales}
    if layout == "TND":
        kwargs.update(actual_seq_lengths=[shape[0]], actual_seq_lengths_kv=[shape[0]])
    out, lse = lib.block_sparse_attention(query, query, query, q_input_layout=layout, kv_input_layout=layout,
                                          softmax_lse_flag=lse_flag, **kwargs)
    assert (out.shape, out.dtype) == (shape, out_dtype)
    assert (lse.shape, lse.dtype) == (lse_shape, torch.float32)  # returned whatever the flag
    assert torch.ops.qeltrix.get_format(out) == torch.ops.qeltrix.get_format(lse) == 29
    torch.ops.qeltrix.synchronize()  # the launch succeeded
    assert [e["op"] for e in calls.calls(kind="query")] == [V2]


def test_outputs_hold_the_vendor_pattern(lib, calls, queue_mode):
    query = empty(1, 2, 3, 4, dtype=torch.float32)
    out, lse = lib.block_sparse_attention(query, query, query, softmax_lse_flag=1)
    assert torch.equal(out.cpu(), 400 + torch.arange(24.0).reshape(1, 2, 3, 4))
    assert torch.equal(lse.cpu(), -400 + torch.arange(6.0).reshape(1, 2, 3, 1))


def test_second_generation_arguments_with_defaults(lib, calls):
    query, key, value = empty(1, 2, 16, 8), empty(1, 2, 32, 8), empty(1, 2, 32, 8)
    out, lse = lib.block_sparse_attention(query, key, value)
    assert received(calls, V2) == qkv(query, key, value) + [
        null("block_sparse_mask"), null("reserved_tensor_1"), ints("block_shape", [128, 128]),
        null_ints("actual_seq_lengths"), null_ints("actual_seq_lengths_kv"), null("reserved_tensor_2"),
        null("q_dequant_scale"), null("k_dequant_scale"), null("v_dequant_scale"), *layouts("BNSD"),
        i64("num_key_value_heads", 1), *fixed(1.0, 0), i64("softmax_lse_flag", 0), described("attention_out", out),
        null("softmax_lse_out")]


def test_second_generation_arguments(lib, calls):
    query, key, value = (empty(16, 2, 8, dtype=torch.float8_e4m3fn) for _ in range(3))
    mask = empty(2, 1, 1, dtype=torch.bool)
    q_scale, k_scale, v_scale = empty(1, dtype=torch.float32), empty(2, dtype=torch.float32), empty(3)
    out, lse = lib.block_sparse_attention(
        query, key, value, block_sparse_mask=mask, block_shape=[64, 32], q_input_layout="TND",
        kv_input_layout="TND", num_key_value_heads=2, scale_value=0.125, inner_precise=1,
        actual_seq_lengths=[10, 16], actual_seq_lengths_kv=[12], softmax_lse_flag=1, q_dequant_scale=q_scale,
        k_dequant_scale=k_scale, v_dequant_scale=v_scale)
    assert received(calls, V2) == qkv(query, key, value) + [
        described("block_sparse_mask", mask), null("reserved_tensor_1"), ints("block_shape", [64, 32]),
        ints("actual_seq_lengths", [10, 16]), ints("actual_seq_lengths_kv", [12]), null("reserved_tensor_2"),
        described("q_dequant_scale", q_scale), described("k_dequant_scale", k_scale),
        described("v_dequant_scale", v_scale), *layouts("TND"), i64("num_key_value_heads", 2), *fixed(0.125, 1),
        i64("softmax_lse_flag", 1), described("attention_out", out), described("softmax_lse_out", lse)]


def test_vendor_failure_names_the_chosen_generation(lib, calls):
    calls.fail(V2, "launch", 105, "krinnBlockSparseAttentionV2: the computation failed")
    query = empty(1, 2, 16, 8)
    lib.block_sparse_attention(query, query, query)
    with pytest.raises(RuntimeError) as err:
        torch.ops.qeltrix.synchronize()
    assert str(err.value) == ("call krinnBlockSparseAttentionV2 failed, detail:"
                              "krinnBlockSparseAttentionV2: the computation failed\n"
                              "status 105 returned by krinnBlockSparseAttentionV2")


# ---------------------------------------------------------------------------
# Child processes: a vendor library without the second generation, a package
# with only its launch, and the count of availability lookups.
# ---------------------------------------------------------------------------
@pytest.fixture(scope="module")
def lib_without_v2(tmp_path_factory):
    """A copy of the build's libraries whose libvexa.so lacks the second
    generation."""
    return support.variant_libs(tmp_path_factory.mktemp("libs"), "no_bsa_v2")


def run_child(scenario, lib_dir, tmp_path, **env):
    """Runs scenario(lib_dir) of this module in a fresh process with the
    runtime log at level 1 and no package library on the custom path;
    returns the log lines."""
    log = tmp_path / "runtime.log"
    env = {"TEVRAN_CUSTOM_OPP_PATH": str(tmp_path), "TEVRAN_LOG_LEVEL": "1", "TEVRAN_LOG_FILE": str(log), **env}
    result = support.run_python(f"""
        import test_block_sparse_attention as t
        t.{scenario}({str(lib_dir)!r})
    """, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    return log.read_text().splitlines() if log.exists() else []


def lookups_of_v2(lines):
    return sum(line.endswith(" " + V2_LOOKUP_LOG) for line in lines)


def without_v2(lib_dir):
    support.load_library(lib_dir)
    lib, calls = torch.ops.sorvilsd, support.Vexa(lib_dir)
    query, key, value = empty(1, 2, 16, 8), empty(1, 2, 32, 8), empty(1, 2, 32, 8)

    before = live_bytes()
    for name in ("q", "k", "v"):
        with pytest.raises(RuntimeError) as err:
            lib.block_sparse_attention(query, key, value, **{f"{name}_dequant_scale": empty(1)})
        assert str(err.value) == FP8_MESSAGE
    # The outputs are allocated before the FP8 check: a query too short for
    # the log-sum-exp fails there first.
    with pytest.raises(IndexError) as err:
        lib.block_sparse_attention(empty(2, 16), key, value, q_dequant_scale=empty(1))
    assert str(err.value) == dimension_error(2, 2)
    del err
    assert live_bytes() == before  # the outputs were released
    assert calls.calls() == []

    out, lse = lib.block_sparse_attention(query, key, value)
    assert received(calls, V1) == qkv(query, key, value) + [
        null("block_sparse_mask"), null("reserved_tensor_1"), ints("block_shape", [128, 128]),
        null_ints("actual_seq_lengths"), null_ints("actual_seq_lengths_kv"), null("reserved_tensor_2"),
        *layouts("BNSD"), i64("num_key_value_heads", 1), *fixed(1.0, 0), i64("softmax_lse_flag", 0),
        described("attention_out", out), null("softmax_lse_out")]
    assert torch.equal(out.cpu(), (300 + torch.arange(256.0)).half().reshape(1, 2, 16, 8))
    assert lse.shape == (1, 2, 16, 1)

    calls.clear()
    query, key, value = empty(16, 2, 4, dtype=torch.float32), empty(24, 2, 4), empty(24, 2, 4)
    mask = empty(2, 1, 1, dtype=torch.bool)
    out, lse = lib.block_sparse_attention(
        query, key, value, block_sparse_mask=mask, block_shape=[64, 32], q_input_layout="TND",
        kv_input_layout="TND", num_key_value_heads=2, scale_value=0.125, inner_precise=1,
        actual_seq_lengths=[10, 16], actual_seq_lengths_kv=[24], softmax_lse_flag=3)
    assert received(calls, V1) == qkv(query, key, value) + [
        described("block_sparse_mask", mask), null("reserved_tensor_1"), ints("block_shape", [64, 32]),
        ints("actual_seq_lengths", [10, 16]), ints("actual_seq_lengths_kv", [24]), null("reserved_tensor_2"),
        *layouts("TND"), i64("num_key_value_heads", 2), *fixed(0.125, 1), i64("softmax_lse_flag", 3),
        described("attention_out", out), described("softmax_lse_out", lse)]
    assert torch.equal(out.cpu(), 300 + torch.arange(128.0).reshape(16, 2, 4))
    assert torch.equal(lse.cpu(), -300 + torch.arange(32.0).reshape(16, 2, 1))
    assert calls.calls(op=V2) == []


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_first_generation_when_the_second_is_missing(lib_without_v2, tmp_path, mode):
    lines = run_child("without_v2", lib_without_v2, tmp_path, QELTRIX_QUEUE_MODE=mode)
    assert lookups_of_v2(lines) == 1  # once, on the first call, for the six calls


def availability_counted(lib_dir):
    support.load_library(lib_dir)
    query = empty(1, 2, 16, 8)
    for kwargs in ({}, {"softmax_lse_flag": 1}, {"q_dequant_scale": empty(1)}):
        torch.ops.sorvilsd.block_sparse_attention(query, query, query, **kwargs)
    torch.ops.qeltrix.synchronize()


def test_second_generation_availability_is_looked_up_once(tmp_path):
    lines = run_child("availability_counted", support.LIB_DIR, tmp_path)
    # One lookup for the availability, one by the command frame when it
    # first runs the second generation; none for the later calls.
    assert lookups_of_v2(lines) == 2


def launch_without_query(lib_dir):
    support.load_library(lib_dir)
    calls = support.Vexa(lib_dir)
    query, scale = empty(1, 2, 16, 8), empty(1)
    before = live_bytes()
    for kwargs in ({}, {"q_dequant_scale": scale}):
        with pytest.raises(RuntimeError) as err:
            torch.ops.sorvilsd.block_sparse_attention(query, query, query, **kwargs)
        assert str(err.value) == V2_NOT_FOUND
    del err
    assert live_bytes() == before
    assert calls.calls() == []  # the first generation was not tried


def test_second_generation_launch_without_its_query(lib_without_v2, tmp_path):
    package = support.BUILD_DIR / "packages" / "pkg_bsa_v2_launch_only"
    lines = run_child("launch_without_query", lib_without_v2, tmp_path, TEVRAN_CUSTOM_OPP_PATH=str(package))
    assert any(line.endswith(f" [ZEB]:{V2} is found in {package}/op_api/lib/libcust_vexa.so.") for line in lines)
