"""la_preprocess: its checks in order, the aligned half-precision outputs, the
re-laid values and what the vendor operator receives."""
import pytest
import torch

import support
from records import NPU, described, npu

VENDOR = "krinnLaPreprocess"
INT64_MAX = 2**63 - 1


CHECK_FAILURES = [
    # (query, key, value shapes, align_len, message): each fails the first
    # check it reaches.
    ((1, 4, 2, 8), (1, 4, 2, 8), (1, 4, 2, 8), 0, "align_len must be positive, but got 0"),
    ((1, 4, 2), (1, 4, 2), (1, 4), -8, "align_len must be positive, but got -8"),
    ((1, 4, 2), (1, 4, 2), (1, 4, 2, 8), 16, "Query must be 4D tensor"),
    ((1, 4, 2, 8), (1, 4, 2, 8, 1), (1, 4), 16, "Key must be 4D tensor"),
    ((1, 4, 2, 8), (1, 4, 2, 8), (1, 4, 2), 16, "Value must be 4D tensor"),
    ((1, 4, 8, 8), (1, 4, 8, 8), (1, 4, 4, 8), 16, "head_num of query/key/value must match, got 8, 8, 4"),
    ((1, 4, 8, 8), (1, 4, 2, 4), (1, 4, 8, 8), 16, "head_num of query/key/value must match, got 8, 2, 8"),
    ((1, 4, 2, 64), (1, 4, 2, 32), (1, 4, 2, 64), 16, "head_dim of query/key/value must match, got 64, 32, 64"),
    ((1, 4, 2, 8), (1, 4, 2, 8), (1, 4, 2, 7), 16, "head_dim of query/key/value must match, got 8, 8, 7"),
    # An aligned length beyond int64 is refused before anything is allocated
    # (empty tensors can carry such sequence lengths).
    ((0, 2**62 + 1, 1, 1), (0, 3, 1, 1), (0, 3, 1, 1), 2**62,
     "align_len is too large: sequence length 4611686018427387905 aligned to 4611686018427387904 exceeds the "
     "int64 range"),
    ((0, 3, 1, 1), (0, 3, 1, 1), (0, INT64_MAX, 1, 1), 2,
     "align_len is too large: sequence length 9223372036854775807 aligned to 2 exceeds the int64 range"),
]


@pytest.mark.parametrize("q,k,v,align_len,message", CHECK_FAILURES)
def test_check_failures(lib, calls, q, k, v, align_len, message):
    args = [torch.empty(s, device=NPU) for s in (q, k, v)]
    before = torch.ops.qeltrix.live_bytes(0)
    with pytest.raises(RuntimeError) as err:
        lib.la_preprocess(*args, align_len)
    assert str(err.value) == message
    del err
    assert torch.ops.qeltrix.live_bytes(0) == before
    assert calls.calls() == []


OUTPUT_CASES = [
    # (query, key, value shapes, align_len, dtype, aligned query, key, value shapes)
    ((2, 1000, 2, 4), (2, 256, 2, 4), (2, 257, 2, 4), None, torch.float16,
     [(2, 2, 1024, 4), (2, 2, 256, 4), (2, 2, 512, 4)]),
    ((1, 5, 3, 4), (1, 7, 3, 4), (1, 1, 3, 4), 1, torch.float32, [(1, 3, 5, 4), (1, 3, 7, 4), (1, 3, 1, 4)]),
    ((1, 0, 2, 8), (1, 9, 2, 8), (1, 16, 2, 8), 16, torch.bfloat16, [(1, 2, 0, 8), (1, 2, 16, 8), (1, 2, 16, 8)]),
    ((3, 5, 1, 2), (3, 6, 1, 2), (3, 7, 1, 2), 3, torch.float64, [(3, 1, 6, 2), (3, 1, 6, 2), (3, 1, 9, 2)]),
    # Rounding never overflows: 3 rounds up to INT64_MAX itself, 0 stays 0.
    ((0, 3, 1, 1), (0, 0, 1, 1), (0, 1, 1, 1), INT64_MAX, torch.float32,
     [(0, 1, INT64_MAX, 1), (0, 1, 0, 1), (0, 1, INT64_MAX, 1)]),
]


@pytest.mark.parametrize("q,k,v,align_len,dtype,expected", OUTPUT_CASES)
def test_outputs(lib, calls, queue_mode, q, k, v, align_len, dtype, expected):
    host = [torch.randn(s).to(dtype) for s in (q, k, v)]
    args = [t.to(NPU) for t in host]
    torch.ops.qeltrix.set_format(args[0], 29)  # the query's format goes to all three
    outs = lib.la_preprocess(*args) if align_len is None else lib.la_preprocess(*args, align_len)
    assert [tuple(t.shape) for t in outs] == expected
    for src, out in zip(host, outs):
        assert out.dtype == torch.float16 and out.device.type == NPU
        assert torch.ops.qeltrix.get_format(out) == 29
        # [B, S, N, D] -> [B, N, S', D], zero past the input's sequence.
        want = torch.zeros(out.shape, dtype=torch.float16)
        want[:, :, :src.shape[1]] = src.transpose(1, 2).to(torch.float16)
        assert torch.equal(out.cpu(), want)


def test_vendor_arguments(lib, calls):
    query = npu(1, 4, 2, 8, dtype=torch.bfloat16)
    key = npu(1, 2, 4, 8).transpose(1, 2)  # [1, 4, 2, 8], not contiguous
    value = npu(1, 6, 2, 8)[:, 2:]  # [1, 4, 2, 8] with an offset
    outs = lib.la_preprocess(query, key, value, 16)
    torch.ops.qeltrix.synchronize()
    (entry,) = calls.calls(kind="query", op=VENDOR)
    expected = [described("query", query), described("key", key), described("value", value),
                {"name": "align_len", "kind": "int64", "value": 16},
                described("aligned_query", outs[0]), described("aligned_key", outs[1]),
                described("aligned_value", outs[2])]
    assert len(entry["args"]) == len(expected)
    for position, (got, want) in enumerate(zip(entry["args"], expected), start=1):
        assert got == want, f"argument {position}"
    (launch,) = calls.calls(kind="launch", op=VENDOR)
    assert launch["status"] == 0 and launch["executor"] == entry["executor"]


def test_default_alignment_reaches_the_vendor(lib, calls):
    lib.la_preprocess(npu(1, 3, 1, 2), npu(1, 3, 1, 2), npu(1, 3, 1, 2))
    (entry,) = calls.calls(kind="query", op=VENDOR)
    assert entry["args"][3] == {"name": "align_len", "kind": "int64", "value": 256}


def test_batch_of_key_is_not_compared(lib, calls):
    # Accepted here: the aligned key takes query's batch, and the vendor
    # operator is the one that refuses the mismatch.
    query, key, value = npu(2, 4, 2, 8), npu(3, 4, 2, 8), npu(2, 4, 2, 8)
    with pytest.raises(RuntimeError) as err:
        lib.la_preprocess(query, key, value, 16)
    assert str(err.value) == (f"call {VENDOR} failed, detail:{VENDOR}: aligned_key must be [3, 2, 16, 8], "
                              f"got [2, 2, 16, 8]\nstatus 102 returned by {VENDOR}GetWorkspaceSize")
    (entry,) = calls.calls(kind="query", op=VENDOR)
    assert entry["args"][5]["sizes"] == [2, 2, 16, 8]


def test_empty_output_of_huge_aligned_length_returns_at_once(lib):
    # A head dim of 0 with align_len 2**62 gives empty outputs of sequence
    # 2**62; the vendor's launch once walked every position of them. Run in
    # a child so that a hang fails here instead of stalling the suite.
    proc = support.run_python("""
        import torch, support
        support.load_library()
        q = torch.empty(1, 1, 1, 0, device="npu")
        outs = torch.ops.sorvilsd.la_preprocess(q, q, q, 2 ** 62)
        torch.ops.qeltrix.synchronize()
        print([list(o.shape) for o in outs])
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str([[1, 1, 2 ** 62, 0]] * 3)
