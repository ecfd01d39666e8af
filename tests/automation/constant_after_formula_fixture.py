#!/usr/bin/python3
"""Writes the workbook of CellOrder.AConstantStoredAfterAFormulaOfItsCellIsWhatFormulasRead:
python3-xlwt writes A1 = 5+5 and B1 = A1+C1 as formulas, C1 = 1 and A8 = 3.25
as numbers; then A8's record is made a second record of A1, so that A1 is
stored twice, a formula first and a constant later, which must count. The
stream keeps its size, so olefile writes it back in place. python3-xlrd
reads the result as the oracle.

    constant_after_formula_fixture.py OUT.xls
"""
import struct
import sys

import olefile
import xlwt

out = sys.argv[1]
wb = xlwt.Workbook(encoding="utf-8")
ws = wb.add_sheet("Ввод")
ws.write(0, 0, xlwt.Formula("5+5"))
ws.write(0, 1, xlwt.Formula("A1+C1"))
ws.write(0, 2, 1)
ws.write(7, 0, 3.25)
wb.save(out)

ole = olefile.OleFileIO(out, write_mode=True)
data = bytearray(ole.openstream("Workbook").read())
at = 0
while at + 4 <= len(data):
    t, n = struct.unpack_from("<HH", data, at)
    if t in (0x0203, 0x027E) and struct.unpack_from("<HH", data, at + 4) == (7, 0):
        struct.pack_into("<H", data, at + 4, 0)  # A8 becomes A1's later record
        break
    at += 4 + n
else:
    raise SystemExit("no number at A8")
ole.write_stream("Workbook", bytes(data))
ole.close()
