#!/usr/bin/env python3
"""Writes device/device_text_tables.h: which characters a device's text may
show as they are, and how many terminal columns each takes.

Run it again when the Python at hand knows a newer Unicode:
    tools/gen_text_tables.py | clang-format --assume-filename=device/device_text_tables.h \
        > device/device_text_tables.h
"""
import sys
import unicodedata

# Categories a terminal either acts on or draws as nothing: controls,
# format characters (bidi overrides, zero-width spaces and joiners, tags),
# the line and paragraph separators, and the marks drawn on the character
# before them (variation selectors among them).
HIDDEN_CATEGORIES = {"Cc", "Cf", "Zl", "Zp", "Mn", "Me"}

# Drawn as nothing although their category says otherwise, or not yet
# assigned but reserved as ignorable, so a newer terminal draws nothing.
EXTRA_HIDDEN = [
    (0x115F, 0x1160),  # Hangul fillers
    (0x1161, 0x11FF),  # Hangul medial vowels and final consonants: joined to the syllable before
    (0x2065, 0x2065),
    (0x3164, 0x3164),  # Hangul filler
    (0xD7B0, 0xD7FF),  # more medial vowels and final consonants
    (0xFFA0, 0xFFA0),  # half-width Hangul filler
    (0xFFF0, 0xFFF8),
    (0xE0000, 0xE0FFF),  # tags and the variation selectors' supplement
]

# Wide where nothing is assigned yet: these blocks are reserved for
# ideographs.
EXTRA_WIDE = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD), (0x30000, 0x3FFFD)]


def is_noncharacter(c):
    return 0xFDD0 <= c <= 0xFDEF or (c & 0xFFFE) == 0xFFFE


def ranges(predicate):
    out = []
    start = None
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            inside = False
        else:
            inside = predicate(c)
        if inside and start is None:
            start = c
        elif not inside and start is not None:
            out.append((start, c - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def in_any(c, spans):
    return any(a <= c <= b for a, b in spans)


def hidden(c):
    return unicodedata.category(chr(c)) in HIDDEN_CATEGORIES or is_noncharacter(c) or in_any(c, EXTRA_HIDDEN)


def wide(c):
    if hidden(c):
        return False
    return unicodedata.east_asian_width(chr(c)) in ("W", "F") or in_any(c, EXTRA_WIDE)


def emit(name, spans):
    print(f"inline constexpr CodeRange {name}[] = {{")
    line = "   "
    for a, b in spans:
        item = f" {{0x{a:04X}, 0x{b:04X}}},"
        if len(line) + len(item) > 116:
            print(line)
            line = "   "
        line += item
    print(line)
    print("};")


def main():
    print("// Made by tools/gen_text_tables.py from the character database of Unicode "
          f"{unicodedata.unidata_version}; do not edit.")
    print("#pragma once")
    print()
    print("namespace tolv::device_text {")
    print()
    print("struct CodeRange {")
    print("    char32_t first, last;")
    print("};")
    print()
    print("// Shown escaped: controls, format characters, separators, marks, fillers,")
    print("// noncharacters. Sorted, apart.")
    emit("kHidden", ranges(hidden))
    print()
    print("// Two columns: East Asian wide and full-width characters, emoji.")
    emit("kWide", ranges(wide))
    print()
    print("}  // namespace tolv::device_text")


if __name__ == "__main__":
    sys.exit(main())
