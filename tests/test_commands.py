"""CommandObject: the command of a response (bool, unsigned int, str or
bytes) with its success test, text form, registry-path test and wire form."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import raised, run_together
import qxpyobjects._qxobjects as qx

C = qx.CommandObject


def test_declaration():
    assert C.__module__ == "qxpyobjects.net.objects"
    assert C.__name__ == "CommandObject"
    assert C.__text_signature__ == "(value)"
    assert C.is_.__text_signature__ == "($self, path)"
    assert C.serializable.__text_signature__ == "($self)"
    with pytest.raises(TypeError):

        class Sub(C):
            pass

    command = C(5)
    with pytest.raises(AttributeError):
        command.extra = 1
    with pytest.raises(AttributeError):
        command.value = 6
    with pytest.raises(AttributeError):
        command.ok = False


@pytest.mark.parametrize(
    "given_value, value",
    [
        (True, True),
        (False, False),
        (1, 1),
        (0, 0),
        (200, 200),
        (2**64 - 1, 2**64 - 1),
        ("qx:app:404", "qx:app:404"),
        ("", ""),
        ("ок", "ок"),
        (b"", b""),
        (b"\x00\xff", b"\x00\xff"),
    ],
)
def test_value_keeps_kind(given_value, value):
    got = C(given_value).value
    assert got == value
    assert type(got) is type(value)


def test_bool_is_tested_before_int():
    assert C(True).value is True
    assert type(C(1).value) is int
    assert C(value=False).value is False


def test_subclasses():
    class Code(str):
        def __str__(self):
            return "qx:app:404"

    class Number(int):
        pass

    class Blob(bytes):
        pass

    got = C(Code("ignored")).value
    assert got == "qx:app:404" and type(got) is str
    assert type(C(Number(7)).value) is int and C(Number(7)).value == 7
    assert type(C(Blob(b"ab")).value) is bytes and C(Blob(b"ab")).value == b"ab"


def test_str_subclass_whose_str_raises_propagates():
    class Broken(str):
        def __str__(self):
            raise LookupError("no text")

    e = raised(lambda: C(Broken("x")), LookupError)
    assert str(e) == "no text"


def test_lone_surrogates_are_replaced():
    # As everywhere Python text becomes wire text: U+FFFD per byte of the
    # surrogate's three-byte form.
    assert C("a\ud800b").value == "a\ufffd\ufffd\ufffdb"


@pytest.mark.parametrize("value", [-1, 2**64, -(2**70)])
def test_int_out_of_range(value):
    e = raised(lambda: C(value), OverflowError)
    assert not getattr(e, "__notes__", None)


@pytest.mark.parametrize("value", [None, 1.0, bytearray(b"ab"), [1], {"a": 1}, object()])
def test_other_types(value):
    e = raised(lambda: C(value), TypeError)
    assert str(e) == "Command must be str, int, bool or bytes"
    assert not getattr(e, "__notes__", None)


def test_constructor_arguments():
    assert str(raised(lambda: C(), TypeError)) == (
        "CommandObject.__new__() missing 1 required positional argument: 'value'"
    )
    assert str(raised(lambda: C(1, 2), TypeError)) == (
        "CommandObject.__new__() takes 1 positional arguments but 2 were given"
    )


@pytest.mark.parametrize(
    "value, ok",
    [
        (True, True),
        (False, False),
        (200, True),
        (201, False),
        (0, False),
        (1, False),
        ("ok", True),
        ("OK", False),
        (":ok", True),
        ("x:ok", True),
        ("qx:app:200", True),
        ("200", False),
        ("qx:app:404", False),
        ("", False),
        (b"", False),
        (b"qx:app:404", True),
    ],
)
def test_ok_and_truth(value, ok):
    command = C(value)
    assert command.ok is ok
    assert bool(command) is ok


@pytest.mark.parametrize(
    "value, text",
    [
        (200, "ok"),
        (404, "qx:error:404"),
        (0, "qx:error:0"),
        (2**64 - 1, "qx:error:18446744073709551615"),
        (True, "ok"),
        (False, "qx:error:false"),
        ("ok", "ok"),
        ("qx:app:404", "qx:app:404"),
        (b"a\xff", "a\ufffd"),
        (b"\xe2\x82\xac\xff\xfe", "€\ufffd\ufffd"),
    ],
)
def test_str(value, text):
    assert str(C(value)) == text


def test_bytes_text_form_replaces_like_python():
    for raw in [b"\xe0\x80", b"\xe2\x82", b"\xf0\x9f\x98a", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf"]:
        assert str(C(raw)) == raw.decode("utf-8", "replace")


@pytest.mark.parametrize("value", ["ok", b"x", 7, True, "it's", "qx:app:404"])
def test_repr(value):
    assert repr(C(value)) == f"CommandObject({value!r})"


@pytest.mark.parametrize(
    "value, wire",
    [("ok", True), ("OK", "OK"), (5, 5), (b"ok", b"ok"), (False, False), (200, 200)],
)
def test_serializable(value, wire):
    got = C(value).serializable()
    assert got == wire
    assert type(got) is type(wire)


def test_equality():
    command = C("qx:app:404")
    assert command == "qx:app:404"
    assert command == C("qx:app:404")
    assert not (command != C("qx:app:404"))
    assert command != "qx:app:403"
    assert command != C(b"qx:app:404")
    assert C(1) == True  # noqa: E712 - Python's own 1 == True
    assert C(1) == C(True)
    assert C(b"ab") == b"ab"
    assert "qx:app:404" == command  # reflected


def test_not_equal_is_the_negation_of_equal():
    class Odd:
        def __eq__(self, other):
            return 0  # falsy, not a bool

        def __ne__(self, other):
            raise AssertionError("__ne__ must not be asked")

    assert (C("x") == Odd()) is False
    assert (C("x") != Odd()) is True


def test_comparison_errors_propagate():
    class Loud:
        def __eq__(self, other):
            raise KeyError("eq")

    class Truthless:
        def __bool__(self):
            raise ValueError("no truth")

    class Vague:
        def __eq__(self, other):
            return Truthless()

    assert raised(lambda: C("x") == Loud(), KeyError).args == ("eq",)
    assert str(raised(lambda: C("x") != Vague(), ValueError)) == "no truth"


def test_ordering_and_hashing_are_refused():
    with pytest.raises(TypeError):
        C(1) < C(2)  # noqa: B015
    with pytest.raises(TypeError):
        hash(C(1))
    with pytest.raises(TypeError):
        {C("ok"): 1}


@pytest.mark.parametrize(
    "path, value, expect",
    [
        (["app"], "qx:app:404", True),
        (["app"], "qx:app:407", True),
        (["app"], "qx:dns:601", False),
        (("app", "NotFound"), "qx:app:404", True),
        (["app", "NotFound"], "qx:app:403", False),
        (["NotFound"], "qx:app:404", True),
        (["qx", "Types"], "qx:qx:tps:dnf", False),
        (["qx"], "qx:qx:tps:dnf", True),
        (["qx", "layer", "PeerMantle"], "qx:qx:avl:pm", True),
        (["ok"], True, True),
        (["ok"], 1, True),
        (["ok"], 200, False),
        (["ok"], "ok", False),
        ([], "qx:app:404", True),
        ([], "qx:app:999", False),
        ([], True, True),
        ([], False, False),
        ([], b"qx:app:404", False),
        (["transport", "Missing"], "qx:transport:0", False),
    ],
)
def test_is(path, value, expect):
    assert C(value).is_(path) is expect
    assert C(value).is_(path=path) is expect


def test_is_argument_errors():
    command = C("qx:app:404")
    cases = [
        ("app", "Can't extract `str` to `Vec`"),
        (5, "'int' object is not an instance of 'Sequence'"),
        (None, "'None' is not an instance of 'Sequence'"),
        ([1], "'int' object is not an instance of 'str'"),
        (["app", b"NotFound"], "'bytes' object is not an instance of 'str'"),
    ]
    for path, text in cases:
        e = raised(lambda: command.is_(path), TypeError)
        assert str(e) == text
        assert e.__notes__ == ["while processing 'path'"]
    assert str(raised(lambda: command.is_(), TypeError)) == (
        "CommandObject.is_() missing 1 required positional argument: 'path'"
    )


commands = st.one_of(
    st.booleans(),
    st.integers(min_value=0, max_value=2**64 - 1),
    st.text(),
    st.binary(),
)


@given(commands)
def test_value_round_trip(value):
    command = C(value)
    assert command.value == value
    assert type(command.value) is type(value)
    assert command == value
    assert command == C(value)
    assert command.serializable() == (True if value == "ok" and type(value) is str else value)
    assert repr(command) == f"CommandObject({value!r})"


def test_threads_share_one_command():
    command = C("qx:qx:lyr:kadro:rii")
    other = C("qx:qx:lyr:kadro:rii")

    def work(slot):
        for _ in range(2000):
            assert command.is_(["qx", "layer"])
            assert command == other
            assert str(command) == "qx:qx:lyr:kadro:rii"
            assert not command.ok

    run_together(work, 8)
