#!/usr/bin/env python3
"""The small paths of nembra.result beside the rendition: instructions and interleaved time.

Usage::

    python benchmarks/small_paths.py time [--rounds 200] [--processes 3] [--path SUBSTRING]
    python benchmarks/small_paths.py count [--loops 2000] [--path SUBSTRING]

The small paths are the constructors, ``SetParamsResult._serialize()`` and
``SetParamsResult.get(key)``, each a call that takes well under a microsecond, so that a
few instructions or a few allocations decide which side is faster. Both modes run them
with ``_serialize_params`` rebound to the builtin ``id`` in both modules, so that what is
measured is the module's own work (the ``[id]`` rows of ``bench.py``).

``time`` takes the CPU time of this thread for a batch of calls of every role of every
path, round after round, the order of the roles rotated every round and reversed every
other round, in a few fresh processes; a role's time is the median of its batches and a
ratio the median of the per-round ratios, pooled over the processes. ``self`` is a second,
separately imported copy of the rendition: self/py must come out at 1.00.

``count`` runs one interpreter per role under ``valgrind --tool=callgrind`` at a fixed
hash seed. Each path runs a batch of ``--loops`` calls and a batch of as many empty loop
iterations, each between two calls of ``os.getppid`` at which callgrind dumps its
counters; instructions per call are (path batch - empty batch) / loops, so the loop's own
cost is taken out. Needs Debian's ``valgrind``.
"""

import argparse
import gc
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
from itertools import repeat
from time import thread_time as clock

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from workload import DOWNLOAD_NAME, HEADERS, INPUT_COLUMNS, make_rows_data, make_svg  # noqa: E402

MARKER = os.getppid  # callgrind dumps its counters before each call of os_getppid


def load_module(role):
    if role == "ext":
        import nembra.result

        return nembra.result
    name = "pyresult" if role == "py" else "pyresult_twin"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, "pyresult.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


# --- loops: the operation written out in the loop body, the same for every role ---------


def loop_empty():
    def run(loops):
        for _ in repeat(None, loops):
            pass

    return run


def loop_call_1(f, a):
    def run(loops):
        for _ in repeat(None, loops):
            f(a)

    return run


def loop_call_2(f, a, b):
    def run(loops):
        for _ in repeat(None, loops):
            f(a, b)

    return run


def loop_call_3(f, a, b, c):
    def run(loops):
        for _ in repeat(None, loops):
            f(a, b, c)

    return run


def loop_call_4(f, a, b, c, d):
    def run(loops):
        for _ in repeat(None, loops):
            f(a, b, c, d)

    return run


def loop_serialize(obj):
    def run(loops):
        for _ in repeat(None, loops):
            obj._serialize()

    return run


def loop_get(obj, key):
    def run(loops):
        for _ in repeat(None, loops):
            obj.get(key)

    return run


def loop_download(cls, text, name):
    def run(loops):
        for _ in repeat(None, loops):
            cls(file_content=text, file_name=name)

    return run


def loop_nembra_keywords(cls, o, s, d):
    def run(loops):
        for _ in repeat(None, loops):
            cls(optimization_result=o, set_params_result=s, download_result=d)

    return run


def loop_call_dict(f, kwargs):
    def run(loops):
        for _ in repeat(None, loops):
            f(**kwargs)

    return run


# --- the paths ----------------------------------------------------------------------------


def held(mod):
    rows = [mod.OptimizationResultElement(p, a) for p, a in make_rows_data(3, seed=5)]
    return (
        mod.OptimizationResult(rows, INPUT_COLUMNS, HEADERS, make_svg()),
        mod.SetParamsResult(make_rows_data(1, seed=7)[0][0]),
        mod.DownloadResult(file_content="a,b\n1,2\n", file_name=DOWNLOAD_NAME),
    )


def paths(mod):
    """(label, loop) for every small path of the module `mod`."""
    params = make_rows_data(1, seed=7)[0][0]
    (p, a), = make_rows_data(1, seed=11)
    rows = [mod.OptimizationResultElement(p, a) for p, a in make_rows_data(3, seed=5)]
    image = make_svg()
    o, s, d = held(mod)
    return [
        ("SetParamsResult(params)", loop_call_1(mod.SetParamsResult, params)),
        ("SetParamsResult._serialize() [id]", loop_serialize(mod.SetParamsResult(params))),
        ("SetParamsResult.get(key)", loop_get(mod.SetParamsResult(params), "geometry")),
        ("OptimizationResultElement(params, analysis)", loop_call_2(mod.OptimizationResultElement, p, a)),
        ("OptimizationResult(...)", loop_call_4(mod.OptimizationResult, rows, INPUT_COLUMNS, HEADERS, image)),
        ("DownloadResult(text, name)", loop_download(mod.DownloadResult, "a,b\n1,2\n", DOWNLOAD_NAME)),
        ("NembraResult(o, s, d)", loop_call_3(mod.NembraResult, o, s, d)),
        ("NembraResult(o=, s=, d=)", loop_nembra_keywords(mod.NembraResult, o, s, d)),
        (
            "NembraResult(**kw)",
            loop_call_dict(mod.NembraResult, {"optimization_result": o, "set_params_result": s, "download_result": d}),
        ),
    ]


def prepare(role):
    mod = load_module(role)
    mod._serialize_params = id
    return paths(mod)


def selected(labels, needle):
    return [label for label in labels if needle is None or needle in label]


# --- time -------------------------------------------------------------------------------


def calibrate(loops_of_roles, target=0.004):
    """One loop count for all roles of a path: the slowest role's batch takes `target`."""
    slowest = 0.0
    for run in loops_of_roles:
        n = 1000
        t0 = clock()
        run(n)
        slowest = max(slowest, (clock() - t0) / n)
    return max(100, int(target / max(slowest, 1e-9)))


def time_rounds(rounds, needle):
    roles = ["ext", "py", "self"]
    prepared = {role: dict(prepare(role)) for role in roles}
    labels = selected(list(prepared["ext"]), needle)
    loops = {label: calibrate([prepared[r][label] for r in roles]) for label in labels}
    values = {label: {r: [] for r in roles} for label in labels}
    gc.collect()
    gc.freeze()
    for k in range(rounds):
        order = roles[k % 3 :] + roles[: k % 3]
        if (k // 3) % 2:
            order.reverse()
        for label in labels:
            n = loops[label]
            for role in order:
                run = prepared[role][label]
                t0 = clock()
                run(n)
                values[label][role].append((clock() - t0) / n)
    return values


def run_time(args):
    pooled = {}
    for _ in range(args.processes):
        out = subprocess.run(
            [sys.executable, __file__, "_time", "--rounds", str(args.rounds)]
            + (["--path", args.path] if args.path else []),
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        for label, by_role in json.loads(out).items():
            for role, series in by_role.items():
                pooled.setdefault(label, {}).setdefault(role, []).extend(series)
    print(f"# {sys.version.split()[0]} {sys.executable}")
    print(f"# {args.processes} processes x {args.rounds} rounds, thread CPU time, roles rotated")
    print(f"{'path':46} {'ext ns':>8} {'py ns':>8} {'py/ext':>7} {'self/py':>8}")
    for label, by_role in pooled.items():
        ext, py, twin = by_role["ext"], by_role["py"], by_role["self"]
        py_ext = statistics.median(p / e for p, e in zip(py, ext))
        self_py = statistics.median(t / p for t, p in zip(twin, py))
        print(
            f"{label:46} {statistics.median(ext) * 1e9:8.1f} {statistics.median(py) * 1e9:8.1f} "
            f"{py_ext:7.3f} {self_py:8.3f}"
        )


# --- count ------------------------------------------------------------------------------


def count_role(role, loops, needle):
    """Runs under callgrind: every batch between two markers."""
    prepared = prepare(role)
    empty = loop_empty()
    labels = []
    for label, run in prepared:
        if label not in selected([label], needle):
            continue
        run(200)  # let the interpreter specialise the loop and fill its caches
        empty(200)
        MARKER()
        run(loops)
        MARKER()
        empty(loops)
        MARKER()
        labels.append(label)
    print(json.dumps(labels))


def dump_totals(directory):
    """Instructions of each numbered dump (callgrind.out.1, .2, ...), in dump order."""
    totals = {}
    for name in os.listdir(directory):
        stem, _, number = name.rpartition(".")
        if stem == "callgrind.out" and number.isdigit():
            with open(os.path.join(directory, name)) as f:
                totals[int(number)] = next(int(line.split()[1]) for line in f if line.startswith("totals:"))
    return [totals[n] for n in sorted(totals)]


def run_count(args):
    print(f"# {sys.version.split()[0]} {sys.executable}")
    print(f"# callgrind, PYTHONHASHSEED=0, {args.loops} calls per path, empty loop subtracted")
    results = {}
    for role in ("ext", "py"):
        with tempfile.TemporaryDirectory() as directory:
            env = dict(os.environ, PYTHONHASHSEED="0")
            out = subprocess.run(
                [
                    "valgrind",
                    "--tool=callgrind",
                    "--dump-before=os_getppid",
                    f"--callgrind-out-file={directory}/callgrind.out",
                    sys.executable,
                    __file__,
                    "_count",
                    role,
                    "--loops",
                    str(args.loops),
                ]
                + (["--path", args.path] if args.path else []),
                check=True,
                capture_output=True,
                text=True,
                env=env,
            ).stdout
            labels = json.loads(out.splitlines()[-1])
            totals = dump_totals(directory)
            # dump 0 ends at the first marker; then per path: batch, empty, and the
            # stretch up to the next path's first marker
            for i, label in enumerate(labels):
                batch, empty = totals[1 + 3 * i], totals[2 + 3 * i]
                results.setdefault(label, {})[role] = (batch - empty) / args.loops
    print(f"{'path':46} {'ext':>8} {'py':>8} {'ext/py':>7}")
    for label, by_role in results.items():
        print(f"{label:46} {by_role['ext']:8.0f} {by_role['py']:8.0f} {by_role['ext'] / by_role['py']:7.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["time", "count", "_time", "_count"])
    parser.add_argument("role", nargs="?")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--loops", type=int, default=2000)
    parser.add_argument("--path", help="only the paths whose label contains this text")
    args = parser.parse_args()
    if args.mode == "time":
        run_time(args)
    elif args.mode == "count":
        run_count(args)
    elif args.mode == "_time":
        print(json.dumps(time_rounds(args.rounds, args.path)))
    else:
        count_role(args.role, args.loops, args.path)


if __name__ == "__main__":
    main()
