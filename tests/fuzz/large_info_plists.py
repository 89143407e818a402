#!/usr/bin/env python3
"""Writes Info.plists as large as a game may bring (4 MiB), each of a shape that
once made the parser's time grow faster than its input, or that might: keys
in one chain of the parser's dictionary table, keys given again and again,
many plain keys, references, comments, deep and wide nesting, long keys and
long scalars, in the XML and the binary form. scripts/fuzz.sh runs the
info-plist reader once over each with a time limit, so a slow input fails it
as a crash does.

    large_info_plists.py FOLDER
"""
import os
import plistlib
import struct
import sys

CAP = 4 * 1024 * 1024
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
STRINGS = {"CFBundleIdentifier": "com.example.game", "CFBundleExecutable": "Game"}


def djb2(data, h=5381):
    # Over bytes taken as signed chars, as the parser hashes them.
    for c in data:
        h = (h * 33 + (c - 256 if c >= 128 else c)) & 0xFFFFFFFF
    return h


def keys_in_chains(count, chains):
    """`count` distinct keys spread evenly over chains 0 .. chains-1, taking
    the chains in turn, so that no chain's keys lie together in memory."""
    per_chain = -(-count // chains)
    each = []
    stem = 0
    for chain in range(chains):
        found = []
        while len(found) < per_chain:
            start = "k%x_" % stem
            stem += 1
            h = djb2(start.encode())
            for first in LETTERS:
                second = (chain - (h * 33 + ord(first)) * 33) & 0xFFF
                if second < 128 and chr(second) in LETTERS:
                    found.append(start + first + chr(second))
                    if len(found) == per_chain:
                        break
        each.append(found)
    return [chain[i] for i in range(per_chain) for chain in each][:count]


def xml(entries, nested=False):
    body = "".join("<key>%s</key><string>%s</string>" % kv for kv in STRINGS.items())
    inner = "".join(entries)
    if nested:
        inner = "<key>Nested</key><dict>" + inner + "</dict>"
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' + body +
            inner + "</dict></plist>\n").encode()


def keyed_xml(keys, nested=False):
    return xml(["<key>%s</key><true/>" % k for k in keys], nested)


def binary(objects, top):
    """A binary list of the objects given as bytes, with 4-byte references."""
    out = bytearray(b"bplist00")
    offsets = []
    for obj in objects:
        offsets.append(len(out))
        out += obj
    table = len(out)
    for offset in offsets:
        out += struct.pack(">I", offset)
    out += b"\0" * 6 + bytes([4, 4]) + struct.pack(">QQQ", len(objects), top, table)
    return bytes(out)


def marker(kind, count):
    if count < 15:
        return bytes([kind << 4 | count])
    return bytes([kind << 4 | 0xF, 0x12]) + struct.pack(">I", count)


def refs(numbers):
    return b"".join(struct.pack(">I", n) for n in numbers)


def keyed_binary(keys):
    """Objects: 0 true, then the keys, then the root dictionary."""
    objects = [b"\x09"]
    key_refs, value_refs = [], []
    for key, value in list(STRINGS.items()) + [(k, None) for k in keys]:
        objects.append(marker(0x5, len(key)) + key.encode())
        key_refs.append(len(objects) - 1)
        if value is None:
            value_refs.append(0)
        else:
            objects.append(marker(0x5, len(value)) + value.encode())
            value_refs.append(len(objects) - 1)
    objects.append(marker(0xD, len(key_refs)) + refs(key_refs) + refs(value_refs))
    return binary(objects, len(objects) - 1)


def deep_wide_binary(levels, width):
    objects = [b"\x09", marker(0x5, 6) + b"Nested", marker(0xA, width) + refs([0] * width)]
    for _ in range(levels):
        objects.append(marker(0xA, 1) + refs([len(objects) - 1]))
    objects.append(marker(0xD, 1) + refs([1]) + refs([len(objects) - 1]))
    return binary(objects, len(objects) - 1)


def shapes():
    colliding = keys_in_chains(124_000, 1)
    plain = ["Key%06d" % i for i in range(124_000)]
    repeated = plain[:62_000] + [plain[61_999]] * 62_000
    yield "keys-in-one-chain.plist", keyed_xml(colliding)
    yield "keys-in-one-chain-nested.plist", keyed_xml(colliding, nested=True)
    yield "keys-in-one-chain.bplist", keyed_binary(colliding)
    yield "key-given-again.plist", keyed_xml(repeated)
    yield "key-given-again-nested.plist", keyed_xml(repeated, nested=True)
    yield "key-given-again.bplist", keyed_binary(repeated)
    yield "plain-keys.plist", keyed_xml(plain)
    yield "plain-keys.bplist", keyed_binary(plain)
    yield "keys-in-3000-chains.plist", keyed_xml(keys_in_chains(124_000, 3_000))
    yield "long-keys-sharing-a-prefix.plist", keyed_xml(
        ["x" * 15_990 + "%010d" % i for i in range(250)])
    yield "references.plist", xml(["<key>Notes</key><string>" + "&amp;" * 800_000 + "</string>"])
    yield "comments.plist", xml(["<key>Notes</key><string>" + "<!---->a" * 500_000 + "</string>"])
    yield "deep-and-wide.plist", xml(
        ["<key>Nested</key>" + "<array>" * 250 + "<true/>" * 240_000 + "</array>" * 250])
    yield "deep-and-wide.bplist", deep_wide_binary(250, 240_000)
    yield "small-dictionaries.plist", xml(
        ["<key>A</key><array>" + "<dict><key>a</key><true/></dict>" * 60_000 + "</array>"])
    yield "long-scalars.plist", xml([
        "<key>R</key><real>1." + "3" * 1_000_000 + "</real>",
        "<key>I</key><integer>" + "1" * 1_000_000 + "</integer>",
        "<key>D</key><data>" + "QUFB" * 400_000 + "</data>",
    ])
    yield "plistlib-many-dictionaries.bplist", plistlib.dumps(
        dict(STRINGS, **{"D%d" % i: {"a": i, "b": [i, str(i)]} for i in range(25_000)}),
        fmt=plistlib.FMT_BINARY)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in shapes():
        assert len(data) <= CAP, (name, len(data))
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
