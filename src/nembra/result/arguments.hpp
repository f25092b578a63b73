// Describing a function's parameters, and binding a call's arguments to them.
//
// Every function of the module is described by a table of `Parameter` rows; the counts
// that binding needs are derived from the table and the table is checked at compile time
// (`well_formed`). `bind()` is the only place that turns a vectorcall's arguments into one
// value per parameter, and the only place that raises the binding and argument-type errors.
#pragma once

#include <cstddef>

#include "ref.hpp"

namespace nembra {

constexpr int kMaxParameters = 6;

// How a parameter is passed: by position or keyword, or by keyword only.
enum class Kind : unsigned char { Positional, KeywordOnly };

// Default value of a parameter, as a constant made when the module executes.
enum class Default : unsigned char { Required, None, Utf8 };

// An argument-type test run after binding: the value must be None or of exactly this type.
enum class Exact : unsigned char { Any, Dict, Str };

// The two calling shapes, derived from the parameter count: a function of one parameter
// takes exactly one positional argument and no keyword at all; any other binds positional
// and keyword arguments like a Python function.
enum class Shape : unsigned char { OneArgument, General };

struct Parameter {
    const char* name;
    Kind kind;
    Default default_value;
    Exact exact;
    const char* annotation;  // annotation expression (see annotation.cpp), or nullptr
};

struct Signature {
    const char* name;  // the short name, used in every binding message
    const Parameter* parameters;
    int positional;  // positional-or-keyword parameters, the instance included
    int keyword_only;
    Shape shape;

    constexpr int count() const noexcept { return positional + keyword_only; }
};

// A parameter table the binder can serve: at most kMaxParameters rows, positional rows
// before keyword-only ones, defaults only on trailing positional rows and on every
// keyword-only row, and a one-row table only for a required positional parameter.
template <std::size_t N>
constexpr bool well_formed(const Parameter (&rows)[N]) noexcept {
    if (N == 0 || N > kMaxParameters) return false;
    bool keyword_only_seen = false;
    bool default_seen = false;
    for (const Parameter& row : rows) {
        if (row.name == nullptr || row.name[0] == '\0') return false;
        if (row.kind == Kind::KeywordOnly) {
            keyword_only_seen = true;
            if (row.default_value == Default::Required) return false;
        } else {
            if (keyword_only_seen) return false;
            if (row.default_value != Default::Required) {
                default_seen = true;
            } else if (default_seen) {
                return false;
            }
        }
    }
    return N != 1 || (rows[0].kind == Kind::Positional && rows[0].default_value == Default::Required);
}

template <std::size_t N>
constexpr Signature make_signature(const char* name, const Parameter (&rows)[N]) noexcept {
    int positional = 0;
    for (const Parameter& row : rows) positional += row.kind == Kind::Positional ? 1 : 0;
    return Signature{name, rows, positional, static_cast<int>(N) - positional,
                     N == 1 ? Shape::OneArgument : Shape::General};
}

// Per-function binding data prepared from a Signature when the function object is made.
// `names` and the positional `defaults` are borrowed from tuples the function owns;
// `kwdefaults` is the function's `__kwdefaults__` dict, read at every call that leaves a
// keyword-only parameter out, as a Python function reads it.
struct Binding {
    const Signature* signature = nullptr;
    int required = 0;     // leading positional parameters without a default
    unsigned tested = 0;  // bit p set: parameter p has an exact-type test
    PyObject* kwdefaults = nullptr;
    PyObject* names[kMaxParameters] = {};
    PyObject* defaults[kMaxParameters] = {};
};

// The values of one call: borrowed from the caller's arguments and the default tuple,
// except keyword-only defaults, which are owned for the length of the call because the
// `__kwdefaults__` dict can be changed while the call runs.
// Most calls own nothing, so only the slots marked in `owned_mask` are set and released.
class BoundValues {
public:
    PyObject* values[kMaxParameters];

    BoundValues() noexcept = default;
    BoundValues(const BoundValues&) = delete;
    BoundValues& operator=(const BoundValues&) = delete;
    ~BoundValues() {
        for (int p = 0; (owned_mask_ >> p) != 0; ++p) {
            if ((owned_mask_ & (1u << p)) != 0) Py_DECREF(owned_[p]);
        }
    }

    // Binds parameter `p` to a new reference to `value`, released when the call ends.
    void own(int p, PyObject* value) noexcept {
        if ((owned_mask_ & (1u << p)) != 0) Py_DECREF(owned_[p]);
        owned_[p] = Py_NewRef(value);
        owned_mask_ |= 1u << p;
        values[p] = value;
    }

private:
    PyObject* owned_[kMaxParameters];
    unsigned owned_mask_ = 0;
};

// The general case of `bind()`.
int bind_arguments(const Binding& binding, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   BoundValues& bound) noexcept;

// Fills every keyword-only parameter with its `__kwdefaults__` value.
int keyword_only_defaults(const Binding& binding, BoundValues& bound) noexcept;

// Runs the exact-type tests of the parameters marked in `binding.tested`.
int test_types(const Binding& binding, PyObject* const* values) noexcept;

// Copies the first `n` (0 to kMaxParameters) arguments. A loop of a variable count becomes
// a call of memcpy, which costs more than the few stores of one call's arguments.
inline void copy_arguments(PyObject** to, PyObject* const* from, Py_ssize_t n) noexcept {
    static_assert(kMaxParameters == 6, "copy_arguments has one case per parameter");
    switch (n) {
        case 6:
            to[5] = from[5];
            [[fallthrough]];
        case 5:
            to[4] = from[4];
            [[fallthrough]];
        case 4:
            to[3] = from[3];
            [[fallthrough]];
        case 3:
            to[2] = from[2];
            [[fallthrough]];
        case 2:
            to[1] = from[1];
            [[fallthrough]];
        case 1:
            to[0] = from[0];
            [[fallthrough]];
        default:
            break;
    }
}

// The positional defaults of every parameter (nullptr where there is none), then the
// `nargs` positional arguments over the first ones.
inline void take_positional(const Binding& binding, PyObject* const* args, Py_ssize_t nargs,
                            BoundValues& bound) noexcept {
    for (int p = 0; p < kMaxParameters; ++p) bound.values[p] = binding.defaults[p];
    copy_arguments(bound.values, args, nargs);
}

// Binds `args`/`kwnames` of a vectorcall into `bound` and runs the argument-type tests.
// Returns 0, or -1 with TypeError set. Inline for the common call without keywords and
// with an acceptable number of positional arguments.
inline int bind(const Binding& binding, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                BoundValues& bound) noexcept {
    const Signature& sig = *binding.signature;
    if (kwnames == nullptr && nargs >= binding.required && nargs <= sig.positional) {
        take_positional(binding, args, nargs, bound);
        if (sig.keyword_only != 0 && keyword_only_defaults(binding, bound) < 0) return -1;
        return binding.tested == 0 ? 0 : test_types(binding, bound.values);
    }
    return bind_arguments(binding, args, nargs, kwnames, bound);
}

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
void raise_argument_type(const char* name, const char* expected, PyObject* value) noexcept;

}  // namespace nembra
