"""Domain patterns (DomainMatcher, CompiledDomainPattern, DomainMatcherList,
DomainMatcherDict) and QXDomain, with the hostile patterns run in child
processes under a timeout and an address-space limit."""

import collections.abc
import re
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import raised, run_together
import qxpyobjects._qxobjects as qx


def peer_regex(pattern):
    """The pattern as a regular expression: * takes one or more characters
    other than '.', '@' and '~', ** anything; plus the '@' rule."""
    parts = []
    i = 0
    while i < len(pattern):
        if pattern.startswith("**", i):
            parts.append(".*")
            i += 2
        elif pattern[i] == "*":
            parts.append("[^.@~]+")
            i += 1
        else:
            parts.append(re.escape(pattern[i]))
            i += 1
    return re.compile("".join(parts), re.S)


def peer_match(pattern, name):
    if len(name.encode()) > 8192:
        return False
    if pattern != "**" and name.startswith("@") != pattern.startswith("@"):
        return False
    return peer_regex(pattern).fullmatch(name) is not None


# ---- declarations --------------------------------------------------------------------


@pytest.mark.parametrize("cls, module, signature", [
    (qx.QXDomain, "qxpyobjects.net.domains", None),
    (qx.CompiledDomainPattern, "qxpyobjects.net.tools", None),
    (qx.DomainMatcher, "qxpyobjects.net.tools", "()"),
    (qx.DomainMatcherList, "qxpyobjects.net.tools", "(patterns)"),
    (qx.DomainMatcherDict, "qxpyobjects.net.tools", "(pattern_map)"),
])
def test_classes(cls, module, signature):
    assert cls.__module__ == module
    assert cls.__text_signature__ == signature
    assert cls.__doc__
    if signature is None:
        raised(cls, TypeError)
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F841 - the class statement is the test
            pass


@pytest.mark.parametrize("member, signature", [
    (qx.QXDomain.isSys, "(domain)"),
    (qx.QXDomain.isCore, "(domain)"),
    (qx.CompiledDomainPattern.match, "($self, s)"),
    (qx.DomainMatcher.match, "($self, pattern, domain)"),
    (qx.DomainMatcher.compile, "($self, pattern)"),
    (qx.DomainMatcher.match_compiled, "($self, compiled, s)"),
    (qx.DomainMatcherList.match_any, "($self, domain)"),
    (qx.DomainMatcherDict.match, "($self, domain)"),
])
def test_member_signatures(member, signature):
    assert member.__text_signature__ == signature


def test_instances_take_no_attributes():
    for obj in (qx.DomainMatcher(), qx.DomainMatcher().compile("*"), qx.DomainMatcherList([]),
                qx.DomainMatcherDict({})):
        raised(lambda: setattr(obj, "x", 1), AttributeError)


# ---- QXDomain ------------------------------------------------------------------------


@pytest.mark.parametrize("name, sys_, core", [
    ("a.qx", True, False),
    (".sys", True, False),
    (".qx", True, False),
    ("x.y.sys", True, False),
    ("qx", False, False),
    ("sys", False, False),
    ("asys", False, False),
    ("a.QX", False, False),
    ("", False, False),
    ("vz", False, True),
    ("x.abs", False, True),
    ("core", False, True),
    ("a.b.vzis", False, True),
    (".vz", False, True),
    ("score", False, False),
    ("abs.x", False, False),
    ("CORE", False, False),
])
def test_qxdomain(name, sys_, core):
    assert qx.QXDomain.isSys(name) is sys_
    assert qx.QXDomain.isCore(name) is core
    assert qx.QXDomain.isSys(domain=name) is sys_


# ---- patterns ------------------------------------------------------------------------

CASES = [
    ("*.example", "a.example", True),
    ("*.example", "a.b.example", False),
    ("*.example", ".example", False),
    ("*.example", "@.example", False),
    ("**.example", "a.b.example", True),
    ("**.example", ".example", True),
    ("**.example", "example", False),
    ("**", "", True),
    ("**", "@x", True),
    ("**", "a" * 8192, True),
    ("**", "a" * 8193, False),
    ("*", "a" * 8193, False),
    ("@*", "@ab", True),
    ("@*", "ab", False),
    ("*", "@ab", False),
    ("*", "a~b", False),
    ("***", "ab", True),
    ("***", "x.ab", True),
    ("***", "x.", False),
    ("****", "@a", False),
    ("a.example", "A.example", False),
    ("", "", True),
    ("", "a", False),
    ("a", "a", True),
    ("*.пример", "ж.пример", True),
    ("*😀", "a😀", True),
    ("*š*", "xay", False),
    ("**ж**", "x6y", False),
    ("*Į**", "a.b", False),
    ("*.api.**.example.com", "node-17.api.eu-west.prod.example.com", True),
    ("*.api.**.example.com", "node-17.api.example.com", False),
]


@pytest.mark.parametrize("pattern, name, expect", CASES)
def test_match(pattern, name, expect):
    matcher = qx.DomainMatcher()
    assert matcher.match(pattern, name) is expect
    assert matcher.match(pattern, name) is expect  # from the cache
    compiled = matcher.compile(pattern)
    assert type(compiled) is qx.CompiledDomainPattern
    assert compiled.match(name) is expect
    assert compiled.match(s=name) is expect
    assert matcher.match_compiled(compiled, name) is expect
    assert matcher.match_compiled(compiled=compiled, s=name) is expect
    assert peer_match(pattern, name) is expect


ALPHABET = st.sampled_from([".", "@", "~", "*", "**", "a", "b", "ж", "š"])


@given(st.lists(ALPHABET, max_size=8), st.lists(ALPHABET.filter(lambda c: "*" not in c), max_size=16))
def test_match_agrees_with_the_regex(pattern_parts, name_parts):
    pattern, name = "".join(pattern_parts), "".join(name_parts)
    assert qx.DomainMatcher().match(pattern, name) is peer_match(pattern, name)


def test_compile_hands_out_new_objects():
    matcher = qx.DomainMatcher()
    a, b = matcher.compile("*.x"), matcher.compile("*.x")
    assert a is not b
    assert a.match("a.x") and b.match("a.x")


def test_cache_of_many_texts_keeps_answers():
    matcher = qx.DomainMatcher()
    for i in range(10_000):
        assert matcher.match(f"*.n{i}", f"x.n{i}")
        assert not matcher.match(f"*.n{i}", f"x.m{i}")
    assert matcher.match("*.n1", "y.n1")


# ---- lists and dicts -----------------------------------------------------------------


def test_list():
    long_name = "x" * 9000
    lst = qx.DomainMatcherList(["a.example", "*.test", "a.example", long_name, "@*.at", "**.deep.net"])
    for name, expect in [("a.example", True), ("x.test", True), ("b.example", False), ("x.y.test", False),
                         (long_name, True), ("@x.at", True), ("x.at", False), ("a.deep.net", True),
                         ("deep.net", False), ("", False)]:
        assert lst.match_any(name) is expect, name
        assert lst.match_any(domain=name) is expect
    assert qx.DomainMatcherList([]).match_any("") is False
    assert qx.DomainMatcherList([""]).match_any("") is True
    assert qx.DomainMatcherList(("a", "*.b")).match_any("x.b") is True


class Names(collections.abc.Sequence):
    def __init__(self, *names):
        self.names = names

    def __len__(self):
        return len(self.names)

    def __getitem__(self, i):
        return self.names[i]


@pytest.mark.parametrize("patterns", [["a", "*.b"], ("a", "*.b"), Names("a", "*.b")])
def test_list_takes_sequences(patterns):
    lst = qx.DomainMatcherList(patterns)
    assert lst.match_any("a") and lst.match_any("x.b") and not lst.match_any("b")


def test_dict():
    d = qx.DomainMatcherDict({"a.example": 1, "**.example": 2})
    assert d.match("a.example") == 1
    assert d.match("b.example") == 2
    assert d.match("example") is None
    ordered = qx.DomainMatcherDict({"*.x": 1, "**": 2, "b.x": -7})
    assert ordered.match("a.x") == 1
    assert ordered.match("b.x") == -7
    assert ordered.match("@a.x") == 2
    assert ordered.match(domain="x" * 8193) is None
    assert qx.DomainMatcherDict({"a": True, "b": 2**63 - 1, "c": -2**63}).match("a") == 1
    assert qx.DomainMatcherDict({"b": 2**63 - 1}).match("b") == 2**63 - 1
    assert qx.DomainMatcherDict({"c": -2**63}).match("c") == -2**63


class Index:
    def __init__(self, value, hook=None):
        self.value, self.hook = value, hook

    def __index__(self):
        if self.hook:
            self.hook()
        return self.value


def test_dict_values_through_index():
    assert qx.DomainMatcherDict({"a": Index(5)}).match("a") == 5


def test_dict_changed_while_read():
    source = {}
    source.update({"a": Index(1, lambda: source.update({"z": 0})), "b": 2})
    error = raised(lambda: qx.DomainMatcherDict(source))
    assert type(error).__name__ == "PanicException"
    assert str(error) == "dictionary changed size during iteration"

    source = {}
    # Same size, but the entry read is replaced by one further on.
    source.update({"a": Index(1, lambda: (source.pop("a"), source.update({"c": 3}))), "b": 2})
    error = raised(lambda: qx.DomainMatcherDict(source))
    assert type(error).__name__ == "PanicException"
    assert str(error) == "dictionary keys changed during iteration"


# ---- argument errors -----------------------------------------------------------------

ERRORS = [
    (lambda: qx.QXDomain.isSys(1), TypeError, "'int' object is not an instance of 'str'", "domain"),
    (lambda: qx.QXDomain.isCore(None), TypeError, "'None' is not an instance of 'str'", "domain"),
    (lambda: qx.DomainMatcher().match(1, "a"), TypeError, "'int' object is not an instance of 'str'", "pattern"),
    (lambda: qx.DomainMatcher().match("a", b"a"), TypeError, "'bytes' object is not an instance of 'str'", "domain"),
    (lambda: qx.DomainMatcher().compile(None), TypeError, "'None' is not an instance of 'str'", "pattern"),
    (lambda: qx.DomainMatcher().match_compiled("*", "a"), TypeError,
     "'str' object is not an instance of 'CompiledDomainPattern'", "compiled"),
    (lambda: qx.DomainMatcher().match_compiled(qx.DomainMatcher().compile("*"), 1), TypeError,
     "'int' object is not an instance of 'str'", "s"),
    (lambda: qx.DomainMatcher().compile("*").match(1), TypeError, "'int' object is not an instance of 'str'", "s"),
    (lambda: qx.DomainMatcherList("abc"), TypeError, "Can't extract `str` to `Vec`", "patterns"),
    (lambda: qx.DomainMatcherList(["a", 1]), TypeError, "'int' object is not an instance of 'str'", "patterns"),
    (lambda: qx.DomainMatcherList(1), TypeError, "'int' object is not an instance of 'Sequence'", "patterns"),
    (lambda: qx.DomainMatcherList(iter(["a"])), TypeError, "'list_iterator' object is not an instance of 'Sequence'",
     "patterns"),
    (lambda: qx.DomainMatcherList([]).match_any(1), TypeError, "'int' object is not an instance of 'str'", "domain"),
    (lambda: qx.DomainMatcherDict([]), TypeError, "'list' object is not an instance of 'dict'", "pattern_map"),
    (lambda: qx.DomainMatcherDict({1: 1}), TypeError, "'int' object is not an instance of 'str'", "pattern_map"),
    (lambda: qx.DomainMatcherDict({"a": 1.0}), TypeError, "'float' object cannot be interpreted as an integer",
     "pattern_map"),
    (lambda: qx.DomainMatcherDict({"a": 2**63}), OverflowError, "Python int too large to convert to C long",
     "pattern_map"),
    (lambda: qx.DomainMatcherDict({"a": "1"}), TypeError, "'str' object cannot be interpreted as an integer",
     "pattern_map"),
    (lambda: qx.DomainMatcherDict({}).match(None), TypeError, "'None' is not an instance of 'str'", "domain"),
]


@pytest.mark.parametrize("call, kind, message, argument", ERRORS)
def test_argument_errors(call, kind, message, argument):
    error = raised(call)
    assert type(error) is kind
    assert str(error) == message
    assert error.__notes__ == [f"while processing '{argument}'"]


def test_lone_surrogates():
    error = raised(lambda: qx.DomainMatcher().match("*", "\ud800"))
    assert type(error) is UnicodeEncodeError
    assert error.__notes__ == ["while processing 'domain'"]


# ---- threads -------------------------------------------------------------------------


def test_shared_matcher_answers_or_refuses():
    matcher = qx.DomainMatcher()
    answers, refusals = [], []

    def work(slot):
        for i in range(2000):
            try:
                answers.append(matcher.match(f"*.n{(i + slot) % 50}", f"x.n{(i + slot) % 50}"))
            except RuntimeError as e:
                refusals.append(str(e))

    run_together(work, 4)
    assert answers and all(a is True for a in answers)
    assert set(refusals) <= {"Already borrowed"}


def test_shared_lists_and_patterns():
    lst = qx.DomainMatcherList([f"host{i}.example.com" for i in range(100)] + ["**.zone.*.net"])
    d = qx.DomainMatcherDict({f"host{i}.example.com": i for i in range(100)} | {"**.zone.*.net": -1})
    compiled = qx.DomainMatcher().compile("**ж*ж**")
    matcher = qx.DomainMatcher()

    def work(slot):
        for i in range(2000):
            k = (i + slot) % 100
            assert lst.match_any(f"host{k}.example.com")
            assert lst.match_any("a.b.zone.c.net")
            assert not lst.match_any(f"host{k}.example.org")
            assert d.match(f"host{k}.example.com") == k
            assert d.match("a.zone.c.net") == -1
            assert compiled.match("x" * (k + 70) + "жyж")
            assert matcher.match_compiled(compiled, "жyж")

    run_together(work, 4)


# ---- hostile patterns, each in a child process ----------------------------------------


def run_child(body, timeout, memory_mib=None):
    """Runs `body` in a fresh interpreter, limited to `timeout` seconds and,
    when given, to its starting address space plus `memory_mib` MiB."""
    prologue = textwrap.dedent(f"""
        import os, resource
        import qxpyobjects._qxobjects as qx
        memory_mib = {memory_mib!r}
        if memory_mib is not None:
            with open("/proc/self/statm") as f:
                size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            limit = size + memory_mib * 2**20
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """)
    result = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(body)], timeout=timeout,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_hostile_alternation_backtracks_nowhere():
    # Python's re needs seconds for one call of this; here it is a few row steps.
    out = run_child("""
        matcher = qx.DomainMatcher()
        compiled = matcher.compile("**a" * 10 + "b")
        name = "a" * 40
        print(all(not compiled.match(name) and not matcher.match("**a" * 10 + "b", name) for _ in range(100_000)))
    """, timeout=20)
    assert out.strip() == "True"


def test_hostile_worst_case_table():
    out = run_child("""
        compiled = qx.DomainMatcher().compile("**a" * 4096)
        print(all(compiled.match("a" * 8192) for _ in range(10)), compiled.match("a" * 4095))
    """, timeout=20)
    assert out.split() == ["True", "False"]


def test_hostile_megabyte_pattern_in_bounded_memory():
    # A full match table would take tokens x characters cells (8 GiB for the
    # first pattern); two rows of an 8 KiB name are tiny.
    out = run_child("""
        name = "a" * 8192
        long_literal = "*" + "a" * (2**20 - 1)
        stars = "*" * (2**20 - 1) + "a"
        # 8,193 tokens after the ** runs merge, against 4,096 two-byte characters.
        wide = "**ж" * 4096 + "**" * 2**19
        matcher = qx.DomainMatcher()
        print(matcher.match(long_literal, name), matcher.match(stars, name), matcher.compile(stars).match(name),
              qx.DomainMatcherList([long_literal, stars]).match_any(name), matcher.match(wide, "ж" * 4096),
              matcher.match(wide, "ж" * 4095 + "x"), matcher.match("**a" * 4096, name))
    """, timeout=60, memory_mib=256)
    assert out.split() == ["False", "True", "True", "True", "True", "False", "True"]
