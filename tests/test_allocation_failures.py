"""Loading nembra.result while single allocations fail never crashes the interpreter.

`allocation_sweep.py` in this directory sweeps every allocation of the loading; this test
runs a fixed sample of them, counted from the module's own loading, in a fixed
environment with a fixed hash seed, so that its verdict is the same at any checkout path
and in any kind of install. A crash that is the interpreter's own (see allocation_sweep)
is printed and not counted.
"""

import pytest

pytest.importorskip("_testcapi")

from allocation_sweep import classify, run_point, sweep  # noqa: E402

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
