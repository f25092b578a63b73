"""What one very large table costs: OptimizationResult._serialize() of N rows (default
1,000,000), for the extension, the rendition and the limit, with the collector on and off.

    python benchmarks/large.py [--rows N] [--roles ext,py,limit]

Each (role, collector) pair runs in a fresh interpreter, which builds the rows from the
benchmark's inputs (workload.py), then serialises the table once with the real
`_serialize_params`. It reports the CPU time of that call, the part of it spent inside the
collector (gc.callbacks, by generation), the number of collections, and the peak resident
memory of the process (ru_maxrss, which includes the input).
"""

import argparse
import gc
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def measure(role, rows, collector):
    import nembra.result as ext
    from nembra.parametrization import _serialize_params

    import limit
    import pyresult
    from workload import HEADERS, INPUT_COLUMNS, make_rows_data, make_svg

    module = pyresult if role == "py" else ext
    data = make_rows_data(rows)
    table = module.OptimizationResult(
        [module.OptimizationResultElement(p, a) for p, a in data], INPUT_COLUMNS, HEADERS, make_svg())
    if role == "limit":
        lim = limit.load()

        def run():
            return lim.table(_serialize_params, table)
    else:
        run = table._serialize

    spent = {0: 0.0, 1: 0.0, 2: 0.0}
    counts = {0: 0, 1: 0, 2: 0}
    started = {}

    def on_collect(phase, info):
        if phase == "start":
            started["t"] = time.process_time()
        else:
            spent[info["generation"]] += time.process_time() - started["t"]
            counts[info["generation"]] += 1

    gc.collect()
    if not collector:
        gc.disable()
    gc.callbacks.append(on_collect)
    begin = time.process_time()
    output = run()
    total = time.process_time() - begin
    gc.callbacks.remove(on_collect)
    assert len(output["optimization"]) == rows
    return {
        "cpu_s": total,
        "gc_s": sum(spent.values()),
        "gc_full_s": spent[2],
        "collections": [counts[0], counts[1], counts[2]],
        "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--roles", default="ext,py,limit")
    parser.add_argument("--inside", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        role, collector = args.inside
        print(json.dumps(measure(role, args.rows, collector == "on")))
        return

    print(f"{sys.implementation.name} {sys.version.split()[0]}: OptimizationResult._serialize() "
          f"of {args.rows:,} rows, one call per fresh process")
    print(f"{'role':<6} {'gc':<4} {'CPU s':>8} {'in gc s':>8} {'full gc s':>9} "
          f"{'collections (gen 0/1/2)':>24} {'peak MiB':>9}")
    for role in args.roles.split(","):
        for collector in ("on", "off"):
            done = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--rows", str(args.rows),
                 "--inside", role, collector],
                capture_output=True, text=True, check=True)
            r = json.loads(done.stdout)
            counts = "/".join(str(c) for c in r["collections"])
            print(f"{role:<6} {collector:<4} {r['cpu_s']:>8.2f} {r['gc_s']:>8.2f} "
                  f"{r['gc_full_s']:>9.2f} {counts:>24} {r['peak_mib']:>9.0f}", flush=True)


if __name__ == "__main__":
    main()
