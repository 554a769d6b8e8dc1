"""Failures at call time, as users meet them: a workspace that fits only once
the device's queue has run, one that never fits (or is past what the
framework's sizes hold), an error text left on the thread by an earlier,
unrelated failure, and a negative head count. Each kind runs in a child
process of its own with a time limit, over every operator it applies to, in
the synchronous and the asynchronous queue; every failure has its exact
message, and nothing is left behind (runtime handles, device bytes, vendor
executors) but the one executor of each workspace that does not fit."""
import subprocess

import pytest

import package_builds as pb
import support

TIME_LIMIT = 300
MODES = ("sync", "async")
WORKSPACE = 1 << 20


def run_kind(kind, env=None):
    try:
        child = support.run_python(f"""
            import test_failure_paths as t
            t.{kind}()
            print("done")
        """, env=env, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{kind} did not finish in {TIME_LIMIT} s")
    assert child.returncode == 0 and child.stdout.endswith("done\n"), child.stdout + child.stderr


class Leftovers:
    """What the device, the runtime and the vendor hold, settled."""

    def __init__(self, vexa):
        import torch
        self.vexa = vexa
        torch.ops.qeltrix.synchronize()
        self.handles = support.live_handles()
        self.bytes = torch.ops.qeltrix.live_bytes(0)
        self.executors = vexa.live_executors()

    def check(self, what, abandoned=0):
        import torch
        torch.ops.qeltrix.synchronize()
        assert support.live_handles() == self.handles, f"{what}: runtime handles left"
        assert torch.ops.qeltrix.live_bytes(0) == self.bytes, f"{what}: device bytes left"
        assert self.vexa.live_executors() == self.executors + abandoned, f"{what}: vendor executors"


def error_of(fn):
    """(type, text) of what fn raises, including at the next synchronisation."""
    import torch
    try:
        fn()
        torch.ops.qeltrix.synchronize()
    except Exception as e:  # noqa: BLE001 - the kind is compared by the caller
        return type(e), str(e)
    return None


def each_operator_in_each_mode():
    """(case, mode, a fresh call) for every operator and queue mode, with the
    vendor's faults and workspace sizes cleared in between."""
    import torch

    import catalogue
    support.load_library()
    vexa = support.Vexa()
    for mode in MODES:
        torch.ops.qeltrix.set_queue_mode(mode)
        for case in catalogue.CASES:
            vexa.clear_faults()
            yield vexa, case, mode, case.make()
    vexa.clear_faults()


# ---------------------------------------------------------------------------
# The kinds, run in the child
# ---------------------------------------------------------------------------
def workspace_fits_once_the_queue_has_run():
    """Queued launches hold their workspaces until they have run: with the
    queue held and room for two workspaces, the third call waits for the
    queue and succeeds, and nothing is abandoned."""
    import torch
    q = torch.ops.qeltrix
    lib = torch.ops.sorvilsd
    for vexa, case, mode, call in each_operator_in_each_mode():
        what = f"{case} [{mode}]"
        vexa.workspace(case.vendor, WORKSPACE)
        before = Leftovers(vexa)
        capacity = q.capacity()
        q.set_capacity(before.bytes + 3 * WORKSPACE - 1)
        q.queue_hold()
        try:
            results = [call.run(lib) for _ in range(4)]
        finally:
            q.queue_release()
            q.set_capacity(capacity)
        for i in range(len(results)):
            case.check(results[i], call)
        del results
        before.check(what)


def workspace_does_not_fit():
    """A workspace past the device's capacity, or past the framework's
    signed sizes: the error names the vendor operator and the size; the
    executor of that call is all that is left."""
    import torch
    for vexa, case, mode, call in each_operator_in_each_mode():
        capacity = torch.ops.qeltrix.capacity()
        for size, message in (
                (capacity + 1, f"{case.vendor}: the workspace of {capacity + 1} bytes does not fit in device memory\n"
                               f"npu out of memory: tried to allocate {capacity + 1} bytes on device 0 (capacity "
                               f"{capacity} bytes, "),
                (2 ** 63, f"{case.vendor}: the workspace of {2 ** 63} bytes does not fit in device memory"),
                (2 ** 64 - 1, f"{case.vendor}: the workspace of {2 ** 64 - 1} bytes does not fit in device memory")):
            what = f"{case} [{mode}] workspace {size}"
            vexa.workspace(case.vendor, size)
            before = Leftovers(vexa)
            error = error_of(lambda: call.run(torch.ops.sorvilsd))
            assert error is not None and error[0] is torch.OutOfMemoryError, f"{what}: {error}"
            assert error[1].startswith(message) if size == capacity + 1 else error[1] == message, f"{what}: {error}"
            before.check(what, abandoned=1)


def error_text_of_an_earlier_failure_is_not_reported():
    """The runtime's error text is per thread and kept until replaced: a
    query or launch that fails without setting any (the package built from
    QUIET_PAIR) must not report the text of an earlier, unrelated failure
    on the same thread."""
    import os

    import torch
    lib = torch.ops.sorvilsd
    layernorm = None
    stage = os.environ["ZEB_QUIET_STAGE"]
    function = "krinnMulAddGetWorkspaceSize" if stage == "query" else "krinnMulAdd"
    status = 7 if stage == "query" else 9
    for vexa, case, mode, call in each_operator_in_each_mode():
        if case.op == "layernorm":
            layernorm = (case, call)
        if case.op != "mul_add":
            continue
        # An earlier failure with a text, at the same stage (so on the same
        # thread: the launch runs on the queue's thread in async mode).
        ln_case, ln_call = layernorm
        vexa.fail(ln_case.vendor, stage, 561002, "krinnLayerNormWithImplMode: normalized_shape is not the input's")
        assert error_of(lambda: ln_call.run(lib)) is not None
        vexa.clear_faults()
        before = Leftovers(vexa)
        error = error_of(lambda: call.run(lib))
        assert error == (RuntimeError, f"call krinnMulAdd failed, detail:\nstatus {status} returned by {function}"), \
            f"[{mode}] {error}"
        before.check(f"mul_add [{mode}]")


def negative_key_value_heads():
    """num_key_value_heads below 0 is refused before anything is allocated
    or reaches the vendor."""
    import torch
    for vexa, case, mode, call in each_operator_in_each_mode():
        if case.op != "fused_infer_attention_score_v2":
            continue
        vexa.clear()
        before = Leftovers(vexa)
        for heads in (-1, -(2 ** 63)):
            call.kwargs["num_key_value_heads"] = heads
            error = error_of(lambda: call.run(torch.ops.sorvilsd))
            assert error == (RuntimeError, "num_key_value_heads should be greater than or equal to 0, but got "
                                           f"{heads}"), f"[{mode}] {error}"
        assert vexa.calls(kind="query") == []
        before.check(f"{case} [{mode}]")


# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("kind", [workspace_fits_once_the_queue_has_run, workspace_does_not_fit,
                                  negative_key_value_heads], ids=lambda f: f.__name__)
def test_failure_path(kind):
    run_kind(kind.__name__)


@pytest.mark.parametrize("stage", ["query", "launch"])
def test_error_text_of_an_earlier_failure_is_not_reported(tmp_path, stage):
    lib = pb.package_dir(tmp_path) / "libcust_vexa.so"
    pb.compile_c(lib, pb.QUIET_PAIR)
    run_kind("error_text_of_an_earlier_failure_is_not_reported",
             env={"TEVRAN_CUSTOM_OPP_PATH": str(tmp_path / "pkg"), "ZEB_QUIET_STAGE": stage})
