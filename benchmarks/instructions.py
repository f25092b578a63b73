#!/usr/bin/env python3
"""Instructions per call of a few paths of nembra.result, counted by callgrind.

Usage::

    python benchmarks/instructions.py [PATH ...]

Each path runs in two processes under ``valgrind --tool=callgrind``: one that prepares its
objects and makes LOOPS calls, one that prepares them and makes none. The difference,
divided by LOOPS, is what one call costs, loop included, independent of the machine's
load. Run it with the interpreter (and the build) to measure; ``benchmarks/run`` with
``BUILDS="default portable"`` prints the figures of both builds beside each other.
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def prepare(path):
    """The call of `path`, made ready: a function of no arguments."""
    sys.path.insert(0, HERE)
    from workload import HEADERS, INPUT_COLUMNS, KB, make_rows_data, make_svg, make_text

    import nembra.result as m

    if path == "row":
        (p, a), = make_rows_data(1, seed=11)
        element = m.OptimizationResultElement(p, a)
        return lambda: element._serialize(HEADERS)
    if path == "table":
        rows = [m.OptimizationResultElement(p, a) for p, a in make_rows_data(100)]
        table = m.OptimizationResult(rows, INPUT_COLUMNS, HEADERS, make_svg())
        return table._serialize
    if path == "set_params":
        return m.SetParamsResult(make_rows_data(1, seed=7)[0][0])._serialize
    if path == "nembra_init":
        rows = [m.OptimizationResultElement(p, a) for p, a in make_rows_data(100, seed=5)]
        kw = {
            "optimization_result": m.OptimizationResult(rows, INPUT_COLUMNS, HEADERS, make_svg()),
            "set_params_result": m.SetParamsResult(make_rows_data(1, seed=7)[0][0]),
            "download_result": m.DownloadResult(file_content=make_text(10 * KB), file_name="report.csv"),
        }
        return lambda: m.NembraResult(**kw)
    raise SystemExit(f"unknown path {path!r}")


# path: (label, loops)
PATHS = {
    "row": ("OptimizationResultElement._serialize(headers)", 200),
    "table": ("OptimizationResult._serialize() 100 rows", 20),
    "set_params": ("SetParamsResult._serialize()", 200),
    "nembra_init": ("NembraResult(**kw)", 200),
}


def child(path, loops):
    call = prepare(path)
    call()  # first-call work (caches, interned names) is not counted
    for _ in range(loops):
        call()


def instructions(path, loops):
    env = dict(os.environ, PYTHONHASHSEED="0")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
         "--child", path, str(loops)],
        capture_output=True, text=True, env=env,
    )
    found = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or found is None:
        raise SystemExit(f"callgrind failed for {path}:\n{run.stderr}")
    return int(found.group(1))


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], int(argv[2]))
        return
    selected = argv or list(PATHS)
    print(f"instructions per call, {sys.version.split()[0]}, {sys.executable}")
    for path in selected:
        label, loops = PATHS[path]
        per_call = (instructions(path, loops) - instructions(path, 0)) / loops
        print(f"{label:50} {per_call:12,.0f}")


if __name__ == "__main__":
    main(sys.argv[1:])
