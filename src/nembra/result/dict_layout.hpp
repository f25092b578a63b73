// What the interpreter's dict layout tells at once, on the versions whose layout is known:
// whether a keys table can hold a key other than an exact str, where an object keeps its
// instance dict, and the next key of a walk. Everything here has a public path, which a
// portable build selects on any version (to test it) and which serves every version past
// the fence NEMBRA_DICT_LAYOUT (interpreter.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter.hpp"
#include "ref.hpp"

#if NEMBRA_DICT_LAYOUT && PY_VERSION_HEX >= 0x030D0000
// Exported by the interpreter, declared only in its internal headers since 3.13.
extern "C" int _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item, Py_hash_t hash);
#endif

// The layout of 3.11 to 3.13 with the global lock: a keys table starts with a reference
// count, two bytes of sizes, its kind, a version, the usable and used entry counts and
// then its index array, followed by the entries; a str-keyed table's entries are (key,
// value) pairs.
namespace nembra {

#if NEMBRA_DICT_LAYOUT
namespace layout {

struct KeysTable {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;  // 0: general; 1: exact str keys; 2: exact str keys shared by instances
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entries;
    char indices[1];
};

struct StrEntry {
    PyObject* key;
    PyObject* value;
};

static_assert(offsetof(KeysTable, indices) == 4 * sizeof(void*), "the index array starts after four words");

constexpr std::uint8_t kGeneralKeys = 0;
constexpr std::uint8_t kStrKeys = 1;
constexpr std::uint8_t kSharedKeys = 2;  // the keys that the instances of a class share

inline const KeysTable* keys_of(PyObject* dict) noexcept {
    return reinterpret_cast<const KeysTable*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

// A table of any kind but "general" holds exact str keys only: the interpreter turns it
// general before any other key goes in.
inline bool general_keys(PyObject* dict) noexcept {
    return keys_of(dict)->kind == kGeneralKeys;
}

}  // namespace layout
#endif

// A walk over the keys of a dict while no Python code can run (so the dict cannot change
// under it), with PyDict_Next's positions, so that PyDict_Next or the dict's own iterator
// can go on from where the walk stopped. A dict with its own str-keyed table is read
// straight from its entries; any other through PyDict_Next.
class DictKeyWalk {
public:
    DictKeyWalk(PyObject* dict, Py_ssize_t position) noexcept { open(dict, position); }

    // A walk that starts later, with open().
    DictKeyWalk() noexcept = default;

    void open(PyObject* dict, Py_ssize_t position) noexcept {
        dict_ = dict;
        position_ = position;
#if NEMBRA_DICT_LAYOUT
        const layout::KeysTable* keys = layout::keys_of(dict);
        if (reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr && keys->kind == layout::kStrKeys) {
            entries_ = reinterpret_cast<const layout::StrEntry*>(
                keys->indices + (static_cast<std::size_t>(1) << keys->log2_index_bytes));
            end_ = keys->entries;
        }
#endif
    }

    bool next(PyObject** key) noexcept {
        before_ = position_;
#if NEMBRA_DICT_LAYOUT
        if (entries_ != nullptr) {
            Py_ssize_t i = position_;
            if (i < 0) return false;
            while (i < end_ && entries_[i].value == nullptr) ++i;
            if (i >= end_) return false;
            *key = entries_[i].key;
            position_ = i + 1;
            return true;
        }
#endif
        return PyDict_Next(dict_, &position_, key, nullptr) != 0;
    }

    Py_ssize_t position() const noexcept {
        return position_;
    }

    // The position before the last key taken.
    Py_ssize_t position_before_last() const noexcept {
        return before_;
    }

private:
    PyObject* dict_ = nullptr;
    Py_ssize_t position_ = 0;
    Py_ssize_t before_ = 0;
#if NEMBRA_DICT_LAYOUT
    const layout::StrEntry* entries_ = nullptr;
    Py_ssize_t end_ = 0;
#endif
};

#if NEMBRA_DICT_VERSION_TAG
// The dict's version tag (PyDictObject.ma_version_tag): the interpreter gives a new one
// from one global counter to every dict it makes and at every change of a dict, so a tag
// names one dict in one state. Deprecated since 3.12, and still kept up to 3.13.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#endif

// PyDict_SetItem(dict, key, value) for an exact str key, with the hash the str keeps.
inline int dict_set_str(PyObject* dict, PyObject* key, PyObject* value) noexcept {
#if NEMBRA_DICT_LAYOUT
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (hash != -1) return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#endif
    return PyDict_SetItem(dict, key, value);
}

// PyDict_GetItemWithError(dict, key) for an exact str key, with the hash the str keeps
// (computed when it went into a dict, or now).
inline PyObject* dict_get_str(PyObject* dict, PyObject* key) noexcept {
#if NEMBRA_DICT_LAYOUT
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (hash != -1) return _PyDict_GetItem_KnownHash(dict, key, hash);
#endif
    return PyDict_GetItemWithError(dict, key);
}

}  // namespace nembra
