#!/usr/bin/python3
"""Writes the workbooks of the CellOrder tests of cells stored twice.
python3-xlwt writes a sheet; then records are retargeted in place (the
stream keeps its size, so olefile writes it back where it was), so that a
cell is stored twice and the later record must count. python3-xlrd reads
the result as the oracle.

text-results (CellOrder.AFormulaStoredTwiceKeepsTheTextResultOfItsLaterRecord):
A1 = "a" and A6 = "b" as formulas, each followed in its row by a number (B1,
B6), A1 by a second one (C1). Both formulas are given text results, each
number's record in column B becomes the STRING record of the formula before
it (the same 18 bytes: eleven letters), C1's becomes a record no reader here
knows, and A6's formula record is made a second record of A1: each of A1's
records has its own text result, the earlier is followed by one more record.

constant-after-formula (CellOrder.AConstantStoredAfterAFormulaOfItsCellIsWhatFormulasRead):
A1 = 5+5 and B1 = A1+C1 as formulas, C1 = 1 and A8 = 3.25 as numbers; A8's
record is made a second record of A1: a formula first, a constant later.

    cells_stored_twice_fixture.py text-results|constant-after-formula OUT.xls
"""
import struct
import sys

import olefile
import xlwt

kind, out = sys.argv[1], sys.argv[2]
wb = xlwt.Workbook(encoding="utf-8")
ws = wb.add_sheet("Ввод")
if kind == "text-results":
    ws.write(0, 0, xlwt.Formula('"a"'))
    ws.write(0, 1, 0.123456789)  # not an RK: a NUMBER record
    ws.write(0, 2, 0.555555555)
    ws.write(5, 0, xlwt.Formula('"b"'))
    ws.write(5, 1, 0.987654321)
    ws.write(9, 3, 10)
elif kind == "constant-after-formula":
    ws.write(0, 0, xlwt.Formula("5+5"))
    ws.write(0, 1, xlwt.Formula("A1+C1"))
    ws.write(0, 2, 1)
    ws.write(7, 0, 3.25)
else:
    raise SystemExit("unknown kind " + kind)
wb.save(out)

ole = olefile.OleFileIO(out, write_mode=True)
data = bytearray(ole.openstream("Workbook").read())


def at_cell(types, row, col):
    at = 0
    while at + 4 <= len(data):
        t, n = struct.unpack_from("<HH", data, at)
        if t in types and n >= 4 and struct.unpack_from("<HH", data, at + 4) == (row, col):
            return at, n
        at += 4 + n
    raise SystemExit("no record %s at %d,%d" % (types, row, col))


if kind == "text-results":
    for row, text in ((0, b"earlier-txt"), (5, b"later-text!")):
        formula, _ = at_cell((0x0006,), row, 0)
        # A text result: the string follows in a STRING record.
        data[formula + 4 + 6:formula + 4 + 14] = b"\x00\x00\x00\x00\x00\x00\xff\xff"
        number, size = at_cell((0x0203,), row, 1)
        assert size == 14 and len(text) == 11
        data[number:number + 18] = struct.pack("<HHHB", 0x0207, 14, len(text), 0) + text
    number, _ = at_cell((0x0203,), 0, 2)
    struct.pack_into("<H", data, number, 0x0867)  # C1: a record type no reader here knows
    formula, _ = at_cell((0x0006,), 5, 0)
    struct.pack_into("<H", data, formula + 4, 0)  # A6's formula becomes A1's later record
else:
    number, _ = at_cell((0x0203, 0x027E), 7, 0)
    struct.pack_into("<H", data, number + 4, 0)  # A8 becomes A1's later record
ole.write_stream("Workbook", bytes(data))
ole.close()
