// callgrind_marks: the region marks of the instruction-count gate (benchmarks/gate.py).
//
// Each function is one callgrind client request. Outside valgrind a client request is a
// few instructions that do nothing, so the module imports and runs anywhere.

#include <Python.h>
#include <valgrind/callgrind.h>
#include <valgrind/valgrind.h>

namespace {

PyObject *start(PyObject *, PyObject *) {
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_NONE;
}

PyObject *zero(PyObject *, PyObject *) {
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

// Writes the counts since the last zero() to a dump file whose description is `label`.
PyObject *dump(PyObject *, PyObject *label) {
    const char *text = PyUnicode_AsUTF8(label);
    if (text == nullptr) {
        return nullptr;
    }
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

PyObject *running(PyObject *, PyObject *) {
    return PyBool_FromLong(RUNNING_ON_VALGRIND != 0);
}

PyMethodDef methods[] = {
    {"start", start, METH_NOARGS, "Start callgrind's instrumentation (--instr-atstart=no)."},
    {"zero", zero, METH_NOARGS, "Set callgrind's counts to zero."},
    {"dump", dump, METH_O, "Dump callgrind's counts since zero(), described by the label."},
    {"running", running, METH_NOARGS, "Whether the process runs under valgrind."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "callgrind_marks", "Callgrind client requests that mark regions.",
    0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_callgrind_marks() { return PyModule_Create(&definition); }
