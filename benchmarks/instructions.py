"""Instructions per call of the row and table serialisers, for the extension, the rendition
and the limit, counted by callgrind.

    python benchmarks/instructions.py                  # runs itself under valgrind
    python benchmarks/instructions.py --rows 1,10,100  # table sizes (1 also times a row)
    python benchmarks/instructions.py --keep DIR       # keep the dumps, for callgrind_annotate

The package must be importable (an installed or editable build). Each path runs as its
`[id]` variant of bench.py: `_serialize_params` rebound to the builtin `id`, so that the
figures are the module's own work. The script runs once under
`valgrind --tool=callgrind --dump-before=getppid`: every `os.getppid()` closes a dump, so
the dump between two of them holds exactly one timed loop. A loop makes a few warm-up
calls first (outside the dump), then `calls` calls; the figure is the dump's total over
`calls`, which includes the loop's own cost per call (about 60 instructions, the same for
every role). The collector stays on, as in bench.py, and starts each loop empty.
"""

import argparse
import gc
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

MARK_ENV = "NEMBRA_INSTRUCTIONS_INSIDE"
ROLES = ("ext", "py", "limit")


def calls_for(rows):
    """Enough calls that a loop runs some millions of instructions."""
    return max(2, 2000 // rows)


def workloads(rows_list):
    """(label, role, function, calls) for every path and role."""
    import nembra.result as ext

    import limit
    import pyresult
    from workload import HEADERS, INPUT_COLUMNS, make_rows_data, make_svg

    lim = limit.load()
    modules = {"ext": ext, "py": pyresult}
    for mod in modules.values():
        mod._serialize_params = id
    items = []
    (p, a), = make_rows_data(1, seed=11)
    for role in ROLES:
        mod = modules.get(role, ext)
        element = mod.OptimizationResultElement(p, a)
        if role == "limit":
            items.append(("row", role, lambda e=element: lim.element(id, e, HEADERS), calls_for(1)))
        else:
            items.append(("row", role, lambda e=element: e._serialize(HEADERS), calls_for(1)))
    for n in rows_list:
        for role in ROLES:
            mod = modules.get(role, ext)
            table_rows = [mod.OptimizationResultElement(p, a) for p, a in make_rows_data(n)]
            table = mod.OptimizationResult(table_rows, INPUT_COLUMNS, HEADERS, make_svg())
            if role == "limit":
                call = lambda t=table: lim.table(id, t)  # noqa: E731
            else:
                call = table._serialize
            items.append((f"{n:,}-row table", role, call, calls_for(n)))
    return items


def run_inside(rows_list):
    """The part that runs under callgrind: one dump per loop, announced on stdout."""
    items = workloads(rows_list)
    for label, role, call, calls in items:
        for _ in range(3):
            call()
        gc.collect()
        os.getppid()  # closes the dump before the loop
        for _ in range(calls):
            call()
        os.getppid()  # closes the loop's dump
        print(f"LOOP\t{label}\t{role}\t{calls}", flush=True)


def total_of(path):
    with open(path) as dump:
        for line in dump:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no total in {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1,10,100,10000",
                        help="table sizes, comma-separated (default: 1,10,100,10000)")
    parser.add_argument("--keep", metavar="DIR",
                        help="copy each loop's dump to DIR/<path>.<role>.out")
    args = parser.parse_args()
    rows_list = [int(n) for n in args.rows.split(",")]
    if os.environ.get(MARK_ENV):
        run_inside(rows_list)
        return

    with tempfile.TemporaryDirectory(prefix="nembra-callgrind-") as out:
        env = dict(os.environ, **{MARK_ENV: "1", "PYTHONHASHSEED": "0"})
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-before=getppid", "--dump-instr=no",
             f"--callgrind-out-file={out}/cg.out", sys.executable, os.path.abspath(__file__),
             "--rows", args.rows],
            env=env, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"callgrind run failed:\n{done.stderr[-3000:]}")
        loops = [line.split("\t")[1:] for line in done.stdout.splitlines()
                 if line.startswith("LOOP\t")]
        dumps = sorted(glob.glob(f"{out}/cg.out.*"), key=lambda p: int(re.findall(r"\d+$", p)[0]))
        # Dumps come in pairs around each loop: (before the loop, the loop).
        counts = {}
        for k, (label, role, calls) in enumerate(loops):
            dump = dumps[2 * k + 1]
            counts[(label, role)] = total_of(dump) / int(calls)
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                name = re.sub(r"[^A-Za-z0-9]+", "-", label).strip("-")
                shutil.copy(dump, os.path.join(args.keep, f"{name}.{role}.out"))

    print(f"{sys.implementation.name} {sys.version.split()[0]}: instructions per call "
          f"(callgrind; _serialize_params = id)")
    print(f"{'path':<20} {'ext':>12} {'py':>12} {'limit':>12} {'ext/limit':>10} {'ext/py':>8}")
    for label in dict.fromkeys(label for label, _role in counts):
        ext_count, py_count, lim_count = (counts[(label, r)] for r in ROLES)
        print(f"{label:<20} {ext_count:>12,.0f} {py_count:>12,.0f} {lim_count:>12,.0f} "
              f"{ext_count / lim_count:>10.3f} {ext_count / py_count:>8.3f}")


if __name__ == "__main__":
    main()
