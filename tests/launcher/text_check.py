"""Judges the launcher's text helpers with Python's own json, struct and
UTF-8 decoder. Reads the case file the C++ test wrote; prints every
mismatch and exits 1 when there is one.

Lines:
  F <float bits, hex> <text>          a number text of the status record
  U <bytes, hex> <cleaned, hex> <n>   invalid UTF-8 replaced; n UTF-16 units
  S <status record>                   a whole record
"""
import json
import math
import re
import struct
import sys

KEYS = ["work", "game_dir", "game_error", "tools_missing", "work_error", "built", "rebuild", "running",
        "phase", "progress", "detail", "error", "settings", "crash", "packaged", "resumable", "start_screen",
        "notice"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def round_trips(text, want):
    try:
        return bits(float(text)) == want
    except OverflowError:
        return False


def check_float(b, text):
    value = struct.unpack("<f", struct.pack("<I", b))[0]
    if not math.isfinite(value):
        return None if text == "null" else "not finite but written %s" % text
    number = json.loads(text)
    if bits(float(number)) != b:
        return "reads back as another float"
    if "." not in text and "e" not in text:
        return "a whole number without .0"
    mantissa = re.sub(r"e.*$", "", text.lstrip("-")).replace(".", "").lstrip("0") or "0"
    digits = len(mantissa.rstrip("0")) or 1
    if digits > 1:
        # No decimal with one digit fewer may read back as the same float.
        for cand in {"%.*e" % (digits - 2, value)}:
            m, e = cand.split("e")
            step = 10.0 ** (int(e) - (digits - 2))
            base = float(cand)
            for t in (base - step, base, base + step):
                s = "%.*e" % (digits - 2, t)
                if round_trips(s, b):
                    return "%s is shorter and reads back too" % s
    return None


def check_record(text):
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    if keys != KEYS:
        return "keys %s" % keys
    outside = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)
    if re.search(r"\s", outside):
        return "white space outside strings"
    return None


def main():
    failures = 0
    count = 0
    for line in open(sys.argv[1], encoding="utf-8"):
        line = line.rstrip("\n")
        kind, _, rest = line.partition(" ")
        count += 1
        if kind == "F":
            b, text = rest.split(" ", 1)
            err = check_float(int(b, 16), text)
        elif kind == "U":
            raw, cleaned, units = rest.split(" ")
            want = bytes.fromhex(raw).decode("utf-8", "replace")
            got = bytes.fromhex(cleaned).decode("utf-8")
            err = None
            if got != want:
                err = "cleaned %r, Python %r" % (got, want)
            elif int(units) != len(want.encode("utf-16-le")) // 2:
                err = "%s UTF-16 units, Python %d" % (units, len(want.encode("utf-16-le")) // 2)
        elif kind == "S":
            err = check_record(rest)
        else:
            err = "unknown line"
        if err:
            failures += 1
            if failures <= 20:
                print("%s: %s" % (line[:120], err))
    print("%d cases, %d failed" % (count, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
