#!/usr/bin/python3
"""Writes a workbook whose lookups search one long table of constants
(python3-xlwt), as the template's tables are searched by every design:
sheet "Ввод": A1 a number key (0, which no search asks for), B1 =VLOOKUP(A1, Таблица!A1:B4000, 2, FALSE),
C1 =VLOOKUP(A1+0.5, Таблица!A1:B4000, 2, TRUE),
D1 =MATCH("к"&A1, Таблица!C1:C4000, 0); sheet "Таблица": keys 1..4000 in A,
ten times the key in B, the texts "к1".."к4000" in C.
    shared_lookup_fixture.py OUT.xls
"""
import sys
import xlwt

ROWS = 4000
book = xlwt.Workbook(encoding="utf-8")
inp = book.add_sheet("Ввод")
table = book.add_sheet("Таблица")
for i in range(ROWS):
    table.write(i, 0, i + 1)
    table.write(i, 1, (i + 1) * 10)
    table.write(i, 2, "к%d" % (i + 1))
inp.write(0, 0, 0)
inp.write(0, 1, xlwt.Formula("VLOOKUP(A1,'Таблица'!A1:B%d,2,FALSE)" % ROWS))
inp.write(0, 2, xlwt.Formula("VLOOKUP(A1+0.5,'Таблица'!A1:B%d,2,TRUE)" % ROWS))
inp.write(0, 3, xlwt.Formula("MATCH(\"к\"&A1,'Таблица'!C1:C%d,0)" % ROWS))
book.save(sys.argv[1])
