// What a table shares with its rows: the header keys, gathered once per table, and a way to
// run a row's own `_serialize` without going through a function call.
#pragma once

#include <cstdint>

#include "dict_layout.hpp"
#include "interpreter.hpp"
#include "ref.hpp"

namespace nembra {

// The keys of a table's header dict, walked by the first row that needs them and read from
// here by the next rows while the dict is the same object and unchanged since: the same
// object with the same version tag, which the interpreter changes at every change of any
// dict and never gives to two dicts. Only a dict whose keys are all exact str is kept. The
// dict itself is not referenced (holding it would delay its release, and its values'
// finalizers, past a rebinding of the header attribute): a dict freed and another made at
// its address carry other version tags. Where version tags cannot be read (a portable
// build, an untested interpreter) nothing is kept and every row walks the dict itself.
class HeaderCache {
public:
    // A key, with PyDict_Next's position just past it.
    struct Key {
        PyObject* key;
        Py_ssize_t after;
    };

    HeaderCache() noexcept = default;
    HeaderCache(const HeaderCache&) = delete;
    HeaderCache& operator=(const HeaderCache&) = delete;
    ~HeaderCache() { PyMem_Free(keys_); }

    // The keys of the exact dict `headers`, in its order, `*count` of them; nullptr where
    // they are not kept (the caller walks the dict). Runs no Python code and raises
    // nothing: a walk that cannot be kept is simply not kept.
    const Key* keys_of(PyObject* headers, Py_ssize_t* count) noexcept {
#if NEMBRA_DICT_VERSION_TAG && NEMBRA_DICT_LAYOUT
        if (headers == dict_ && dict_version(headers) == version_) {
            *count = count_;
            return keys_;
        }
        return gather(headers, count);
#else
        (void)headers;
        (void)count;
        return nullptr;
#endif
    }

private:
#if NEMBRA_DICT_VERSION_TAG && NEMBRA_DICT_LAYOUT
    const Key* gather(PyObject* headers, Py_ssize_t* count) noexcept;

    PyObject* dict_ = nullptr;  // not referenced: compared by address and version only
    std::uint64_t version_ = 0;
    Py_ssize_t count_ = 0;
    Py_ssize_t capacity_ = 0;
#endif
    Key* keys_ = nullptr;
};

// The rows of a table are mostly of one class whose `_serialize` is the module's own row
// function. What a lookup of `row._serialize` found to be that function, unbound, is kept
// for the row's type at its version tag (which the interpreter changes whenever the type
// or a base changes, and never gives to another type), as the interpreter's own method
// cache keeps it; a later row of that type then only has to hold no `_serialize` of its
// own. Only a type that reads attributes with the generic protocol and whose dicts, and
// those of its bases, hold exact str keys only is kept, so that skipping the lookup skips
// no Python code. Where version tags or instance values cannot be read, nothing is kept.
class RowMethod {
public:
    // `row._serialize`, borrowed, where it is known to be the module's row function
    // unbound; nullptr where it is not known (the caller looks it up).
    PyObject* known(PyObject* row) const noexcept;

    // Remembers what looking up `row._serialize` gave: `method`, bound to `self` (or null).
    void learn(PyObject* row, PyObject* method, PyObject* self) noexcept;

private:
#if NEMBRA_TYPE_VERSION_TAG && NEMBRA_INSTANCE_VALUES
    PyTypeObject* type_ = nullptr;  // not referenced: compared with a live row's type
    unsigned int version_ = 0;
    PyObject* method_ = nullptr;  // borrowed: held by a dict of the type's bases at version_
#endif
};

// Whether `method` is the module's own OptimizationResultElement._serialize, whose body a
// table may run for a row with `run_row` instead of calling it.
bool is_row_serializer(PyObject* method) noexcept;

// method(self, headers) for a `method` that is_row_serializer: the function's body with
// the values its binder would give it (the call has nothing to bind or test), the header
// keys kept in `cache` across the rows of one table. The call is one of the table's own
// native frames, under the table's recursion guard.
Ref run_row(PyObject* method, PyObject* self, PyObject* headers, HeaderCache& cache) noexcept;

}  // namespace nembra
