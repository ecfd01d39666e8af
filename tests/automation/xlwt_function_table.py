#!/usr/bin/python3
"""Prints the function table of xlwt (an independent writer of the format):
number (-1 for add-in functions reached by name), name, least and greatest
argument counts, tab-separated."""
import xlwt.ExcelMagic as magic

for name, row in sorted(magic.all_funcs_by_name.items(), key=lambda kv: (kv[1][0], kv[0])):
    print("%d\t%s\t%d\t%d" % (row[0], name, row[1], row[2]))
