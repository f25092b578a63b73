#!/usr/bin/env python3
"""The instruction-count gate: nembra.result against its rendition and its limit.

Usage::

    python benchmarks/gate.py [--python PYTHON [--label LABEL]]... [--jobs N] [--report]

Each ``--python`` (default: the interpreter running this script) must have the package
installed; the gate measures the ``nembra.result`` that it imports. For each interpreter
and each role (``ours``: nembra.result, ``rendition``: benchmarks/pyresult.py, ``limit``:
benchmarks/limit/ on the paths that have one) one process runs every gated path under
``valgrind --tool=callgrind``, at a fixed hash seed. A path runs once to warm up (the
interpreter specialises its bytecode, caches fill), then twice between callgrind client
requests (benchmarks/marks/): with no iteration and with ``K`` iterations. The difference,
divided by ``K``, less the same figure for an empty loop, is the instruction count of one
call. Instruction counts do not move with the machine's load, so the verdict does not.

The gate fails when, on some path and interpreter,

- ours executes more instructions than the rendition (ours/rendition > 1), except on the
  paths of ``EXCEPTIONS``, which are known to be over and must stay under their bound
  until the issue named beside them removes them; or
- on the row or a table path, ours is over ``ROW_LIMIT_FACTOR`` or
  ``TABLE_LIMIT_FACTOR`` times the limit.

It prints one table and exits non-zero on failure; with ``--report`` it prints the table
and its verdicts without failing (``benchmarks/run`` uses that to set builds side by side,
each ``--python`` named by its ``--label``). The timed benchmarks
(``benchmarks/run``, ``bench.py``) report what the times are; this gate sets CI's verdict.
"""

import argparse
import concurrent.futures
import gc
import os
import re
import shutil
import subprocess
import sys
import tempfile
from itertools import repeat
from time import monotonic

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from limit import Native  # noqa: E402

MARKS = Native("callgrind_marks", [os.path.join(HERE, "marks", "marks.cpp")],
               [os.path.join(HERE, "marks", "marks.cpp")],
               build_dir=os.path.join(HERE, "marks", "build"))

HASH_SEED = "0"
ROLES = ("ours", "rendition", "limit")
# The roles as bench.py names them.
BENCH_ROLE = {"ours": "ext", "rendition": "py", "limit": "limit"}

ELEMENT_ID = "OptimizationResultElement._serialize(headers) [id]"
TABLE_ROWS = (1, 100, 1_000)


def table_label(n):
    return f"OptimizationResult._serialize() {n:,} row{'s' if n > 1 else ''} [id]"


# The gated paths, with the iterations of their measured run: enough for a few million
# instructions, so that an allocator's occasional new pool weighs nothing per call.
GATED = {
    "SetParamsResult(params)": 2000,
    "SetParamsResult._serialize() [id]": 2000,
    "SetParamsResult.get(key)": 2000,
    "OptimizationResultElement(params, analysis)": 2000,
    ELEMENT_ID: 200,
    # The construction stores references: 100 rows stand for any count.
    "OptimizationResult(...) 100 rows": 2000,
    table_label(1): 200,
    table_label(100): 10,
    table_label(1_000): 1,
    "DownloadResult(text, name)": 500,
    "NembraResult(...)": 2000,
    "NembraResult._serialize() held stubs": 2000,
}

# The paths where ours may execute more instructions than the rendition, each with the
# issue that removes it and its bound per Python version (a version not listed is held to
# 1): {label: ("issue N (title)", {"3.11": bound, ...})}. None today: on 3.11.7, 3.12.1
# and 3.13.0 every path is at or under the rendition, the closest being
# DownloadResult(text, name) at 0.94-0.98 (its re.sub call is the same on both sides).
EXCEPTIONS = {}


# The row and table paths may execute at most this many times the limit's instructions.
# Today (3.11 / 3.12 / 3.13): the row 0.91 / 0.92 / 0.93; the tables 0.98 / 0.99 / 0.99 at
# one row, 1.03-1.04 / 1.03 / 1.02 at 100 and 1,000. What is left is what the limit leaves
# out by design: the per-row check that the row's `_serialize` is the module's own, the
# rereads of attributes that Python code may have rebound, and the plain-read checks.
ROW_LIMIT_FACTOR = 1.05
TABLE_LIMIT_FACTOR = 1.05
LIMIT_FACTORS = {ELEMENT_ID: ROW_LIMIT_FACTOR,
                 **{table_label(n): TABLE_LIMIT_FACTOR for n in TABLE_ROWS}}

EMPTY = "empty loop"


def empty_loop(loops):
    """The loop of bench.py's time functions around an empty body: its cost per iteration
    is subtracted from every path's."""
    from time import thread_time as clock

    t0 = clock()
    for _ in repeat(None, loops):
        pass
    return clock() - t0


# --- the child: one role in one interpreter, under callgrind -----------------------------


def gated_paths(bench):
    paths = bench.set_params_paths() + bench.element_paths()
    paths += bench.optimization_paths(TABLE_ROWS) + bench.download_paths(True)
    paths += bench.nembra_paths()
    chosen = {path.label: path for path in paths if path.label in GATED}
    missing = set(GATED) - set(chosen)
    if missing:
        raise SystemExit(f"bench.py has no paths {sorted(missing)}")
    return [chosen[label] for label in GATED]


def measure(marks, label, time_func, loops):
    """Warm up, then mark a run of no iteration and one of ``loops``."""
    time_func(loops)
    gc.collect()
    for n in (0, loops):
        marks.zero()
        time_func(n)
        marks.dump(f"{label}|{n}")


def child(role):
    import bench
    from bench import nullcontext, rebound

    marks = MARKS.load()
    modules = bench.load_modules("nembra.result")
    todo = [(EMPTY, empty_loop, GATED[ELEMENT_ID], nullcontext())]
    for path in gated_paths(bench):
        if role == "limit" and not path.limit:
            continue
        mod = modules[BENCH_ROLE[role]]
        time_func = path.prepare(BENCH_ROLE[role], modules)
        # The limit is handed _serialize_params (id) as an argument by the path itself.
        rebind = path.replaces_params and role != "limit"
        context = rebound(mod, "_serialize_params", id) if rebind else nullcontext()
        todo.append((path.label, time_func, GATED[path.label], context))
    # Garbage collections would come at points that depend on everything allocated before:
    # the measured regions run without them (their objects are freed by reference counts).
    gc.collect()
    gc.disable()
    marks.start()
    for label, time_func, loops, context in todo:
        with context:
            measure(marks, label, time_func, loops)


# --- the parent: run the children, read their counts, judge -----------------------------


def python_version(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                          check=True, capture_output=True, text=True).stdout.strip()


def prepare(python):
    """Compile the limit and the marks for ``python`` outside valgrind."""
    subprocess.run([python, os.path.abspath(__file__), "--prepare"], check=True)


def read_dumps(directory):
    """{label: {iterations: instructions}} from the dump files of one callgrind run."""
    counts = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name)) as dump:
            text = dump.read()
        trigger = re.search(r"^desc: Trigger: Client Request: (.*)\|(\d+)$", text, re.M)
        total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if trigger and total:
            counts.setdefault(trigger[1], {})[int(trigger[2])] = int(total[1])
    return counts


def run_role(python, role, scratch):
    out = tempfile.mkdtemp(prefix=f"{role}-", dir=scratch)
    env = dict(os.environ, PYTHONHASHSEED=HASH_SEED)
    env.pop("PYTHONPATH", None)
    command = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--dump-line=no",
               f"--callgrind-out-file={out}/callgrind.out", python, os.path.abspath(__file__),
               "--child", role]
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    counts = read_dumps(out)
    empty = counts.pop(EMPTY)
    per_iteration = (empty[max(empty)] - empty[0]) / max(empty)
    return {label: (runs[max(runs)] - runs[0]) / max(runs) - per_iteration
            for label, runs in counts.items()}


def rendition_bound(label, version):
    """The bound of ours/rendition, and the issue that removes an exception."""
    issue, bounds = EXCEPTIONS.get(label, (None, {}))
    minor = ".".join(version.split(".")[:2])
    return (bounds[minor], issue) if minor in bounds else (1.0, None)


def judge(label, version, ours, rendition, limit):
    problems = []
    ratio = ours / rendition
    bound, issue = rendition_bound(label, version)
    if ratio > bound:
        problems.append(f"ours/rendition {ratio:.3f} > {bound}"
                        + (f" (known exception until {issue})" if issue else ""))
    factor = LIMIT_FACTORS.get(label)
    if factor is not None and ours / limit > factor:
        problems.append(f"ours/limit {ours / limit:.3f} > {factor}")
    return problems


def report(results, versions, labels=None):
    labels = labels or {}
    width = max([7] + [len(label) for label in labels.values()])
    head = (f"{'path':<52} {'python':>{width}} {'ours':>11} {'rendition':>11} {'limit':>11} "
            f"{'ours/rend':>9} {'ours/limit':>10}  verdict")
    print(head)
    print("-" * len(head))
    failures = []
    for label in GATED:
        for python, version in versions.items():
            counts = results[python]
            ours, rendition = counts["ours"][label], counts["rendition"][label]
            limit = counts["limit"].get(label)
            problems = judge(label, version, ours, rendition, limit)
            failures += [f"{label}, Python {version}: {p}" for p in problems]
            bound, issue = rendition_bound(label, version)
            note = "FAIL" if problems else (f"ok (<= {bound}, {issue.split()[0]} {issue.split()[1]})"
                                            if issue else "ok")
            shown = labels.get(python, version)
            print(f"{label:<52} {shown:>{width}} {ours:>11,.0f} {rendition:>11,.0f} "
                  f"{'-' if limit is None else f'{limit:,.0f}':>11} {ours / rendition:>9.3f} "
                  f"{'-' if limit is None else f'{ours / limit:.3f}':>10}  {note}")
    print(f"Instructions per call (callgrind), the loop's own cost subtracted; "
          f"PYTHONHASHSEED={HASH_SEED}.")
    print("Gate: ours/rendition <= 1 on every path"
          + (", but the known exceptions under their bounds:" if EXCEPTIONS else ";"))
    for label, (issue, bounds) in EXCEPTIONS.items():
        listed = ", ".join(f"{minor}: {bound}" for minor, bound in bounds.items())
        print(f"  {label} ({listed}) until {issue}")
    print(f"and ours/limit <= {ROW_LIMIT_FACTOR} on the row, <= {TABLE_LIMIT_FACTOR} on the "
          "tables.")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append",
                        help="interpreter with the package installed (repeatable; default: "
                             "this one)")
    parser.add_argument("--label", action="append", default=[],
                        help="name of the matching --python in the table (default: its "
                             "version)")
    parser.add_argument("--jobs", type=int, default=2, help="callgrind runs at once")
    parser.add_argument("--report", action="store_true",
                        help="print the table and the verdicts, but exit 0")
    parser.add_argument("--child", choices=ROLES, help=argparse.SUPPRESS)
    parser.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return 0
    if args.prepare:
        import limit

        limit.load()
        MARKS.load()
        return 0
    if shutil.which("valgrind") is None:
        sys.exit("the gate needs valgrind (Debian: apt-get install valgrind)")
    started = monotonic()
    pythons = args.python or [sys.executable]
    if len(args.label) > len(pythons):
        parser.error("more --label than --python")
    versions = {python: python_version(python) for python in pythons}
    labels = dict(zip(pythons, args.label))
    for python in pythons:
        prepare(python)
    scratch = tempfile.mkdtemp(prefix="nembra-gate-")
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {(python, role): pool.submit(run_role, python, role, scratch)
                       for python in pythons for role in ROLES}
            results = {python: {role: futures[python, role].result() for role in ROLES}
                       for python in pythons}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    failures = report(results, versions, labels)
    print(f"{len(pythons) * len(ROLES)} callgrind runs in {monotonic() - started:.0f} s.")
    for failure in failures:
        print(f"FAILED  {failure}")
    print("instruction-count gate: " + ("FAILED" if failures else "passed"))
    return 1 if failures and not args.report else 0


if __name__ == "__main__":
    sys.exit(main())
