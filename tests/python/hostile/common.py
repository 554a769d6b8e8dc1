"""Shared pieces of the hostile-input property tests: strategies for tensors,
integers, layouts and dtypes, and the judgement every drawn call goes through.

Each operator module describes a call with a model written from the
operators' documented behaviour, independently of the library's code:

- ``Fail``: a check of the operator, the dispatcher, a size query or an
  allocation of the framework must reject the call with exactly this
  message, before anything reaches the vendor;
- ``Reach``: the checks pass and the outputs have these shapes, dtypes and
  devices. The call may still stop at the conversion of a tensor whose
  dtype has no vendor code (the first one, with its exact message) or at
  the vendor's workspace query, whose rejection names the vendor operator;
  the outputs the vendor received are those of the model either way, and a
  launch whose query accepted must succeed.

Whatever happens, no runtime handle, vendor executor or device byte is
left behind, and no error waits in the device queue.
"""
import faulthandler
import math
import os
import re
from dataclasses import dataclass
from typing import Optional

import torch
from hypothesis import HealthCheck, assume, event, note, settings
from hypothesis import strategies as st

import support
# Request codes of low-precision data held in byte tensors, and what they select.
from codes import FOUR_BIT, REQUEST_CODE as REQUESTS
from records import DTYPE_CODE, FLOAT4_CODE, NPU

INT64_MIN = -(2 ** 63)
INT64_MAX = 2 ** 63 - 1
# Device memory of the simulated device while these tests run: small, so
# that outputs of huge shapes meet the out-of-memory error quickly.
CAPACITY = 64 << 20
# Real (non-empty) tensors stay this small in bytes.
REAL_BYTES = 16 << 10

HANG_SECONDS = int(os.environ.get("ZEB_HOSTILE_HANG_SECONDS", "120"))
EXAMPLES = int(os.environ.get("ZEB_HOSTILE_EXAMPLES", "60"))
settings.register_profile(
    "hostile", max_examples=EXAMPLES, deadline=None, derandomize=True, database=None, print_blob=False,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much,
                           HealthCheck.large_base_example])
settings.load_profile("hostile")

# ---------------------------------------------------------------------------
# Data types: the framework's name of each, and the vendor code when it has one
# ---------------------------------------------------------------------------
DTYPE_NAMES = {
    torch.uint8: "Byte", torch.int8: "Char", torch.int16: "Short", torch.int32: "Int", torch.int64: "Long",
    torch.float16: "Half", torch.float32: "Float", torch.float64: "Double", torch.complex32: "ComplexHalf",
    torch.complex64: "ComplexFloat", torch.complex128: "ComplexDouble", torch.bool: "Bool",
    torch.qint8: "QInt8", torch.quint8: "QUInt8", torch.qint32: "QInt32", torch.bfloat16: "BFloat16",
    torch.quint4x2: "QUInt4x2", torch.quint2x4: "QUInt2x4", torch.bits1x8: "Bits1x8", torch.bits2x4: "Bits2x4",
    torch.bits4x2: "Bits4x2", torch.bits8: "Bits8", torch.bits16: "Bits16", torch.float8_e5m2: "Float8_e5m2",
    torch.float8_e4m3fn: "Float8_e4m3fn", torch.float8_e5m2fnuz: "Float8_e5m2fnuz",
    torch.float8_e4m3fnuz: "Float8_e4m3fnuz", torch.uint16: "UInt16", torch.uint32: "UInt32",
    torch.uint64: "UInt64", torch.float8_e8m0fnu: "Float8_e8m0fnu", torch.float4_e2m1fn_x2: "Float4_e2m1fn_x2",
}
for _bits in range(1, 8):
    DTYPE_NAMES[getattr(torch, f"uint{_bits}")] = f"UInt{_bits}"
    DTYPE_NAMES[getattr(torch, f"int{_bits}")] = f"Int{_bits}"

# Queue modes a drawn call runs in.
MODES = st.sampled_from(["sync", "async"])

COMMON_DTYPES = [torch.float16, torch.float32, torch.bfloat16, torch.float64, torch.int8, torch.uint8,
                 torch.int32, torch.int64, torch.bool]


def _constructible(dtype):
    try:
        torch.empty(2, dtype=dtype, device=NPU)
        return True
    except Exception:
        return False


ALL_DTYPES = []  # every framework dtype the device can hold, filled by setup()


@st.composite
def dtypes(draw):
    """Mostly the common ones, sometimes any dtype of the framework."""
    return draw(st.sampled_from(ALL_DTYPES if draw(st.integers(0, 3)) == 0 else COMMON_DTYPES))


# Integers a caller may pass for a ScalarType argument that name no dtype:
# below 0, the enumeration's Undefined (46) and above, and values whose low
# byte is a dtype (300 -> 44, 261 -> 5) or 0xFF.
NO_DTYPE = [-1, -129, 46, 127, 128, 255, 261, 300, 2 ** 32 + 5, INT64_MAX, INT64_MIN]


def scalar_types():
    """A ScalarType argument: every dtype, including those no tensor can hold
    here, and now and then an integer that names none."""
    return st.one_of(st.sampled_from(sorted(DTYPE_NAMES, key=str)), st.sampled_from(NO_DTYPE))


# ---------------------------------------------------------------------------
# Integers, floats, texts
# ---------------------------------------------------------------------------
EXTREME_INTS = [INT64_MIN, INT64_MIN + 1, -2 ** 32, -2 ** 31 - 1, -2 ** 31, -1, 0, 1, 2 ** 31 - 1, 2 ** 31,
                2 ** 32 - 1, 2 ** 32, 2 ** 62, INT64_MAX - 1, INT64_MAX]


@st.composite
def ints(draw, typical=st.integers(-4, 8)):
    """Mostly typical values, else the ends of int64 and anything between."""
    pick = draw(st.integers(0, 9))
    if pick < 6:
        return draw(typical)
    return draw(st.sampled_from(EXTREME_INTS)) if pick < 8 else draw(st.integers(INT64_MIN, INT64_MAX))


def floats():
    return st.one_of(st.sampled_from([0.0, 1.0, -1.0, 1e-5]), st.floats(allow_nan=True, allow_infinity=True))


def optional(strategy):
    return st.one_of(st.none(), strategy)


JUNK_TEXTS = ["", " ", "bnsd", "BNSD ", " BNSD", "BNSD\x00", "BN\x00SD", "TND_", "_", "BSH_BSND", "ΒNSD",
              "B" * 300, "%s%s%n", "N", "BSNDX"]


@st.composite
def layouts(draw, valid):
    """A layout string: mostly one of `valid`, else junk."""
    pick = draw(st.integers(0, 9))
    if pick < 8:
        return draw(st.sampled_from(list(valid)))
    return draw(st.sampled_from(JUNK_TEXTS)) if pick < 9 else draw(st.text(max_size=6))


def dtype_codes():
    """An optional vendor dtype request (int? arguments)."""
    return optional(st.one_of(st.sampled_from([290, 293, 296, 29, 40, 4, 0, 7, -1]), ints()))


# ---------------------------------------------------------------------------
# Tensors
# ---------------------------------------------------------------------------
HUGE_DIMS = [2 ** 31 - 1, 2 ** 31, 2 ** 32 + 1, 2 ** 40, 2 ** 61, 2 ** 62, INT64_MAX]


@dataclass
class TensorPlan:
    shape: tuple
    dtype: torch.dtype
    device: str = NPU
    variant: str = "contiguous"  # contiguous, offset, transposed, expanded, shrunk
    strides: Optional[tuple] = None  # of the tensor built from it

    def __repr__(self):
        extra = "" if self.device == NPU else f", device={self.device!r}"
        extra += "" if self.variant == "contiguous" else f", {self.variant}"
        return f"T({list(self.shape)}, {DTYPE_NAMES.get(self.dtype, self.dtype)}{extra})"


@st.composite
def shapes(draw, rank=None, min_rank=0, max_rank=6, small=6, trim=True):
    """Sizes including 0 and, in empty tensors, huge ones; `trim` keeps them
    to what a contiguous layout can describe."""
    r = draw(st.integers(min_rank, max_rank)) if rank is None else rank
    dims = [draw(st.one_of(st.integers(0, small), st.integers(0, small), st.sampled_from(HUGE_DIMS)))
            for _ in range(r)]
    if any(d >= 2 ** 31 for d in dims) and 0 not in dims:
        dims[draw(st.integers(0, r - 1))] = 0
    # Keep to what the framework can lay out: shrink huge sizes until the
    # byte count and the strides fit.
    while trim and (storage_overflows(dims, 16) or stride_overflows(dims)):
        dims[dims.index(max(dims))] = 3
    if math.prod(dims) * 16 > REAL_BYTES:
        dims[draw(st.integers(0, r - 1))] = 0
    return tuple(dims)


@st.composite
def tensors(draw, rank=None, min_rank=0, max_rank=6, dtype=None, shape=None, devices=True):
    variant = draw(st.sampled_from(["contiguous"] * 4 + ["offset", "transposed", "expanded", "shrunk", "unit"]))
    if shape is not None:
        shp = tuple(shape)
    else:
        # Unit strides describe an empty tensor of any sizes, past what
        # contiguous strides can.
        shp = draw(shapes(rank=rank, min_rank=min_rank, max_rank=max_rank, trim=variant != "unit"))
        if variant == "unit" and shp:
            # Leading 0: the framework's running element count stays 0.
            shp = (0,) + shp[1:]
    dt = dtype if dtype is not None else draw(dtypes())
    device = NPU
    if devices:
        # One device is home for all the tensors of a call (the current one
        # or the other); now and then a tensor is elsewhere. Meta tensors
        # reach the operators' Meta kernels, which the compile tests compare
        # with the device kernels.
        home = draw(st.shared(st.sampled_from([NPU, "npu:1"]), key="home device"))
        away = "npu:1" if home == NPU else NPU
        device = draw(st.sampled_from([home] * 90 + [away] * 4 + ["cpu"]))
    return TensorPlan(shp, dt, device, variant)


def optional_tensors(**kw):
    return st.one_of(st.none(), tensors(**kw))


class Unbuildable(Exception):
    """The framework will not make this tensor (too large a layout, a dtype
    without strided views, ...): the example is skipped."""


def build(plan: Optional[TensorPlan]):
    if plan is None:
        return None
    shape, dtype, device = list(plan.shape), plan.dtype, plan.device
    numel = math.prod(shape)
    if numel * itemsize(dtype) > REAL_BYTES:
        raise Unbuildable(f"{plan} is too large to hold")
    try:
        t = _build_variant(plan, shape, dtype, device, numel)
    except (RuntimeError, ValueError, TypeError, NotImplementedError, IndexError):
        try:
            t = torch.empty(shape, dtype=dtype, device=device)
        except (RuntimeError, ValueError, TypeError, NotImplementedError, IndexError) as e:
            if numel != 0:
                raise Unbuildable(f"{plan}: {e}") from None
            try:
                t = torch.empty(0, dtype=dtype, device=device).as_strided(shape, [1] * len(shape))
            except (RuntimeError, ValueError, TypeError, NotImplementedError, IndexError) as e2:
                raise Unbuildable(f"{plan}: {e2}") from None
    plan.strides = tuple(t.stride())
    return t


def _build_variant(plan, shape, dtype, device, numel):
    if plan.variant == "unit" and numel == 0:
        return torch.empty(0, dtype=dtype, device=device).as_strided(shape, [1] * len(shape))
    if plan.variant == "offset" and numel > 0:
        base = torch.empty(numel + 3, dtype=dtype, device=device)
        strides = torch.empty(shape, dtype=dtype, device="meta").stride()
        return base.as_strided(shape, strides, 3)
    if plan.variant == "transposed" and len(shape) >= 2:
        swapped = shape[:-2] + [shape[-1], shape[-2]]
        return torch.empty(swapped, dtype=dtype, device=device).transpose(-1, -2)
    if plan.variant == "expanded" and len(shape) >= 1:
        small = [d if i % 2 or d == 0 else 1 for i, d in enumerate(shape)]
        return torch.empty(small, dtype=dtype, device=device).expand(shape)
    t = torch.empty(shape, dtype=dtype, device=device)
    if plan.variant == "shrunk" and device != "meta" and numel > 0:
        # A tensor whose storage has shrunk under it.
        t.untyped_storage().resize_(0)
    return t


# ---------------------------------------------------------------------------
# The model: what the operators' documentation says a call does
# ---------------------------------------------------------------------------
@dataclass
class Fail:
    """The call must raise `exc` with exactly the text `want`, or with a text
    that `want`, a compiled pattern, matches in full."""
    exc: type
    want: object

    def matches(self, exc, msg):
        if not issubclass(exc, self.exc):
            return False
        return self.want.fullmatch(msg) is not None if isinstance(self.want, re.Pattern) else msg == self.want

    def __repr__(self):
        want = self.want.pattern if isinstance(self.want, re.Pattern) else repr(self.want)
        return f"{self.exc.__name__}: {want}"


class ModelFail(Exception):
    def __init__(self, fail):
        self.fail = fail


@dataclass
class Out:
    shape: tuple
    dtype: torch.dtype
    device: torch.device
    values: Optional[list] = None  # what it holds, where the model knows it


@dataclass
class Conv:
    """One tensor the frame converts, in the vendor's argument order."""
    plan: Optional[TensorPlan]  # None: absent, a null handle
    request: Optional[int] = None  # dtype request of a wrapper
    wrapper: bool = False
    code: Optional[int] = None  # a wrapper's fixed vendor code


@dataclass
class Reach:
    """The checks pass and these outputs exist; `out_positions` gives the
    vendor argument index of each output (None: not passed)."""
    vendor: str
    outputs: list
    converted: list
    out_positions: list
    skip_vendor: bool = False
    may_oom: bool = False


def out_of_memory(nbytes=None, device=None):
    """The allocator's refusal of `nbytes` on `device` (None: any); what is
    allocated and waiting at that moment depends on the queue."""
    nbytes = r"\d+" if nbytes is None else nbytes
    device = r"\d+" if device is None else device
    return Fail(torch.OutOfMemoryError, re.compile(
        rf"npu out of memory: tried to allocate {nbytes} bytes on device {device} \(capacity {CAPACITY} bytes, "
        r"\d+ bytes allocated, \d+ bytes waiting for the queue\)"))


# Outputs together past half the device: any allocation of the call, an
# output or the vendor's workspace, may be the one refused.
_ANY_OOM = out_of_memory()
# The workspace is refused once the device has given back what it could;
# the executor of its query, never launched, stays with the vendor.
_WORKSPACE_OOM = Fail(torch.OutOfMemoryError, re.compile(
    r"krinn\w+: the workspace of \d+ bytes does not fit in device memory\n" + _ANY_OOM.want.pattern))


def tdiv(a, b):
    """int64 division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def fits_int64(v):
    return INT64_MIN <= v <= INT64_MAX


def itemsize(dtype):
    return torch.empty(0, dtype=dtype).element_size()


def storage_overflows(shape, item):
    """The framework's byte count of a contiguous allocation overflows: a
    running product of the sizes past 64 bits (a later 0 does not undo it),
    or a byte count beyond the int64 range."""
    product, overflow = 1, False
    for d in shape:
        product *= d
        if product >= 2 ** 64:
            overflow, product = True, product % 2 ** 64
    nbytes = product * item
    return overflow or nbytes > INT64_MAX


def stride_overflows(shape):
    stride = 1
    for d in reversed(shape[1:]):
        stride *= max(d, 1)
        if stride > INT64_MAX:
            return True
    return False


def device_of(plan):
    return torch.device(plan.device if plan.device != NPU else f"npu:{torch.ops.qeltrix.current_device()}")


class Model:
    """Steps of an operator as its documentation describes them; a step
    that must fail raises ModelFail."""

    def __init__(self, op):
        self.op = op
        self.outputs = []
        self.bytes = 0
        self.may_oom = False
        self.device = None  # the call's device, once its tensors are checked

    def fail(self, message, exc=RuntimeError):
        # Python receives the message as a C string: a NUL in a layout
        # text ends it there.
        raise ModelFail(Fail(exc, message.split("\x00")[0]))

    def check(self, condition, message, exc=RuntimeError):
        if not condition:
            self.fail(message, exc)

    def dispatch(self, *plans):
        """The dispatcher's choice among the tensors' devices."""
        devices = [s.device for s in plans if s is not None]
        if devices and not any(d.startswith(NPU) for d in devices):
            # The rest of this text lists every dispatch key with the file
            # and line that registered it: only its first sentence is compared.
            raise ModelFail(Fail(NotImplementedError, re.compile(
                rf"Could not run 'sorvilsd::{self.op}' with arguments from the 'CPU' backend\. .*", re.S)))

    def _schema_order(self, named):
        names = [a.name for a in getattr(torch.ops.sorvilsd, self.op).default._schema.arguments]
        return [(n, named[n]) for n in names if n in named]

    def dtypes(self, **named):
        """ScalarType arguments must name a dtype (schema order)."""
        for name, value in self._schema_order(named):
            if isinstance(value, int):
                self.fail(f"{self.op}: {name} must be a valid dtype, but got {value}")

    def devices(self, **named):
        """Every tensor argument must be on the device of the first one on
        the accelerator (schema order), or on the current device when none
        is; the call then runs on that device."""
        placed = [(name, device_of(plan)) for name, plan in self._schema_order(named) if plan is not None]
        home = next((d for _, d in placed if d.type == NPU), torch.device(NPU, torch.ops.qeltrix.current_device()))
        for name, d in placed:
            self.check(d == home, f"{self.op}: expected all tensors on {home}, but {name} is on {d}")
        self.device = home

    def size(self, plan, d):
        rank = len(plan.shape)
        if rank == 0 or not -rank <= d < rank:
            raise ModelFail(Fail(IndexError, support.dimension_error(rank, d)))
        return plan.shape[d]

    def alloc(self, shape, dtype, like=None):
        """An output allocated with the options of tensor `like` (its device),
        or on the call's device when `like` is None."""
        shape = tuple(shape)
        if like is not None and not like.device.startswith(NPU):
            self.fail(f"empty_with_format: expected an npu device, got {like.device}")
        listed = f"[{', '.join(map(str, shape))}]"
        for d in shape:
            if d < 0:
                self.fail(f"Trying to create tensor with negative dimension {d}: {listed}")
        if storage_overflows(shape, itemsize(dtype)):
            self.fail(f"Storage size calculation overflowed with sizes={listed}")
        nbytes = math.prod(shape) * itemsize(dtype)
        device = device_of(like) if like is not None else self.device if self.device is not None else torch.device(
            NPU, torch.ops.qeltrix.current_device())
        if nbytes > CAPACITY:
            raise ModelFail(out_of_memory(nbytes, device.index))
        if stride_overflows(shape):
            self.fail("Stride calculation overflowed")
        self.bytes += nbytes
        if self.bytes > CAPACITY // 2:
            self.may_oom = True
        self.outputs.append(Out(shape, dtype, device))
        return len(self.outputs) - 1

    def reach(self, vendor, converted, out_positions, outputs=None, skip_vendor=False):
        return Reach(vendor, self.outputs if outputs is None else outputs, converted, out_positions,
                     skip_vendor=skip_vendor, may_oom=self.may_oom)


def output_convs(m, first=0):
    """The handles of the outputs the model allocated, from output `first` on."""
    return [Conv(TensorPlan(o.shape, o.dtype)) for o in m.outputs[first:]]


def evaluate(model_fn, *args, **kwargs):
    try:
        return model_fn(*args, **kwargs)
    except ModelFail as e:
        return e.fail


def vendor_code(c):
    if c.code is not None:
        return c.code
    base = DTYPE_CODE.get(c.plan.dtype, -1)
    if c.wrapper and base == 4 and c.request is not None:
        return REQUESTS.get(c.request, 4)
    return base


def conversion_failure(converted):
    """The first tensor conversion that must fail, in argument order."""
    for c in converted:
        if c.plan is None:
            continue
        code = vendor_code(c)
        if code == -1:
            return Fail(RuntimeError, f"{DTYPE_NAMES[c.plan.dtype]} has not been supported")
        if c.wrapper and code in FOUR_BIT and len(c.plan.shape) == 0:
            return Fail(RuntimeError, "unsupported tensor size in 4-bit dtype.")
        if c.wrapper and code in FOUR_BIT and four_bit_overflows(c.plan.shape, c.plan.strides):
            return Fail(RuntimeError, "4-bit sizes and strides of the tensor overflow int64.")
    return None


def four_bit_overflows(sizes, strides):
    """Whether a byte tensor re-described in 4-bit elements (sizes and
    strides of the packed dimension and strides of the leading ones
    doubled) leaves int64."""
    n = len(sizes)
    if n == 1:
        return not fits_int64(2 * sizes[0])
    last, prev = n - 1, n - 2
    doubled = list(strides[:prev])
    if strides[last] == 1 and strides[prev] == 1:
        packed = prev if sizes[prev] == 1 else last if sizes[last] == 1 else None
    else:
        packed = last if strides[last] == 1 else prev if strides[prev] == 1 else None
    if packed == last:
        doubled += [sizes[last], strides[prev]]
    elif packed == prev:
        doubled += [sizes[prev], strides[last]]
    return any(not fits_int64(2 * v) for v in doubled)


# ---------------------------------------------------------------------------
# Running one drawn call
# ---------------------------------------------------------------------------
_VENDOR_FAILED = re.compile(r"^call (krinn\w+) failed, detail:(krinn\w+): \S", re.S)


class Baseline:
    def __init__(self, vexa):
        self.vexa = vexa
        torch.ops.qeltrix.synchronize()
        self.handles = support.live_handles()
        self.executors = vexa.live_executors()
        self.bytes = [torch.ops.qeltrix.live_bytes(d) for d in (0, 1)]

    def check(self, what, abandoned=0):
        torch.ops.qeltrix.synchronize()
        assert support.live_handles() == self.handles, f"{what}: runtime handles leaked"
        assert self.vexa.live_executors() == self.executors + abandoned, f"{what}: vendor executors leaked"
        now = [torch.ops.qeltrix.live_bytes(d) for d in (0, 1)]
        assert now == self.bytes, f"{what}: device bytes leaked ({self.bytes} -> {now})"


_TRACE = os.environ.get("ZEB_HOSTILE_TRACE")


def note_call(text):
    """Leaves the call about to run where the parent process finds it if
    this process dies."""
    if _TRACE:
        with open(_TRACE, "w") as f:
            f.write(text)


def _fmt(error):
    return f"{error[0].__name__}: {error[1]!r}"


def run_case(vexa, fn, plans, make_call, model, describe, mode="sync"):
    """Builds the tensors of `plans` (name -> TensorPlan or None), calls
    `fn(*args, **kwargs)` with `make_call(tensors)`, and judges the outcome
    against `model` (a Fail or a Reach)."""
    text = f"{describe} [{mode}]"
    note(text)
    note_call(text)
    # A call that hangs ends the process with every thread's stack; the
    # parent reports it with the call noted above.
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    base = Baseline(vexa)
    torch.ops.qeltrix.set_queue_mode(mode)
    vexa.clear()
    try:
        built = {}
        try:
            for name, plan in plans.items():
                built[name] = build(plan)
        except Unbuildable:
            built = None
        assume(built is not None)
        args, kwargs = make_call(built)
        result, error = None, None
        try:
            result = fn(*args, **kwargs)
        except Exception as e:  # noqa: BLE001 - every kind is judged below
            error = (type(e), str(e))
        sync_error = None
        try:
            torch.ops.qeltrix.synchronize()
        except Exception as e:  # noqa: BLE001
            sync_error = (type(e), str(e))
        judge(model, result, error, sync_error, vexa.calls(), text)
        abandoned = 1 if error is not None and _WORKSPACE_OOM.matches(*error) else 0
        del args, kwargs, built, result
    finally:
        faulthandler.cancel_dump_traceback_later()
        torch.ops.qeltrix.set_queue_mode("sync")
    base.check(text, abandoned)


def _outcome_event(model, error):
    if error is None:
        event("result")
    elif isinstance(model, Fail):
        event(f"rejected: {error[1][:40]}")
    elif _VENDOR_FAILED.match(error[1]):
        event("vendor rejected")
    else:
        event(f"stopped: {error[1][:30]}")


def judge(model, result, error, sync_error, calls, text):
    _outcome_event(model, error)
    assert sync_error is None, f"{text}: an error surfaced at synchronize: {_fmt(sync_error)}"
    queries = [c for c in calls if c["kind"] == "query"]
    launches = [c for c in calls if c["kind"] == "launch"]
    if isinstance(model, Fail):
        assert error is not None, f"{text}: expected {model}, got a result"
        assert model.matches(*error), f"{text}: expected {model}, got {_fmt(error)}"
        assert queries == [], f"{text}: the vendor was called although a check failed"
        return
    assert isinstance(model, Reach), model
    if error is not None:
        why = _judge_error(model, error, queries)
        assert why is None, f"{text}: {why}: {_fmt(error)}"
    else:
        _judge_result(model, result, text)
    if model.skip_vendor:
        assert queries == [], f"{text}: the vendor was called"
        return
    assert all(q["op"] == model.vendor for q in queries), \
        f"{text}: unexpected vendor operators {[q['op'] for q in queries]}, expected {model.vendor}"
    assert len(queries) <= 1, f"{text}: {len(queries)} workspace queries for one call"
    if error is None:
        assert len(queries) == 1, f"{text}: no workspace query"
    for q in queries:
        _judge_vendor_outputs(model, q, text)
        if q["status"] == 0:
            mine = [c for c in launches if c["executor"] == q["executor"]]
            assert len(mine) == 1, f"{text}: the accepted query's executor was launched {len(mine)} times"
            assert mine[0]["status"] == 0, f"{text}: the launch failed after its query accepted: {mine[0]}"


def _judge_error(model, error, queries):
    """None when the model allows the error, else why not."""
    exc, msg = error
    if model.may_oom and (_ANY_OOM.matches(exc, msg) or _WORKSPACE_OOM.matches(exc, msg)):
        return None
    conv = conversion_failure(model.converted)
    if conv is not None:
        if conv.matches(exc, msg) and not queries:
            return None
        return f"expected {conv} before the vendor"
    m = _VENDOR_FAILED.match(msg)
    if m is not None and exc is RuntimeError:
        if m.group(1) != model.vendor or m.group(2) != model.vendor:
            return f"a vendor failure naming the wrong operator (expected {model.vendor})"
        if not any(q["status"] != 0 for q in queries):
            return "a vendor failure without a failed workspace query"
        return None
    return "an error the model does not allow"


def _judge_result(model, result, text):
    conv = conversion_failure(model.converted)
    assert conv is None, f"{text}: succeeded although {conv} was expected"
    outs = list(result) if isinstance(result, (tuple, list)) else [result]
    assert len(outs) == len(model.outputs), f"{text}: {len(outs)} outputs, expected {len(model.outputs)}"
    for i, (t, o) in enumerate(zip(outs, model.outputs)):
        assert isinstance(t, torch.Tensor), f"{text}: output {i} is a {type(t).__name__}"
        assert tuple(t.shape) == o.shape, f"{text}: output {i} has shape {list(t.shape)}, expected {list(o.shape)}"
        assert t.dtype == o.dtype, f"{text}: output {i} has dtype {t.dtype}, expected {o.dtype}"
        assert t.device == o.device, f"{text}: output {i} is on {t.device}, expected {o.device}"
        if o.values is not None:
            got = t.cpu().tolist()
            assert got == o.values, f"{text}: output {i} holds {got}, expected {o.values}"


def _judge_vendor_outputs(model, q, text):
    args = q["args"]
    for i, (pos, o) in enumerate(zip(model.out_positions, model.outputs)):
        if pos is None:
            continue
        arg = args[pos]
        assert not arg.get("null"), f"{text}: output {i} reached the vendor as null"
        assert arg["sizes"] == list(o.shape), \
            f"{text}: the vendor got output {i} of sizes {arg['sizes']}, expected {list(o.shape)}"
        code = DTYPE_CODE.get(o.dtype, -1)
        assert code == -1 or arg["dtype"] == code, \
            f"{text}: the vendor got output {i} with dtype code {arg['dtype']}, expected {code}"


# ---------------------------------------------------------------------------
# Set-up of a hostile module
# ---------------------------------------------------------------------------
def setup():
    """Loads the library, shrinks the device and returns the vendor record."""
    support.load_library()
    torch.ops.qeltrix.set_capacity(CAPACITY)
    if not ALL_DTYPES:
        ALL_DTYPES.extend(d for d in sorted(DTYPE_NAMES, key=str) if _constructible(d))
    return support.Vexa()
