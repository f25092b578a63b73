// Which interpreter internals the module may use, decided in this one place.
//
// A few fast paths read an interpreter's private structures, call symbols that only its
// internal headers declare, or depend on one version's layout or instruction set. Each
// such use is written under one of the feature macros below, never under a bare
// PY_VERSION_HEX test, and each macro is 1 only between two bounds:
//
//   - the lowest version the use was written for, and
//   - the newest version this project tests (NEMBRA_NEWEST_TESTED_MINOR).
//
// On any later interpreter every macro is 0 and the module builds from the documented C
// API alone, so a new release can slow the module down, never break its build. The CMake
// option NEMBRA_PORTABLE (which defines NEMBRA_PORTABLE) sets every macro to 0 on every
// version, so CI builds and tests the code that an untested interpreter compiles.
//
// To fence a new use: add a macro here with NEMBRA_INTERNALS_FOR(lowest, past_newest), say
// in one line what it reads and what the public path is, and write both paths at the use
// as `#if NEMBRA_<FEATURE> ... #else <public path> #endif`, with a comment there too.
//
// Version switches that choose between public APIs (PyErr_GetRaisedException from 3.12,
// say) are not fences: they select what exists, and stay plain PY_VERSION_HEX tests.
#pragma once

#include <Python.h>

// The first minor version of 3.x past the newest tested one: 3.14.
#define NEMBRA_FIRST_UNTESTED_HEX 0x030E0000

// A free-threaded build (Py_GIL_DISABLED) has other object and dict layouts than the ones
// these fast paths were written against, so it takes the public paths too.
#if defined(NEMBRA_PORTABLE) || defined(Py_GIL_DISABLED)
#define NEMBRA_USE_INTERNALS 0
#else
#define NEMBRA_USE_INTERNALS 1
#endif

// 1 when internals may be used and the interpreter is in [lowest, past_newest).
#define NEMBRA_INTERNALS_FOR(lowest, past_newest) \
    (NEMBRA_USE_INTERNALS && PY_VERSION_HEX >= (lowest) && PY_VERSION_HEX < (past_newest))

// RecursionGuard (function.cpp) steps PyThreadState.c_recursion_remaining itself, reads
// (Py_)C_RECURSION_LIMIT and gets the thread state with _PyThreadState_UncheckedGet.
// Public path: Py_EnterRecursiveCall / Py_LeaveRecursiveCall.
#define NEMBRA_FAST_RECURSION_COUNTER NEMBRA_INTERNALS_FOR(0x030C0000, NEMBRA_FIRST_UNTESTED_HEX)

// lookup_method (runtime.cpp) calls _PyObject_GetMethod, which skips the bound method
// object. Public path: PyObject_GetAttr, which returns a bound method.
#define NEMBRA_GET_METHOD NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

// Type attribute lookups (lookup_special, type_lookup in runtime.cpp) call _PyType_Lookup,
// which uses the interpreter's method cache. Public path: the same walk of tp_mro over
// each base's dict, without the cache.
#define NEMBRA_TYPE_LOOKUP NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

// A type's tp_version_tag and Py_TPFLAGS_VALID_VERSION_TAG, which the interpreter keeps
// for its own caches, remember a per-type answer. Public path: no memory, ask each time.
#define NEMBRA_TYPE_VERSION_TAG NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

#if NEMBRA_TYPE_VERSION_TAG
// The type's version tag while it is valid, else 0. Up to 3.12 the flag
// Py_TPFLAGS_VALID_VERSION_TAG says whether it is; 3.13 no longer sets that flag and
// marks an invalid tag by 0 alone.
inline unsigned int valid_type_version(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}
#endif

// The global-name cache (runtime.cpp) reads PyDictObject.ma_version_tag, removed in 3.14.
// Public path: look the name up in the namespace, then builtins, at every use.
#define NEMBRA_DICT_VERSION_TAG NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

// Classes get the module's own tp_vectorcall (class_vectorcall, function.cpp), which
// calls _PyType_Lookup and, for the cases it does not take, _PyObject_MakeTpCall (declared
// only in internal headers). Measured faster than the type call on 3.13 only. Public
// path: no tp_vectorcall of ours; the interpreter calls the class through type's tp_call.
#define NEMBRA_CLASS_VECTORCALL NEMBRA_INTERNALS_FOR(0x030D0000, NEMBRA_FIRST_UNTESTED_HEX)

// Code objects (make_function.cpp) are assembled from each version's instruction and
// location tables with PyCode_NewWithPosOnlyArgs / PyUnstable_Code_NewWithPosOnlyArgs.
// Public path: compile "def name(...): pass" with Py_CompileString.
#define NEMBRA_ASSEMBLED_CODE NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

// Attribute reads and stores of the module (attr and set_attr, instance_values.hpp) go
// straight to the slot of an instance's value array, as the interpreter's specialised
// LOAD_ATTR/STORE_ATTR do: they read the managed-dict and inline-values layout, the shared
// keys of ht_cached_keys, _PyType_Lookup and tp_version_tag. Public path:
// PyObject_GenericGetAttr / PyObject_GenericSetAttr.
#define NEMBRA_INSTANCE_VALUES NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

// The dict layout (dict_layout.hpp): PyDictObject.ma_keys, the keys table's kind and its
// entries, and _PyDict_GetItem_KnownHash and _PyDict_SetItem_KnownHash, to tell at once
// whether a dict holds exact str keys only and to walk, look up or store its keys without
// rehashing. Public path: walk the keys with PyDict_Next, count any instance dict as
// unknown, and look up and store with PyDict_GetItemWithError and PyDict_SetItem.
#define NEMBRA_DICT_LAYOUT NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

// A row's display texts (optimization_result_element.cpp) go into a list made with room
// for all of them, each stored in the next slot of PyListObject.ob_item within
// PyListObject.allocated and the size then raised by one, as the interpreter's own
// appends do. Public path: PyList_Append into a list made empty.
#define NEMBRA_LIST_LAYOUT NEMBRA_INTERNALS_FOR(0x030B0000, NEMBRA_FIRST_UNTESTED_HEX)

// Not a fence but a need: before 3.14 the interpreter's recursion check does not look at
// the native stack, so the module measures it (function.cpp). From 3.14,
// Py_EnterRecursiveCall checks the thread's real stack limits itself. A portable build
// keeps the check on the versions that need it.
#define NEMBRA_NATIVE_STACK_CHECK (PY_VERSION_HEX < 0x030E0000)
