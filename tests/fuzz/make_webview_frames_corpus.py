#!/usr/bin/env python3
"""Writes the seed corpus of the web view frame reader's fuzz target (tests/fuzz/corpus/webview_frames).

Each seed is one byte that picks the piece size (value + 1) and then a stream of frames as the helper writes them:
a 32-bit little-endian body length, a type byte, then the fields (numbers 8 bytes little-endian, texts a 32-bit
little-endian byte count and UTF-8). Run it again after changing the protocol; the files are committed.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus" / "webview_frames"
MAX_FRAME_BYTES = 1 << 20
PROTOCOL_VERSION = 3

LOAD, RUN_SCRIPT, STOP, ANSWER, QUIT, SET_VISIBLE, RESET = 1, 2, 3, 4, 5, 6, 7
HELLO, QUESTION, PAGE_FINISHED, LOAD_FAILED, WEB_PROCESS_GONE, RESET_DONE = 64, 65, 66, 67, 68, 69


def number(value):
    return struct.pack("<Q", value)


def text(value):
    data = value.encode("utf-8") if isinstance(value, str) else value
    return struct.pack("<I", len(data)) + data


def frame(kind, *fields):
    body = bytes([kind]) + b"".join(fields)
    return struct.pack("<I", len(body)) + body


GAME = "http://127.0.0.1:47613/static/kestrix/index.html?4"

conversation = (
    frame(HELLO, number(PROTOCOL_VERSION), number(0x1C00003))
    + frame(QUESTION, number(1), number(0), number(0), text(GAME))
    + frame(QUESTION, number(2), number(0), number(0), text(GAME + "#playSound=ball_kick&volume=0.5"))
    + frame(PAGE_FINISHED, text(GAME))
    + frame(QUESTION, number(3), number(1), number(1), text("https://www.marvane.com/"))
    + frame(QUESTION, number(4), number(1), number(0), text(""))
    + frame(LOAD_FAILED, text("http://127.0.0.1:1/"), text("Could not connect: Connection refused"))
    + frame(WEB_PROCESS_GONE, text("the web process crashed"))
    + frame(RESET_DONE)
)

seeds = {
    "empty": b"\x00",
    "conversation-at-once": b"\xff" + conversation,
    "conversation-byte-by-byte": b"\x00" + conversation,
    "conversation-in-sevens": b"\x06" + conversation,
    "every-command": b"\x10" + frame(LOAD, text(GAME)) + frame(RUN_SCRIPT, text("document.write('<p>caf\u00e9</p>')"))
    + frame(STOP) + frame(ANSWER, number(7), number(1)) + frame(SET_VISIBLE, number(0)) + frame(SET_VISIBLE, number(1))
    + frame(RESET) + frame(QUIT),
    "unicode-address": b"\x03" + frame(QUESTION, number(9), number(0), number(1), text("http://127.0.0.1/\u00e9\U0001F3B2")),
    "long-script": b"\x80" + frame(RUN_SCRIPT, text("x" * 5000)),
    "empty-texts": b"\x01" + frame(LOAD_FAILED, text(""), text("")) + frame(PAGE_FINISHED, text("")),
    "length-over-limit": b"\x00" + struct.pack("<I", MAX_FRAME_BYTES + 1) + b"\x41",
    "length-all-ones": b"\x00" + b"\xff\xff\xff\xff" + frame(QUIT),
    "empty-frame": b"\x00" + struct.pack("<I", 0) + frame(QUIT),
    "unknown-type": b"\x02" + frame(0x46) + frame(QUIT),
    "bytes-left-over": b"\x02" + frame(STOP, b"\x00"),
    "text-cut-short": b"\x02" + frame(PAGE_FINISHED, struct.pack("<I", 10) + b"abc"),
    "text-length-beyond-frame": b"\x02" + frame(LOAD, b"\xff\xff\xff\x7f"),
    "number-cut-short": b"\x02" + frame(HELLO, number(1), b"\x01\x02"),
    "flag-not-0-or-1": b"\x02" + frame(ANSWER, number(1), number(2)),
    "gesture-flag-not-0-or-1": b"\x02" + frame(QUESTION, number(1), number(0), number(2), text(GAME)),
    "question-without-gesture-flag": b"\x02" + frame(QUESTION, number(1), number(0), text(GAME)),
    "text-not-utf8": b"\x02" + frame(PAGE_FINISHED, text(b"\xc0\xaf")),
    "text-with-nul": b"\x02" + frame(LOAD, text(b"http://a/\x00b")),
    "good-then-malformed-then-good": b"\x04" + frame(HELLO, number(PROTOCOL_VERSION), number(5)) + frame(9) + frame(QUIT),
    "unfinished-frame": b"\x00" + frame(HELLO, number(PROTOCOL_VERSION), number(5))[:-3],
    "unfinished-length": b"\x00" + b"\x11\x00",
}

CORPUS.mkdir(parents=True, exist_ok=True)
for old in CORPUS.iterdir():
    old.unlink()
for name, data in seeds.items():
    (CORPUS / name).write_bytes(data)
print(f"{len(seeds)} seeds in {CORPUS}")
