#!/usr/bin/env python3
"""A second, independent reader of OS/2's binary profile layout.

Written from the layout notes alone and sharing nothing with the C++
parser, so that the tests can check that files this project writes (and
files it refuses) are read the same way by someone else.

Usage: os2profile.py FILE
Prints one line per key in listing order: the application name, the key name
and the value, each in hexadecimal (an empty value is an empty field),
separated by single spaces. A file that breaks a rule of the layout gets one
line on standard error and exit status 1.
"""
import struct
import sys


class Broken(Exception):
    pass


def read(data):
    size = len(data)
    if size < 20:
        raise Broken("shorter than the header")
    signature, first, stated, zero1, zero2 = struct.unpack_from("<IIIII", data, 0)
    if signature != 0xFFFFFFFF:
        raise Broken("bad signature")
    if zero1 or zero2:
        raise Broken("header reserved fields not zero")
    if stated != size:
        raise Broken("stated size %d, file size %d" % (stated, size))

    def inside(offset, length):
        if offset + length > size:
            raise Broken("offset %d + %d past the end" % (offset, length))

    def string(length_at, offset_at, terminated):
        a, b = struct.unpack_from("<HH", data, length_at)
        if a != b:
            raise Broken("length copies differ at %d" % length_at)
        (offset,) = struct.unpack_from("<I", data, offset_at)
        inside(offset, a)
        raw = data[offset:offset + a]
        if not terminated:
            return raw
        if a == 0 or raw[-1] != 0:
            raise Broken("name at %d without its NUL" % offset)
        raw = raw[:-1]
        if 0 in raw:
            raise Broken("NUL inside the name at %d" % offset)
        if not raw:
            raise Broken("empty name at %d" % offset)
        return raw

    budget = (size - 20) // 20
    seen = 0
    order = []
    keys = {}
    names = {}
    app_at = first
    while app_at:
        seen += 1
        if seen > budget:
            raise Broken("chains loop")
        inside(app_at, 20)
        next_app, key_at, reserved = struct.unpack_from("<III", data, app_at)
        if reserved:
            raise Broken("application reserved field not zero")
        app = string(app_at + 12, app_at + 16, True)
        if app not in keys:
            keys[app] = []
            names[app] = set()
            order.append(app)
        while key_at:
            seen += 1
            if seen > budget:
                raise Broken("chains loop")
            inside(key_at, 24)
            next_key, reserved = struct.unpack_from("<II", data, key_at)
            if reserved:
                raise Broken("key reserved field not zero")
            key = string(key_at + 8, key_at + 12, True)
            value = string(key_at + 16, key_at + 20, False)
            if key in names[app]:
                raise Broken("duplicate key")
            names[app].add(key)
            keys[app].append((key, value))
            key_at = next_key
        app_at = next_app
    return [(app, key, value) for app in order for key, value in keys[app]]


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: os2profile.py FILE\n")
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        entries = read(data)
    except Broken as e:
        sys.stderr.write("refused: %s\n" % e)
        return 1
    out = sys.stdout
    for app, key, value in entries:
        out.write("%s %s %s\n" % (app.hex(), key.hex(), value.hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
