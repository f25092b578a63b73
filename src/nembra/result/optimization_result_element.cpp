// OptimizationResultElement: one row of an optimisation table, a candidate parameter set
// with the analysis results computed for it.
#include "classes.hpp"
#include "dict_layout.hpp"
#include "interpreter.hpp"
#include "number_text.hpp"
#include "rows.hpp"
#include "runtime.hpp"

namespace nembra {

namespace {

const char init_doc[] = R"(
        :param params: a complete parameter set
        :param analysis_result: the accompanying results.

        For an example, see :class:`OptimizationResult`
        )";

#define INIT_PARAMETERS(X)                                     \
    X(self, Positional, Required, Any, nullptr)                \
    X(params, Positional, Required, Any, "Union[dict, Munch]") \
    X(analysis_result, Positional, None, Dict, "'dict'")
NEMBRA_PARAMETERS(Init, INIT_PARAMETERS);

// __init__(self, params, analysis_result=None)
Ref init(const Init& values) {
    if (set_attr(values.self, names.str__parameter_set, values.params) < 0) return Ref();
    const int given = PyObject_IsTrue(values.analysis_result);
    if (given < 0) return Ref();
    Ref stored = given ? Ref::borrow(values.analysis_result) : new_dict();
    if (!stored || set_attr(values.self, names.str__analysis_result, stored.get()) < 0) return Ref();
    return none();
}

// analysis.get(key, "") without a method call when analysis is a plain dict, whose get
// cannot be overridden.
Ref analysis_value(PyObject* analysis, PyObject* key) noexcept {
    if (PyDict_CheckExact(analysis)) {
        PyObject* value = PyDict_GetItemWithError(analysis, key);
        if (value != nullptr) return Ref::borrow(value);
        return PyErr_Occurred() ? Ref() : Ref::borrow(names.text_empty);
    }
    return call_method(analysis, names.str_get, key, names.text_empty);
}

// Whether looking up an exact str in `analysis` can run no Python code: a plain dict
// whose stored keys are all exact str compares them with the builtin string comparison
// only. Where that takes a walk, small dicts only, so that checking costs less than what
// it saves.
bool plain_string_keys(PyObject* analysis) noexcept {
    constexpr Py_ssize_t kMostKeysWalked = 32;
    return PyDict_CheckExact(analysis) && exact_str_keys(analysis, kMostKeysWalked);
}

bool plain_value(PyObject* obj) noexcept {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj);
}

#if NEMBRA_TYPE_VERSION_TAG
// The version tag of the last type whose reads of `_analysis_result` were found plain
// (plain_analysis_read); 0 is no type's tag.
unsigned int plain_type_version = 0;
#endif

// Whether the dicts of the type and its bases hold exact str keys only, so that looking
// a name up in them (on a miss of the interpreter's attribute cache) compares no key with
// its own __eq__.
bool plain_type_dicts(PyTypeObject* type) noexcept {
    constexpr Py_ssize_t kMostKeysWalked = 256;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict = Ref::steal(PyType_GetDict(base));  // static builtin types keep theirs apart
#else
        Ref dict = Ref::borrow(base->tp_dict);
#endif
        if (!dict || !PyDict_CheckExact(dict.get()) || !exact_str_keys(dict.get(), kMostKeysWalked)) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Whether reading `self._analysis_result` runs builtin code only: the type reads
// attributes with the generic protocol, its dicts and those of its bases hold str keys
// only and none of them has an attribute of that name (a property, a descriptor), and the
// instance's own attributes are looked up without running code (no instance dict with a
// key of another type, whose __eq__ the lookup would call). The answer for the type is
// kept for the last type found plain by its version tag, which the interpreter changes
// whenever the type or one of its bases changes and never gives to another type; the
// instance is asked every time.
bool plain_analysis_read(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // The instance first: it is asked every time and costs little, and where the dict
    // layout cannot be read (a portable build, a newer interpreter) it rules out every
    // instance with a dict before the type's dicts are walked for nothing.
    if (type->tp_getattro != PyObject_GenericGetAttr || !plain_instance_lookup(self)) return false;
    bool type_known = false;
#if NEMBRA_TYPE_VERSION_TAG
    type_known = valid_type_version(type) == plain_type_version && plain_type_version != 0;
#endif
    if (!type_known) {
        // Public path: no answer is kept; the type is asked at every read. Its dicts are
        // checked first, so that the lookup itself runs no code.
        if (!plain_type_dicts(type)) return false;
        if (type_lookup(type, names.str__analysis_result)) return false;
        if (PyErr_Occurred()) {  // not known to be plain: the generic read meets it again
            PyErr_Clear();
            return false;
        }
#if NEMBRA_TYPE_VERSION_TAG
        plain_type_version = valid_type_version(type);  // 0 remembers nothing
#endif
    }
    return true;
}

// The keys of the headers, in the order that iterating them yields. An exact list or
// tuple is read by index, as their iterators do, with the length read again at every
// step. An exact dict is walked with PyDict_Next while only builtin code runs; before the
// loop runs anything that could be Python code, `detach()` hands over to the dict's own
// iterator, advanced past the keys already taken, so that a dict changed by that code
// raises what iterating it raises. Anything else is iterated from the start.
class HeaderKeys {
public:
    explicit HeaderKeys(PyObject* headers) noexcept : headers_(headers) {}

    int open() noexcept {
        if (PyList_CheckExact(headers_) || PyTuple_CheckExact(headers_)) {
            mode_ = Mode::Sequence;
        } else if (PyDict_CheckExact(headers_)) {
            mode_ = Mode::Dict;
        } else {
            mode_ = Mode::Iterator;
            iterator_ = Ref::steal(PyObject_GetIter(headers_));
            if (!iterator_) return -1;
        }
        return 0;
    }

    // Whether taking the next key runs builtin code only.
    bool builtin() const noexcept { return mode_ != Mode::Iterator || builtin_iterator_; }

    // The next key, or an empty Ref at the end or with an exception set.
    Ref next() noexcept {
        switch (mode_) {
            case Mode::Sequence: {
                const Py_ssize_t size =
                    PyList_CheckExact(headers_) ? PyList_GET_SIZE(headers_) : Py_SIZE(headers_);
                if (index_ >= size) return Ref();
                PyObject* key = PyList_CheckExact(headers_) ? PyList_GET_ITEM(headers_, index_)
                                                            : PyTuple_GET_ITEM(headers_, index_);
                ++index_;
                return Ref::borrow(key);
            }
            case Mode::Dict: {
                PyObject* key;
                if (!PyDict_Next(headers_, &position_, &key, nullptr)) return Ref();
                ++index_;
                return Ref::borrow(key);
            }
            case Mode::Iterator:
                break;
        }
        return Ref::steal(PyIter_Next(iterator_.get()));
    }

    // Where a walk of an exact header dict that runs no Python code starts, and how far it
    // got: `position` as PyDict_Next's, after `taken` more keys.
    Py_ssize_t dict_position() const noexcept { return position_; }
    void dict_walked(Py_ssize_t position, Py_ssize_t taken) noexcept {
        position_ = position;
        index_ += taken;
    }

    bool walks_dict() const noexcept { return mode_ == Mode::Dict; }

    int detach() noexcept {
        if (mode_ != Mode::Dict) return 0;
        iterator_ = Ref::steal(PyObject_GetIter(headers_));
        if (!iterator_) return -1;
        for (Py_ssize_t taken = 0; taken < index_; ++taken) {
            Ref skipped = Ref::steal(PyIter_Next(iterator_.get()));
            if (!skipped) return PyErr_Occurred() ? -1 : 0;
        }
        mode_ = Mode::Iterator;
        builtin_iterator_ = true;
        return 0;
    }

private:
    enum class Mode : unsigned char { Sequence, Dict, Iterator };
    PyObject* headers_;
    Mode mode_ = Mode::Iterator;
    bool builtin_iterator_ = false;  // a dict's own iterator, after detach()
    Py_ssize_t index_ = 0;           // keys taken so far
    Py_ssize_t position_ = 0;        // PyDict_Next's position
    Ref iterator_;
};

// The display texts of a row, appended to a list made with room for as many texts as the
// headers tell. The list is at all times a whole list holding the texts appended so far,
// whatever Python code that finds it (through the garbage collector) does to it: a text
// goes into the next slot within the list's room only while the list's size says that
// slot is free, else through PyList_Append.
class TextList {
public:
    // Makes the list. Making it can run the garbage collector, and with it Python code.
    int open(Py_ssize_t room) noexcept {
#if NEMBRA_LIST_LAYOUT
        list_ = Ref::steal(PyList_New(room));
        if (!list_) return -1;
        Py_SET_SIZE(list_.get(), 0);
#else
        (void)room;
        list_ = Ref::steal(PyList_New(0));
        if (!list_) return -1;
#endif
        return 0;
    }

    // Appends `text`, a new reference that this takes. Runs no Python code.
    int put(PyObject* text) noexcept {
#if NEMBRA_LIST_LAYOUT
        auto* list = reinterpret_cast<PyListObject*>(list_.get());
        const Py_ssize_t size = Py_SIZE(list);
        if (size < list->allocated) {
            list->ob_item[size] = text;
            Py_SET_SIZE(list, size + 1);
            return 0;
        }
#endif
        const int done = PyList_Append(list_.get(), text);
        Py_DECREF(text);  // the list holds it now, or it goes (a str: no finalizer runs)
        return done;
    }

    Ref take() noexcept {
        return std::move(list_);
    }

private:
    Ref list_;
};

// How many keys the headers have, as far as can be told without running code.
Py_ssize_t header_count(PyObject* headers) noexcept {
    if (PyDict_CheckExact(headers)) return PyDict_GET_SIZE(headers);
    if (PyList_CheckExact(headers)) return PyList_GET_SIZE(headers);
    if (PyTuple_CheckExact(headers)) return PyTuple_GET_SIZE(headers);
    return 0;
}

// The next header key of an exact dict while no Python code runs: from the keys a table
// keeps for its rows when there are any, else from a walk of the dict.
class PlainKeys {
public:
    PlainKeys(PyObject* headers, Py_ssize_t position, HeaderCache* cache) noexcept : start_(position) {
        if (cache != nullptr && position == 0) kept_ = cache->keys_of(headers, &count_);
        if (kept_ == nullptr) walk_.open(headers, position);
    }

    bool next(PyObject** key) noexcept {
        ++taken_;
        if (kept_ == nullptr) return walk_.next(key);
        if (taken_ > count_) return false;
        *key = kept_[taken_ - 1].key;
        return true;
    }

    // PyDict_Next's position past the first `served` keys, where `served` is the number
    // of keys taken or one less (the last key taken was not served).
    Py_ssize_t position_after(Py_ssize_t served) const noexcept {
        if (served == 0) return start_;
        if (kept_ != nullptr) return kept_[served - 1].after;
        return served == taken_ ? walk_.position() : walk_.position_before_last();
    }

private:
    DictKeyWalk walk_;
    Py_ssize_t start_;
    const HeaderCache::Key* kept_ = nullptr;
    Py_ssize_t count_ = 0;
    Py_ssize_t taken_ = 0;  // calls of next()
};

// One display text per header key, in the order the headers yield their keys.
//
// Each key reads self._analysis_result anew, since Python code run by the loop (the
// headers' iterator, the attribute read itself, a stored key's __eq__, a value's __str__,
// a custom get, a signal handler) may rebind it. The reread is skipped only while nothing
// but builtin code can have run since the last one: builtin headers, a plain attribute
// read, exact str keys looked up in a dict of exact str keys, and values of exact str,
// int or float.
//
// The common case runs first in a loop of its own: an exact header dict, a plain read of
// an exact analysis dict with exact str keys, exact str header keys and plain values. It
// holds borrowed references only, which stay valid since no Python code runs (no call,
// no release of a last reference, no signal check), and fills the list in place; at the
// first key it cannot serve, or when the signal check is due, it gives that key back to
// the general loop below.
//
// `read_before` is the value of self._analysis_result that the caller read with a plain
// read and nothing run since (or null): a plain read now would give that same object, so
// the loop starts from it instead of reading again. `cache`, when not null, holds the
// header keys across the rows of one table. `texts` is the list the texts go to, made by
// the caller before its read.
Ref display_data(PyObject* self, PyObject* output_headers, PyObject* read_before, HeaderCache* cache,
                 TextList& texts) noexcept {
    HeaderKeys keys(output_headers);
    if (keys.open() < 0) return Ref();
    Ref analysis;
    bool analysis_plain = false;
    bool analysis_current = false;
    SignalCheck signals;
    if (keys.walks_dict() && PyDict_GET_SIZE(output_headers) > 0 &&
        (read_before != nullptr || plain_analysis_read(self))) {
        analysis = read_before != nullptr ? Ref::borrow(read_before) : attr(self, names.str__analysis_result);
        if (!analysis) return Ref();
        analysis_plain = plain_string_keys(analysis.get());
        analysis_current = true;
        PlainKeys walk(output_headers, keys.dict_position(), cache);
        Py_ssize_t taken = 0;  // keys served
        PyObject* key;
        while (analysis_plain) {
            if (!walk.next(&key)) return texts.take();  // every key served: none left below
            if (signals.due()) {  // the handlers may run Python code: the general loop's way
                keys.dict_walked(walk.position_after(taken), taken);
                if (keys.detach() < 0 || PyErr_CheckSignals() < 0) return Ref();
                analysis_current = false;
                break;
            }
            if (!PyUnicode_CheckExact(key)) break;
            PyObject* value = dict_get_str(analysis.get(), key);
            if (value == nullptr) {
                if (PyErr_Occurred()) return Ref();
                value = names.text_empty;
            }
            // str() of a plain value runs no Python code.
            PyTypeObject* type = Py_TYPE(value);
            PyObject* text;
            if (type == &PyFloat_Type || type == &PyLong_Type) {
                text = str_of(value).release();
                if (text == nullptr) return Ref();
            } else if (type == &PyUnicode_Type) {
                text = Py_NewRef(value);
            } else {
                break;
            }
            if (texts.put(text) < 0) return Ref();
            ++taken;
        }
        if (analysis_current) keys.dict_walked(walk.position_after(taken), taken);
    }
    while (Ref key = keys.next()) {
        if (signals.due()) {
            if (keys.detach() < 0 || PyErr_CheckSignals() < 0) return Ref();
            analysis_current = false;
        }
        if (!analysis_current) {
            const bool read_plain = plain_analysis_read(self);
            if (!read_plain && keys.detach() < 0) return Ref();
            analysis = attr(self, names.str__analysis_result);
            if (!analysis) return Ref();
            analysis_plain = read_plain && plain_string_keys(analysis.get());
        }
        const bool lookup_plain = analysis_plain && PyUnicode_CheckExact(key.get());
        if (!lookup_plain && keys.detach() < 0) return Ref();
        Ref value = analysis_value(analysis.get(), key.get());
        if (!value) return Ref();
        const bool value_plain = plain_value(value.get());
        if (!value_plain && keys.detach() < 0) return Ref();
        analysis_current = lookup_plain && value_plain && keys.builtin();
        Ref text = str_of(value.get());
        if (!text || texts.put(text.release()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return texts.take();
}

#define SERIALIZE_PARAMETERS(X)                 \
    X(self, Positional, Required, Any, nullptr) \
    X(output_headers, Positional, Required, Any, "Optional[dict]")
NEMBRA_PARAMETERS(Serialize, SERIALIZE_PARAMETERS);

// _serialize(self, output_headers), with the header keys that a table keeps for its rows
// in `cache` (or none: null).
Ref serialize_row(PyObject* globals, PyObject* self, PyObject* output_headers, HeaderCache* cache) noexcept {
    Ref serialized = new_dict();
    if (!serialized) return Ref();
    Ref serialize_params = global(globals, names.str__serialize_params);
    if (!serialize_params) return Ref();
    Ref parameter_set = attr(self, names.str__parameter_set);
    if (!parameter_set) return Ref();
    Ref design = call_one(serialize_params.get(), parameter_set.get());
    if (!design || dict_set_str(serialized.get(), names.str_design, design.get()) < 0) return Ref();
    // The display list is made first: making it can run the garbage collector's Python code,
    // which must not fall between the read and the display loop. A plain read runs no code,
    // and storing into the new row dict runs none either, so the display loop may start
    // from this read when it finds the read still plain.
    TextList display_texts;
    if (output_headers != Py_None && display_texts.open(header_count(output_headers)) < 0) return Ref();
    const bool read_plain = plain_analysis_read(self);
    Ref analysis = attr(self, names.str__analysis_result);
    if (!analysis || dict_set_str(serialized.get(), names.str_analysis, analysis.get()) < 0) return Ref();
    if (output_headers == Py_None) return serialized;

    Ref texts =
        display_data(self, output_headers, read_plain ? analysis.get() : nullptr, cache, display_texts);
    if (!texts || dict_set_str(serialized.get(), names.str_output_display_data, texts.get()) < 0)
        return Ref();
    return serialized;
}

Ref serialize(const Serialize& values) {
    return serialize_row(values.globals, values.self, values.output_headers, nullptr);
}

constexpr FunctionSpec methods[] = {
    define_function<Init, init>("__init__", nullptr, init_doc),
    define_function<Serialize, serialize>("_serialize", "'dict'",
                                          "Only provide output_headers when non-empty"),
};

}  // namespace

const ClassSpec optimization_result_element_class =
    define_class("OptimizationResultElement", false, nullptr, methods);

bool is_row_serializer(PyObject* method) noexcept {
    return Py_IS_TYPE(method, &FunctionType) &&
           reinterpret_cast<Function*>(method)->invoke == invoke<Serialize, serialize>;
}

PyObject* RowMethod::known(PyObject* row) const noexcept {
#if NEMBRA_TYPE_VERSION_TAG && NEMBRA_INSTANCE_VALUES
    PyTypeObject* type = Py_TYPE(row);
    if (type != type_ || valid_type_version(type) != version_ ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        !instance_values::lacks_own_attribute(row, names.str__serialize)) {
        return nullptr;
    }
    return method_;
#else
    (void)row;
    return nullptr;
#endif
}

void RowMethod::learn(PyObject* row, PyObject* method, PyObject* self) noexcept {
#if NEMBRA_TYPE_VERSION_TAG && NEMBRA_INSTANCE_VALUES
    PyTypeObject* type = Py_TYPE(row);
    const unsigned int version = valid_type_version(type);
    if (self != row || !is_row_serializer(method) || type->tp_getattro != PyObject_GenericGetAttr ||
        version == 0 || (version != plain_type_version && !plain_type_dicts(type))) {
        return;
    }
    // Where the method was found: on the type, at this version (the lookup ran no code,
    // the dicts holding exact str keys only), or else in the instance, as a bound
    // method's function or an unbound attribute; only the first is kept.
    if (type_lookup(type, names.str__serialize).get() != method) {
        PyErr_Clear();
        return;
    }
    type_ = type;
    version_ = version;
    method_ = method;
#else
    (void)row;
    (void)method;
    (void)self;
#endif
}

Ref run_row(PyObject* method, PyObject* self, PyObject* headers, HeaderCache& cache) noexcept {
    return serialize_row(reinterpret_cast<Function*>(method)->globals, self, headers, &cache);
}

#if NEMBRA_DICT_VERSION_TAG && NEMBRA_DICT_LAYOUT
const HeaderCache::Key* HeaderCache::gather(PyObject* headers, Py_ssize_t* count) noexcept {
    const std::uint64_t version = dict_version(headers);
    dict_ = nullptr;
    if (layout::general_keys(headers)) return nullptr;
    const Py_ssize_t size = PyDict_GET_SIZE(headers);
    if (size > capacity_) {
        Key* grown = static_cast<Key*>(PyMem_Realloc(keys_, static_cast<size_t>(size) * sizeof(Key)));
        if (grown == nullptr) return nullptr;  // the row walks the dict instead
        keys_ = grown;
        capacity_ = size;
    }
    DictKeyWalk walk(headers, 0);
    Py_ssize_t n = 0;
    PyObject* key;
    while (n < size && walk.next(&key)) keys_[n++] = Key{key, walk.position()};
    dict_ = headers;
    version_ = version;
    count_ = n;
    *count = n;
    return keys_;
}
#endif

}  // namespace nembra
