"""The child of allocation_sweep.py: import a module with one failing allocation.

    python -s -P allocation_child.py POINT MODULE [PATH]...

The module's dependencies are imported first (none for the sweep's control); the PATHs go to the front of sys.path.
When the import system has found MODULE and its loader starts creating the module,
`_testcapi.set_nomemory(POINT, POINT + 1)` makes the POINT-th allocation from there
fail. Prints the outcome: success, MemoryError, or "other" with the exception.
"""

import importlib
import importlib.util
import sys

import _testcapi

point, module = int(sys.argv[1]), sys.argv[2]
if module != "allocation_control":  # the control of the sweep needs nothing
    # What the module imports, imported before: the sweep is about its own loading.
    import io, re, typing, warnings, zipfile  # noqa: E401,F401
    import munch  # noqa: F401
    import nembra.api_v1, nembra.core, nembra.parametrization, nembra.views  # noqa: E401,F401
sys.path[:0] = sys.argv[3:]


class Armed:
    # The loader the import system found, with its module creation made to fail the
    # point-th allocation from its start.
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        _testcapi.set_nomemory(point, point + 1)
        return self.loader.create_module(spec)

    def exec_module(self, created):
        self.loader.exec_module(created)


class Finder:
    @staticmethod
    def find_spec(name, path, target=None):
        if name != module:
            return None
        sys.meta_path.remove(Finder)
        spec = importlib.util.find_spec(name)
        spec.loader = Armed(spec.loader)
        return spec


sys.meta_path.insert(0, Finder)
try:
    importlib.import_module(module)
except MemoryError:
    _testcapi.remove_mem_hooks()
    print("MemoryError")
except BaseException as error:
    _testcapi.remove_mem_hooks()
    print("other", type(error).__name__, error)
else:
    _testcapi.remove_mem_hooks()
    print("success")
