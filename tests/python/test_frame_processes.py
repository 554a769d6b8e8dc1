"""The invocation frame in processes of their own, on a copy of the build's
libraries with a variant libvexa.so: without the huge-memory hooks (with the
runtime log on, every line checked), and with the log off, where nothing
may reach stdout or stderr."""
import re

import pytest
import torch

import support

NPU = "npu"
HOOKS = ("InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal", "ReleaseHugeMem")
# "[LEVEL] file:line function: message"; the line number moves with edits.
LOG_LINE = re.compile(r"^\[([A-Z]+)\] ([^ :]+):[0-9]+ ([^ ]+): (.*)$")


def run_child(scenario, lib_dir, **env):
    """Runs scenario(lib_dir) of this module in a fresh interpreter whose
    environment has none of the runtime's TEVRAN_* variables but `env`."""
    return support.run_python(f"""
        import test_frame_processes as t
        t.{scenario}({str(lib_dir)!r})
    """, env=env, drop_prefix="TEVRAN_")


def log_lines(path):
    """(level, file, function, message) of every line of the runtime log."""
    lines = path.read_text().splitlines() if path.exists() else []
    return [m.groups() if (m := LOG_LINE.match(line)) else ("", "", "", line) for line in lines]


def mul_add_twice(lib_dir):
    support.load_library(lib_dir)
    calls = support.Vexa(lib_dir)
    baseline = support.live_handles(lib_dir)
    a, b, c = torch.randn(2, 3, 4), torch.randn(2, 3, 4), torch.randn(2, 1, 4)
    for _ in range(2):
        out = torch.ops.sorvilsd.mul_add(a.to(NPU), b.to(NPU), c.to(NPU))
        # the vendor rounds once from double, so a float reference could miss by an ulp
        assert torch.equal(out.cpu(), (a.double() + b.double() * c.double()).float())
    torch.ops.qeltrix.synchronize()
    assert [(e["kind"], e["op"]) for e in calls.calls()] == [("query", "krinnMulAdd"), ("launch", "krinnMulAdd")] * 2
    assert support.live_handles(lib_dir) == baseline


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_mul_add_without_the_huge_memory_hooks(tmp_path, mode):
    lib_dir = support.variant_libs(tmp_path, "nohooks")
    log = tmp_path / "runtime.log"
    result = run_child("mul_add_twice", lib_dir, QELTRIX_QUEUE_MODE=mode, TEVRAN_LOG_LEVEL="2",
                       TEVRAN_LOG_FILE=str(log))
    assert result.returncode == 0, result.stdout + result.stderr
    # Each hook is looked up once for mul_add's frame and not again.
    assert log_lines(log) == [
        ("WARNING", "find_op_path.cpp", "GetCustomLibPath", "[ZEB]:TEVRAN_CUSTOM_OPP_PATH is not exists"),
        ("WARNING", "find_op_path.cpp", "GetDefaultCustomLibPath", "[ZEB]:TEVRAN_OPP_PATH is not exists"),
    ] + [
        ("WARNING", "find_op_path.cpp", "GetVexaFuncAddrInLib",
         f"[ZEB]:dlsym {hook} from libvexa.so failed, error:{lib_dir}/libvexa.so: undefined symbol: {hook}.")
        for hook in HOOKS
    ]


def success_missing_function_and_failed_check(lib_dir):
    support.load_library(lib_dir)
    lib = torch.ops.sorvilsd
    a, c = torch.ones(1, 2, 3, device=NPU), torch.full((1, 1, 3), 2.0, device=NPU)
    assert torch.equal(lib.mul_add(a, a, c).cpu(), torch.full((1, 2, 3), 3.0))
    # The package has the second generation's launch but not its query.
    query = torch.empty(1, 2, 16, 8, dtype=torch.float16, device=NPU)
    with pytest.raises(RuntimeError) as err:
        lib.block_sparse_attention(query, query, query)
    assert str(err.value) == ("krinnBlockSparseAttentionV2 or krinnBlockSparseAttentionV2GetWorkspaceSize not in "
                              "libvexa.so, or libvexa.so not found.")
    with pytest.raises(RuntimeError) as err:
        lib.mul_add(a, a, torch.ones(1, 2, 3, device=NPU))
    assert str(err.value) == "mul_add: c.size(1) must be 1 (broadcast dim), got 2"
    torch.ops.qeltrix.synchronize()


def test_nothing_is_printed_with_the_log_off(tmp_path):
    lib_dir = support.variant_libs(tmp_path, "no_bsa_v2")
    package = support.BUILD_DIR / "packages" / "pkg_bsa_v2_launch_only"
    result = run_child("success_missing_function_and_failed_check", lib_dir, TEVRAN_CUSTOM_OPP_PATH=str(package))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""
    assert result.stderr == ""
