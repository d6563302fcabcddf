"""The binding layer, through the test-only module: argument matching and
conversion texts, borrows, PanicException, properties, slots, class
declarations, the garbage collector and thread-bound objects."""

import collections
import gc
import importlib
import inspect
import os
import pathlib
import signal
import subprocess
import sys
import threading
import types
import weakref

import numpy
import pytest

from helpers import raised, run_in_thread
import qxpyobjects._qxobjects_testing as t

MODULE = "qxpyobjects._qxobjects_testing"
UNSENDABLE = "_qxobjects_testing::Unsendable"


def panic_type():
    return type(raised(lambda: t.fail_internal("")))


class Box:
    """A plain Python object that can be weakly referenced."""


# ---- argument matching -------------------------------------------------------

COUNTER = t.Counter(1)

ARGUMENT_ERRORS = [
    (lambda: t.bytes_and_flag(), "bytes_and_flag() missing 1 required positional argument: 'data'"),
    (lambda: t.bytes_and_flag(b"", True, 3), "bytes_and_flag() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: t.bytes_and_flag(raw=True), "bytes_and_flag() got an unexpected keyword argument 'raw'"),
    (lambda: t.bytes_and_flag(b"", raw=True), "bytes_and_flag() got an unexpected keyword argument 'raw'"),
    (lambda: t.bytes_and_flag(b"", data=b""), "bytes_and_flag() got multiple values for argument 'data'"),
    (lambda: t.bytes_and_flag(raw_str=True), "bytes_and_flag() missing 1 required positional argument: 'data'"),
    (lambda: t.three(), "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda: t.three(1), "three() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda: t.three(1, c=3), "three() missing 1 required positional argument: 'b'"),
    (lambda: t.three(1, 2, 3, 4), "three() takes 3 positional arguments but 4 were given"),
    (lambda: t.three(1, 2, 3, d=4), "three() got an unexpected keyword argument 'd'"),
    (lambda: t.three(1, 2, 3, **{"d\0e": 4}), "three() got an unexpected keyword argument 'd\0e'"),
    (lambda: t.named(1), "named() takes 0 positional arguments but 1 was given"),
    (lambda: t.named(), "named() missing 1 required keyword argument: 'key'"),
    (lambda: t.keywords(1, 2), "keywords() takes 1 positional arguments but 2 were given"),
    (lambda: t.keywords(1), "keywords() missing 1 required keyword argument: 'key'"),
    (lambda: t.keywords(flag=True), "keywords() missing 1 required positional argument: 'a'"),
    (lambda: t.keywords(1, key=2, a=3), "keywords() got multiple values for argument 'a'"),
    (lambda: t.positional(a=1, b=2),
     "positional() got some positional-only arguments passed as keyword arguments: 'a' and 'b'"),
    (lambda: t.positional(1, b=2),
     "positional() got some positional-only arguments passed as keyword arguments: 'b'"),
    (lambda: t.positional(1, 2, c=3, d=4), "positional() got an unexpected keyword argument 'd'"),
    (lambda: t.positional(1, 2, 3, 4), "positional() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: t.Counter(1, 2), "Counter.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: t.Counter(stop=2), "Counter.__new__() got an unexpected keyword argument 'stop'"),
    (lambda: t.Counter(1, start=1), "Counter.__new__() got multiple values for argument 'start'"),
    (lambda: t.Frozen(), "Frozen.__new__() missing 1 required positional argument: 'value'"),
    (lambda: t.Unsendable(**{"obj": 1, "x": 2}), "Unsendable.__new__() got an unexpected keyword argument 'x'"),
    (lambda: COUNTER.add(), "Counter.add() missing 1 required positional argument: 'n'"),
    (lambda: COUNTER.add(1, 2), "Counter.add() takes 1 positional arguments but 2 were given"),
    (lambda: COUNTER.add(m=1), "Counter.add() got an unexpected keyword argument 'm'"),
    (lambda: t.Counter.make(), "Counter.make() missing 1 required positional argument: 'value'"),
    (lambda: COUNTER.get(1), "Counter.get() takes no arguments (1 given)"),
    (lambda: t.nothing(1), f"{MODULE}.nothing() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    error = raised(call)
    assert type(error) is TypeError
    assert str(error) == message
    assert not hasattr(error, "__notes__")


def test_arguments_by_position_and_keyword():
    assert t.bytes_and_flag(b"ab") == (b"ab", False)
    assert t.bytes_and_flag(data=b"ab", raw_str=True) == (b"ab", True)
    assert t.bytes_and_flag(raw_str=True, data=b"x") == (b"x", True)
    assert t.three(1, c=3, b=2) == (1, 2, 3)
    assert t.keywords(1, key=2) == (1, 2, False)
    assert t.keywords(a=1, flag=True, key=2) == (1, 2, True)
    assert t.positional(1, 2) == (1, 2, None)
    assert t.positional(1, 2, c=3) == (1, 2, 3)
    assert t.named(key=5) == 5
    assert t.Counter().get() == 0
    assert t.Counter(start=4).get() == 4
    assert t.Counter(**{"start": 6}).get() == 6


def test_text_signatures_come_from_the_docstrings():
    assert t.bytes_and_flag.__text_signature__ == "(data, raw_str=False)"
    assert str(inspect.signature(t.positional)) == "(a, b, /, c=None)"
    assert str(inspect.signature(t.keywords)) == "(a, *, key, flag=False)"
    assert str(inspect.signature(t.Counter.add)) == "(self, /, n)"
    assert str(inspect.signature(t.Counter.make)) == "(value)"
    assert t.Counter.__text_signature__ == "(start=0)"
    assert t.Counter.__doc__ == "Счётчик для проверки привязок."
    assert t.Sealed.__text_signature__ is None
    assert t.Sealed.__doc__ == "Объект без конструктора."
    assert t.three.__module__ == MODULE
    assert t.three.__self__ is t


# ---- argument conversion -------------------------------------------------------


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


CONVERSION_ERRORS = [
    (lambda: t.bytes_and_flag("s"), TypeError, "'str' object is not an instance of 'bytes'", "data"),
    (lambda: t.bytes_and_flag(None), TypeError, "'None' is not an instance of 'bytes'", "data"),
    (lambda: t.bytes_and_flag(bytearray(b"x")), TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: t.bytes_and_flag(b"", 1), TypeError, "'int' object is not an instance of 'bool'", "raw_str"),
    (lambda: t.bytes_and_flag(b"", None), TypeError, "'None' is not an instance of 'bool'", "raw_str"),
    (lambda: t.convert(flag=numpy.int64(1)), TypeError, "'int64' object is not an instance of 'bool'", "flag"),
    (lambda: t.convert(text=b"x"), TypeError, "'bytes' object is not an instance of 'str'", "text"),
    (lambda: t.convert(text="\ud800"), UnicodeEncodeError, None, "text"),
    (lambda: t.convert(items=(1,)), TypeError, "'tuple' object is not an instance of 'list'", "items"),
    (lambda: t.convert(mapping=[]), TypeError, "'list' object is not an instance of 'dict'", "mapping"),
    (lambda: t.convert(count="1"), TypeError, "'str' object cannot be interpreted as an integer", "count"),
    (lambda: t.convert(count=2**63), OverflowError, "Python int too large to convert to C long", "count"),
    (lambda: t.convert(size=-1), OverflowError, "can't convert negative int to unsigned", "size"),
    (lambda: t.convert(size=2**64), OverflowError, None, "size"),
    (lambda: t.convert(size=1.5), TypeError, "'float' object cannot be interpreted as an integer", "size"),
    (lambda: t.convert(small=256), OverflowError, "out of range integral type conversion attempted", "small"),
    (lambda: t.convert(small=-1), OverflowError, "out of range integral type conversion attempted", "small"),
    (lambda: t.convert(small=2**70), OverflowError, "out of range integral type conversion attempted", "small"),
    (lambda: t.convert(small=-(2**70)), OverflowError, "out of range integral type conversion attempted", "small"),
    (lambda: t.convert(ratio="x"), TypeError, "must be real number, not str", "ratio"),
    (lambda: t.convert(either=1), TypeError, "'int' object is not an instance of 'Counter | dict | None'", "either"),
    (lambda: t.convert(either=[]), TypeError, "'list' object is not an instance of 'Counter | dict | None'", "either"),
    (lambda: t.convert(label=1), TypeError, "'int' object is not an instance of 'str'", "label"),
    (lambda: COUNTER.add("x"), TypeError, "'str' object cannot be interpreted as an integer", "n"),
    (lambda: COUNTER.absorb(1), TypeError, "'int' object is not an instance of 'Counter'", "other"),
    (lambda: COUNTER.absorb(None), TypeError, "'None' is not an instance of 'Counter'", "other"),
    (lambda: COUNTER.absorb(t.Frozen(1)), TypeError, "'Frozen' object is not an instance of 'Counter'", "other"),
    (lambda: t.Frozen("x"), TypeError, "'str' object cannot be interpreted as an integer", "value"),
    (lambda: setattr(COUNTER, "value", "x"), TypeError, "'str' object cannot be interpreted as an integer", "value"),
    (lambda: COUNTER[1], TypeError, "'int' object is not an instance of 'str'", "key"),
    (lambda: COUNTER.__setitem__("k", "v"), TypeError, "'str' object cannot be interpreted as an integer", "value"),
    (lambda: COUNTER.__delitem__(1), TypeError, "'int' object is not an instance of 'str'", "key"),
    (lambda: "x" in COUNTER, TypeError, "'str' object cannot be interpreted as an integer", "item"),
]


@pytest.mark.parametrize("call, kind, message, param", CONVERSION_ERRORS)
def test_conversion_errors_carry_the_parameter_note(call, kind, message, param):
    error = raised(call)
    assert type(error) is kind
    if message is not None:
        assert str(error) == message
    assert error.__notes__ == [f"while processing '{param}'"]


def test_accepted_argument_types():
    assert t.bytes_and_flag(BytesSub(b"x")) == (b"x", False)
    data = bytes(range(256))
    assert t.bytes_and_flag(data)[0] == data
    assert t.convert(text=StrSub("é")) == {"text": "é", "label": None}
    items, mapping = ListSub([1]), DictSub(a=1)
    converted = t.convert(items=items, mapping=mapping)
    assert converted["items"] is items and converted["mapping"] is mapping
    assert t.convert(count=-(2**63), size=2**64 - 1, small=255, ratio=1) == {
        "count": -(2**63), "size": 2**64 - 1, "small": 255, "ratio": 1.0, "label": None}
    assert t.convert(count=True)["count"] == 1
    assert t.convert(either=t.Counter(), label=None)["either"] == "Counter"
    assert t.convert(either={})["either"] == "dict"
    assert t.convert(either=None)["either"] == "None"
    assert t.convert(label="x")["label"] == "x"


@pytest.mark.parametrize("value, expected", [
    (True, True), (False, False),
    (numpy.bool_(True), True), (numpy.bool_(False), False), (numpy.True_, True),
])
def test_bool_accepts_only_bools(value, expected):
    assert t.convert(flag=value)["flag"] is expected


@pytest.mark.parametrize("value", [1, 0, None, "", 1.0, numpy.int8(1)])
def test_bool_refuses_other_types(value):
    error = raised(lambda: t.convert(flag=value))
    assert type(error) is TypeError
    assert error.__notes__ == ["while processing 'flag'"]


def test_conversion_runs_in_parameter_order():
    error = raised(lambda: t.convert(items=1, data=2))
    assert error.__notes__ == ["while processing 'data'"]


# ---- results --------------------------------------------------------------------


def test_results_are_converted_by_type():
    shared = bytes(range(40))
    got = t.results(shared)
    expected = (
        "view", "owned", b"view", b"owned", b"\x01\x02", b"buffer", shared, True, 65, 255,
        -(2**7), -(2**15), 2**16 - 1, -(2**31), 2**32 - 1, -(2**63), 2**64 - 1, 0.5, 1.25,
        None, "some", 2**64 - 1, None, (7, "pair"),
    )
    assert got == expected
    assert [type(item) for item in got] == [type(item) for item in expected]
    assert got[6] is shared  # handed back as the object it was shared from


@pytest.mark.parametrize("data, expected", [
    (b"", ""), (b"abc", "abc"), ("é€😀".encode(), "é€😀"), (b"a\0b", "a\0b"),
])
def test_text_results_decode_utf8(data, expected):
    assert t.text_result(data) == expected


@pytest.mark.parametrize("data", [b"\xff", b"\xed\xa0\x80", b"a\xc3"])
def test_text_results_refuse_invalid_utf8(data):
    error = raised(lambda: t.text_result(data))
    assert type(error) is UnicodeDecodeError and error.object == data


# ---- borrows -------------------------------------------------------------------


def test_borrow_conflicts_reached_through_callbacks():
    c = t.Counter(1)
    assert c.with_shared(lambda: c.get()) == 1
    assert c.with_shared(lambda: c.with_shared(lambda: c.value)) == 1
    conflicts = [
        (c.with_shared, lambda: c.add(1), "Already borrowed"),
        (c.with_shared, lambda: setattr(c, "value", 2), "Already borrowed"),
        (c.with_shared, lambda: c.__setitem__("k", 2), "Already borrowed"),
        (c.with_shared, lambda: next(c), "Already borrowed"),
        (c.with_exclusive, lambda: c.get(), "Already mutably borrowed"),
        (c.with_exclusive, lambda: c.value, "Already mutably borrowed"),
        (c.with_exclusive, lambda: len(c), "Already mutably borrowed"),
        (c.with_exclusive, lambda: bool(c), "Already mutably borrowed"),
        (c.with_exclusive, lambda: 1 in c, "Already mutably borrowed"),
        (c.with_exclusive, lambda: c["k"], "Already mutably borrowed"),
        (c.with_exclusive, lambda: repr(c), "Already mutably borrowed"),
        (c.with_exclusive, lambda: iter(c), "Already mutably borrowed"),
        (c.with_exclusive, lambda: c == 1, "Already mutably borrowed"),
        (c.with_exclusive, lambda: c.add(1), "Already borrowed"),
    ]
    for hold, reach, message in conflicts:
        error = raised(lambda: hold(reach))
        assert type(error) is RuntimeError
        assert str(error) == message
        assert c.add(0) == 1  # given back


def test_borrow_order_is_chosen_per_member():
    c = t.Counter(2)
    # Converting first: the argument's shared borrow is held, so the
    # receiver's exclusive borrow is refused (RuntimeError).
    error = raised(lambda: c.absorb(c))
    assert type(error) is RuntimeError and str(error) == "Already borrowed"
    # Borrowing first: the receiver is held exclusively, and the argument's
    # borrow cannot be refused (PanicException).
    error = raised(lambda: c.absorb_borrow_first(c))
    assert type(error) is panic_type() and str(error) == "Already mutably borrowed: PyBorrowError"
    other = t.Counter(3)
    c.absorb(other)
    c.absorb_borrow_first(other)
    assert c.get() == 8 and other.get() == 3


def test_borrow_of_an_argument_cannot_be_refused():
    c = t.Counter(1)
    error = raised(lambda: c.with_exclusive(lambda: t.convert(either=c)))
    assert type(error) is panic_type()
    assert str(error) == "Already mutably borrowed: PyBorrowError"
    assert c.with_shared(lambda: t.convert(either=c))["either"] == "Counter"


def test_borrows_are_given_back_after_every_error_path():
    c = t.Counter(1)
    failures = [
        lambda: c.add("x"),                                     # argument conversion
        lambda: c.with_exclusive(lambda: 1 / 0),                # body fails with Python's error
        lambda: c.with_exclusive(lambda: t.fail_internal("x")), # panic crossing the body
        lambda: c.with_shared(lambda: c.add(1)),                # nested refusal
        lambda: c.absorb(c),                                    # receiver refused after argument borrow
        lambda: c.absorb_borrow_first(c),                       # argument refused after receiver borrow
        lambda: setattr(c, "value", None),                      # setter conversion
        lambda: c[None],                                        # slot conversion
        lambda: len(t.Counter(-1)),                             # slot body error
    ]
    for failure in failures:
        raised(failure)
        assert c.add(0) == 1
        assert c.with_shared(lambda: c.get()) == 1


def test_a_borrow_held_on_one_thread_is_refused_on_another():
    c = t.Counter(1)
    inside, release = threading.Barrier(2), threading.Barrier(2)
    seen = []

    def hold():
        c.with_exclusive(lambda: (inside.wait(), release.wait()))

    thread = threading.Thread(target=hold)
    thread.start()
    inside.wait()
    try:
        seen.append(raised(c.get))
    finally:
        release.wait()
        thread.join()
    assert type(seen[0]) is RuntimeError and str(seen[0]) == "Already mutably borrowed"
    assert c.add(1) == 2


def test_frozen_classes_have_no_borrow_flag():
    f = t.Frozen(7)
    assert f.value == 7
    assert f.with_callback(lambda: f.same(f)) is True
    assert not f.same(t.Frozen(8))
    assert raised(lambda: setattr(f, "value", 1)).__class__ is AttributeError


# ---- PanicException ------------------------------------------------------------


def test_internal_failure_is_panic_exception():
    error = raised(lambda: t.fail_internal("boom"))
    panic = type(error)
    assert panic.__module__ == "pyo3_runtime"
    assert panic.__qualname__ == "PanicException"
    assert panic.__bases__ == (BaseException,)
    assert panic.__doc__
    assert not isinstance(error, Exception)
    assert error.args == ("boom",)
    assert type(raised(lambda: t.fail_internal("again"))) is panic


def test_panic_is_not_caught_by_except_exception():
    with pytest.raises(BaseException) as info:
        try:
            t.fail_internal("x")
        except Exception:  # noqa: BLE001 - the point of the test
            pytest.fail("PanicException was caught as an Exception")
    assert type(info.value) is panic_type()


def test_other_internal_failures():
    assert type(raised(t.fail_alloc)) is MemoryError
    error = raised(t.fail_unknown)
    assert type(error) is panic_type() and str(error) == "native code failed without a message"
    error = raised(t.fail_silently)
    assert type(error) is panic_type() and str(error) == "native code reported a failure without an exception"


def test_panic_from_python_code_crosses_the_next_guard_as_a_new_panic(capfd):
    inner = []

    def fail():
        try:
            t.fail_internal("inner failure")
        except BaseException as error:
            inner.append(error)
            raise

    error = raised(lambda: t.call(fail))
    assert type(error) is panic_type()
    assert str(error) == "inner failure"
    assert error is not inner[0]
    err = capfd.readouterr().err
    assert "PanicException raised in Python code is passing back through native code" in err
    assert "Traceback" in err and "in fail" in err and "PanicException: inner failure" in err


def test_panic_raised_by_python_itself_is_resumed_too(capfd):
    panic = panic_type()

    def fail():
        raise panic("made in Python")

    error = raised(lambda: t.call(fail))
    assert type(error) is panic and str(error) == "made in Python"
    assert "made in Python" in capfd.readouterr().err


def test_unchecked_panic_is_resumed_by_the_guard(capfd):
    error = raised(lambda: t.call_unchecked(lambda: t.fail_internal("unchecked")))
    assert type(error) is panic_type() and str(error) == "unchecked"
    assert "PanicException: unchecked" in capfd.readouterr().err
    original = KeyError("k")

    def fail():
        raise original

    assert raised(lambda: t.call_unchecked(fail)) is original


def test_panic_from_a_converter_is_resumed_without_a_note(capfd):
    class Index:
        def __index__(self):
            t.fail_internal("from __index__")

    error = raised(lambda: t.convert(count=Index()))
    assert type(error) is panic_type() and str(error) == "from __index__"
    assert not hasattr(error, "__notes__")
    assert "from __index__" in capfd.readouterr().err


def test_python_exceptions_pass_through_unchanged():
    original = ValueError("mine")

    def fail():
        raise original

    assert raised(lambda: t.call(fail)) is original
    assert t.call(lambda: 5) == 5


# ---- properties ----------------------------------------------------------------


def test_properties():
    c = t.Counter(3)
    assert c.value == 3 and c.doubled == 6
    c.value = 5
    assert c.get() == 5 and c.doubled == 10
    assert t.Counter.value.__doc__ == "Текущее значение."
    error = raised(lambda: delattr(c, "value"))
    assert type(error) is AttributeError and str(error) == "property has no deleter"
    for change in (lambda: setattr(c, "doubled", 1), lambda: delattr(c, "doubled")):
        error = raised(change)
        assert type(error) is AttributeError
        assert str(error) == f"attribute 'doubled' of '{MODULE}.Counter' objects is not writable"
    assert c.value == 5


def test_instances_take_no_new_attributes_and_no_weak_references():
    for obj in (t.Counter(), t.Frozen(1), t.Holder(), t.Base(1), t.make_sealed(1), t.Unsendable(1)):
        error = raised(lambda: setattr(obj, "extra", 1))
        assert type(error) is AttributeError
        assert type(raised(lambda: weakref.ref(obj))) is TypeError


# ---- slots ---------------------------------------------------------------------


def test_slot_families():
    c = t.Counter(3)
    assert len(c) == 3
    assert bool(c) and not bool(t.Counter(0))
    assert 2 in c and 4 not in c
    assert c["ab"] == 6
    c["k"] = 9
    assert c.get() == 9
    del c["k"]
    assert c.get() == 0
    assert repr(t.Counter(4)) == "Counter(4)"
    assert list(t.Counter(3)) == [3, 2, 1]
    error = raised(lambda: len(t.Counter(-1)))
    assert type(error) is ValueError and str(error) == "negative counter has no length"


def test_await_slot():
    async def wait(obj):
        return await obj

    coroutine = wait(t.Counter(2))
    assert coroutine.send(None) == 2
    assert coroutine.send(None) == 1
    with pytest.raises(StopIteration):
        coroutine.send(None)


def test_rich_comparison_answers_declared_operators_only():
    c = t.Counter(2)
    assert c == 2 and not c == 3
    assert c != 3 and not c != 2
    assert c < 3 and not c < 2
    assert 3 > c  # reflected
    assert (c == "2") is False  # NotImplemented: identity fallback
    assert c != "2"
    for compare in (lambda: c <= 3, lambda: c >= 1):
        assert type(raised(compare)) is TypeError
    error = raised(lambda: hash(c))
    assert type(error) is TypeError and "unhashable" in str(error)


# ---- class declarations --------------------------------------------------------


def test_class_names():
    for cls in (t.Counter, t.Frozen, t.Holder, t.Base, t.Sealed, t.Unsendable):
        assert cls.__module__ == MODULE
        assert cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (object,)


def test_static_methods_and_factories():
    made = t.Counter.make(3)
    assert type(made) is t.Counter and made.get() == 3
    assert COUNTER.make(4).get() == 4
    sealed = t.make_sealed(9)
    assert type(sealed) is t.Sealed and sealed.value == 9


def test_static_methods_read_the_same_from_the_class_and_an_instance():
    make = t.Counter.make
    assert COUNTER.make is make and t.Counter.__dict__["make"] is make
    assert make.__self__ is t.Counter and make.__qualname__ == "Counter.make"
    assert str(inspect.signature(make)) == "(value)" and COUNTER.make(5).get() == 5
    # Methods come before properties in the class dict; the static one kept its place.
    assert list(t.Counter.__dict__).index("make") < list(t.Counter.__dict__).index("value")


def test_classes_without_constructor_refuse_instantiation():
    message = f"cannot create '{MODULE}.Sealed' instances"
    for make in (t.Sealed, lambda: object.__new__(t.Sealed), lambda: t.Sealed.__new__(t.Sealed)):
        error = raised(make)
        assert type(error) is TypeError and str(error) == message
    assert type(raised(lambda: object.__new__(t.Counter))) is TypeError


def test_only_subclassable_classes_can_be_derived():
    error = raised(lambda: type("Derived", (t.Counter,), {}))
    assert type(error) is TypeError
    assert str(error) == f"type '{MODULE}.Counter' is not an acceptable base type"


def test_python_subclass_gets_its_own_allocation():
    class Derived(t.Base):
        def double(self):
            return self.x * 2

    d = Derived(21)
    assert type(d) is Derived and isinstance(d, t.Base)
    assert d.x == 21 and d.double() == 42
    assert d.type_name() == "Derived"
    d.extra = "dict from the interpreter"
    assert weakref.ref(d)() is d
    # A cycle through the subclass's __dict__ is collected.
    ref = weakref.ref(d)
    d.me = d
    del d
    gc.collect()
    assert ref() is None
    error = raised(lambda: Derived(1, 2))
    assert str(error) == "Base.__new__() takes 1 positional arguments but 2 were given"


# ---- garbage collector ---------------------------------------------------------


def test_classes_holding_python_references_join_the_collector():
    assert gc.is_tracked(t.Holder())
    assert not gc.is_tracked(t.Counter())
    box = Box()
    holder = t.Holder(box)
    assert box in gc.get_referents(holder)
    assert holder.obj is box
    holder.obj = 5
    assert holder.obj == 5
    assert t.Holder(None).obj is None


def test_reference_cycle_through_a_native_object_is_collected():
    box = Box()
    box.holder = t.Holder(box)
    ref = weakref.ref(box)
    del box
    gc.collect()
    assert ref() is None


def test_reference_cycle_made_through_a_setter_is_collected():
    holder = t.Holder()
    box = Box()
    box.holder = holder
    holder.obj = box
    ref = weakref.ref(box)
    del box, holder
    gc.collect()
    assert ref() is None


# ---- thread-bound objects ------------------------------------------------------


def test_unsendable_object_used_on_another_thread_panics():
    obj = t.Unsendable("payload")
    assert obj.touch() == "payload"
    for use in (obj.touch, obj.poke):
        kind, error = run_in_thread(use)
        assert kind == "error" and type(error) is panic_type()
        text = str(error)
        assert text.startswith("assertion `left == right` failed: ")
        assert f"{UNSENDABLE} is unsendable, but sent to another thread" in text
        assert "left: ThreadId(" in text and "right: ThreadId(" in text
    assert obj.touch() == "payload"


def test_unsendable_object_dropped_on_another_thread_leaks_its_contents(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    box = Box()
    ref = weakref.ref(box)
    kind, obj = run_in_thread(lambda: t.Unsendable(box))
    assert kind == "ok"
    del box, obj
    gc.collect()
    assert len(reports) == 1
    assert reports[0].exc_type is RuntimeError
    assert str(reports[0].exc_value) == f"{UNSENDABLE} is unsendable, but is being dropped on another thread"
    assert ref() is not None  # left allocated on purpose


def test_unsendable_object_dropped_on_its_own_thread_releases_its_contents(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    box = Box()
    ref = weakref.ref(box)
    obj = t.Unsendable(box)
    del box, obj
    assert ref() is None
    assert reports == []


# ---- release pool and module helpers --------------------------------------------


def test_reference_dropped_without_thread_state_is_released_at_the_next_entry():
    box = Box()
    ref = weakref.ref(box)
    t.park(box)
    del box
    assert ref() is not None  # parked
    t.nothing()
    assert ref() is None


HOME_ONLY_RELEASE = r"""
import sys, weakref
sys.path.insert(0, sys.argv[1])
import _interpreters
import qxpyobjects._qxobjects_testing as t

class Box:
    pass

box = Box()
ref = weakref.ref(box)
t.park(box)
del box
interp = _interpreters.create("legacy")
try:
    error = _interpreters.exec(interp, "import sys; sys.path.insert(0, %r); import qxpyobjects._qxobjects_testing"
                               % sys.argv[1])
finally:
    _interpreters.destroy(interp)
print(error.type.__name__, "parked" if ref() is not None else "released", end=" ")
t.nothing()
print("parked" if ref() is not None else "released")
"""


def test_parked_reference_waits_for_an_entry_from_the_home_interpreter():
    # A legacy sub-interpreter's import enters the module, to be refused, under
    # that interpreter's thread state: it must not release what is parked.
    root = os.path.dirname(os.path.dirname(os.path.abspath(t.__file__)))
    done = subprocess.run([sys.executable, "-I", "-c", HOME_ONLY_RELEASE, root], capture_output=True, text=True,
                          timeout=120, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ImportError", "parked", "released"]


@pytest.mark.parametrize("count, message", [
    (-1, "Attaching a thread to the interpreter is prohibited while a __traverse__ implementation is running."),
    (-2, "Attaching a thread to the interpreter is currently prohibited."),
])
def test_entry_on_a_thread_that_may_not_attach_aborts(count, message):
    code = f"import {MODULE} as t; t.with_attach_count({count}, t.nothing)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=os.environ.copy())
    assert done.returncode == -signal.SIGABRT
    assert message in done.stderr


def test_execution_slot_refuses_what_is_not_a_module():
    error = raised(lambda: t.exec_module_on(42))
    assert type(error) is TypeError and str(error) == "'int' object is not an instance of 'module'"
    assert t.exec_module_on(types.ModuleType("m")) is None


def test_module_add_keeps_all():
    module = types.ModuleType("m")
    t.module_add(module, "a", 1)
    t.module_add(module, "b", 2)
    assert module.__all__ == ["a", "b"] and module.a == 1 and module.b == 2

    class Names(list):
        pass

    module.__all__ = Names(["x"])
    t.module_add(module, "c", 3)
    assert type(module.__all__) is Names and module.__all__ == ["x", "c"]

    module.__all__ = ("x",)
    error = raised(lambda: t.module_add(module, "d", 4))
    assert type(error) is TypeError and str(error) == "'tuple' object is not an instance of 'list'"
    assert not hasattr(module, "d")

    class Refusing(types.ModuleType):
        @property
        def __all__(self):
            raise ValueError("no __all__ here")

    error = raised(lambda: t.module_add(Refusing("r"), "e", 5))
    assert type(error) is ValueError and str(error) == "no __all__ here"


def test_registration_table_skips_rows_not_built():
    assert t.__all__[-1] == "ANSWER" and t.ANSWER == 42
    assert not hasattr(t, "UNUSED_CONSTANT")
    assert "UNUSED_CONSTANT" not in t.__all__


# ---- converters shared by the classes ------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class TupleSub(tuple):
    pass


SEQUENCE_ERRORS = [
    (lambda: t.sequences(names="ab"), TypeError, "Can't extract `str` to `Vec`", "names"),
    (lambda: t.sequences(names=StrSub("ab")), TypeError, "Can't extract `str` to `Vec`", "names"),
    (lambda: t.sequences(names=5), TypeError, "'int' object is not an instance of 'Sequence'", "names"),
    (lambda: t.sequences(names=None), TypeError, "'None' is not an instance of 'Sequence'", "names"),
    (lambda: t.sequences(names={"a": 1}), TypeError, "'dict' object is not an instance of 'Sequence'", "names"),
    (lambda: t.sequences(names=iter(["a"])), TypeError,
     "'list_iterator' object is not an instance of 'Sequence'", "names"),
    (lambda: t.sequences(names=["a", 1]), TypeError, "'int' object is not an instance of 'str'", "names"),
    (lambda: t.sequences(data="ab"), TypeError, "Can't extract `str` to `Vec`", "data"),
    (lambda: t.sequences(data=5), TypeError, "'int' object is not an instance of 'Sequence'", "data"),
    (lambda: t.sequences(data=[256]), OverflowError, "out of range integral type conversion attempted", "data"),
    (lambda: t.sequences(data=[-1]), OverflowError, "out of range integral type conversion attempted", "data"),
    (lambda: t.sequences(data=[1.0]), TypeError, "'float' object cannot be interpreted as an integer", "data"),
    (lambda: t.sequences(pair=("a",)), ValueError, "expected tuple of length 2, but got tuple of length 1", "pair"),
    (lambda: t.sequences(pair=("a", 1, 2)), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "pair"),
    (lambda: t.sequences(pair=["a", 1]), TypeError, "'list' object is not an instance of 'tuple'", "pair"),
    (lambda: t.sequences(pair=(1, 1)), TypeError, "'int' object is not an instance of 'str'", "pair"),
    (lambda: t.sequences(pair=("a", "1")), TypeError, "'str' object cannot be interpreted as an integer", "pair"),
    (lambda: t.sequences(codes=[65536]), OverflowError, "out of range integral type conversion attempted", "codes"),
    (lambda: t.sequences(items=[1]), TypeError, "'list' object is not an instance of 'tuple'", "items"),
    (lambda: t.sequences(text=1), TypeError, "'int' object is not an instance of 'str'", "text"),
    (lambda: t.convert(small=Index(256)), OverflowError, "out of range integral type conversion attempted", "small"),
    (lambda: t.convert(size=Index(-1)), OverflowError, "can't convert negative int to unsigned", "size"),
]


@pytest.mark.parametrize("call, kind, message, param", SEQUENCE_ERRORS)
def test_shared_converter_errors(call, kind, message, param):
    error = raised(call)
    assert type(error) is kind
    assert str(error) == message
    assert error.__notes__ == [f"while processing '{param}'"]


def test_shared_converters_accept():
    assert t.sequences(names=["a", "é"]) == {"names": ["a", "é"]}
    assert t.sequences(names=("a",)) == {"names": ["a"]}
    assert t.sequences(names=[]) == {"names": []}
    assert t.sequences(names=collections.UserList([StrSub("x")])) == {"names": ["x"]}
    for data in (b"ab", BytesSub(b"ab"), bytearray(b"ab"), [97, 98], (97, 98), memoryview(b"ab"),
                 [Index(97), True + 97], collections.deque([97, 98])):
        assert t.sequences(data=data) == {"data": b"ab"}
    assert t.sequences(data=[]) == {"data": b""}
    assert t.sequences(pair=("a", 1)) == {"pair": ("a", 1)}
    assert t.sequences(pair=TupleSub(("b", Index(-2)))) == {"pair": ("b", -2)}
    assert t.sequences(text="é") == {"text": "é"}
    items = TupleSub((1, 2))
    assert t.sequences(items=items)["items"] is items
    assert t.sequences(codes=[0, 65535, True]) == {"codes": [0, 65535, 1]}


def test_integer_arguments_take_index():
    c = t.Counter(1)
    assert c.add(Index(2)) == 3
    assert t.Counter(Index(4)).get() == 4
    c.value = Index(7)
    assert c.value == 7
    assert t.convert(count=Index(-(2**63)), size=Index(2**64 - 1), small=Index(255)) == {
        "count": -(2**63), "size": 2**64 - 1, "small": 255, "label": None}


def test_a_list_argument_is_read_to_its_starting_length():
    codes = []

    class Grows:
        def __index__(self):
            codes.append(3)
            return 1

    codes.extend([Grows(), 2])
    assert t.sequences(codes=codes) == {"codes": [1, 2]}
    assert codes == [codes[0], 2, 3]


# ---- member families ---------------------------------------------------------------


def test_static_methods_on_a_class_without_constructor_or_state():
    assert t.Tools.shout("ab") == "AB"
    assert str(inspect.signature(t.Tools.shout)) == "(text)"
    error = raised(t.Tools)
    assert type(error) is TypeError and str(error) == f"cannot create '{MODULE}.Tools' instances"
    error = raised(lambda: t.Tools.shout(1))
    assert error.__notes__ == ["while processing 'text'"]


def test_await_and_async_iteration():
    async def collect(chunks):
        return [item async for item in chunks]

    coroutine = collect(t.Chunks(["a", "b"]))
    with pytest.raises(StopIteration) as info:
        coroutine.send(None)
    assert info.value.value == ["a", "b"]

    chunks = t.Chunks(("x",))
    assert chunks.__aiter__() is chunks
    ready = chunks.__anext__()
    assert type(ready) is t.Ready

    async def twice(awaitable):
        return [await awaitable, await awaitable]

    coroutine = twice(ready)
    with pytest.raises(StopIteration) as info:
        coroutine.send(None)
    assert info.value.value == ["x", None]  # the value once, then None
    end = chunks.__anext__()
    with pytest.raises(StopAsyncIteration):
        next(end)
    with pytest.raises(StopIteration):
        next(end)
    assert type(raised(t.Ready)) is TypeError


def test_async_iterator_is_bound_to_its_thread():
    chunks = t.Chunks(["a"])
    kind, error = run_in_thread(chunks.__anext__)
    assert kind == "error" and type(error) is panic_type()
    assert "_qxobjects_testing::Chunks is unsendable, but sent to another thread" in str(error)


def test_exclusive_borrow_of_an_argument_cannot_be_refused():
    c, other = t.Counter(1), t.Counter(5)
    c.drain(other)
    assert c.get() == 6 and other.get() == 0
    error = raised(lambda: other.with_shared(lambda: c.drain(other)))
    assert type(error) is panic_type()
    assert str(error) == "Already borrowed: PyBorrowMutError"
    assert other.add(1) == 1  # given back


def test_comparison_without_hash_makes_instances_unhashable():
    assert t.Counter.__hash__ is None
    error = raised(lambda: hash(t.Counter(1)))
    assert type(error) is TypeError and str(error).startswith("unhashable type")
    assert type(raised(lambda: {t.Counter(1): 1})) is TypeError
    # Without a comparison, identity: hashable.
    frozen = t.Frozen(1)
    assert hash(frozen) == hash(frozen) and {frozen: 1}[frozen] == 1
    assert t.Frozen(1) != t.Frozen(1)


def test_comparison_slot_tests_its_receiver():
    assert t.call_richcompare(t.Counter, t.Counter(2), 2) is True
    assert t.call_richcompare(t.Counter, t.Counter(2), 3) is False
    for foreign in ("not a counter", t.Frozen(2), None, 2):
        assert t.call_richcompare(t.Counter, foreign, 2) is NotImplemented


def test_classes_are_immutable():
    for cls in (t.Counter, t.Frozen, t.Holder, t.Base, t.Sealed, t.Unsendable, t.Ready, t.Tools):
        for change in (lambda: setattr(cls, "__repr__", lambda self: "changed"),
                       lambda: setattr(cls, "extra", 1),
                       lambda: delattr(cls, "__doc__")):
            error = raised(change)
            assert type(error) is TypeError
            assert "immutable type" in str(error)
    assert repr(t.Counter(1)) == "Counter(1)"

    class Derived(t.Base):
        pass

    Derived.extra = 1  # a Python subclass is an ordinary class
    assert Derived(1).extra == 1


def test_exception_class_made_once():
    error_type = t.TestingError
    assert error_type.__module__ == "_qxobjects_testing"
    assert error_type.__name__ == error_type.__qualname__ == "TestingError"
    assert error_type.__bases__ == (ValueError,)
    assert error_type.__doc__ == "Ошибка для проверки привязок; подкласс ValueError."
    error = raised(lambda: t.raise_testing_error("too short"))
    assert type(error) is error_type and isinstance(error, ValueError)
    assert error.args == ("too short",)


def test_a_module_imported_again_shares_its_classes():
    name = "qxpyobjects._qxobjects_testing"
    saved = sys.modules.pop(name)
    try:
        again = importlib.import_module(name)
        assert again is not saved
        assert again.Counter is t.Counter and again.TestingError is t.TestingError
        assert again.three is not t.three and again.__all__ == t.__all__
    finally:
        sys.modules[name] = saved


def test_once_cell_entered_again_by_its_filler_is_a_panic(capfd):
    def fill():
        return t.once_cell(fill)

    error = raised(lambda: t.once_cell(fill))
    assert type(error) is panic_type()
    assert str(error) == "a process-wide once-cell was entered again by the thread that is filling it"
    capfd.readouterr()
    # Nothing was stored: the next filling succeeds and is kept.
    assert t.once_cell(lambda: "made") == "made"
    assert t.once_cell(lambda: "other") == "made"


def test_once_cell_fillers_never_wait_for_each_other():
    # Every thread is inside its filling at once (the barrier needs all four);
    # the first object stored is the one every caller gets.
    barrier = threading.Barrier(4, timeout=30)
    made = []

    def fill():
        barrier.wait()
        made.append(Box())
        return made[-1]

    results = [None] * 4

    def call(slot):
        results[slot] = t.once_cell(fill, 1)

    threads = [threading.Thread(target=call, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(made) == 4
    assert results[0] in made and all(result is results[0] for result in results)
    assert t.once_cell(lambda: "late", 1) is results[0]


# ---- the recipe's worked example ---------------------------------------------------


def test_recipe_example_class():
    label = t.Label("abc")
    assert (label.text, label.width, len(label), str(label), repr(label)) == ("abc", 3, 3, "abc", "Label(abc)")
    assert t.Label("abc", None).width == 3 and t.Label("abc", 9).width == 9
    assert label.repeat() == "abcabc" and label.repeat(times=1) == "abc"
    assert "bc" in label and "x" not in label
    joined = t.Label.join(["a", "b"])
    assert type(joined) is t.Label and joined.text == "ab"
    assert label == t.Label("abc") and label != joined and (label == "abc") is False
    label.width = Index(5)
    assert label.width == 5
    error = raised(lambda: setattr(label, "width", -1))
    assert type(error) is OverflowError and error.__notes__ == ["while processing 'v'"]
    error = raised(lambda: setattr(label, "text", "x"))
    assert type(error) is AttributeError
    error = raised(lambda: t.Label.join("ab"))
    assert str(error) == "Can't extract `str` to `Vec`" and error.__notes__ == ["while processing 'parts'"]
    assert t.Label.__text_signature__ == "(text, width=None)"
    assert str(inspect.signature(t.Label.repeat)) == "(self, /, times=2)"
    assert t.Label.width.__doc__ == "Ширина подписи."
    assert type(raised(lambda: hash(label))) is TypeError


def test_recipe_example_function():
    assert t.shout_all(["a", "b"]) == ["a!", "b!"]
    assert t.shout_all(("a",), loud=False) == ["a"]
    assert t.shout_all.__text_signature__ == "(texts, loud=True)"
    error = raised(lambda: t.shout_all(["a"], 1))
    assert type(error) is TypeError and error.__notes__ == ["while processing 'loud'"]


def test_no_critical_section_macro_pairs_in_the_sources():
    # The macro pair stays locked when a C++ exception leaves between its
    # halves; bind::CriticalSection does not.
    sources = pathlib.Path(__file__).resolve().parent.parent / "src"
    offenders = [str(path.relative_to(sources)) for path in sorted(sources.rglob("*.[ch]pp"))
                 if "Py_BEGIN_CRITICAL_SECTION(" in path.read_text(encoding="utf-8")]
    assert offenders == []
