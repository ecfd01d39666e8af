#!/usr/bin/python3
# Compares the formula results a saved workbook stores (read by xlrd) with
# what LibreOffice computed for the same workbook (its CSV of that sheet).
#   usage: formula_roundtrip_compare.py SAVED.xls LIBREOFFICE.csv [SHEET_INDEX]
# Prints one line per disagreement; exit status 1 when there is one.
import csv
import sys

import xlrd

ERRORS = {0x00: "#NULL!", 0x07: "#DIV/0!", 0x0F: "#VALUE!", 0x17: "#REF!", 0x1D: "#NAME?", 0x24: "#NUM!",
          0x2A: "#N/A"}


def same(cell, text):
    if cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
        try:
            other = float(text)
        except ValueError:
            return False
        scale = max(abs(cell.value), abs(other), 1e-300)
        return abs(cell.value - other) <= 1e-9 * scale or abs(cell.value - other) < 1e-12
    if cell.ctype == xlrd.XL_CELL_BOOLEAN:
        # Unformatted CSV gives booleans as 1/0.
        return text.upper() in (("TRUE", "1") if cell.value else ("FALSE", "0"))
    if cell.ctype == xlrd.XL_CELL_ERROR:
        return text == ERRORS.get(cell.value, "?")
    if cell.ctype == xlrd.XL_CELL_EMPTY:
        return text == ""
    return cell.value == text


def main():
    book = xlrd.open_workbook(sys.argv[1])
    sheet = book.sheet_by_index(int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    with open(sys.argv[2], encoding="utf-8", newline="") as fh:
        rows = list(csv.reader(fh))
    bad = 0
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            text = rows[r][c] if r < len(rows) and c < len(rows[r]) else ""
            if not same(cell, text):
                print("%s R%dC%d: stored %r, LibreOffice %r" % (sys.argv[1], r + 1, c + 1, cell.value, text))
                bad += 1
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
