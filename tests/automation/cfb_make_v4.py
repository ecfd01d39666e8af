#!/usr/bin/python3
"""Writes a version-4 compound file (4096-byte sectors) for the container
tests: our writer only makes version 3, and the corpus holds no version 4.

Usage: cfb_make_v4.py OUT
Content: a 10000-byte stream "Workbook" (in the FAT) and a 100-byte stream
"Small" (in the mini stream); stream bytes are (i * 7 + seed) & 0xFF.
"""
import struct
import sys

SECTOR = 4096
FREE, EOC, FATSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD


def content(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def entry(name, kind, color, left, right, child, start, size):
    raw = name.encode("utf-16-le") + b"\0\0"
    e = raw.ljust(64, b"\0")
    e += struct.pack("<HBB3I", len(raw), kind, color, left, right, child)
    e += b"\0" * 16 + struct.pack("<I", 0) + struct.pack("<QQ", 0, 0)
    e += struct.pack("<IQ", start, size)
    assert len(e) == 128
    return e


def main(out):
    workbook, small = content(10000, 1), content(100, 2)
    # Sectors: 0 FAT, 1 directory, 2 mini FAT, 3 mini stream, 4-6 Workbook.
    fat = [FATSECT, EOC, EOC, EOC, 5, 6, EOC] + [FREE] * (SECTOR // 4 - 7)
    minifat = [1, EOC] + [FREE] * (SECTOR // 4 - 2)
    directory = (entry("Root Entry", 5, 1, FREE, FREE, 1, 3, 128) +
                 entry("Workbook", 2, 1, 2, FREE, FREE, 4, len(workbook)) +
                 entry("Small", 2, 0, FREE, FREE, FREE, 0, len(small)))
    directory = directory.ljust(SECTOR, b"\0")
    header = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16
    header += struct.pack("<HHHHH", 0x3E, 4, 0xFFFE, 12, 6) + b"\0" * 6
    # directory sectors, FAT sectors, first directory sector, transaction,
    # mini cutoff, first mini FAT sector, mini FAT sectors, first DIFAT, DIFAT sectors
    header += struct.pack("<9I", 1, 1, 1, 0, 4096, 2, 1, EOC, 0)
    header += struct.pack("<109I", 0, *([FREE] * 108))
    assert len(header) == 512
    data = header.ljust(SECTOR, b"\0")
    data += struct.pack("<%dI" % len(fat), *fat)
    data += directory
    data += struct.pack("<%dI" % len(minifat), *minifat)
    data += small.ljust(SECTOR, b"\0")
    data += workbook.ljust(3 * SECTOR, b"\0")
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
