#!/usr/bin/python3
"""Writes a workbook with lookups into a table of constants (python3-xlwt):
sheet "Ввод": A1 a key, B1 =VLOOKUP(A1, Таблица!A1:B5, 2, FALSE),
C1 =VLOOKUP(A1+0.5, Таблица!A1:B5, 2, TRUE); sheet "Таблица": keys 1..5 in
A1:A5 and 10..50 in B1:B5.
    lookup_fixture.py OUT.xls
"""
import sys
import xlwt

book = xlwt.Workbook(encoding="utf-8")
inp = book.add_sheet("Ввод")
table = book.add_sheet("Таблица")
for i in range(5):
    table.write(i, 0, i + 1)
    table.write(i, 1, (i + 1) * 10)
inp.write(0, 0, 1)
inp.write(0, 1, xlwt.Formula("VLOOKUP(A1,'Таблица'!A1:B5,2,FALSE)"), )
inp.write(0, 2, xlwt.Formula("VLOOKUP(A1+0.5,'Таблица'!A1:B5,2,TRUE)"))
book.save(sys.argv[1])
