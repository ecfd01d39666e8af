#!/usr/bin/python3
"""Writes the workbook of cell_order_test.cpp: python3-xlwt writes a sheet of
numbers, texts and a formula; then the sheet's cell records are put in
reverse order (the other records of the cell block first, as they were), and
two records that now come late are given cells that earlier records hold, so
that those cells are stored twice and the later record must count. The ROW
records are reversed in the same way (rows 3 and 35 have heights of their
own), and the last of them, row 1's, is made a second record of row 3 with
another height, which must count as the later one. The
stream keeps its size, so olefile writes it back in place. python3-xlrd reads
the result as the oracle.

    cell_order_fixture.py OUT.xls
"""
import struct
import sys

import olefile
import xlwt

CELL_TYPES = {0x0203, 0x027E, 0x0201, 0x00FD, 0x0204, 0x0205, 0x0006, 0x00BD, 0x00BE}

out = sys.argv[1]
wb = xlwt.Workbook(encoding="utf-8")
ws = wb.add_sheet("Ввод")
for r in range(40):
    ws.write(r, 0, r * 10 + 0.5)      # NUMBER
    ws.write(r, 1, r)                 # RK
    if r % 7 == 0:
        ws.write(r, 2, "строка %d" % r)  # LABELSST
ws.write(40, 0, xlwt.Formula("SUM(A1:A40)"))
for r, height in ((2, 500), (34, 700)):
    ws.row(r).height_mismatch = True
    ws.row(r).height = height
other = wb.add_sheet("Прочее")
other.write(0, 0, 1)
wb.save(out)

ole = olefile.OleFileIO(out, write_mode=True)
data = bytearray(ole.openstream("Workbook").read())


def records(begin, end):
    at = begin
    while at < end:
        t, n = struct.unpack_from("<HH", data, at)
        yield at, t, n
        at += 4 + n


# The first sheet's substream: from its BOF to its EOF.
bof = None
for at, t, n in records(0, len(data)):
    if t == 0x0085:
        bof = struct.unpack_from("<I", data, at + 4)[0]
        break
    if t == 0x000A:
        break
sheet = []
for at, t, n in records(bof, len(data)):
    sheet.append((at, t, n))
    if t == 0x000A:
        break
cells = [i for i, (_, t, _) in enumerate(sheet) if t in CELL_TYPES]
first, last = cells[0], cells[-1]
span = sheet[first:last + 1]
begin = span[0][0]
end = span[-1][0] + 4 + span[-1][2]
chunk = lambda rec: bytes(data[rec[0]:rec[0] + 4 + rec[2]])
others = [chunk(r) for r in span if r[1] not in CELL_TYPES]
reversed_cells = [bytearray(chunk(r)) for r in reversed(span) if r[1] in CELL_TYPES]


def find(type_, row, col):
    for c in reversed_cells:
        if struct.unpack_from("<HHH", c) [0] == type_ and struct.unpack_from("<HH", c, 4) == (row, col):
            return c
    raise SystemExit("no record %x at %d,%d" % (type_, row, col))


# xlwt wrote A:B of a row as one MULRK. Two records that now come late take
# cells that an earlier record holds: C1's text goes to A40, the first cell
# of the MULRK of row 40, which so loses it; row 1's MULRK goes to row 21,
# whose MULRK loses both. A1, B1 and C1 are gone.
struct.pack_into("<HH", find(0x00FD, 0, 2), 4, 39, 0)
struct.pack_into("<HH", find(0x00BD, 0, 0), 4, 20, 0)
rebuilt = b"".join(others) + b"".join(bytes(c) for c in reversed_cells)
assert len(rebuilt) == end - begin
data[begin:end] = rebuilt

# The first sheet's ROW records (all of one size) in reverse order, where they stood.
eof = sheet[-1][0]
rows = [at for at, t, n in records(bof, eof) if t == 0x0208 and n == 16]
contents = [bytes(data[at:at + 20]) for at in rows]
for at, content in zip(rows, reversed(contents)):
    data[at:at + 20] = content
# The last of them is row 1's (row 0): it becomes row 3's (row 2), 900 high.
last = rows[-1]
assert struct.unpack_from("<H", data, last + 4)[0] == 0
struct.pack_into("<H", data, last + 4, 2)
struct.pack_into("<H", data, last + 4 + 6, 900)
ole.write_stream("Workbook", bytes(data))
ole.close()
