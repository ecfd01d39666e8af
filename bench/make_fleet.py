#!/usr/bin/python3
"""Fills a folder with N old designs for a folder run: copies of the given
designs, round robin, under the loose file names designers use (class first
or year first, two- or four-digit years, Cyrillic class letters, a leading
mark), each vessel name distinct so that no two converted names collide.

    make_fleet.py OUTDIR N DESIGN.xls...
"""
import os
import shutil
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
        shutil.copyfile(designs[i % len(designs)], os.path.join(out, name))


if __name__ == "__main__":
    main()
