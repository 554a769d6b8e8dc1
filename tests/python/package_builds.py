"""Package libraries made at test time: copies of a built package cut short
or with a header field changed, and small libraries compiled from C with
the system compiler. Also the child process that calls mul_add with the
package search of its environment."""
import json
import os
import shutil
import struct
import subprocess
from pathlib import Path

import support

PACKAGE = support.BUILD_DIR / "packages" / "pkg_first" / "op_api" / "lib" / "libcust_vexa.so"
QUERY, LAUNCH = "krinnMulAddGetWorkspaceSize", "krinnMulAdd"
HOOKS = ("InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal", "ReleaseHugeMem")

# ELF header fields (64-bit, little-endian) at their offsets.
EI_CLASS, EI_DATA, E_TYPE, E_PHOFF = 4, 5, 16, 32


def program_headers(data):
    """(type, offset, file size) of each program header of a 64-bit ELF image."""
    phoff, = struct.unpack_from("<Q", data, E_PHOFF)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    return [(ptype, offset, filesz) for ptype, _, offset, _, _, filesz, _, _ in
            (struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum))]


def first_segment_past(data, size):
    """The index of the first program header whose bytes end past `size`."""
    return next(i for i, (_, offset, filesz) in enumerate(program_headers(data)) if filesz and offset + filesz > size)


def loadable_end(data):
    """Where the last loadable segment's bytes end."""
    return max(offset + filesz for ptype, offset, filesz in program_headers(data) if ptype == 1)


def cut_copy(path, size):
    """The built package library cut to `size` bytes, at `path`."""
    data = PACKAGE.read_bytes()
    Path(path).write_bytes(data[:size])
    return data


def patched_copy(path, offset, fmt, value):
    """The built package library with one header field replaced."""
    data = bytearray(PACKAGE.read_bytes())
    struct.pack_into(fmt, data, offset, value)
    Path(path).write_bytes(bytes(data))


def compile_c(path, source, shared=True):
    """Compiles C `source` into `path` (a shared library, else an object
    file) with the system compiler, outside any sanitizer preload."""
    src = Path(path).with_suffix(".c")
    src.write_text(source)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    compiler = shutil.which("cc") or shutil.which("gcc")
    flags = ["-shared", "-fPIC"] if shared else ["-c", "-fPIC"]
    subprocess.run([compiler, *flags, "-o", str(path), str(src)], check=True, env=env, capture_output=True)


def package_dir(root, name="pkg"):
    """<root>/<name>/op_api/lib, made; the package root is <root>/<name>."""
    lib = Path(root) / name / "op_api" / "lib"
    lib.mkdir(parents=True)
    return lib


# A pair whose names are data, not functions.
PAIR_AS_DATA = """
int krinnMulAddGetWorkspaceSize[4] = {0};
int krinnMulAdd[4] = {0};
"""

# Only the launch: a query of another library must not be paired with it.
LAUNCH_ONLY = """
int krinnMulAdd(void* workspace, unsigned long size, void* executor, void* stream) { return 99; }
"""

# The query a function, the launch data.
LAUNCH_AS_DATA = """
int krinnMulAddGetWorkspaceSize(void* a, void* b, void* c, void* out, unsigned long* size, void** executor) {
    return 99;
}
const char krinnMulAdd[] = "not code";
"""

# A pair that fails without setting any error text: the query when
# ZEB_QUIET_STAGE is "query", else the launch. Its status is 7 at the query,
# 9 at the launch.
QUIET_PAIR = """
#include <stdlib.h>
#include <string.h>
static int executor_token;
static int quiet(const char* stage) {
    const char* v = getenv("ZEB_QUIET_STAGE");
    return v != NULL && strcmp(v, stage) == 0;
}
int krinnMulAddGetWorkspaceSize(void* a, void* b, void* c, void* out, unsigned long* size, void** executor) {
    if (quiet("query")) {
        return 7;
    }
    *size = 0;
    *executor = &executor_token;
    return 0;
}
int krinnMulAdd(void* workspace, unsigned long size, void* executor, void* stream) {
    return quiet("launch") ? 9 : 0;
}
"""


def serve_mul_add():
    """Child: mul_add in the synchronous, then the asynchronous queue; prints
    the libraries that served each call's query and launch, as JSON."""
    import torch
    support.load_library()
    calls = support.Vexa()
    a = torch.ones(1, 2, 3, device="npu")
    c = torch.full((1, 1, 3), 2.0, device="npu")
    served = []
    for mode in ("sync", "async"):
        torch.ops.qeltrix.set_queue_mode(mode)
        calls.clear()
        out = torch.ops.sorvilsd.mul_add(a, a, c)
        assert torch.equal(out.cpu(), torch.full((1, 2, 3), 3.0))
        torch.ops.qeltrix.synchronize()
        served.append({e["kind"]: e["lib"] for e in calls.calls(op=LAUNCH)})
    print(json.dumps(served))
