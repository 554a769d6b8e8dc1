import gc
import os

import pytest

# The tests read the vendor stand-in's call record, which is off by default:
# on before the libraries load, and in every child process, which inherits
# the environment.
os.environ.setdefault("VEXA_RECORD", "1")

import torch  # noqa: E402

import support  # noqa: E402

# The hostile modules run in child processes of test_hostile.py, which name
# them on their command lines.
collect_ignore = ["hostile"]


@pytest.fixture(scope="session")
def lib():
    """The operator library, loaded once per test process as users load it."""
    support.load_library()
    return torch.ops.sorvilsd


@pytest.fixture(scope="session")
def vexa(lib):
    return support.Vexa()


@pytest.fixture(params=["sync", "async"])
def queue_mode(request, lib):
    """Runs a test in both modes of the device's command queue."""
    previous = torch.ops.qeltrix.queue_mode()
    torch.ops.qeltrix.set_queue_mode(request.param)
    yield request.param
    torch.ops.qeltrix.queue_release()
    torch.ops.qeltrix.synchronize()
    torch.ops.qeltrix.set_queue_mode(previous)


@pytest.fixture
def calls(vexa):
    """A clean vendor call record and no faults, for one test."""
    torch.ops.qeltrix.synchronize()
    vexa.clear()
    vexa.clear_faults()
    yield vexa
    torch.ops.qeltrix.synchronize()
    vexa.clear_faults()


@pytest.fixture(autouse=True)
def collect_garbage():
    """Frees what earlier tests left in reference cycles (an exception's
    traceback holds its frame's tensors) before a test, so that the
    collector does not free device memory in the middle of a test that
    counts device bytes.

    What survives is then frozen: it outlives the tests that made it (torch,
    compiled graphs, module fixtures), and without the freeze every later
    collection walks all of it again, which costs a tenth of a second or more
    per test once torch.compile has run."""
    gc.collect()
    gc.freeze()


@pytest.fixture(scope="module")
def one_cpu_thread():
    """For a module of small CPU kernels (the CPU fallback, tiny models): on a
    busy machine, threads that wait for each other cost more than they
    give."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)
