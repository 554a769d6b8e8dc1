"""The package search never waits on a special file. A config.ini that is a
FIFO or a character device is passed over as a missing one, and a
libcust_vexa.so that is a FIFO (also behind a link) as an unresolved
library, with the search's usual log lines; the operator then comes from the
default library. Opening a FIFO blocks until a writer comes, so each case
runs in a child process with a time limit."""
import os
import subprocess

import pytest

import support
from test_frame_processes import log_lines

# Far beyond a child's load and one call, also under the sanitizers.
TIME_LIMIT = 120
LOOKUPS = ("krinnMulAddGetWorkspaceSize", "krinnMulAdd", "InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal",
           "ReleaseHugeMem")
NO_CUSTOM = ("WARNING", "find_op_path.cpp", "GetCustomLibPath", "[ZEB]:TEVRAN_CUSTOM_OPP_PATH is not exists")
NO_VENDOR = ("WARNING", "find_op_path.cpp", "GetDefaultCustomLibPath", "[ZEB]:TEVRAN_OPP_PATH is not exists")
NO_CONFIG = ("WARNING", "find_op_path.cpp", "ValidateVendorsConfigFile",
             "[ZEB]:config.ini is not exists or the path length is more than 4096")


def serve_mul_add():
    """Child: one mul_add; prints the library that served it."""
    import torch
    support.load_library()
    calls = support.Vexa()
    a = torch.ones(1, 2, 3, device="npu")
    out = torch.ops.sorvilsd.mul_add(a, a, torch.full((1, 1, 3), 2.0, device="npu"))
    assert torch.equal(out.cpu(), torch.full((1, 2, 3), 3.0))
    print("served by", calls.calls(kind="launch", op="krinnMulAdd")[0]["lib"])


def config_fifo(root):
    os.mkfifo(root / "vendors" / "config.ini")
    return {"TEVRAN_OPP_PATH": str(root)}, [NO_CUSTOM, NO_CONFIG]


def config_char_device(root):
    # Reading it would never end.
    (root / "vendors" / "config.ini").symlink_to("/dev/zero")
    return {"TEVRAN_OPP_PATH": str(root)}, [NO_CUSTOM, NO_CONFIG]


def custom_library_fifo(root):
    lib = root / "custom" / "op_api" / "lib"
    lib.mkdir(parents=True)
    os.mkfifo(lib / "libcust_vexa.so")
    return {"TEVRAN_CUSTOM_OPP_PATH": str(root / "custom")}, [NO_VENDOR] + [
        ("INFO", "find_op_path.cpp", "LogCustomLibNotFound", f"[ZEB]:{f} is not in custom lib.") for f in LOOKUPS]


def vendor_library_link_to_fifo(root):
    (root / "vendors" / "config.ini").write_text("load_priority=x\n")
    lib = root / "vendors" / "x" / "op_api" / "lib"
    lib.mkdir(parents=True)
    os.mkfifo(root / "fifo")
    (lib / "libcust_vexa.so").symlink_to(root / "fifo")
    return {"TEVRAN_OPP_PATH": str(root)}, [NO_CUSTOM] + [
        ("INFO", "find_op_path.cpp", "LogDefaultLibNotFound", f"[ZEB]:{f} is not in default custom lib.")
        for f in LOOKUPS]


@pytest.mark.parametrize("make", [config_fifo, config_char_device, custom_library_fifo, vendor_library_link_to_fifo],
                         ids=lambda f: f.__name__)
def test_special_file_is_passed_over(tmp_path, make):
    root = tmp_path / "tree"
    (root / "vendors").mkdir(parents=True)
    env, expected_log = make(root)
    log = tmp_path / "runtime.log"
    env.update(TEVRAN_LOG_LEVEL="1", TEVRAN_LOG_FILE=str(log))
    try:
        child = support.run_python("""
            import test_package_search_files as t
            t.serve_mul_add()
        """, env=env, timeout=TIME_LIMIT, drop_prefix="TEVRAN_")
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child blocked for {TIME_LIMIT} s")
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout == "served by libvexa.so\n"
    assert log_lines(log) == expected_log
