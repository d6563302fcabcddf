"""m1_fast_encrypt / m1_fast_decrypt against an independent composition of
the cipher (tests/m1_reference.py), and the base62 user-friendly codes
against Python's own integers."""

import os
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import raised, run_together
import qxpyobjects._qxobjects as qx

sys.path.insert(0, os.path.dirname(__file__))
import m1_reference as ref  # noqa: E402

AEAD = "m1 AEAD authentication failed"
KEY_SIZES = [0, 1, 3, 32, 100, 600]
PLAIN_SIZES = [0, 1, 64, 100_000]


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(size))


def refused(blob, key):
    error = raised(lambda: qx.m1_fast_decrypt(blob, key), ValueError)
    return type(error) is ValueError and str(error) == AEAD


# ---- m1 ----------------------------------------------------------------------------


@pytest.mark.parametrize("key_size", KEY_SIZES)
@pytest.mark.parametrize("plain_size", PLAIN_SIZES)
def test_m1_matches_the_reference(key_size, plain_size):
    key = pattern(key_size, 1)
    plain = pattern(plain_size, 2)
    blob = qx.m1_fast_encrypt(plain, key)
    assert type(blob) is bytes and len(blob) == plain_size + 32
    assert blob == ref.m1_encrypt(plain, key)
    assert qx.m1_fast_decrypt(blob, key) == plain
    assert ref.m1_decrypt(blob, key) == plain


def test_m1_keys_in_turn():
    """One key several times with others in between, keys that share a prefix
    or differ only in their last byte: every blob is the reference's, a changed
    one is refused with the same text, and a blob opens under its own key only."""
    last_flipped = pattern(31, 1) + bytes([pattern(32, 1)[31] ^ 1])
    keys = [pattern(n, 1) for n in (32, 32, 0, 32, 1, 31, 33, 200, 200, 5000, 5000, 0)]
    keys[2:2] = [last_flipped]
    previous = None
    for i, key in enumerate(keys):
        plain = pattern(i * 7, 2)
        blob = qx.m1_fast_encrypt(plain, key)
        assert blob == ref.m1_encrypt(plain, key), i
        assert qx.m1_fast_decrypt(blob, key) == plain
        for at in (0, len(blob) - 1):
            changed = bytearray(blob)
            changed[at] ^= 4
            assert refused(bytes(changed), key), (i, at)
        if previous is not None and previous[0] != key:
            assert refused(previous[1], key), i
        previous = key, blob


def test_m1_empty_plaintext_under_the_empty_key():
    blob = qx.m1_fast_encrypt(b"", b"")
    assert len(blob) == 32 and blob == ref.m1_encrypt(b"", b"")
    assert qx.m1_fast_decrypt(blob, b"") == b""


def test_m1_is_deterministic():
    key, plain = b"key", b"the same plaintext"
    assert qx.m1_fast_encrypt(plain, key) == qx.m1_fast_encrypt(plain, key)
    assert qx.m1_fast_encrypt(plain, key) != qx.m1_fast_encrypt(plain, key + b"!")


def test_m1_every_single_bit_flip_is_refused():
    key = b"k3y"
    blob = qx.m1_fast_encrypt(b"hello", key)
    for i in range(len(blob)):
        for bit in range(8):
            changed = bytearray(blob)
            changed[i] ^= 1 << bit
            assert refused(bytes(changed), key), (i, bit)


def test_m1_truncations_and_extensions_are_refused():
    key = b"k3y"
    blob = qx.m1_fast_encrypt(b"hello", key)
    for size in range(len(blob)):
        assert refused(blob[:size], key), size
        assert refused(blob[len(blob) - size :], key), size
    for extra in (b"\x00", b"x", bytes(16), bytes(32)):
        assert refused(blob + extra, key)
        assert refused(extra + blob, key)


def test_m1_wrong_key_is_refused():
    blob = qx.m1_fast_encrypt(b"hello", b"")
    for key in (b"\x00", b"a", bytes(32)):
        assert refused(blob, key)


@pytest.mark.parametrize("size", range(32))
def test_m1_inputs_shorter_than_both_tags_never_open(size):
    assert refused(bytes(size), b"")
    assert refused(bytes(size), b"key")


def test_m1_bytes_subclass_and_keywords():
    class Blob(bytes):
        pass

    blob = qx.m1_fast_encrypt(plain=Blob(b"abc"), key=Blob(b"k"))
    assert type(blob) is bytes and blob == ref.m1_encrypt(b"abc", b"k")
    assert qx.m1_fast_decrypt(key=b"k", enc=Blob(blob)) == b"abc"


@pytest.mark.parametrize(
    "call, text, note",
    [
        (lambda: qx.m1_fast_encrypt(b"", bytearray(b"k")), "'bytearray' object is not an instance of 'bytes'", "key"),
        (lambda: qx.m1_fast_encrypt("x", b"k"), "'str' object is not an instance of 'bytes'", "plain"),
        (lambda: qx.m1_fast_encrypt(None, None), "'None' is not an instance of 'bytes'", "plain"),
        (lambda: qx.m1_fast_encrypt(b"", memoryview(b"k")), "'memoryview' object is not an instance of 'bytes'", "key"),
        (lambda: qx.m1_fast_decrypt(bytearray(32), 1), "'bytearray' object is not an instance of 'bytes'", "enc"),
        (lambda: qx.m1_fast_decrypt(bytes(32), "k"), "'str' object is not an instance of 'bytes'", "key"),
        (lambda: qx.user_friendly_encode("x"), "'str' object is not an instance of 'bytes'", "d"),
        (lambda: qx.user_friendly_encode(bytearray(b"x")), "'bytearray' object is not an instance of 'bytes'", "d"),
        (lambda: qx.user_friendly_decode(b"A"), "'bytes' object is not an instance of 'str'", "c"),
        (lambda: qx.user_friendly_decode(None), "'None' is not an instance of 'str'", "c"),
    ],
)
def test_argument_type_errors_name_the_parameter(call, text, note):
    error = raised(call, TypeError)
    assert str(error) == text
    assert error.__notes__ == [f"while processing '{note}'"]


def test_argument_count_errors():
    assert str(raised(lambda: qx.m1_fast_encrypt(b""), TypeError)) == (
        "m1_fast_encrypt() missing 1 required positional argument: 'key'"
    )
    assert str(raised(lambda: qx.m1_fast_decrypt(), TypeError)) == (
        "m1_fast_decrypt() missing 2 required positional arguments: 'enc' and 'key'"
    )
    assert str(raised(lambda: qx.user_friendly_decode("A", "B"), TypeError)) == (
        "user_friendly_decode() takes 1 positional arguments but 2 were given"
    )


def test_text_signatures():
    assert qx.m1_fast_encrypt.__text_signature__ == "(plain, key)"
    assert qx.m1_fast_decrypt.__text_signature__ == "(enc, key)"
    assert qx.user_friendly_encode.__text_signature__ == "(d)"
    assert qx.user_friendly_decode.__text_signature__ == "(c)"


def test_m1_from_many_threads():
    keys = [pattern(n, n) for n in (0, 1, 3, 32, 100, 600, 7, 64)]
    plain = pattern(4096, 3)
    expected = [ref.m1_encrypt(plain, key) for key in keys]
    failures = []

    def work(slot):
        # Each thread goes through all the keys, one to three calls per key.
        for round in range(200):
            i = (slot + round // (1 + slot % 3)) % len(keys)
            blob = qx.m1_fast_encrypt(plain, keys[i])
            if blob != expected[i] or qx.m1_fast_decrypt(blob, keys[i]) != plain:
                failures.append(slot)

    run_together(work, len(keys))
    assert failures == []


# ---- base62 ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", "A"),
        (b"\x00", "A"),
        (bytes(40), "A"),
        (b"\x01", "B"),
        (b"\x00\x01", "B"),
        (b"\x3d", "9"),
        (b"\x3e", "BA"),
        (b"\xff" * 16, ref.base62_encode(b"\xff" * 16)),
    ],
)
def test_user_friendly_encode(data, text):
    got = qx.user_friendly_encode(data)
    assert type(got) is str and got == text


@pytest.mark.parametrize(
    "text, data",
    [
        ("A", b""),
        ("", b""),
        ("-", b""),
        ("---", b""),
        ("AAAA", b""),
        ("0-0", b""),
        ("BA", b"\x3e"),
        ("AAB", b"\x01"),
        ("9", b"\x3d"),
        ("1-0", b"\x0a"),
        ("12-34", b"\x04\xd2"),
        ("-255", b"\xff"),
        ("256-", b"\x01\x00"),
    ],
)
def test_user_friendly_decode(text, data):
    got = qx.user_friendly_decode(text)
    assert type(got) is bytes and got == data


@pytest.mark.parametrize(
    "text, shown",
    [
        ("B-A", "'B'"),
        ("B!", "'!'"),
        ("AB C", "' '"),
        ("a'", "'\\''"),
        ("a\\", "'\\\\'"),
        ("a\t", "'\\t'"),
        ("a\n", "'\\n'"),
        ("a\r", "'\\r'"),
        ("a\0", "'\\0'"),
        ("a\x01", "'\\u{1}'"),
        ("a\x7f", "'\\u{7f}'"),
        ('a"', "'\"'"),
        ("é", "'\u00c3'"),  # the first UTF-8 byte, read as a code point
        ("a\u20ac", "'\u00e2'"),
        ("1-2+", "'+'"),
    ],
)
def test_user_friendly_decode_names_the_bad_character(text, shown):
    error = raised(lambda: qx.user_friendly_decode(text), ValueError)
    assert type(error) is ValueError
    assert str(error) == f"invalid userFriendly char {shown}"


def test_user_friendly_decode_of_lone_surrogates():
    assert type(raised(lambda: qx.user_friendly_decode("A\ud800"), UnicodeEncodeError)) is UnicodeEncodeError


def minimal_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


@settings(max_examples=500, deadline=None)
@given(st.binary(max_size=300))
def test_base62_round_trip_against_python_integers(data):
    text = qx.user_friendly_encode(data)
    assert text == ref.base62_encode(data)
    assert text == "A" or not text.startswith("A")
    assert qx.user_friendly_decode(text) == data.lstrip(b"\x00")
    assert qx.user_friendly_decode(text) == ref.base62_decode(text)


@settings(max_examples=500, deadline=None)
@given(st.integers(min_value=0, max_value=2**2048))
def test_base62_of_integers(n):
    digits = []
    rest = n
    while rest:
        rest, r = divmod(rest, 62)
        digits.append(ref.FULL[r])
    text = "".join(reversed(digits)) or "A"
    assert qx.user_friendly_encode(minimal_bytes(n)) == text
    assert qx.user_friendly_decode(text) == minimal_bytes(n)
    # Leading 'A' digits are zeros.
    assert qx.user_friendly_decode("AAA" + text) == minimal_bytes(n)


@settings(max_examples=300, deadline=None)
@given(st.integers(min_value=0, max_value=10**200), st.integers(min_value=1, max_value=7))
def test_hyphenated_text_is_decimal(n, group):
    decimal = str(n)
    grouped = "-".join(decimal[i : i + group] for i in range(0, len(decimal), group))
    assert qx.user_friendly_decode(grouped + "-") == minimal_bytes(n)
    assert qx.user_friendly_decode("-" + grouped) == minimal_bytes(n)
