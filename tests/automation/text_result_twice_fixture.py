#!/usr/bin/python3
"""Writes the workbook of CellOrder.AFormulaStoredTwiceKeepsTheTextResultOfItsLaterRecord:
python3-xlwt writes A1 = "a" and A6 = "b" as formulas, each followed in its
row by a number (B1, B6), A1 by a second one (C1). Then both formulas are
given text results, each number's record in column B becomes the STRING
record of the formula before it (the same 18 bytes: eleven letters), C1's
becomes a record no reader knows, and A6's formula record is made a second
record of A1. So A1 is stored twice, each record with its own text result,
the earlier followed by one more record, and the later must count. The
stream keeps its size, so olefile writes it back in place. python3-xlrd
reads the result as the oracle.

    text_result_twice_fixture.py OUT.xls
"""
import struct
import sys

import olefile
import xlwt

EARLIER, LATER = b"earlier-txt", b"later-text!"

out = sys.argv[1]
wb = xlwt.Workbook(encoding="utf-8")
ws = wb.add_sheet("Ввод")
ws.write(0, 0, xlwt.Formula('"a"'))
ws.write(0, 1, 0.123456789)  # not an RK: a NUMBER record
ws.write(0, 2, 0.555555555)
ws.write(5, 0, xlwt.Formula('"b"'))
ws.write(5, 1, 0.987654321)
ws.write(9, 3, 10)
wb.save(out)

ole = olefile.OleFileIO(out, write_mode=True)
data = bytearray(ole.openstream("Workbook").read())


def records():
    at = 0
    while at + 4 <= len(data):
        t, n = struct.unpack_from("<HH", data, at)
        yield at, t, n
        at += 4 + n


def at_cell(type_, row, col):
    for at, t, n in records():
        if t == type_ and n >= 4 and struct.unpack_from("<HH", data, at + 4) == (row, col):
            return at, n
    raise SystemExit("no record %x at %d,%d" % (type_, row, col))


for row, text in ((0, EARLIER), (5, LATER)):
    formula, _ = at_cell(0x0006, row, 0)
    # A text result: the string follows in a STRING record.
    data[formula + 4 + 6:formula + 4 + 14] = b"\x00\x00\x00\x00\x00\x00\xff\xff"
    number, size = at_cell(0x0203, row, 1)
    assert size == 14 and len(text) == 11
    data[number:number + 18] = struct.pack("<HHHB", 0x0207, 14, len(text), 0) + text
number, _ = at_cell(0x0203, 0, 2)
struct.pack_into("<H", data, number, 0x0867)  # C1: a record type no reader here knows
formula, _ = at_cell(0x0006, 5, 0)
struct.pack_into("<H", data, formula + 4, 0)  # A6's formula becomes A1's later record
ole.write_stream("Workbook", bytes(data))
ole.close()
