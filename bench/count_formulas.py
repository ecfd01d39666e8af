#!/usr/bin/python3
"""Counts the formula cells of .xls workbooks by walking the BIFF records of
the workbook stream (read with python3-olefile, independent of our engine).

    count_formulas.py FILE...      prints "formulas<TAB>sheets<TAB>bytes<TAB>FILE"

A file that cannot be read prints -1 for both counts.
"""
import os
import struct
import sys

import olefile

FORMULA, BOUNDSHEET, SHRFMLA, ARRAY = 0x0006, 0x0085, 0x04BC, 0x0221


def count(path):
    with olefile.OleFileIO(path) as ole:
        name = "Workbook" if ole.exists("Workbook") else "Book"
        data = ole.openstream(name).read()
    formulas = sheets = 0
    pos = 0
    while pos + 4 <= len(data):
        rtype, size = struct.unpack_from("<HH", data, pos)
        if rtype == FORMULA:
            formulas += 1
        elif rtype == BOUNDSHEET:
            # Worksheets only (type byte 0), not charts or macro sheets.
            if pos + 4 + 6 <= len(data) and data[pos + 4 + 5] == 0:
                sheets += 1
        pos += 4 + size
    return formulas, sheets


def main():
    for path in sys.argv[1:]:
        try:
            f, s = count(path)
        except Exception:
            f, s = -1, -1
        print(f"{f}\t{s}\t{os.path.getsize(path)}\t{path}")


if __name__ == "__main__":
    main()
