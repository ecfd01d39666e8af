#!/usr/bin/python3
"""Prints the ROW records of the first worksheet as python3-xlrd reads them:
"row<TAB>height" per row that has one (rows counted from 0, height in
twips), in row order.

    xlrd_rows.py FILE.xls"""
import os
import sys

import xlrd

book = xlrd.open_workbook(sys.argv[1], formatting_info=True, logfile=open(os.devnull, "w"))
sheet = book.sheet_by_index(0)
for r in sorted(sheet.rowinfo_map):
    print("%d\t%d" % (r, sheet.rowinfo_map[r].height))
