#!/usr/bin/python3
"""Writes a workbook whose texts are stored compressed (one byte per
character) with bytes 0x80-0x9F, which are C1 control characters in Latin-1
and printable letters in code page 1252 (0x80 the euro sign, 0x93 a quote):
A1 as a cell (through the shared strings), B1 as a formula's string token,
C1 a formula reading A1. python3-xlwt writes it and compresses every text
that Latin-1 can hold; the script checks that it did, so that the test reads
both paths of the compressed form.

    stored_text_fixture.py OUT.xls
"""
import struct
import sys

import olefile
import xlwt

TEXT = "x\u0080\u0093\u009f\u00e9"

out = sys.argv[1]
wb = xlwt.Workbook(encoding="utf-8")
ws = wb.add_sheet("Ввод")
ws.write(0, 0, TEXT)
ws.write(0, 1, xlwt.Formula('"%s"' % TEXT))
ws.write(0, 2, xlwt.Formula("A1"))
wb.save(out)

data = olefile.OleFileIO(out).openstream("Workbook").read()
latin1 = TEXT.encode("latin-1")
sst_compressed = struct.pack("<HB", len(TEXT), 0) + latin1      # XLUnicodeString, flags 0
token_compressed = struct.pack("<BBB", 0x17, len(TEXT), 0) + latin1  # PtgStr, flags 0
if sst_compressed not in data or token_compressed not in data:
    sys.exit("xlwt did not store the texts compressed")
