"""The operators under the framework's compiler stack: fake (Meta) kernels,
torch.library.opcheck, torch.compile with aot_eager (static and dynamic
shapes), torch.export, and autograd's named error.

Compiling is slow: each compiled function is built once per module and
shared by the tests that need it."""
import sys

import pytest
import torch
from torch._dynamo.testing import CompileCounterWithBackend
from torch._subclasses.fake_tensor import FakeTensorMode

import catalogue
import support
from records import NPU, npu

sys.path.insert(0, str(support.ROOT / "python"))
from zeb_ops import _compile  # noqa: E402

CASES = catalogue.CASES
# Operators whose inputs can require grad (the others take integers or
# integer tensors only).
DIFFERENTIABLE = [c for c in CASES if c.op not in ("quant_flash_attn_metadata", "frequency_regulator")]


@pytest.fixture(scope="module", autouse=True)
def compile_support(lib):
    _compile.register()
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def assert_same_outputs(got, want, where):
    got, want = outputs(got), outputs(want)
    assert len(got) == len(want), where
    for i, (g, w) in enumerate(zip(got, want)):
        assert (g.shape, g.dtype, g.stride(), g.device) == (w.shape, w.dtype, w.stride(), w.device), f"{where} {i}"
        assert torch.equal(g.cpu(), w.cpu()), f"{where} output {i}: values differ"


# ---------------------------------------------------------------------------
# Fake kernels
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_opcheck(lib, case):
    call = case.make(NPU)
    torch.library.opcheck(getattr(lib, case.op).default, tuple(call.args), call.kwargs)


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_fake_outputs_match_the_device_and_launch_nothing(lib, calls, case):
    call = case.make(NPU)
    want = call.run(lib)
    torch.ops.qeltrix.synchronize()
    calls.clear()
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        args, kwargs = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in call.args], {
            k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for k, v in call.kwargs.items()}
        got = getattr(lib, case.op)(*args, **kwargs)
    for i, (g, w) in enumerate(zip(outputs(got), outputs(want))):
        assert (g.shape, g.dtype, g.stride(), g.device) == (w.shape, w.dtype, w.stride(), w.device), i
    torch.ops.qeltrix.synchronize()
    assert calls.calls() == []


TENSORLESS_DEVICE_CALLS = [
    ("quant_flash_attn_metadata", lambda lib: lib.quant_flash_attn_metadata(8, 2, 128, 1, 2, 3)),
    ("frequency_regulator", lambda lib: lib.frequency_regulator(100)),
]


@pytest.mark.parametrize("op,call", TENSORLESS_DEVICE_CALLS)
def test_tensorless_fake_is_on_the_current_device(lib, calls, op, call):
    with support.DeviceState():
        torch.ops.qeltrix.set_device(1)
        want = call(lib)
        with FakeTensorMode(allow_non_fake_inputs=True):
            got = call(lib)
        assert (got.shape, got.dtype, got.device) == (want.shape, want.dtype, want.device)
        assert got.device == torch.device("npu", 1)


# (operator, arguments as shapes or values, message): the fake raises the
# device kernel's message.
FAKE_CHECKS = [
    ("mul_add", [(2, 5, 8), (2, 4, 8), (2, 1, 8)], "mul_add: seq_len of a and b must match, got 5 vs 4"),
    ("adaln_v2", [(2, 8), (8,), (8,)], "x must be 3D tensor"),
    ("layernorm", [(2, 3), [2, 3, 4]],
     "normalized_shape must fit within input dimensions, but got normalized_shape.size()=3 and input.dim()=2"),
    ("la_preprocess", [(1, 4, 8, 2), (1, 4, 8, 2), (1, 4, 4, 2)],
     "head_num of query/key/value must match, got 8, 8, 4"),
    ("norm_rope_concat", [(1, 2, 3, 4), (1, 2, 3), (1, 2, 3, 4)], "key must be 4D [B,S,N,D], got 3D"),
    ("frequency_regulator", [4294967296], "freq must be in range [0, UINT32_MAX], but got 4294967296"),
]


@pytest.mark.parametrize("op,args,message", FAKE_CHECKS, ids=[c[0] for c in FAKE_CHECKS])
def test_fake_raises_the_device_message(lib, calls, op, args, message):
    def build():
        return [torch.empty(a, device=NPU) if isinstance(a, tuple) else a for a in args]

    with pytest.raises(RuntimeError) as device_error:
        getattr(lib, op)(*build())
    assert str(device_error.value) == message
    with FakeTensorMode() as mode:
        fake_args = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in build()]
        with pytest.raises(RuntimeError) as fake_error:
            getattr(lib, op)(*fake_args)
    assert str(fake_error.value) == message
    assert calls.calls() == []


# ---------------------------------------------------------------------------
# torch.compile
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_compiled_equals_eager_in_one_graph(lib, calls, case):
    call = case.make(NPU)
    op = getattr(lib, case.op)
    # The wrapper's code is shared by every row: forget the previous rows'
    # compilations, or they count against the recompile limit.
    torch._dynamo.reset()
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(lambda *a, **k: op(*a, **k), backend=counter, fullgraph=True)
    got = compiled(*call.args, **call.kwargs)
    assert counter.frame_count == 1
    case.check(got, call)
    assert_same_outputs(got, call.run(lib), case.op)


def test_compiled_tensorless_calls_launch_on_every_call(lib, calls):
    # Nothing is folded into a constant at compile time, and the regulator
    # runs even though its result is dropped, in program order.
    def body(freq):
        lib.frequency_regulator(freq)
        return lib.quant_flash_attn_metadata(8, 2, 128, 1, 2, 3)

    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(body, backend=counter, fullgraph=True)
    for _ in range(2):
        compiled(1800)
    torch.ops.qeltrix.synchronize()
    launches = [e["op"] for e in calls.calls(kind="launch")]
    assert launches == ["krinnFrequencyRegulator", "krinnQuantFlashAttnMetadata"] * 2
    assert counter.frame_count == 1


def block(lib, x, scale, shift, q, k, v, gate, weight, bias):
    """A small transformer-block tail: modulated norm, fused q/k norm and
    concat, gated residual, layer norm."""
    h = lib.adaln(x, scale, shift, weight, bias)
    qo, ko, vo = lib.norm_rope_concat(q, k, v)[:3]
    h = lib.mul_add(x, h, gate)
    out = lib.layernorm(h, [h.shape[-1]], weight, bias)[0]
    return out, qo + ko + vo


def block_inputs(seq, hidden=8, heads=2):
    g = torch.Generator().manual_seed(seq)
    r = lambda *s: torch.randn(s, generator=g).to(NPU)  # noqa: E731
    return (r(2, seq, hidden), r(2, 1, hidden), r(2, 1, hidden), r(1, seq, heads, 4), r(1, seq, heads, 4),
            r(1, seq, heads, 4), r(2, 1, hidden), r(hidden), r(hidden))


def test_dynamic_compile_does_not_recompile_across_sequence_lengths(lib):
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(lambda *a: block(lib, *a), backend=counter, fullgraph=True, dynamic=True)
    for seq in (16, 32, 48, 80):
        inputs = block_inputs(seq)
        assert_same_outputs(compiled(*inputs), block(lib, *inputs), f"seq {seq}")
    assert counter.frame_count == 1


# ---------------------------------------------------------------------------
# torch.export
# ---------------------------------------------------------------------------
class Block(torch.nn.Module):
    def forward(self, *inputs):
        return block(torch.ops.sorvilsd, *inputs)


def test_export_save_load_run(lib, tmp_path):
    inputs = block_inputs(16)
    exported = torch.export.export(Block(), inputs)
    targets = {str(n.target) for n in exported.graph.nodes if n.op == "call_function"}
    assert {"sorvilsd.adaln.default", "sorvilsd.norm_rope_concat.default", "sorvilsd.mul_add.default",
            "sorvilsd.layernorm.default"} <= targets
    path = tmp_path / "block.pt2"
    torch.export.save(exported, path)
    loaded = torch.export.load(path)
    assert_same_outputs(loaded.module()(*inputs), Block()(*inputs), "loaded")


# ---------------------------------------------------------------------------
# Autograd
# ---------------------------------------------------------------------------
def test_every_operator_has_the_autograd_kernel(lib):
    names = [n for n in torch._C._dispatch_get_all_op_names() if n.startswith("sorvilsd::")]
    assert len(names) == len(CASES)
    for name in names:
        assert torch._C._dispatch_has_kernel_for_dispatch_key(name, "Autograd"), name


@pytest.mark.parametrize("case", DIFFERENTIABLE, ids=repr)
def test_backward_raises_the_named_error(lib, case):
    call = case.make(NPU)
    want = call.run(lib)
    for i, a in enumerate(call.args):
        if isinstance(a, torch.Tensor) and a.is_floating_point():
            call.args[i] = a.detach().requires_grad_()
    for k, v in call.kwargs.items():
        if isinstance(v, torch.Tensor) and v.is_floating_point():
            call.kwargs[k] = v.detach().requires_grad_()
    got = call.run(lib)
    assert_same_outputs([g.detach() for g in outputs(got)], want, case.op)
    # Integer outputs (sparse_block_estimate's) cannot carry a gradient.
    differentiable = [g for g in outputs(got) if g.is_floating_point()]
    assert [g.requires_grad for g in outputs(got)] == [g.is_floating_point() for g in outputs(got)]
    if not differentiable:
        return
    loss = sum(g.float().sum() for g in differentiable)
    with pytest.raises(RuntimeError) as err:
        loss.backward()
    assert str(err.value) == (f"sorvilsd::{case.op} has no backward; "
                              "call it under torch.no_grad() or torch.inference_mode()")


def test_no_graph_under_no_grad(lib):
    a, b, c = (npu(*s).requires_grad_() for s in [(2, 3, 4), (2, 3, 4), (2, 1, 4)])
    with torch.no_grad():
        out = lib.mul_add(a, b, c)
    assert out.grad_fn is None and not out.requires_grad


# ---------------------------------------------------------------------------
# What the tooling asks of the device module
# ---------------------------------------------------------------------------
def test_device_module_switches_devices_and_restores_rng_state(lib):
    with support.DeviceState():
        torch.ops.qeltrix.set_device(0)
        with torch.npu.device(1):
            assert torch.npu.current_device() == 1
            with torch.npu.device("npu:0"):
                assert torch.npu.current_device() == 0
            assert torch.npu.current_device() == 1
        assert torch.npu.current_device() == 0
        state = torch.npu.get_rng_state()
        first = torch.rand(8, device=NPU).cpu()
        torch.npu.set_rng_state(state)
        assert torch.equal(torch.rand(8, device=NPU).cpu(), first)
