#!/usr/bin/env python3
"""floor.py DIR: the plainest conversion of the installation in DIR to the
domain "example.com", as the yardstick for kestrin's time.

Written apart from the project's code on purpose: it reads and writes both
profile forms itself (the text form by its notation, the binary form with
Python's own sqlite3 module) and knows nothing of the store or the file layer.
It reads the master profile once, renames every mail directory into the
domain directory, syncs both directories, and then writes each profile once,
durably: the domain profile first, the master last, so that no entry ever
leaves the master before it is on disk in the domain. The end state is the
one kestrin leaves, so the benchmark can compare the two.

Names are bound as TEXT with CAST, since Python hands bytes over as BLOBs and
SQLite never finds a BLOB equal to the TEXT that the store keeps.
"""
import array
import fcntl
import os
import socket
import sqlite3
import struct
import sys

DOMAIN = b"example.com"


def fail(what):
    sys.stderr.write("floor: %s\n" % what)
    sys.exit(1)


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# ---- The text form ----

def unescape(text, line_no):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != 0x5C:  # backslash
            out.append(c)
            i += 1
            continue
        nxt = text[i + 1:i + 2]
        if nxt in (b"\\", b'"'):
            out += nxt
            i += 2
        elif nxt in (b"x", b"X") and i + 4 <= len(text):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            fail("line %d: bad escape" % line_no)
    return bytes(out)


def read_text(path):
    """[(app, [(key, value)])] in listing order."""
    apps, index, current = [], {}, None
    with open(path, "rb") as f:
        data = f.read()
    for no, line in enumerate(data.split(b"\n"), 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        s = line.strip(b" \t")
        if not s or s.startswith(b";"):
            continue
        if s.startswith(b"[") and s.endswith(b"]"):
            name = unescape(s[1:-1].strip(b" \t"), no)
            if name not in index:
                index[name] = len(apps)
                apps.append((name, []))
            current = apps[index[name]][1]
            continue
        eq = s.find(b"=")
        if eq < 0 or current is None:
            fail("%s:%d: not a profile line" % (path, no))
        key = unescape(s[:eq].strip(b" \t"), no)
        value = s[eq + 1:].strip(b" \t")
        if len(value) < 2 or value[:1] != b'"' or value[-1:] != b'"':
            fail("%s:%d: not a quoted value" % (path, no))
        current.append((key, unescape(value[1:-1], no)))
    return apps


def escape(data, specials):
    out = bytearray()
    for i, c in enumerate(data):
        edge_blank = c == 0x20 and specials is NAME_SPECIALS and (i == 0 or i == len(data) - 1)
        if c < 0x20 or c == 0x7F or c in specials or edge_blank:
            out += b"\\x%02X" % c
        else:
            out.append(c)
    return bytes(out)


NAME_SPECIALS = set(b'\\[]=;"')
VALUE_SPECIALS = set(b'"\\')


def write_text(path, apps):
    parts = []
    for n, (app, keys) in enumerate(apps):
        if n:
            parts.append(b"\n")
        parts.append(b"[" + escape(app, NAME_SPECIALS) + b"]\n")
        for key, value in keys:
            parts.append(escape(key, NAME_SPECIALS) + b'="' + escape(value, VALUE_SPECIALS) + b'"\n')
    tmp = path + ".floor-new"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, b"".join(parts))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    fsync_dir(os.path.dirname(os.path.abspath(path)))


# ---- The binary form ----

SCHEMA = """CREATE TABLE IF NOT EXISTS profile (
  seq   INTEGER PRIMARY KEY,
  app   TEXT NOT NULL,
  key   TEXT NOT NULL,
  value BLOB NOT NULL,
  UNIQUE (app, key)
)"""


def connect(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.text_factory = bytes
    con.execute("PRAGMA synchronous=FULL")
    return con


def read_binary(path):
    apps, index = [], {}
    con = connect(path)
    for app, key, value in con.execute("SELECT app, key, value FROM profile ORDER BY seq"):
        if app not in index:
            index[app] = len(apps)
            apps.append((app, []))
        apps[index[app]][1].append((key, bytes(value)))
    con.close()
    return apps


def write_binary_new(path, apps):
    con = connect(path)
    con.execute("BEGIN")
    con.execute(SCHEMA)
    con.execute("PRAGMA application_id = 1347571526")
    con.executemany("INSERT INTO profile (app, key, value) VALUES (CAST(? AS TEXT), CAST(? AS TEXT), ?)",
                    ((app, key, value) for app, keys in apps for key, value in keys))
    con.execute("COMMIT")
    con.close()
    fsync_dir(os.path.dirname(os.path.abspath(path)))


def rewrite_binary_master(path, users, sys_keys_removed, sys_keys_set):
    con = connect(path)
    con.execute("BEGIN")
    con.executemany("DELETE FROM profile WHERE app = CAST(? AS TEXT)", ((u,) for u in users))
    con.executemany("DELETE FROM profile WHERE app = CAST(? AS TEXT) AND key = CAST(? AS TEXT)",
                    ((b"$SYS", k) for k in sys_keys_removed))
    for key, value in sys_keys_set:
        cur = con.execute("UPDATE profile SET value = ? WHERE app = CAST(? AS TEXT) AND key = CAST(? AS TEXT)",
                          (value, b"$SYS", key))
        if cur.rowcount == 0:
            con.execute("INSERT INTO profile (app, key, value) VALUES (CAST(? AS TEXT), CAST(? AS TEXT), ?)",
                        (b"$SYS", key, value))
    con.execute("COMMIT")
    con.close()


# ---- The machine's IPv4 addresses, as Linux lists them ----

def interface_addresses():
    record = 40  # struct ifreq on a 64-bit Linux
    buf = array.array("B", bytes(42 * record))
    address, _ = buf.buffer_info()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        answer = fcntl.ioctl(s.fileno(), 0x8912, struct.pack("iL", len(buf), address))
    finally:
        s.close()
    length = struct.unpack("iL", answer)[0]
    raw = buf.tobytes()
    found = []
    for at in range(0, length, record):
        family = struct.unpack_from("H", raw, at + 16)[0]
        if family == socket.AF_INET:
            found.append(raw[at + 20:at + 24])
    return found


def numeric(host):
    h = host[1:-1] if host.startswith(b"[") and host.endswith(b"]") else host
    parts = h.split(b".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) < 256 for p in parts):
        return None
    return bytes(int(p) for p in parts)


def string_list(value):
    items = []
    for part in value.split(b"\0"):
        if not part:
            break
        items.append(part)
    return items


def main():
    if len(sys.argv) != 2:
        fail("usage: floor.py DIR")
    os.chdir(sys.argv[1])
    text = os.path.exists("Tolvar.TNI")
    master = "Tolvar.TNI" if text else "Tolvar.INI"
    apps = read_text(master) if text else read_binary(master)
    sys_keys = dict(next((keys for app, keys in apps if app == b"$SYS"), []))
    mail_root = sys_keys[b"MailRoot"].split(b"\0")[0].decode("utf-8", "surrogateescape")
    users = [(app, keys) for app, keys in apps if app != b"$SYS"]

    # The domain directory, durable in the mail root.
    domain_dir = mail_root + DOMAIN.decode()
    os.mkdir(domain_dir)
    fsync_dir(mail_root)

    # Every mail directory in one rename; a user without one gets an empty one.
    for app, _ in users:
        if app.startswith(b"$"):
            continue
        name = app.decode("utf-8", "surrogateescape")
        src, dst = os.path.join(mail_root, name), os.path.join(domain_dir, name)
        if os.path.isdir(src):
            os.rename(src, dst)
        else:
            os.mkdir(dst)
    fsync_dir(domain_dir)
    fsync_dir(mail_root)

    # The local host list: this machine's addresses, last found first, then
    # the master's names in reverse; an address already listed is not added.
    hosts = list(reversed(string_list(sys_keys.get(b"Local", b""))))
    for addr in interface_addresses():
        if any(numeric(h) == addr for h in hosts):
            continue
        hosts.insert(0, b"%d.%d.%d.%d" % tuple(addr))
    local = b"".join(h + b"\0" for h in hosts) + (b"\0" if hosts else b"")

    # The domain profile, once: users last listed first, their keys likewise.
    domain = [(app, list(reversed(keys))) for app, keys in reversed(users)]
    domain_sys = []
    if len(sys_keys.get(b"IMAPForNewUsers", b"")) == 1:
        domain_sys.append((b"IMAPForNewUsers", sys_keys[b"IMAPForNewUsers"]))
    domain_sys.append((b"Local", local))
    domain.append((b"$SYS", domain_sys))
    domain_file = os.path.join(domain_dir, "DOMAIN.TNI" if text else "DOMAIN.INI")
    if text:
        write_text(domain_file, domain)
    else:
        write_binary_new(domain_file, domain)

    # The master, once: only "$SYS", marked multi-domain.
    removed = [b"IMAPForNewUsers", b"Local"]
    marks = [(b"MultiDomainEnabled", b"\x01"), (b"Domains", DOMAIN + b"\0\0")]
    if text:
        wanted = dict(marks)
        kept = [(k, wanted.pop(k, v)) for k, v in sys_keys.items() if k not in removed]
        write_text(master, [(b"$SYS", kept + list(wanted.items()))])
    else:
        rewrite_binary_master(master, [app for app, _ in users], removed, marks)


if __name__ == "__main__":
    main()
