"""Loading nembra.result while single allocations fail never crashes the interpreter.

`allocation_sweep.py` in this directory sweeps every allocation of the loading; this test
runs a fixed sample of them, counted from the module's own loading, in a fixed
environment with a fixed hash seed, so that its verdict is the same at any checkout path
and in any kind of install. A crash that is the interpreter's own (see allocation_sweep)
is printed and not counted.
"""

import pytest

pytest.importorskip("_testcapi")

from allocation_sweep import classify, interpreter_frames, run_point, sweep  # noqa: E402

# The loading makes about 900 (3.13) to 1000 (3.11) allocations; the sample runs past them.
SAMPLE = range(1, 1300, 13)


def test_import_with_one_failing_allocation_never_crashes():
    """Every point ends in MemoryError or success, or in an error of the interpreter's own
    machinery (the import lock, a typing alias losing the MemoryError), never in a crash of
    ours or in an error of the module's exec step."""
    results = sweep(SAMPLE, jobs=2)
    wrong = [result for result in results if result[1] != "crash" and "nembra" in result[2]]
    for point, outcome, detail in results:
        if outcome == "crash":
            fault, stack = classify(point)
            print(f"point {point}: {detail}, a fault of the {fault}: {stack}")
            if fault != "interpreter":
                wrong.append((point, outcome, stack))
    assert wrong == []
    outcomes = {outcome for _, outcome, _ in results}
    assert {"MemoryError", "success"} <= outcomes


def test_import_without_failures_succeeds():
    assert run_point(10**9)[1] == "success"


PYTHON_LIBRARY = "/opt/python/lib/libpython3.13.so.1.0"
MODULE_LIBRARY = "/checkout/build/nembra/result.cpython-313-x86_64-linux-gnu.so"


@pytest.mark.parametrize("frames, above", [
    # A crash in the interpreter, called from the module: the frames above the module's.
    ([(PYTHON_LIBRARY, "dictresize"), (PYTHON_LIBRARY, "type_ready"), (MODULE_LIBRARY, "??"),
      (PYTHON_LIBRARY, "PyModule_ExecDef")], ("dictresize", "type_ready")),
    # A crash in the module itself: nothing above it.
    ([(MODULE_LIBRARY, "??"), (PYTHON_LIBRARY, "PyModule_ExecDef")], ()),
    # No frame of the module at all.
    ([(PYTHON_LIBRARY, "dictresize"), (PYTHON_LIBRARY, "Py_BytesMain")], None),
    # Another library whose name merely contains the module's.
    ([(PYTHON_LIBRARY, "f"), ("/lib/libresult.so", "g")], None),
])
def test_frames_above_the_module(frames, above):
    assert interpreter_frames(frames, "nembra.result") == above
