"""Load nembra.result with one failing allocation, for every allocation of its loading.

Run as a script with the interpreter whose build to sweep:

    python tests/allocation_sweep.py [--first N] [--last N] [--stride N] [--jobs N] [--module NAME]

Each point runs in a child process with a fixed hash seed, a minimal environment and a
fixed working directory. The child imports the module's dependencies first; then the
import of the module (`nembra.result`, or with `--module pyresult` the pure-Python
rendition in benchmarks/, for comparison) starts, and when the import system has found it
and starts loading it (the loader's `create_module`), `_testcapi.set_nomemory(n, n + 1)`
makes the n-th allocation from there fail. The points thus count from the module's own
loading, whatever the finder did before (the search of `sys.path`, whose allocations
depend on the paths; an editable install's rebuild check), so a point means the same
allocation at any checkout path and in any kind of install.

A point ends in success, in MemoryError, in another exception, or in a crash (the child
dies by a signal). A crashed point is run again under gdb, which gives the crashing
stack. The crash is the interpreter's fault, not ours, when no frame of that stack is in
the module's shared object, or when the interpreter frames above the module's first frame
are exactly those of a crash of the control extension (`allocation_control.c`, which
readies a static type as the module does, without any of its code) swept the same way.
The sweep stops once the import succeeds 50 times in a row. Prints the counts and the
points of every outcome but success and MemoryError.
"""

import argparse
import collections
import concurrent.futures
import functools
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BENCHMARKS = os.path.normpath(os.path.join(HERE, os.pardir, "benchmarks"))
CONTROL_SOURCE = os.path.join(HERE, "allocation_control.c")
CONTROL = "allocation_control"

CHILD = os.path.join(HERE, "allocation_child.py")

# Lists the frames of the stopped program, innermost first: shared object and function.
GDB_FRAMES = """python
frame = gdb.newest_frame()
while frame is not None:
    print("FRAME|%s|%s" % (gdb.solib_name(frame.pc()) or "", frame.name() or "??"))
    frame = frame.older()
end
"""

# The child's environment: fixed, but for what a sanitizer build needs from its caller
# (the preloaded runtimes and their options, the allocator that lets them see every
# allocation), which no path or checkout changes.
ENVIRONMENT = {
    "PYTHONHASHSEED": "0",
    "LC_ALL": "C",
    "PATH": "/usr/bin:/bin",
    **{name: os.environ[name] for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                           "PYTHONMALLOC") if name in os.environ},
}


def child_command(point, module, extra_path=()):
    # -s: no user site directory; -P: the working directory is not put on sys.path.
    return [sys.executable, "-s", "-P", CHILD, str(point), module, BENCHMARKS,
            *extra_path]


def extension_name(module):
    return module.rpartition(".")[2]


def frames_of_crash(command):
    """The stack of a crash of ``command`` under gdb: [(shared object, function)], the
    innermost frame first; None when it does not crash there."""
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as script:
        script.write(GDB_FRAMES)
        script.flush()
        # gdb passes its environment on to the program, but a preloaded runtime is for the
        # program alone.
        preload = ENVIRONMENT.get("LD_PRELOAD")
        settings = ["-ex", f"set environment LD_PRELOAD={preload}"] if preload else []
        done = subprocess.run(
            ["gdb", "-batch", "-nx", "-ex", "set startup-with-shell off",
             "-ex", "unset environment LINES", "-ex", "unset environment COLUMNS", *settings,
             "-ex", "run", "-x", script.name, "--args", *command],
            capture_output=True, text=True, timeout=300, cwd="/",
            env={name: value for name, value in ENVIRONMENT.items() if name != "LD_PRELOAD"},
        )
    frames = [line.split("|")[1:] for line in done.stdout.splitlines()
              if line.startswith("FRAME|")]
    return [(solib, name) for solib, name in frames] or None


def interpreter_frames(frames, module):
    """The frames above the module's first frame, or None when no frame is the module's."""
    own = extension_name(module) + "."
    for depth, (solib, _) in enumerate(frames):
        if os.path.basename(solib).startswith(own):
            return tuple(name for _, name in frames[:depth])
    return None


def run_point(point, module="nembra.result", extra_path=()):
    """(point, outcome, detail): outcome is success, MemoryError, other (an exception) or
    crash."""
    command = child_command(point, module, extra_path)
    process = subprocess.run(command, capture_output=True, text=True, timeout=120,
                             env=ENVIRONMENT, cwd="/")
    if process.returncode < 0:
        return point, "crash", f"signal {-process.returncode}"
    lines = process.stdout.split("\n")
    outcome = lines[0].split(" ", 1) if lines and lines[0] else ["no output", process.stderr[-300:]]
    return point, outcome[0], outcome[1] if len(outcome) > 1 else ""


def sweep(points, jobs, module="nembra.result", extra_path=()):
    """Outcome of each point, in order."""
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(functools.partial(run_point, module=module, extra_path=extra_path),
                             points))


@functools.lru_cache(maxsize=None)
def control_crashes(jobs=2):
    """The interpreter frames above the control extension's frame, of every crash of a
    sweep of the control's whole loading."""
    directory = tempfile.mkdtemp(prefix="nembra-allocation-control-")
    try:
        paths = sysconfig.get_paths()
        target = os.path.join(directory, CONTROL + sysconfig.get_config_var("EXT_SUFFIX"))
        compiler = os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc"
        # -O0: no tail call may take the control's own frame off the stack.
        subprocess.run([*compiler.split(), "-shared", "-fPIC", "-O0", f"-I{paths['include']}",
                        f"-I{paths['platinclude']}", CONTROL_SOURCE, "-o", target], check=True)
        results = sweep_until_done(1, jobs, CONTROL, (directory,), in_a_row=20)
        chains = set()
        for point, outcome, _ in results:
            if outcome == "crash":
                frames = frames_of_crash(child_command(point, CONTROL, (directory,)))
                if frames and interpreter_frames(frames, CONTROL) is not None:
                    chains.add(interpreter_frames(frames, CONTROL))
        return chains
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def sweep_until_done(first, jobs, module, extra_path=(), stride=1, in_a_row=50):
    """Sweep from ``first`` until the import succeeds ``in_a_row`` times in a row."""
    results, point, successes = [], first, 0
    while successes < in_a_row:
        batch = list(range(point, point + 50 * stride, stride))
        for result in sweep(batch, jobs, module, extra_path):
            results.append(result)
            successes = successes + 1 if result[1] == "success" else 0
        point = batch[-1] + stride
    return results


def classify(point, module="nembra.result", jobs=2):
    """Whose fault a crash of ``point`` is: (fault, detail), fault "interpreter" or
    "module"."""
    if shutil.which("gdb") is None:
        return "module", "crashed; gdb, which would show whose fault it is, is not installed"
    frames = frames_of_crash(child_command(point, module))
    if frames is None:
        return "module", "crashed, but not again under gdb"
    above = interpreter_frames(frames, module)
    stack = " <- ".join(name for _, name in frames[:8])
    if above is None:
        return "interpreter", f"no frame in {module}: {stack}"
    if above in control_crashes(jobs):
        return "interpreter", f"the control extension crashes the same way: {stack}"
    return "module", stack


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--last", type=int, default=None, help="default: until the import succeeds 50 times in a row")
    parser.add_argument("--stride", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--module", default="nembra.result")
    args = parser.parse_args()
    if args.last is None:
        results = sweep_until_done(args.first, args.jobs, args.module, stride=args.stride)
    else:
        results = sweep(range(args.first, args.last + 1, args.stride), args.jobs, args.module)
    counts = collections.Counter(outcome for _, outcome, _ in results)
    unusual = []
    for point, outcome, detail in results:
        if outcome == "crash":
            fault, detail = classify(point, args.module, args.jobs)
            outcome = f"crash ({fault})"
        if outcome not in ("success", "MemoryError"):
            unusual.append((point, outcome, detail))
    print(json.dumps({"python": sys.version.split()[0], "module": args.module, "points": len(results), "counts": counts,
                      "unusual": unusual[:40]}, indent=1))
    return 1 if any(outcome != "crash (interpreter)" for _, outcome, _ in unusual) else 0


if __name__ == "__main__":
    sys.exit(main())
