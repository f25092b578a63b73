// OptimizationResult: the table of candidate designs that an optimization button returns.
#include "classes.hpp"
#include "dict_layout.hpp"
#include "rows.hpp"
#include "runtime.hpp"

namespace nembra {

namespace {

const char init_doc[] = R"(
        Container for the output of an :class:`~.parametrization.actions.OptimizationButton`.

        :param results: list of results, order is kept in user interface.
        :param result_column_names_input: specifies which input parameters should be shown the table.
                                          The parametrization class defined the label which is shown
        :param output_headers: specifies which results should be shown in the results table.
                                Key should match the key of the analysis_result inside each result.
                                Value is the corresponding label which the end user sees.
        :param image: image which is shown next to the results. Could be JPG, PNG or SVG.

        Example:

        .. code-block:: python

            params1 = {'tab': {'section': {'field1': 'a', 'field2': 5}}}
            params2 = {'tab': {'section': {'field1': 'b', 'field2': 8}}}
            analysis1 = {'result1': 10, 'result2': 20}
            analysis2 = {'result1': 100, 'result2': 150}

            results = [
                OptimizationResultElement(params1, analysis1),
                OptimizationResultElement(params2, analysis2),
            ]

            OptimizationResult(results, result_column_names_input=['field1'], output_headers={'result1': 'Result 1'})

        This renders as the following table for the end-user:

        +---------+---------+----------+
        |    #    | Field 1 | Result 1 |
        +=========+=========+==========+
        |    1    |    a    |    10    |
        +---------+---------+----------+
        |    2    |    b    |    100   |
        +---------+---------+----------+

        )";

const char serialize_doc[] =
    R"(Get the final results as {"optimization": [result1, result2]}, with results sorted by cost.)";

// Stores `value` itself when it is true, else what `make_empty` makes.
int store_or_empty(PyObject* self, PyObject* name, PyObject* value, Ref (*make_empty)()) noexcept {
    // PyObject_IsTrue returns -1 with an exception set when the value's truth test raises, so
    // nothing is stored. A falsy value such as None, or an empty list, is replaced by what
    // make_empty returns.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    // A true value is stored as the caller's own object. If make_empty fails, stored is empty and
    // -1 is returned without calling set_attr.
    Ref stored = truth ? Ref::borrow(value) : make_empty();
    return stored ? set_attr(self, name, stored.get()) : -1;
}

// One X entry per parameter, in call order: name, how it is passed, Required or a None default,
// the accepted type and the annotation text. NEMBRA_PARAMETERS builds from it the Init type whose
// members init reads.
#define INIT_PARAMETERS(X)                                                   \
    X(self, Positional, Required, Any, nullptr)                              \
    X(results, Positional, Required, Any, "List[OptimizationResultElement]") \
    X(result_column_names_input, Positional, None, Any, "List[str]")         \
    X(output_headers, Positional, None, Dict, "'dict'")                      \
    X(image, Positional, None, Any, "Union[PNGResult, JPGResult, SVGResult]")
NEMBRA_PARAMETERS(Init, INIT_PARAMETERS);

// __init__(self, results, result_column_names_input=None, output_headers=None, image=None)
Ref init(const Init& values) {
    // Attributes are set in this order: input column names, an empty result column names list,
    // output headers, the results, then the views list. A failure partway leaves the earlier
    // attributes on self and returns an empty Ref with the exception still set.
    PyObject* self = values.self;
    if (store_or_empty(self, names.str_result_column_names_input, values.result_column_names_input,
                       new_list) < 0) {
        return Ref();
    }
    // Whatever the arguments, result_column_names_result starts out here as a new empty list.
    Ref result_names = new_list();
    if (!result_names || set_attr(self, names.str_result_column_names_result, result_names.get()) < 0) {
        return Ref();
    }
    if (store_or_empty(self, names.str__output_headers, values.output_headers, new_dict) < 0) return Ref();
    // The results are stored as given, with no truth test, under the mangled private name that
    // rows() reads back.
    if (set_attr(self, names.str__OptimizationResult__results, values.results) < 0) return Ref();
    // A truthy image becomes the only element of _view_results. A falsy one, including the default
    // None, gives an empty list, so _serialize then emits empty definitions and data.
    const int has_image = PyObject_IsTrue(values.image);
    if (has_image < 0) return Ref();
    Ref views = Ref::steal(PyList_New(has_image ? 1 : 0));
    if (!views) return Ref();
    // PyList_SET_ITEM takes over a reference, so Py_NewRef gives the list its own reference to the
    // image.
    if (has_image) PyList_SET_ITEM(views.get(), 0, Py_NewRef(values.image));
    if (set_attr(self, names.str__view_results, views.get()) < 0) return Ref();
    return none();
}

// Calls `each(item)` for every item that iterating `iterable` yields. An exact list is read
// by index, as its iterator does, with its length read again at every step.
template <class Each>
int for_each(PyObject* iterable, Each&& each) noexcept {
    // tick() is checked before each item is handled. A negative result ends the walk with -1, just
    // as an error from each does.
    SignalCheck signals;
    if (PyList_CheckExact(iterable)) {
        // The size is read again at every step because each may run Python code that changes the
        // list; items appended meanwhile are visited, as a list iterator would visit them.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            // The item is held for the whole callback, so the list dropping it during the call
            // cannot free it.
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            if (signals.tick() < 0 || each(item.get()) < 0) return -1;
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check below tells
    // the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (signals.tick() < 0 || each(item.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// [{"label": "", "type": vr._view_type_name} for vr in self._view_results]
Ref view_definitions(PyObject* self) noexcept {
    Ref views = attr(self, names.str__view_results);
    Ref definitions = new_list();
    if (!views || !definitions) return Ref();
    const int done = for_each(views.get(), [&](PyObject* view) {
        Ref definition = new_dict();
        if (!definition || dict_set_str(definition.get(), names.str_label, names.text_empty) < 0) return -1;
        Ref type = attr(view, names.str__view_type_name);
        if (!type || dict_set_str(definition.get(), names.str_type, type.get()) < 0) return -1;
        return PyList_Append(definitions.get(), definition.get());
    });
    // Any failing item discards the partly built list, and the caller sees an empty Ref.
    return done < 0 ? Ref() : std::move(definitions);
}

// [vr._serialize() for vr in self._view_results]
Ref view_data(PyObject* self) noexcept {
    Ref views = attr(self, names.str__view_results);
    Ref data = new_list();
    if (!views || !data) return Ref();
    const int done = for_each(views.get(), [&](PyObject* view) {
        // Each view's _serialize is called with no arguments, and the results are appended in view
        // order.
        Ref serialized = call_method(view, names.str__serialize);
        return serialized ? PyList_Append(data.get(), serialized.get()) : -1;
    });
    return done < 0 ? Ref() : std::move(data);
}

// [r._serialize(self._output_headers) for r in self.__results]
//
// A row whose `_serialize` is the module's own (found on its type, not shadowed by the
// instance) runs that function's body directly, as the call would, with the header keys
// kept across rows.
Ref rows(PyObject* self) noexcept {
    Ref results = attr(self, names.str__OptimizationResult__results);
    Ref rows = new_list();
    if (!results || !rows) return Ref();
    // header_keys is shared by every run_row call, so later rows can reuse the keys found for
    // earlier ones. row_method keeps what learn() recorded for later items.
    HeaderCache header_keys;
    RowMethod row_method;
    Py_ssize_t taken = 0;
    const int done = for_each(results.get(), [&](PyObject* result) {
        ++taken;
        Ref row;
        // When row_method recognises the result from what it learned earlier, the attribute lookup
        // of _serialize is skipped.
        if (PyObject* known = row_method.known(result)) {
            Ref method = Ref::borrow(known);  // held through the call, as a looked-up method is
            // _output_headers is read again for every row, as the Python expression would read it,
            // so a row that changes it affects the rows after it.
            Ref headers = attr(self, names.str__output_headers);
            if (!headers) return -1;
            row = run_row(method.get(), result, headers.get(), header_keys);
        } else {
            Method serialize = lookup_method(result, names.str__serialize);
            if (!serialize) return -1;
            Ref headers = attr(self, names.str__output_headers);
            if (!headers) return -1;
            PyObject* method = serialize.callable.get();
            PyObject* bound_to = serialize.self;
            // A bound method whose __self__ is the result itself is unwrapped to its function, so
            // that is_row_serializer can recognise it. This case is not learned.
            if (bound_to == nullptr && PyMethod_Check(method) && PyMethod_GET_SELF(method) == result) {
                bound_to = result;
                method = PyMethod_GET_FUNCTION(method);
            } else if (!PyList_CheckExact(results.get()) || taken < PyList_GET_SIZE(results.get())) {
                row_method.learn(result, method, bound_to);  // for the rows to come
            }
            // The direct path is used only when the function applies to the result itself and is
            // the module's row serializer. Anything else is called normally with the headers as
            // its one argument.
            row = bound_to == result && is_row_serializer(method)
                      ? run_row(method, result, headers.get(), header_keys)
                      : serialize(headers.get());
        }
        return row ? PyList_Append(rows.get(), row.get()) : -1;
    });
    return done < 0 ? Ref() : std::move(rows);
}

// list(self._output_headers.values()). The values of an exact dict, whose `values` cannot be
// replaced, are listed at once, as its values view would yield them.
Ref header_labels(PyObject* self) noexcept {
    Ref headers = attr(self, names.str__output_headers);
    if (!headers) return headers;
    // PyDict_Values returns a new list of the values in the dict's order.
    if (PyDict_CheckExact(headers.get())) return Ref::steal(PyDict_Values(headers.get()));
    // For other mappings, values() is called and its result is iterated into a list.
    Ref values = call_method(headers.get(), names.str_values);
    if (!values) return values;
    return Ref::steal(PySequence_List(values.get()));
}

#define SERIALIZE_PARAMETERS(X) X(self, Positional, Required, Any, nullptr)
NEMBRA_PARAMETERS(Serialize, SERIALIZE_PARAMETERS);

// _serialize(self)
Ref serialize(const Serialize& values) {
    PyObject* self = values.self;
    // Both view lists are built before output is created, so a failure in them leaves no partial
    // dict behind.
    Ref definitions = view_definitions(self);
    if (!definitions) return Ref();
    Ref data = view_data(self);
    if (!data) return Ref();

    Ref output = new_dict();
    if (!output) return Ref();
    // Keys go in as input_columns, optimization, output_headers, views, which is the order a
    // caller iterating the dict sees.
    Ref input_columns = attr(self, names.str_result_column_names_input);
    if (!input_columns || dict_set_str(output.get(), names.str_input_columns, input_columns.get()) < 0) {
        return Ref();
    }
    Ref optimization = rows(self);
    if (!optimization || dict_set_str(output.get(), names.str_optimization, optimization.get()) < 0)
        return Ref();
    Ref labels = header_labels(self);
    if (!labels || dict_set_str(output.get(), names.str_output_headers, labels.get()) < 0) return Ref();

    // Groups the definitions and data lists built at the start from the two passes over
    // _view_results.
    Ref views = new_dict();
    if (!views || dict_set_str(views.get(), names.str_definitions, definitions.get()) < 0 ||
        dict_set_str(views.get(), names.str_data, data.get()) < 0 ||
        dict_set_str(output.get(), names.str_views, views.get()) < 0) {
        return Ref();
    }
    return output;
}

// Each entry pairs a parameter type with its function, the Python name, the return annotation and
// the docstring; define_class takes this table below.
constexpr FunctionSpec methods[] = {
    define_function<Init, init>("__init__", nullptr, init_doc),
    define_function<Serialize, serialize>("_serialize", "Dict[str, Any]", serialize_doc),
};

}  // namespace

// Has external linkage, so other units can refer to this class spec.
const ClassSpec optimization_result_class = define_class("OptimizationResult", true, nullptr, methods);

}  // namespace nembra
