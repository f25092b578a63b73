"""Readiness for interpreters and platforms this machine cannot run.

The sources and the build configuration are read from the project: every use of an
interpreter's internals sits inside a fence with two bounds, and the wheel matrix and the
classifiers name the same Python versions.
"""

import os
import re
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
SOURCES = REPO / "src" / "nembra" / "result"
INTERPRETER_HEADER = SOURCES / "interpreter.hpp"

# Names that only an interpreter's internals give: underscore-prefixed API, unstable API,
# the fields of private structures and the limits of one version's recursion counter.
PRIVATE = re.compile(
    r"\b(_Py[A-Za-z]\w*|PyUnstable_\w+|PyCode_NewWithPosOnlyArgs|ma_version_tag|tp_version_tag"
    r"|Py_TPFLAGS_VALID_VERSION_TAG|c_recursion_remaining|recursion_remaining|recursion_limit"
    r"|Py_C_RECURSION_LIMIT|C_RECURSION_LIMIT)\b"
)


def fence_macros():
    """The fence macros of interpreter.hpp, each with its (lowest, past newest) bounds."""
    text = INTERPRETER_HEADER.read_text()
    untested = int(re.search(r"#define NEMBRA_FIRST_UNTESTED_HEX (0x[0-9A-F]{8})", text).group(1), 16)
    fences = {}
    for name, lowest, past in re.findall(
        r"#define (NEMBRA_\w+) NEMBRA_INTERNALS_FOR\((0x[0-9A-F]{8}), (\w+)\)", text
    ):
        fences[name] = (int(lowest, 16), untested if past == "NEMBRA_FIRST_UNTESTED_HEX" else int(past, 16))
    return fences, untested


def unfenced_uses(text, fences):
    """(line number, line) of each private name used outside a positive fence branch.

    A line is fenced when an enclosing #if (or #elif) branch, not its #else, tests one of
    the fence macros. Comments are not code.
    """
    stack = []  # per open conditional: whether the current branch is inside a fence
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        directive = re.match(r"\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)", code)
        if directive:
            kind, condition = directive.groups()
            fenced = any(re.search(rf"\b{name}\b", condition) for name in fences)
            if kind in ("if", "ifdef", "ifndef"):
                stack.append(fenced and kind == "if")
            elif kind == "elif":
                stack[-1] = fenced
            elif kind == "else":
                stack[-1] = False
            else:
                stack.pop()
            continue
        if PRIVATE.search(code) and not any(stack):
            found.append((number, line.strip()))
    return found


def test_every_fence_has_both_bounds():
    fences, untested = fence_macros()
    assert untested == 0x030E0000, "the newest version tested here is 3.13"
    assert len(fences) >= 5
    for name, (lowest, past) in fences.items():
        assert 0x030B0000 <= lowest < past <= untested, name


@pytest.mark.parametrize("source", sorted(p.name for p in SOURCES.glob("*.[ch]pp") if p != INTERPRETER_HEADER))
def test_interpreter_internals_are_used_only_inside_a_fence(source):
    fences, _ = fence_macros()
    assert unfenced_uses((SOURCES / source).read_text(), fences) == []


@pytest.mark.parametrize(
    "text, unfenced",
    [
        ("#if PY_VERSION_HEX >= 0x030C0000\nx = _PyThreadState_UncheckedGet();\n#endif\n", [2]),
        ("#if NEMBRA_FAST_RECURSION_COUNTER\nx = _PyThreadState_UncheckedGet();\n#endif\n", []),
        ("#if NEMBRA_FAST_RECURSION_COUNTER\n#else\nx->c_recursion_remaining;\n#endif\n", [3]),
        ("#if NEMBRA_TYPE_LOOKUP\n#if A\n#else\n_PyType_Lookup(t, n);\n#endif\n#endif\n", []),
        ("// _PyType_Lookup in a comment\n#ifdef NEMBRA_TYPE_LOOKUP\n_PyType_Lookup(t, n);\n#endif\n", [3]),
    ],
)
def test_the_fence_check_sees_unfenced_uses(text, unfenced):
    fences, _ = fence_macros()
    assert [number for number, _ in unfenced_uses(text, fences)] == unfenced


def test_wheel_matrix_and_classifiers_name_the_same_pythons():
    config = tomllib.loads((REPO / "pyproject.toml").read_text())
    built = config["tool"]["cibuildwheel"]["build"].split()
    classifiers = config["project"]["classifiers"]
    selectors = [re.fullmatch(r"cp3(\d+)t?-\*", b) for b in built]
    assert all(selectors), built
    minors = sorted({int(s.group(1)) for s in selectors})
    assert minors == list(range(11, 16))
    named = sorted(int(c.rsplit(".", 1)[1]) for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c))
    assert named == minors
    free_threaded = [b for b in built if "t-" in b]
    assert free_threaded == ["cp314t-*", "cp315t-*"]
    # The module keeps the GIL on a free-threaded interpreter: no claim of free threading.
    assert not any("Free Threading" in c for c in classifiers)


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded CPython")
def test_free_threaded_interpreter_enables_the_gil_on_import():
    code = (
        "import sys, warnings\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    import nembra.result\n"
        "print(sys._is_gil_enabled())\n"
        "print(any(w.category is RuntimeWarning and 'nembra.result' in str(w.message) for w in caught))\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}  # the interpreter's default
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert run.stdout.split() == ["True", "True"]
