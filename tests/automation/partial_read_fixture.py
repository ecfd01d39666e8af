#!/usr/bin/python3
"""Writes a design-like workbook (python3-xlwt) whose input sheet comes first
and is small, and whose other sheets are large, so that reading only the
input sheet reads a small part of the file:
sheet "Ввод": a few numbers and texts in A1:B5, a formula in C1 (=A1*2);
sheets "Расчёт" and "Таблица": 3000 rows of numbers and formulas, a text
in every hundredth (the shared strings, which lie in the globals, stay few).
    partial_read_fixture.py OUT.xls
"""
import sys
import xlwt

book = xlwt.Workbook(encoding="utf-8")
inp = book.add_sheet("Ввод")
for r in range(5):
    inp.write(r, 0, (r + 1) * 1.5)
    inp.write(r, 1, "поле %d" % (r + 1))
inp.write(0, 2, xlwt.Formula("A1*2"))
for name in ("Расчёт", "Таблица"):
    sheet = book.add_sheet(name)
    for r in range(3000):
        sheet.write(r, 0, r + 1)
        if r % 100 == 0:
            sheet.write(r, 1, "строка %d %s" % (r + 1, name))
        sheet.write(r, 2, xlwt.Formula("A%d*3+'Ввод'!A1" % (r + 1)))
book.save(sys.argv[1])
