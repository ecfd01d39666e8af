#!/usr/bin/python3
"""Writes the workbook of cell_index_test.cpp with python3-xlwt (an
independent writer): on sheet "Ввод", constants in A1:A2 and D1:E2 with gaps
that the test fills, and formulas reading them through a range, a single
cell and a lookup column.

    cell_index_fixture.py OUT.xls
"""
import sys

import xlwt

wb = xlwt.Workbook(encoding="utf-8")
ws = wb.add_sheet("Ввод")
ws.write(0, 0, 1)            # A1
ws.write(1, 0, 2)            # A2; A3:A6 stay empty
ws.write(0, 3, 1)            # D1, E1: the lookup table's first row
ws.write(0, 4, 10)
ws.write(1, 3, 5)            # D2, E2 (D3:E3 stay empty)
ws.write(1, 4, 50)
ws.write(0, 7, xlwt.Formula("SUM(A1:A6)"))          # H1
ws.write(1, 7, xlwt.Formula("C9*2"))                # H2: a cell nobody wrote yet
ws.write(2, 7, xlwt.Formula("VLOOKUP(9,D1:E3,2)"))  # H3: approximate match
wb.save(sys.argv[1])
