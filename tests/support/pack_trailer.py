"""The pack's trailer for the Python tests: the last 16 bytes of a pack file, "TAVINPK1" plus the
little-endian file offset of the archive's first byte."""
import os

MAGIC = b"TAVINPK1"
SIZE = 16


def encode(archive_offset):
    """The trailer for an archive that starts at archive_offset."""
    return MAGIC + (archive_offset % (1 << 64)).to_bytes(8, "little")


def archive_offset(path):
    """The archive offset the file at path records in its trailer, or None when it ends in none."""
    with open(path, "rb") as f:
        if f.seek(0, os.SEEK_END) < SIZE:
            return None
        f.seek(-SIZE, os.SEEK_END)
        trailer = f.read(SIZE)
    if len(trailer) != SIZE or not trailer.startswith(MAGIC):
        return None
    return int.from_bytes(trailer[len(MAGIC):], "little")
