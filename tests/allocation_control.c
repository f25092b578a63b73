/* The control of the allocation-failure sweep (allocation_sweep.py): a module without any
 * of nembra.result's code whose loading does what nembra.result's loading asks of the
 * interpreter: it readies a static type as nembra.result readies its function type (with
 * methods, getset descriptors, a dict and weak references), and it makes classes by
 * calling the metaclass with a namespace, with namespaces of every size up to a dozen
 * names, so that the type's dict grows at every step at which it can. A crash of this
 * module's loading under a failing allocation is the interpreter's own. */
#include <Python.h>
#include <stddef.h>

typedef struct {
    PyObject_HEAD
    PyObject *dict;
    PyObject *weakreflist;
} Control;

static PyObject *get_none(PyObject *self, void *closure) { Py_RETURN_NONE; }
static PyObject *method(PyObject *self, PyObject *unused) { Py_RETURN_NONE; }

static PyGetSetDef getset[] = {
    {"__code__", get_none, NULL, NULL, NULL},       {"__defaults__", get_none, NULL, NULL, NULL},
    {"__kwdefaults__", get_none, NULL, NULL, NULL}, {"__annotations__", get_none, NULL, NULL, NULL},
    {"__globals__", get_none, NULL, NULL, NULL},    {"__name__", get_none, NULL, NULL, NULL},
    {"__qualname__", get_none, NULL, NULL, NULL},   {"__module__", get_none, NULL, NULL, NULL},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};
static PyMethodDef methods[] = {{"__reduce__", method, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

static PyTypeObject ControlType = {PyVarObject_HEAD_INIT(NULL, 0) "allocation_control.Control"};

/* type(name, (), namespace) with `size` names besides __module__ and __qualname__. */
static int make_class(int size) {
    PyObject *namespace = PyDict_New();
    PyObject *name = PyUnicode_FromString("C");
    int failed = namespace == NULL || name == NULL ||
                 PyDict_SetItemString(namespace, "__module__", Py_None) < 0 ||
                 PyDict_SetItemString(namespace, "__qualname__", name) < 0;
    for (int i = 0; !failed && i < size; ++i) {
        char key[16];
        snprintf(key, sizeof key, "m%d", i);
        failed = PyDict_SetItemString(namespace, key, Py_None) < 0;
    }
    PyObject *made = NULL;
    if (!failed) {
        PyObject *args[3] = {name, PyTuple_New(0), namespace};
        if (args[1] != NULL) made = PyObject_Vectorcall((PyObject *)&PyType_Type, args, 3, NULL);
        Py_XDECREF(args[1]);
    }
    Py_XDECREF(name);
    Py_XDECREF(namespace);
    if (made == NULL) return -1;
    Py_DECREF(made);
    return 0;
}

static int exec_module(PyObject *module) {
    for (int size = 0; size <= 12; ++size) {
        if (make_class(size) < 0) return -1;
    }
    ControlType.tp_basicsize = sizeof(Control);
    ControlType.tp_flags = Py_TPFLAGS_DEFAULT;
    ControlType.tp_getattro = PyObject_GenericGetAttr;
    ControlType.tp_methods = methods;
    ControlType.tp_getset = getset;
    ControlType.tp_dictoffset = offsetof(Control, dict);
    ControlType.tp_weaklistoffset = offsetof(Control, weakreflist);
    if (PyType_Ready(&ControlType) < 0) return -1;
    return 0;
}

static PyModuleDef_Slot slots[] = {{Py_mod_exec, exec_module}, {0, NULL}};
static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "allocation_control", NULL, 0, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_allocation_control(void) {
    definition.m_slots = slots;
    return PyModuleDef_Init(&definition);
}
