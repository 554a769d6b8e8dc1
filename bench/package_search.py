"""Cost of the package search with hostile configurations: the time from
loading the library to the end of the first mul_add call (which builds the
search lists and looks the pair and its hooks up), in a fresh process each
time, for

- no package configuration (the baseline);
- a load_priority line of 1,600,000 commas (past the line bound: refused);
- a load_priority line at the bound, 32,760 vendor names that do not exist;
- TEVRAN_CUSTOM_OPP_PATH of 1,000,000 empty entries (skipped);
- TEVRAN_CUSTOM_OPP_PATH of 100,000 roots that do not exist (searched at the
  first call of each function).

Runs are interleaved, configuration by configuration, --runs times; the
median and the interquartile range are printed for each.

    ZEB_BUILD_DIR=$PWD/build .venv/bin/python bench/package_search.py [--runs N]
"""
import argparse
import json
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import support  # noqa: E402

CHILD = """
import json, os, time
from pathlib import Path
for name, path in {values!r}.items():
    os.environ[name] = Path(path).read_text()
import torch
import support
began = time.perf_counter()
support.load_library()
a = torch.ones(1, 2, 3, device="npu")
torch.ops.sorvilsd.mul_add(a, a, torch.ones(1, 1, 3, device="npu"))
torch.ops.qeltrix.synchronize()
print(json.dumps(time.perf_counter() - began))
"""


def configurations(root):
    vendors = root / "vendors"
    vendors.mkdir()
    commas = root / "commas"
    commas.mkdir()
    (commas / "vendors").mkdir()
    (commas / "vendors" / "config.ini").write_text("load_priority=" + "," * 1_600_000 + "\n")
    names = root / "names"
    (names / "vendors").mkdir(parents=True)
    (names / "vendors" / "config.ini").write_text("load_priority=" + ",".join(["x"] * 32_760) + "\n")
    return {
        "baseline": {},
        "1.6M commas (refused)": {"TEVRAN_OPP_PATH": str(commas)},
        "32,760 vendor names": {"TEVRAN_OPP_PATH": str(names)},
        "1M empty custom entries": {"TEVRAN_CUSTOM_OPP_PATH": ":" * 1_000_000},
        "100k missing custom roots": {"TEVRAN_CUSTOM_OPP_PATH": ":".join(["/nonexistent/r"] * 100_000)},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each configuration (default 5)")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        configs = configurations(root)
        times = {name: [] for name in configs}
        for _ in range(options.runs):
            for name, env in configs.items():
                # Long values cannot pass through exec: the child reads them.
                values = {}
                for i, (var, value) in enumerate(env.items()):
                    (root / f"value{i}").write_text(value)
                    values[var] = str(root / f"value{i}")
                child = support.run_python(CHILD.format(values=values), drop_prefix="TEVRAN_")
                if child.returncode != 0:
                    raise SystemExit(f"{name}: {child.stderr}")
                times[name].append(json.loads(child.stdout))
    print(f"load + first mul_add, {options.runs} runs each, interleaved (seconds)")
    for name, values in times.items():
        q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
        print(f"{name:>28}: median {statistics.median(values):.3f}, interquartile range {q[0]:.3f} .. {q[2]:.3f}")


if __name__ == "__main__":
    main()
