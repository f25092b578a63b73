#include "runtime.hpp"

#include <cstddef>
#include <cstdint>

#include "dict_layout.hpp"
#include "interpreter.hpp"

#if NEMBRA_GET_METHOD && PY_VERSION_HEX >= 0x030D0000
// Exported by the interpreter, declared only in its internal headers since 3.13.
extern "C" int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

namespace nembra {

Runtime runtime;

Method lookup_method(PyObject* obj, PyObject* name) noexcept {
    Method method;
#if NEMBRA_GET_METHOD
    PyObject* found = nullptr;
    const int unbound = _PyObject_GetMethod(obj, name, &found);
    method.callable = Ref::steal(found);
    if (unbound) method.self = obj;
#else
    // Public path: the attribute as `obj.name` gives it, a bound method for a function.
    method.callable = Ref::steal(PyObject_GetAttr(obj, name));
#endif
    return method;
}

namespace {

void raise_name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

}  // namespace

Ref builtin(PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(runtime.builtins), name);
    if (value != nullptr) return Ref::borrow(value);
    if (!PyErr_Occurred()) raise_name_error(name);
    return Ref();
}

// Names found in a module namespace are remembered with the namespace's version tag, a
// private field that CPython 3.11 to 3.13 keep in every dict (3.14 dropped it; there, on
// any later version and in a portable build, every name is looked up). The cache owns the names, never the
// values: an entry lends its value only while the namespace it came from still holds
// it, and the tag proves that.
//  - The interpreter gives a dict a new tag when it makes it and at every change of its
//    content: an insertion, a deletion, a value replaced by another object, clear(),
//    pop(), popitem(), setdefault() and update() that insert or remove. A name bound
//    again to the very object it holds keeps the tag; the namespace still holds that
//    object.
//  - The tags of an interpreter come from one 64-bit counter that only grows, so no two
//    dicts carry the same tag and a tag never comes back, also when a dict is freed and
//    another one takes its address. (The counter grows by at most 4096 a step: 2^52
//    makings and changes of dicts, years of nothing else, before it could wrap.) The
//    namespaces of the module's functions all live in the one interpreter that loaded
//    the module, and the entries are keyed by tag, not by the dict's address.
//  So when `globals` carries an entry's tag, it is the very dict the entry's value was
//  found in, unchanged since: it holds that value under that name with a strong
//  reference, and the caller keeps `globals` alive during the call. When the name is
//  rebound or deleted, the namespace releases the old value at once (its finalizers and
//  weakref callbacks run then), and the entry, whose tag is stale, is never read again.
//  - Only names found in `globals` are remembered. A name found in the builtins is
//    looked up there at every use, so a change of the builtins needs no tag of its own.
//  - A lookup in a dict whose keys are all exact str runs no Python code; in a dict that
//    holds another key, the `__eq__` of a key whose hash equals the name's runs. Entries
//    are made only for a namespace whose keys were all found to be exact str at its
//    current tag, so a hit never skips code that the lookup would have run. The tag is
//    read after the lookup, which in such a namespace ran no code; nothing runs between.
//  - Releasing a name an entry no longer needs runs no Python code either (a str).
// The interpreter lock, which the module keeps (it declares no free-threading support),
// serialises every use of the cache.
#if NEMBRA_DICT_VERSION_TAG
namespace {

struct CachedGlobal {
    Constant name;  // owned, so that no other name can take its address meanwhile
    std::uint64_t version = 0;
    PyObject* value = nullptr;  // borrowed from the namespace whose tag is `version`
};

constexpr std::size_t kGlobalCacheSize = 16;
CachedGlobal global_cache[kGlobalCacheSize];
// The tag of a namespace whose keys were all found to be exact str; 0 is no dict's tag.
std::uint64_t str_keys_version = 0;

std::uint64_t version_of(PyObject* dict) noexcept {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

CachedGlobal& cache_entry(PyObject* name) noexcept {
    return global_cache[(reinterpret_cast<std::uintptr_t>(name) >> 4) % kGlobalCacheSize];
}

// Whether every key of `dict` is an exact str; runs no Python code.
bool has_only_str_keys(PyObject* dict) noexcept {
    Py_ssize_t position = 0;
    PyObject* key;
    while (PyDict_Next(dict, &position, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// The lookup past a miss of the cache, kept out of line so that a hit saves and restores
// no registers.
#if defined(__GNUC__)
__attribute__((noinline))
#elif defined(_MSC_VER)
__declspec(noinline)
#endif
Ref global_missed(PyObject* globals, PyObject* name, CachedGlobal& entry) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value == nullptr) return PyErr_Occurred() ? Ref() : builtin(name);
    Ref found = Ref::borrow(value);
    const std::uint64_t version = version_of(globals);
    if (version != str_keys_version) {
        if (!PyDict_CheckExact(globals) || !has_only_str_keys(globals)) return found;
        str_keys_version = version;
    }
    Ref previous = entry.name.replace(Ref::borrow(name));
    entry.version = version;
    entry.value = value;
    return found;
}

}  // namespace

Ref global(PyObject* globals, PyObject* name) noexcept {
    CachedGlobal& entry = cache_entry(name);
    if (entry.name.get() == name && entry.version == version_of(globals)) return Ref::borrow(entry.value);
    return global_missed(globals, name, entry);
}
#else
Ref global(PyObject* globals, PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) return Ref::borrow(value);
    return PyErr_Occurred() ? Ref() : builtin(name);
}
#endif

#if NEMBRA_DICT_LAYOUT
namespace {

// The instance dict of an object whose type keeps it in the interpreter's pre-header (a
// layout of the same versions as the keys table's, see dict_layout.hpp), or
// null while the attributes live in the object's own values (whose keys are the type's
// shared str keys). The word sits three pointers before the object on 3.11 to 3.13; on
// 3.12 it holds either the dict or the values pointer tagged with its low bit.
PyObject* managed_dict(PyObject* obj) noexcept {
    void* word = reinterpret_cast<void**>(obj)[-3];
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    if (reinterpret_cast<std::uintptr_t>(word) & 1) return nullptr;
#endif
    return static_cast<PyObject*>(word);
}

}  // namespace
#endif

bool exact_str_keys(PyObject* dict, Py_ssize_t most_walked) noexcept {
#if NEMBRA_DICT_LAYOUT
    (void)most_walked;
    return !layout::general_keys(dict);
#else
    if (PyDict_GET_SIZE(dict) > most_walked) return false;
    Py_ssize_t position = 0;
    PyObject* key;
    while (PyDict_Next(dict, &position, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
#endif
}

bool plain_instance_lookup(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
#if NEMBRA_DICT_LAYOUT
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        PyObject* dict = managed_dict(obj);
        return dict == nullptr || !layout::general_keys(dict);
    }
#endif
    // Without the layout, only an object that has no instance dict at all is known.
    return type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

void raise_not_implemented() noexcept {
    PyErr_SetNone(runtime.not_implemented_error);
}

void raise_value_error(PyObject* args) noexcept {
    PyErr_SetObject(runtime.value_error, args);
}

Ref type_lookup(PyTypeObject* type, PyObject* name) noexcept {
#if NEMBRA_TYPE_LOOKUP
    PyObject* found = _PyType_Lookup(type, name);
    return found != nullptr ? Ref::borrow(found) : Ref();
#else
    // Public path: what _PyType_Lookup does, without its cache: the first base in the
    // method resolution order whose dict has the name. A type not ready has no order.
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return Ref();
    Ref held_mro = Ref::borrow(mro);  // a lookup can run code that replaces it
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict = Ref::steal(PyType_GetDict(base));
#else
        Ref dict = Ref::borrow(base->tp_dict);
#endif
        if (!dict) continue;
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) return Ref();
    }
    return Ref();
#endif
}

Ref lookup_special(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    Ref found = type_lookup(type, name);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        return Ref();
    }
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    if (get == nullptr) return found;
    return Ref::steal(get(found.get(), obj, reinterpret_cast<PyObject*>(type)));
}

namespace {

// Calls __exit__ while the block's exception is the one being handled, as the with
// statement does, so that an exception raised by __exit__ carries it as its context.
Ref call_exit(PyObject* exit, PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    Ref handled_before = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(value);
    Ref suppress = call(exit, type, value, traceback != nullptr ? traceback : Py_None);
    PyErr_SetHandledException(handled_before.get());
    return suppress;
}

}  // namespace

// Calls `__exit__` with the exception that ended the block: a true result drops the
// exception (1), a false one lets it propagate (-1).
int detail::exit_after_error(PyObject* exit) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    Ref value = Ref::steal(PyErr_GetRaisedException());
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
    Ref traceback = Ref::steal(PyException_GetTraceback(value.get()));
    Ref suppress = call_exit(exit, type, value.get(), traceback.get());
    if (!suppress) return -1;
    const int truth = PyObject_IsTrue(suppress.get());
    if (truth < 0) return -1;
    if (truth) return 1;
    PyErr_SetRaisedException(value.release());
    return -1;
#else
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type);
    Ref owned_value = Ref::steal(value);
    Ref owned_traceback = Ref::steal(traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Ref suppress = call_exit(exit, type, value, traceback);
    if (!suppress) return -1;
    const int truth = PyObject_IsTrue(suppress.get());
    if (truth < 0) return -1;
    if (truth) return 1;
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    return -1;
#endif
}

}  // namespace nembra
