#!/usr/bin/python3
"""Fills a folder with N old designs for a folder run: copies of the given
designs, round robin, under the loose file names designers use (class first
or year first, two- or four-digit years, Cyrillic class letters, a leading
mark), each vessel name distinct so that no two converted names collide.
No two copies share their bytes, as no two designs of a real fleet do: each
gets its own modification time in the container's root entry, which changes
nothing of the workbook (a converter that reuses what it read of identical
files would otherwise be measured on repeats).

    make_fleet.py OUTDIR N DESIGN.xls...
"""
import os
import shutil
import struct
import sys

FORMS = [
    "BB-{y4} Корабль {i}.xls",
    "{y4}-CA Крейсер {i}.xls",
    "bb_{y4}_Эсминец {i}.xls",
    "BO-{y2} Фрегат {i}.xls",
    "_BC-{y4} Корвет {i}.xls",
    "ВВ-{y4} Линкор {i}.xls",      # Cyrillic В В
    "CL-{y4} Лёгкий {i}.xls",
    "{y4}_CS Сторожевой {i}.xls",
    "BB-{y4}-Монитор {i}.xls",     # already in the normalised form
]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    out, n, designs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    for i in range(n):
        year = 1990 + i % 30
        name = FORMS[i % len(FORMS)].format(y4=year, y2=f"{year % 100:02d}", i=i + 1)
        path = os.path.join(out, name)
        shutil.copyfile(designs[i % len(designs)], path)
        stamp(path, i + 1)


def stamp(path, k):
    """Sets the root entry's modification time (a FILETIME) to k ticks past a
    fixed moment, so that the copy's bytes are its own."""
    with open(path, "r+b") as f:
        header = f.read(512)
        if header[:8] != bytes.fromhex("D0CF11E0A1B11AE1"):
            return
        sector = 1 << struct.unpack_from("<H", header, 0x1E)[0]
        first_directory = struct.unpack_from("<I", header, 0x30)[0]
        root = (first_directory + 1) * sector
        f.seek(root + 0x6C)
        f.write(struct.pack("<Q", 132_500_000_000_000_000 + k))


if __name__ == "__main__":
    main()
