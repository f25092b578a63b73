#include "instance_values.hpp"

#include "dict_layout.hpp"

#if NEMBRA_INSTANCE_VALUES

#if !NEMBRA_DICT_LAYOUT || !NEMBRA_TYPE_VERSION_TAG
#error "the instance values are read through the dict layout and type version tags of the same versions"
#endif

namespace nembra {
namespace instance_values {

NamePlaces read_places[kTableSize];
NamePlaces store_places[kTableSize];

namespace {

std::size_t names_learnt[2] = {0, 0};

// The entry of `name` in `table`, made when missing; nullptr when the table is full.
NamePlaces* entry_for(NamePlaces* table, PyObject* name) noexcept {
    std::size_t i = first_probe(name);
    for (; table[i].name != nullptr; i = (i + 1) & (kTableSize - 1)) {
        if (table[i].name == name) return &table[i];
    }
    std::size_t& learnt = names_learnt[table == read_places ? 0 : 1];
    if (learnt == kMostNames) return nullptr;
    ++learnt;
    table[i].name = name;
    return &table[i];
}

constexpr Py_ssize_t kMostValues = 255;  // insertion order is kept in bytes

// The entry index of `name` itself in the shared keys of `type`, or -1.
Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) noexcept {
    auto* head =
        reinterpret_cast<const layout::KeysTable*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    if (head == nullptr || head->kind != layout::kSharedKeys) return -1;
    const auto* entries =
        reinterpret_cast<const layout::StrEntry*>(head->indices + (std::size_t{1} << head->log2_index_bytes));
    const Py_ssize_t count = head->entries < kMostValues ? head->entries : kMostValues;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (entries[i].key == name) return i;
    }
    return -1;
}

}  // namespace

void learn(NamePlaces* table, PyObject* obj, PyObject* name, Access access) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return;
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) || type->tp_basicsize != sizeof(PyObject)) return;
#endif
    if (access == Access::Read ? type->tp_getattro != PyObject_GenericGetAttr
                               : type->tp_setattro != PyObject_GenericSetAttr) {
        return;
    }
    // Only a type with a valid version tag is learnt: the generic access that just ran
    // looked the name up through the interpreter's attribute cache, so looking it up again
    // here is a hit of that cache and runs no code. A type without a tag is looked up
    // anew at every access, which compares the name with the keys of its dicts; one of
    // those keys' __eq__ would run once more than the access itself runs it.
    const unsigned int version = valid_type_version(type);
    if (version == 0) return;
    // Any attribute of the type, even one without __set__ or __get__ today, decides
    // the access through the generic path: its type may gain them later without the
    // version tag of this type changing.
    if (_PyType_Lookup(type, name) != nullptr) return;
    if (valid_type_version(type) != version) return;
    const Py_ssize_t index = shared_key_index(type, name);
    if (index < 0) return;
    NamePlaces* entry = entry_for(table, name);
    if (entry == nullptr) return;
    Place* place = &entry->ways[0];
    if (place->type != type) {
        place = &entry->ways[1];
        if (place->type != type) {
            place = &entry->ways[entry->next];
            entry->next ^= 1;
        }
    }
    place->type = type;
    place->version = version;
    place->index = index;
}

}  // namespace instance_values
}  // namespace nembra

#endif
