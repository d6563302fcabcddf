"""Reference m1 and base62 written independently of the module: KMAC256 from
pycryptodomex's cSHAKE256 with the encodings of NIST SP 800-185 spelled out,
the two AEAD layers from cryptography, base62 with Python's own integers.
Tests and benchmarks compare the module with it byte for byte."""

from Cryptodome.Hash import cSHAKE256
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

FULL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def left_encode(x: int) -> bytes:
    n = max(1, (x.bit_length() + 7) // 8)
    return bytes([n]) + x.to_bytes(n, "big")


def right_encode(x: int) -> bytes:
    n = max(1, (x.bit_length() + 7) // 8)
    return x.to_bytes(n, "big") + bytes([n])


def encode_string(s: bytes) -> bytes:
    return left_encode(8 * len(s)) + s


def bytepad(x: bytes, w: int) -> bytes:
    z = left_encode(w) + x
    return z + b"\0" * (-len(z) % w)


def kmac256(key: bytes, custom: bytes, data: bytes, length: int) -> bytes:
    # pycryptodomex's KMAC256 wants keys of 32 bytes or more; m1 takes any key.
    x = bytepad(encode_string(key), 136) + data + right_encode(8 * length)
    return cSHAKE256._new(x, custom, b"KMAC").read(length)


def subkeys(key: bytes) -> dict[str, bytes]:
    seed1 = kmac256(key, key, key, 16)
    seed2 = kmac256(key, seed1, key, 16)
    root = kmac256(key, key, seed1 + seed2, 32)
    aad = kmac256(key, root, key, 16)
    chacha_key = kmac256(key, seed1, root, 32)
    aes_key = kmac256(key, seed2, root, 32)
    return {
        "seed1": seed1,
        "seed2": seed2,
        "chacha_key": chacha_key,
        "aes_key": aes_key,
        "chacha_nonce": kmac256(key, chacha_key + root, seed1, 12),
        "aes_nonce": kmac256(key, aes_key + root, seed2, 12),
        "aad": aad,
    }


def m1_encrypt(plain: bytes, key: bytes) -> bytes:
    k = subkeys(key)
    inner = ChaCha20Poly1305(k["chacha_key"]).encrypt(k["chacha_nonce"], plain, k["aad"])
    return AESGCM(k["aes_key"]).encrypt(k["aes_nonce"], inner, k["aad"])


def m1_decrypt(blob: bytes, key: bytes) -> bytes:
    """Raises cryptography's InvalidTag when either layer refuses."""
    k = subkeys(key)
    inner = AESGCM(k["aes_key"]).decrypt(k["aes_nonce"], blob, k["aad"])
    return ChaCha20Poly1305(k["chacha_key"]).decrypt(k["chacha_nonce"], inner, k["aad"])


def base62_encode(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    if n == 0:
        return "A"
    digits = []
    while n:
        n, r = divmod(n, 62)
        digits.append(FULL[r])
    return "".join(reversed(digits))


def base62_decode(text: str) -> bytes:
    """ValueError on a character outside the alphabet (message not matched)."""
    raw = text.encode()
    base, alphabet = (10, b"0123456789") if b"-" in raw else (62, FULL.encode())
    n = 0
    for byte in raw:
        if byte == 0x2D:
            continue
        digit = alphabet.find(bytes([byte]))
        if digit < 0:
            raise ValueError(f"invalid userFriendly char {chr(byte)!r}")
        n = n * base + digit
    return n.to_bytes((n.bit_length() + 7) // 8, "big")
