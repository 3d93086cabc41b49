#!/usr/bin/env python3
"""Writes the archives the pack tests read, made by real tools: Info-ZIP zip and Python's zipfile.

usage: make_archives.py OUTDIR
OUTDIR/src holds the files the archives were made from, so a test can compare what it reads.
"""
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import zipfile


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def zip_in(src, *args):
    subprocess.run(["zip", "-q", "-X", *args], cwd=src, check=True)


def patch_crc(path, name, crc):
    """Sets the CRC-32 of entry `name` in both its local and its central header."""
    data = bytearray(open(path, "rb").read())
    raw = name.encode()
    pos = 0
    while (pos := data.find(b"PK\x01\x02", pos)) >= 0:
        nlen = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + nlen] == raw:
            struct.pack_into("<I", data, pos + 16, crc)
            local = struct.unpack_from("<I", data, pos + 42)[0]
            struct.pack_into("<I", data, local + 14, crc)
        pos += 4
    open(path, "wb").write(data)


def main(out):
    src = os.path.join(out, "src")
    shutil.rmtree(src, ignore_errors=True)
    rnd = random.Random(7)
    write(f"{src}/web/index.html", b"<!doctype html><h1>hello</h1>\n" * 200)
    write(f"{src}/web/app.js", b"".join(b"console.log(%d);\n" % i for i in range(3000)))
    write(f"{src}/content/blob.bin", rnd.randbytes(100_000))
    write(f"{src}/content/empty.txt", b"")
    write(f"{src}/content/dir/n.txt", b"nested\n")
    files = ["web/index.html", "web/app.js", "content/blob.bin", "content/empty.txt", "content/dir/n.txt"]

    def z(name, *flags):
        path = os.path.join(out, name)
        if os.path.exists(path):
            os.remove(path)
        zip_in(src, *flags, "-r", path, "web", "content")
        return path

    z("zip_deflate.zip")
    z("zip_store.zip", "-0")
    z("zip64.zip", "-fz")

    # Input and output both streamed: the entry "-" carries a data descriptor.
    with open(f"{src}/web/app.js", "rb") as inp:
        piped = subprocess.run(["zip", "-q", "-", "-"], stdin=inp, stdout=subprocess.PIPE, check=True).stdout
    open(os.path.join(out, "zip_stream.zip"), "wb").write(piped)

    stub = rnd.randbytes(4099)
    base = open(os.path.join(out, "zip_deflate.zip"), "rb").read()
    open(os.path.join(out, "prefixed.zip"), "wb").write(stub + base)
    open(os.path.join(out, "sfx_adjusted.zip"), "wb").write(stub + base)
    subprocess.run(["zip", "-q", "-A", os.path.join(out, "sfx_adjusted.zip")], check=True)

    # ZIP64 extra fields on every entry, stored and deflated alternating.
    # Bytes between the central directory and its end record make the derived origin wrong, while
    # the recorded offsets, counted from the first byte, are right.
    eocd = base.rfind(b"PK\x05\x06")
    open(os.path.join(out, "gap.zip"), "wb").write(base[:eocd] + b"\0" * 48 + base[eocd:])

    with zipfile.ZipFile(os.path.join(out, "py64.zip"), "w") as zf:
        for i, name in enumerate(files):
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if i % 2 == 0 else zipfile.ZIP_STORED
            with open(f"{src}/{name}", "rb") as f, zf.open(info, "w", force_zip64=True) as w:
                w.write(f.read())

    import warnings
    warnings.simplefilter("ignore")
    with zipfile.ZipFile(os.path.join(out, "edge.zip"), "w") as zf:
        zf.writestr("dup.txt", b"first")
        zf.writestr("dup.txt", b"second", compress_type=zipfile.ZIP_DEFLATED)
        zf.writestr("Case.txt", b"case")
        zf.writestr("web/a.txt", b"a")
        zf.writestr("empty", b"")
        zf.writestr("folder/", b"")
        unix_dir = zipfile.ZipInfo("unixdir")
        unix_dir.create_system = 3
        unix_dir.external_attr = (stat.S_IFDIR | 0o755) << 16
        zf.writestr(unix_dir, b"")
        dos_dir = zipfile.ZipInfo("dosdir")
        dos_dir.create_system = 0
        dos_dir.external_attr = 0x10
        zf.writestr(dos_dir, b"")
        unix_file = zipfile.ZipInfo("unixfile")
        unix_file.create_system = 3
        unix_file.external_attr = 0x10 | (stat.S_IFREG | 0o644) << 16  # the DOS bit means nothing here
        zf.writestr(unix_file, b"file")
        zf.writestr("bz.txt", b"bzip2 " * 100, compress_type=zipfile.ZIP_BZIP2)

    # More than 65,535 entries: only the ZIP64 end record can count them.
    with zipfile.ZipFile(os.path.join(out, "many.zip"), "w") as zf:
        for i in range(70_000):
            zf.writestr(zipfile.ZipInfo("f/%05d" % i), b"%d" % i)

    text = b"damage " * 500
    damaged = os.path.join(out, "damaged.zip")
    with zipfile.ZipFile(damaged, "w") as zf:
        for name, method in [("bad-crc.deflate", zipfile.ZIP_DEFLATED), ("bad-crc.stored", zipfile.ZIP_STORED),
                             ("zero-crc.deflate", zipfile.ZIP_DEFLATED), ("bad-data.deflate", zipfile.ZIP_DEFLATED),
                             ("short.deflate", zipfile.ZIP_DEFLATED)]:
            zf.writestr(name, text, compress_type=method)
    patch_crc(damaged, "bad-crc.deflate", 0x12345678)
    patch_crc(damaged, "bad-crc.stored", 0x12345678)
    patch_crc(damaged, "zero-crc.deflate", 0)
    data = bytearray(open(damaged, "rb").read())
    with zipfile.ZipFile(damaged) as zf:
        info = zf.getinfo("bad-data.deflate")
        start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
        data[start + 2] ^= 0xFF  # inside the first Deflate block's header and code lengths
    # The recorded size of "short.deflate" one byte less than the data: a length mismatch.
    pos = 0
    while (pos := data.find(b"PK\x01\x02", pos)) >= 0:
        nlen = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + nlen] == b"short.deflate":
            struct.pack_into("<I", data, pos + 24, len(text) - 1)
        pos += 4
    open(damaged, "wb").write(data)

    # Deflated entries above the whole-entry limit (4 MiB), which are inflated as they are read:
    # one intact, the others damaged in ways only a read to the end can tell.
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    big = b"".join(b"%07d %s %s\n" % (i, rnd.choice(words), rnd.choice(words)) for i in range(300_000))
    write(f"{src}/large.txt", big)
    large = os.path.join(out, "large.zip")
    names = ["large.txt", "large-bad-crc.txt", "large-bad-data.txt", "large-short.txt", "large-long.txt"]
    with zipfile.ZipFile(large, "w") as zf:
        for name in names:
            zf.writestr(name, big, compress_type=zipfile.ZIP_DEFLATED)
    patch_crc(large, "large-bad-crc.txt", 0x12345678)
    data = bytearray(open(large, "rb").read())
    with zipfile.ZipFile(large) as zf:
        info = zf.getinfo("large-bad-data.txt")
        start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
        for i in range(64):  # well past the first blocks, so the start still inflates
            data[start + info.compress_size * 2 // 3 + i] ^= 0x5A
    pos = 0
    while (pos := data.find(b"PK\x01\x02", pos)) >= 0:
        nlen = struct.unpack_from("<H", data, pos + 28)[0]
        name = bytes(data[pos + 46:pos + 46 + nlen])
        if name in (b"large-short.txt", b"large-long.txt"):
            struct.pack_into("<I", data, pos + 24, len(big) + (1 if name == b"large-short.txt" else -1))
        pos += 4
    open(large, "wb").write(data)

    # A data descriptor whose CRC-32 disagrees with the central directory.
    stream = bytearray(open(os.path.join(out, "zip_stream.zip"), "rb").read())
    dd = stream.find(b"PK\x07\x08")
    assert dd > 0, "zip wrote no data descriptor"
    stream[dd + 4] ^= 0x01
    open(os.path.join(out, "bad_descriptor.zip"), "wb").write(stream)


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
