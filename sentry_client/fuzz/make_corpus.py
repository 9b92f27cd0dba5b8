#!/usr/bin/env python3
"""Writes the seed corpus of value_json_fuzz into corpus/ (next to this script).

Each seed is a program for the fuzz target: one operation byte (modulo 10), preceded inside an
object by the entry's key, then the operation's operands. Run again after changing the format.
"""
import math
import pathlib
import struct

NULL, BOOL, INT, DOUBLE, STRING, LIST, OBJECT, CLOSE, SHARE, CYCLE = range(10)


def text(raw: bytes) -> bytes:
    assert len(raw) < 32
    return bytes([len(raw)]) + raw


def op(code: int, *operands: bytes, key: bytes = None) -> bytes:
    return bytes([code]) + (text(key) if key is not None else b"") + b"".join(operands)


def int32(n: int) -> bytes:
    return struct.pack("<i", n)


def double(x: float) -> bytes:
    return struct.pack("<d", x)


seeds = {
    "scalars": op(NULL) + op(BOOL, b"\x01") + op(BOOL, b"\x00") + op(INT, int32(-2**31)) + op(INT, int32(2**31 - 1))
               + op(DOUBLE, double(0.1)) + op(DOUBLE, double(96.0)) + op(DOUBLE, double(-0.0)) + op(STRING, text(b"plain")),
    "escapes": op(STRING, text(b'quote" backslash\\ slash/')) + op(STRING, text(bytes(range(1, 32))))
               + op(STRING, text(b"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")),
    "ill_formed_utf8": op(STRING, text(b"\xff\xfe")) + op(STRING, text(b"a\xc0\xafb")) + op(STRING, text(b"\xed\xa0\x80"))
                       + op(STRING, text(b"\xe2\x82")) + op(STRING, text(b"\xf4\x90\x80\x80")) + op(STRING, text(b"\xf0\x9f\x98"))
                       + op(OBJECT) + op(INT, int32(1), key=b"\xe0\x80\xaf") + op(INT, int32(2), key=b"ok\x80") + op(CLOSE, key=b""),
    "non_finite": op(DOUBLE, double(math.inf)) + op(DOUBLE, double(-math.inf)) + op(DOUBLE, double(math.nan))
                  + op(DOUBLE, double(5e-324)) + op(DOUBLE, double(1.7976931348623157e308)) + op(DOUBLE, double(1e21)),
    "object_order_and_replace": op(OBJECT) + op(INT, int32(1), key=b"b") + op(INT, int32(2), key=b"a")
                                + op(STRING, text(b"again"), key=b"b") + op(NULL, key=b"") + op(CLOSE, key=b""),
    "nesting": (op(LIST) + op(OBJECT) + op(LIST, key=b"k")) * 20 + op(STRING, text(b"deep")) + op(CLOSE) * 10,
    "sharing_and_cycles": op(LIST) + op(OBJECT) + op(STRING, text(b"v"), key=b"k") + op(CLOSE, key=b"")
                          + op(SHARE) + op(SHARE) + op(CYCLE) + op(OBJECT) + op(CYCLE, key=b"x") + op(SHARE, key=b"y")
                          + op(LIST, key=b"z") + op(CYCLE) + op(CLOSE) + op(CLOSE, key=b"") + op(CLOSE) + op(CYCLE),
    "truncated_operands": op(LIST) + op(INT) [:1] + bytes([DOUBLE, 0x00, 0x00]),
    "empty": b"",
}

folder = pathlib.Path(__file__).resolve().parent / "corpus"
folder.mkdir(exist_ok=True)
for old in folder.iterdir():
    old.unlink()
for name, data in seeds.items():
    (folder / name).write_bytes(data)
print(f"wrote {len(seeds)} seeds to {folder}")
