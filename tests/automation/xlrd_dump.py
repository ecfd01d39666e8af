#!/usr/bin/python3
"""Prints every non-empty cell of every worksheet as python3-xlrd reads it, in
the line format of `vexaconv-xls dump`: sheet, A1 address, kind, value."""
import os
import sys

import xlrd


def col_name(c):
    s = ""
    c += 1
    while c > 0:
        c, r = divmod(c - 1, 26)
        s = chr(ord("A") + r) + s
    return s


def escape(t):
    return t.replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")


def lines(path):
    book = xlrd.open_workbook(path, ragged_rows=True, logfile=open(os.devnull, "w"))
    for sheet in book.sheets():
        for r in range(sheet.nrows):
            for c in range(sheet.row_len(r)):
                cell = sheet.cell(r, c)
                t = cell.ctype
                if t in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    continue
                if t == xlrd.XL_CELL_NUMBER:
                    kind, value = "number", "%.17g" % cell.value
                elif t == xlrd.XL_CELL_DATE:
                    kind, value = "date", "%.17g" % cell.value
                elif t == xlrd.XL_CELL_TEXT:
                    kind, value = "text", escape(cell.value)
                elif t == xlrd.XL_CELL_BOOLEAN:
                    kind, value = "bool", "true" if cell.value else "false"
                elif t == xlrd.XL_CELL_ERROR:
                    kind, value = "error", xlrd.error_text_from_code.get(cell.value, "#N/A")
                else:
                    continue
                yield "%s\t%s%d\t%s\t%s" % (sheet.name, col_name(c), r + 1, kind, value)


if __name__ == "__main__":
    out = sys.stdout
    try:
        for line in lines(sys.argv[1]):
            out.write(line + "\n")
    except Exception as e:  # the oracle's refusal is a result, not a crash
        sys.stderr.write("xlrd: %s: %s\n" % (type(e).__name__, e))
        sys.exit(1)
