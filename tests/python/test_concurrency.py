"""Many threads calling every operator at once from a cold start, in a fresh
process per queue mode: each operator place looks up each of its functions
once (counted through the package search's log lines, with a custom package
root that has no library), the block-sparse generation is decided once and
shared, and every result is right."""
import collections
import sys
import threading

import pytest
import torch

import catalogue
import support

THREADS = 8
NOT_IN_CUSTOM_LIB = " is not in custom lib."
HOOKS = ("InitHugeMemThreadLocal", "UnInitHugeMemThreadLocal", "ReleaseHugeMem")
BSA_V2 = "krinnBlockSparseAttentionV2"


def all_operators_at_once():
    """Runs in the child: THREADS threads, each with its own inputs, start
    together and call all sixteen operators; pairs of threads share an order
    (two first calls of one operator at once), each pair its own."""
    sys.setswitchinterval(1e-5)  # interleave the Python parts of the calls too
    support.load_library()
    lib = torch.ops.sorvilsd
    calls = [[case.make(seed=k) for case in catalogue.CASES] for k in range(THREADS)]
    start = threading.Barrier(THREADS)
    failures = []

    def worker(k):
        try:
            start.wait()
            n = len(catalogue.CASES)
            order = [((k // 2) * 5 + i) % n for i in range(n)]
            results = {i: calls[k][i].run(lib) for i in order}
            for i in order:
                catalogue.CASES[i].check(results[i], calls[k][i])
        except BaseException as e:  # noqa: BLE001 - reported by the parent
            failures.append(f"thread {k}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    torch.ops.qeltrix.synchronize()
    assert not failures, "\n".join(failures)
    bsa = [e["op"] for e in support.Vexa().calls(kind="query") if e["op"].startswith("krinnBlockSparseAttention")]
    assert bsa == [BSA_V2] * THREADS


def expected_lookups():
    counts = collections.Counter()
    for case in catalogue.CASES:
        counts[case.vendor + "GetWorkspaceSize"] += 1
        counts[case.vendor] += 1
        for hook in HOOKS:
            counts[hook] += 1
    counts[BSA_V2] += 1  # the availability of the second generation, decided once
    return counts


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_concurrent_cold_start(tmp_path, mode):
    log = tmp_path / "runtime.log"
    empty_root = tmp_path / "package_without_library"
    empty_root.mkdir()
    result = support.run_python("""
        import test_concurrency
        test_concurrency.all_operators_at_once()
    """, env={"QELTRIX_QUEUE_MODE": mode, "TEVRAN_CUSTOM_OPP_PATH": str(empty_root), "TEVRAN_LOG_LEVEL": "1",
              "TEVRAN_LOG_FILE": str(log)})
    assert result.returncode == 0, result.stdout + result.stderr
    lookups = collections.Counter()
    for line in log.read_text().splitlines():
        head, sep, rest = line.partition("[ZEB]:")
        if sep and rest.endswith(NOT_IN_CUSTOM_LIB):
            lookups[rest[:-len(NOT_IN_CUSTOM_LIB)]] += 1
    assert lookups == expected_lookups()
