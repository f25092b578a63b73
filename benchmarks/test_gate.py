"""The instruction-count gate judges as it says: the counts it reads and its verdicts.

The callgrind runs themselves are what ``python benchmarks/gate.py`` does; these tests
check the reading of callgrind's dumps and the verdict on given counts.

Run with ``python -m pytest benchmarks/test_gate.py``.
"""

import pytest

import gate

ROW = gate.ELEMENT_ID
TABLE = gate.table_label(100)
EXCEPTION = "NembraResult(...)"


def dump(label, iterations, instructions):
    return (f"version: 1\ncreator: callgrind-3.19.0\npid: 1\ncmd: python gate.py\npart: 2\n\n"
            f"desc: I1 cache: \ndesc: Trigger: Client Request: {label}|{iterations}\n\n"
            f"positions: line\nevents: Ir\nsummary: {instructions}\n\nfn=(1) main\n0 5\n\n"
            f"totals: {instructions}\n")


def test_reads_the_count_of_each_marked_region(tmp_path):
    regions = [(ROW, 0, 1_000), (ROW, 200, 2_001_000), ("empty loop", 0, 900),
               ("empty loop", 200, 10_900)]
    for number, region in enumerate(regions, 1):
        (tmp_path / f"callgrind.out.{number}").write_text(dump(*region))
    (tmp_path / "callgrind.out").write_text("version: 1\ncmd: python\ntotals: 5\n")
    assert gate.read_dumps(tmp_path) == {ROW: {0: 1_000, 200: 2_001_000},
                                         "empty loop": {0: 900, 200: 10_900}}


@pytest.fixture
def known_exception(monkeypatch):
    """NembraResult(...) listed as over the rendition on 3.11 until some issue, at 1.08."""
    monkeypatch.setitem(gate.EXCEPTIONS, EXCEPTION, ("issue 99 (an example)", {"3.11": 1.08}))


ROW_AT = round(8_000 * gate.ROW_LIMIT_FACTOR)
TABLE_AT = round(8_000 * gate.TABLE_LIMIT_FACTOR)


@pytest.mark.parametrize("label, version, ours, rendition, limit, failing", [
    ("SetParamsResult.get(key)", "3.12.1", 800, 800, None, []),
    ("SetParamsResult.get(key)", "3.12.1", 801, 800, None, ["ours/rendition"]),
    (EXCEPTION, "3.11.7", 1_070, 1_000, None, []),
    (EXCEPTION, "3.11.7", 1_090, 1_000, None, ["ours/rendition"]),
    (EXCEPTION, "3.12.1", 1_001, 1_000, None, ["ours/rendition"]),  # no bound for 3.12
    (ROW, "3.13.0", ROW_AT, 30_000, 8_000, []),
    (ROW, "3.13.0", ROW_AT + 1, 30_000, 8_000, ["ours/limit"]),
    (TABLE, "3.13.0", TABLE_AT, 30_000, 8_000, []),
    (TABLE, "3.13.0", TABLE_AT + 1, 30_000, 8_000, ["ours/limit"]),
    (TABLE, "3.13.0", 40_000, 30_000, 8_000, ["ours/rendition", "ours/limit"]),
])
def test_verdict(known_exception, label, version, ours, rendition, limit, failing):
    problems = gate.judge(label, version, ours, rendition, limit)
    assert [problem.split()[0] for problem in problems] == failing


def test_every_exception_names_its_issue_and_a_gated_path():
    for label, (issue, bounds) in gate.EXCEPTIONS.items():
        assert label in gate.GATED
        assert issue.startswith("issue ")
        assert all(1 < bound < 1.3 for bound in bounds.values())
