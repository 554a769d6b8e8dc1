"""Shared helpers of the Python tests: where the build is, loading the
platform and the library, the vendor stand-in's call record, subprocesses."""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("ZEB_BUILD_DIR", ROOT / "build")).resolve()
LIB_DIR = BUILD_DIR / "lib"
LIBRARY = LIB_DIR / "libZEBExtensionOPS.so"


def load_platform(lib_dir=LIB_DIR):
    """Loads the adapter (the simulated `npu` device) and the stand-ins."""
    torch.ops.load_library(str(Path(lib_dir) / "libqeltrix.so"))


def load_library(lib_dir=LIB_DIR):
    """Loads the operator library the way users do."""
    torch.ops.load_library(str(Path(lib_dir) / "libZEBExtensionOPS.so"))


class Vexa:
    """The vendor stand-in's call record and fault injection (libvexatrace.so)."""

    def __init__(self, lib_dir=LIB_DIR):
        lib = ctypes.CDLL(str(Path(lib_dir) / "libvexatrace.so"))
        lib.vexaTraceJson.restype = ctypes.c_void_p
        lib.vexaTraceFree.argtypes = [ctypes.c_void_p]
        lib.vexaTraceCount.restype = ctypes.c_int64
        lib.vexaInjectFault.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p]
        lib.vexaSetWorkspaceSize.argtypes = [ctypes.c_char_p, ctypes.c_uint64]
        lib.vexaSetNullMode.argtypes = [ctypes.c_int32]
        lib.vexaNullMode.restype = ctypes.c_int32
        lib.vexaLiveExecutors.restype = ctypes.c_int64
        lib.vexaSetRecord.argtypes = [ctypes.c_int32]
        lib.vexaRecordEnabled.restype = ctypes.c_int32
        lib.vexaSetRecordLimit.argtypes = [ctypes.c_int64]
        self._lib = lib

    def calls(self, kind=None, op=None):
        ptr = self._lib.vexaTraceJson()
        try:
            entries = json.loads(ctypes.string_at(ptr).decode())
        finally:
            self._lib.vexaTraceFree(ptr)
        return [e for e in entries
                if (kind is None or e["kind"] == kind) and (op is None or e["op"] == op)]

    def clear(self):
        self._lib.vexaTraceClear()

    def record(self, on):
        """Turns the call record on or off (off by default; the tests'
        conftest turns it on through VEXA_RECORD=1)."""
        self._lib.vexaSetRecord(1 if on else 0)

    def recording(self):
        return self._lib.vexaRecordEnabled() == 1

    def record_limit(self, entries):
        """Keeps only the latest `entries` entries; 0 for no limit."""
        self._lib.vexaSetRecordLimit(entries)

    def count(self):
        return self._lib.vexaTraceCount()

    def fail(self, op, stage, status, message):
        self._lib.vexaInjectFault(op.encode(), {"query": 0, "launch": 1}[stage], status, message.encode())

    def workspace(self, op, size):
        self._lib.vexaSetWorkspaceSize(op.encode(), size)

    def clear_faults(self):
        self._lib.vexaClearFaults()

    def null_mode(self, on):
        self._lib.vexaSetNullMode(1 if on else 0)

    def live_executors(self):
        return self._lib.vexaLiveExecutors()

    def launch_digests(self, on):
        """Launch entries list the CRC-32 of every tensor the query read."""
        self._lib.vexaSetLaunchDigests(ctypes.c_int32(1 if on else 0))


def live_handles(lib_dir=LIB_DIR):
    """Runtime handles created minus destroyed (libzelmar.so)."""
    lib = ctypes.CDLL(str(Path(lib_dir) / "libzelmar.so"))
    lib.kriInspectLiveHandles.restype = ctypes.c_int64
    return lib.kriInspectLiveHandles()


def variant_libs(parent, variant):
    """A copy of the build's libraries under parent/variant/lib whose
    libvexa.so is the build's variant `variant`."""
    lib_dir = Path(parent) / variant / "lib"
    shutil.copytree(LIB_DIR, lib_dir)
    shutil.copy2(BUILD_DIR / "variants" / variant / "libvexa.so", lib_dir / "libvexa.so")
    return lib_dir.resolve()


def under_address_sanitizer():
    """Whether the sanitizer runtime is loaded in this process. It is
    preloaded, so child processes, which inherit the environment, run under
    it too."""
    return "libasan" in Path("/proc/self/maps").read_text()


def dimension_error(rank, index):
    """The framework's message for a dimension index a tensor of `rank`
    dimensions does not have."""
    if rank == 0:
        return f"Dimension specified as {index} but tensor has no dimensions"
    return f"Dimension out of range (expected to be in range of [{-rank}, {rank - 1}], but got {index})"


def run_python(code, env=None, timeout=300, drop_prefix=None):
    """Runs a snippet in a fresh interpreter (for anything that must be
    decided at load: environment, queue mode, variant libraries).
    The snippet can `import support`. Inherited variables whose names start
    with `drop_prefix` are left out; `env` is added. Returns the
    CompletedProcess."""
    full_env = {k: v for k, v in os.environ.items() if drop_prefix is None or not k.startswith(drop_prefix)}
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(Path(__file__).parent)] + ([full_env["PYTHONPATH"]] if full_env.get("PYTHONPATH") else []))
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=timeout)


def settle_device():
    """Releases the device queue and drains it, dropping an error that an
    earlier test left pending."""
    q = torch.ops.qeltrix
    q.queue_release()
    try:
        q.synchronize()
    except Exception:
        pass


class DeviceState:
    """Context that settles the simulated device on entry and exit and
    restores its queue mode, poison mode, capacity and current device."""

    def __enter__(self):
        q = torch.ops.qeltrix
        self._saved = (q.queue_mode(), q.poison_mode(), q.capacity(), q.current_device())
        settle_device()
        return self

    def __exit__(self, *exc):
        settle_device()
        q = torch.ops.qeltrix
        mode, poison, capacity, device = self._saved
        q.set_queue_mode(mode)
        q.set_poison_mode(poison)
        q.set_capacity(capacity)
        q.set_device(device)
        return False
