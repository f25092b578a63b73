// Reading and storing an instance attribute the way the interpreter's own specialised
// `obj.name` and `obj.name = value` do, for the instances of classes made in Python (and
// of the module's classes), whose attributes live in an array of values beside the
// object, indexed through the keys that all instances of the class share.
//
// The generic protocol finds the attribute's place anew at every access: it looks the
// name up on the type (for a descriptor), then in the shared keys. Where the type has no
// attribute of that name at all and reads and stores attributes with the generic
// protocol, the place is the same for every instance of that state of the type, so it is
// kept per (type, name) with the type's version tag, which the interpreter changes
// whenever the type or a base changes and never gives to another type. An access then
// only checks that the instance still keeps its values in the array (no dict made from
// them) and reads or writes the slot, exactly as the generic protocol would end up doing.
//
// This reads the interpreter's private object layout, so it is compiled only where the
// fence NEMBRA_INSTANCE_VALUES (interpreter.hpp) allows: 3.11 to 3.13 with the GIL, not in
// a portable build. Everywhere else, and whenever a check fails, the generic protocol
// serves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dict_layout.hpp"
#include "interpreter.hpp"
#include "ref.hpp"

namespace nembra {

#if NEMBRA_INSTANCE_VALUES

namespace instance_values {

// The place of an attribute name in the values of one state of one type.
struct Place {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;  // the type's version tag; 0 never matches a live type
    Py_ssize_t index = 0;
};

// The places of one name, for the last two types it was learnt for. Names are interned
// and live for the process; each has its own entry, so no name evicts another.
struct NamePlaces {
    PyObject* name = nullptr;
    Place ways[2];
    unsigned char next = 0;  // the way to replace next
};

enum class Access : unsigned char { Read, Store };

constexpr std::size_t kTableSize = 256;     // a power of two
constexpr std::size_t kMostNames = 192;     // names learnt at most, so that probes end
extern NamePlaces read_places[kTableSize];  // an open-addressing table keyed by the name
extern NamePlaces store_places[kTableSize];

inline std::size_t first_probe(PyObject* name) noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(name) >> 4;
    return (bits ^ (bits >> 8)) & (kTableSize - 1);
}

inline const NamePlaces* find_name(const NamePlaces* table, PyObject* name) noexcept {
    for (std::size_t i = first_probe(name);; i = (i + 1) & (kTableSize - 1)) {
        if (table[i].name == name) return &table[i];
        if (table[i].name == nullptr) return nullptr;
    }
}

// The instance's value array, or nullptr when its attributes are not (or no longer) kept
// there alone. `store` also refuses values that a dict made from them shares (3.13).
inline PyObject** values_of(PyObject* obj, Py_ssize_t index, Access access) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // The values follow the object header; a dict made from them sits before the object.
    struct InlineValues {
        std::uint8_t capacity;
        std::uint8_t size;
        std::uint8_t embedded;
        std::uint8_t valid;
        PyObject* values[1];
    };
    auto* values = reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES) || !values->valid ||
        index >= values->capacity) {
        return nullptr;
    }
    if (access == Access::Store && reinterpret_cast<PyObject**>(obj)[-3] != nullptr) return nullptr;
    return values->values;
#elif PY_VERSION_HEX >= 0x030C0000
    // Three words before the object: the dict, or the values pointer with its low bit set.
    (void)access;
    (void)index;
    const auto tagged = reinterpret_cast<std::uintptr_t*>(obj)[-3];
    if ((tagged & 1) == 0) return nullptr;
    return reinterpret_cast<PyObject**>(tagged + 1);
#else
    // Four words before the object: the values pointer, null once a dict holds them.
    (void)access;
    (void)index;
    return reinterpret_cast<PyObject***>(obj)[-4];
#endif
}

// Records the new slot `index` in the values' insertion order, as a dict of them lists it.
inline void add_to_order(PyObject** values, Py_ssize_t index) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    auto* header = reinterpret_cast<std::uint8_t*>(values) - sizeof(PyObject*);
    const std::uint8_t capacity = header[0];
    const std::uint8_t size = header[1];
    reinterpret_cast<std::uint8_t*>(values + capacity)[size] = static_cast<std::uint8_t>(index);
    header[1] = static_cast<std::uint8_t>(size + 1);
#else
    std::uint8_t* size_at = reinterpret_cast<std::uint8_t*>(values) - 2;
    const int size = *size_at + 1;
    size_at[-size] = static_cast<std::uint8_t>(index);
    *size_at = static_cast<std::uint8_t>(size);
#endif
}

// Remembers the place of `name` for the current state of `obj`'s type when the generic
// protocol would reach the instance's values for it. Runs no Python code.
void learn(NamePlaces* table, PyObject* obj, PyObject* name, Access access) noexcept;

inline Py_ssize_t known_index(const NamePlaces* table, PyTypeObject* type, PyObject* name) noexcept {
    const NamePlaces* entry = find_name(table, name);
    if (entry == nullptr) return -1;
    for (const Place& place : entry->ways) {
        if (place.type == type && place.version == type->tp_version_tag) return place.index;
    }
    return -1;
}

// Whether `obj` certainly holds no attribute `name` (an exact str) of its own: its
// attributes are kept in its value array alone, and no key of the keys its class's
// instances share equals `name` with a filled slot in that array. False where that is not
// known. Runs no Python code: the shared keys are exact str, compared as such.
inline bool lacks_own_attribute(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return false;
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) || type->tp_basicsize != sizeof(PyObject))
        return false;
    const Py_ssize_t capacity = reinterpret_cast<const std::uint8_t*>(obj)[sizeof(PyObject)];
#endif
    PyObject** values = values_of(obj, 0, Access::Read);
    if (values == nullptr) return false;
    const auto* keys =
        reinterpret_cast<const layout::KeysTable*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    if (keys == nullptr || keys->kind != layout::kSharedKeys) return false;
    const auto* entries =
        reinterpret_cast<const layout::StrEntry*>(keys->indices + (std::size_t{1} << keys->log2_index_bytes));
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    if (hash == -1) return false;
    for (Py_ssize_t i = 0; i < keys->entries; ++i) {
        PyObject* key = entries[i].key;
        if (key != name &&
            (reinterpret_cast<PyASCIIObject*>(key)->hash != hash || PyUnicode_Compare(key, name) != 0)) {
            continue;
        }
#if PY_VERSION_HEX >= 0x030D0000
        if (i >= capacity) return true;  // past the array: never stored in it
#endif
        return values[i] == nullptr;
    }
    return true;
}

}  // namespace instance_values

#endif

// obj.name, for an interned `name`.
inline Ref attr(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return Ref::steal(PyObject_GetAttr(obj, name));
#if NEMBRA_INSTANCE_VALUES
    using namespace instance_values;
    const Py_ssize_t index = known_index(read_places, type, name);
    if (index >= 0) {
        PyObject** values = values_of(obj, index, Access::Read);
        if (values != nullptr && values[index] != nullptr) return Ref::borrow(values[index]);
    }
    Ref value = Ref::steal(PyObject_GenericGetAttr(obj, name));
    if (value && index < 0) learn(read_places, obj, name, Access::Read);
    return value;
#else
    return Ref::steal(PyObject_GenericGetAttr(obj, name));
#endif
}

// obj.name = value, for an interned `name` and a value (not a deletion).
inline int set_attr(PyObject* obj, PyObject* name, PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_setattro != PyObject_GenericSetAttr) return PyObject_SetAttr(obj, name, value);
#if NEMBRA_INSTANCE_VALUES
    using namespace instance_values;
    const Py_ssize_t index = known_index(store_places, type, name);
    if (index >= 0) {
        PyObject** values = values_of(obj, index, Access::Store);
        if (values != nullptr) {
            PyObject* old = values[index];
            values[index] = Py_NewRef(value);
            if (old == nullptr) {
                add_to_order(values, index);
            } else {
                Py_DECREF(old);
            }
            return 0;
        }
    }
    if (PyObject_GenericSetAttr(obj, name, value) < 0) return -1;
    if (index < 0) learn(store_places, obj, name, Access::Store);
    return 0;
#else
    return PyObject_GenericSetAttr(obj, name, value);
#endif
}

}  // namespace nembra
