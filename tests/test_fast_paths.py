"""The shortcuts of the constructors and small methods give what the plain paths give.

Attribute reads and stores of the module's methods remember where an attribute of a class
lives in its instances' values, per class state; keyword arguments are first matched by
identity. Each test warms a shortcut up, then changes what it relies on (the class, the
instance's storage, the keyword objects) and checks that the result is the one Python
gives for the same code.
"""

import sys

import pytest

from nembra.result import NembraResult, OptimizationResult, OptimizationResultElement, SetParamsResult

WARM = 50  # calls that make every shortcut learn its place


def warm(cls, *args):
    for _ in range(WARM):
        obj = cls(*args)
    return obj


class Sub(SetParamsResult):
    pass


def fresh_subclass():
    return type("Fresh", (SetParamsResult,), {})


# --- the class changes after the places were learnt ------------------------------------


def test_property_added_later_takes_reads_and_stores():
    cls = fresh_subclass()
    obj = warm(cls, {"a": 1})
    assert obj.get("a") == 1
    seen = []
    cls._data = property(lambda self: {"a": "from property"}, lambda self, value: seen.append(value))
    again = cls({"a": 2})
    assert seen == [{"a": 2}]
    assert "_data" not in vars(again)
    assert again.get("a") == "from property"
    assert obj.get("a") == "from property"


def test_descriptor_whose_type_gains_set_later():
    cls = fresh_subclass()
    warm(cls, {"a": 1})

    class Holder:
        pass

    stored = []
    cls._data = Holder()  # not a data descriptor: the instance's own value wins
    obj = cls({"a": 1})
    assert obj.get("a") == 1
    Holder.__set__ = lambda self, instance, value: stored.append(value)
    Holder.__get__ = lambda self, instance, owner: {"a": "descriptor"}
    cls({"a": 3})
    assert stored == [{"a": 3}]
    assert obj.get("a") == "descriptor"


def test_setattr_and_getattribute_added_later():
    cls = fresh_subclass()
    obj = warm(cls, {"a": 1})
    calls = []

    def setattr_(self, name, value):
        calls.append(("set", name))
        object.__setattr__(self, name, value)

    def getattribute(self, name):
        calls.append(("get", name))
        return object.__getattribute__(self, name)

    cls.__setattr__ = setattr_
    cls.__getattribute__ = getattribute
    obj = cls({"a": 2})
    assert obj.get("a") == 2
    assert calls == [("set", "_data"), ("get", "get"), ("get", "_data")]


def test_slots_subclass_stores_in_its_slot():
    class Slotted(SetParamsResult):
        __slots__ = ("_data",)

    warm(Sub, {"a": 1})
    obj = warm(Slotted, {"a": 1})
    assert obj.get("a") == 1
    assert "_data" not in vars(obj)
    assert Slotted.__dict__["_data"].__get__(obj) == {"a": 1}


# --- the instance's storage changes ----------------------------------------------------


def test_store_after_the_dict_was_made_is_seen_by_the_dict():
    obj = warm(SetParamsResult, {"a": 1})
    attributes = obj.__dict__
    SetParamsResult.__init__(obj, {"a": 2})
    assert attributes == {"_data": {"a": 2}}
    assert obj.__dict__ is attributes
    assert obj.get("a") == 2
    attributes["_data"] = {"a": 3}
    assert obj.get("a") == 3


def test_deleted_attribute_is_missing_again():
    obj = warm(SetParamsResult, {"a": 1})
    obj.get("a")
    del obj._data
    with pytest.raises(AttributeError, match="_data"):
        obj.get("a")
    SetParamsResult.__init__(obj, {"a": 4})
    assert obj.get("a") == 4
    assert vars(obj) == {"_data": {"a": 4}}


def test_class_assignment_between_classes_with_other_key_orders():
    first = type("First", (SetParamsResult,), {})
    second = type("Second", (SetParamsResult,), {})
    # Second's instances learn other attributes first, so "_data" has another place.
    for _ in range(WARM):
        other = second.__new__(second)
        other.x, other.y = 1, 2
        SetParamsResult.__init__(other, {"k": "second"})
    obj = warm(first, {"k": "first"})
    assert obj.get("k") == "first"
    obj.__class__ = second
    assert obj.get("k") == "first"
    SetParamsResult.__init__(obj, {"k": "moved"})
    assert obj.get("k") == "moved"
    assert vars(obj) == {"_data": {"k": "moved"}}


@pytest.mark.parametrize("classes", [3, 5])
def test_many_classes_alternating_on_one_name(classes):
    kinds = [type(f"Kind{i}", (SetParamsResult,), {"extra": i}) for i in range(classes)]
    objs = []
    for round_ in range(4):
        for i, cls in enumerate(kinds):
            obj = cls.__new__(cls)
            for j in range(i):  # a different place for "_data" in each class
                setattr(obj, f"a{j}", j)
            SetParamsResult.__init__(obj, {"k": (round_, i)})
            objs.append((obj, (round_, i)))
    for obj, expected in objs:
        assert obj.get("k") == expected
        assert list(vars(obj))[-1] == "_data"


def test_insertion_order_and_values_of_a_reinitialised_instance():
    a, b = object(), object()
    result = warm(NembraResult, a, None, None)
    NembraResult.__init__(result, None, b, None, optimization_result=b)
    assert list(vars(result).items()) == [
        ("_optimization_result", b),
        ("_set_params_result", b),
        ("_download_result", None),
    ]


def test_replaced_values_are_released():
    value, other = object(), object()
    result = warm(OptimizationResultElement, {}, None)
    before = sys.getrefcount(value)
    for _ in range(WARM):
        OptimizationResultElement.__init__(result, value, None)
    assert sys.getrefcount(value) == before + 1
    OptimizationResultElement.__init__(result, other, None)
    assert sys.getrefcount(value) == before


def test_finalizer_of_a_replaced_value_sees_the_new_value():
    seen = []
    result = warm(NembraResult, None, None, None)

    class Watch:
        def __del__(self):
            seen.append(result._download_result)

    NembraResult.__init__(result, None, None, Watch())
    NembraResult.__init__(result, None, None, "new")
    assert seen == ["new"]


def test_table_attributes_in_order():
    rows = [OptimizationResultElement({}, {"a": 1})]
    table = warm(OptimizationResult, rows, ["x"], {"a": "A"}, None)
    assert list(vars(table)) == [
        "result_column_names_input",
        "result_column_names_result",
        "_output_headers",
        "_OptimizationResult__results",
        "_view_results",
    ]
    assert table._OptimizationResult__results is rows


# --- keywords that are not the interned parameter names --------------------------------


def built(text):
    """An equal str that is not the interned object."""
    return "".join(list(text))


@pytest.mark.parametrize(
    "keywords",
    [
        ["optimization_result", "set_params_result", "download_result"],
        [built("optimization_result"), "set_params_result", built("download_result")],
        [built("set_params_result"), built("optimisation_result")],
    ],
)
def test_keywords_bind_alike_interned_or_not(keywords):
    values = {name: object() for name in keywords}
    result = NembraResult(**values)
    expected = {"_optimization_result": None, "_set_params_result": None, "_download_result": None}
    for name, value in values.items():
        field = {
            "optimization_result": "_optimization_result",
            "optimisation_result": "_optimization_result",
            "set_params_result": "_set_params_result",
            "download_result": "_download_result",
        }[name]
        expected[field] = value
    assert vars(result) == expected


@pytest.mark.parametrize(
    "args, keywords, message",
    [
        ((None,), {built("optimisation_result"): 1}, "__init__() got multiple values for keyword argument 'optimisation_result'"),
        ((None,), {"optimisation_result": 1}, "__init__() got multiple values for keyword argument 'optimisation_result'"),
        ((), {"download_result": 1, "other": 2}, "__init__() got an unexpected keyword argument 'other'"),
        ((), {built("download_result"): 1, "other": 2}, "__init__() got an unexpected keyword argument 'other'"),
    ],
)
def test_keyword_errors_alike_interned_or_not(args, keywords, message):
    with pytest.raises(TypeError) as error:
        NembraResult(*args, **keywords)
    assert str(error.value) == message


def test_missing_required_reported_when_all_keywords_match():
    with pytest.raises(TypeError) as error:
        OptimizationResultElement(analysis_result={})
    assert str(error.value) == "__init__() takes at least 2 positional arguments (1 given)"
