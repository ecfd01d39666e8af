#!/usr/bin/python3
"""Workbooks for the engine's tests, written by independent writers.

    make_fixtures.py OUTDIR [CORPUS]

design.xls, other.xls (python3-xlwt, BIFF8): the shapes of a design: a
Cyrillic sheet "Ввод" with every kind of value, a formula, formats, blanks.
dates1904.xls (python3-xlwt): a book in the 1904 date system, with numbers
in a date format and in General.
dangling_sst.xls: design.xls with the first text cell (LABELSST) pointing
past the end of the shared-string table, as a damaged file does.
biff5_cp1251.xls (from the corpus' Excel 95 workbook testEXCEL_5.xls, when
CORPUS is given): the same file with its code page set to 1251 and some
names and texts replaced, byte for byte, by Cyrillic of the same length, so
that an Excel-written BIFF5 file holds 8-bit Cyrillic."""
import os
import shutil
import struct
import sys

import olefile
import xlwt


def design(path):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Ввод")
    date = xlwt.easyxf(num_format_str="DD.MM.YYYY")
    money = xlwt.easyxf(num_format_str="0.00")
    ws.write(0, 0, "Корабль «Ёж»")
    ws.write(0, 1, 4.03)
    ws.write(0, 2, 45000, date)
    ws.write(0, 3, True)
    ws.row(0).set_cell_error(4, "#DIV/0!")
    ws.write(1, 0, 12)
    ws.write(1, 1, xlwt.Formula("B1*2"))
    ws.write(1, 2, xlwt.Formula('"Итог "&A1'))
    ws.write(2, 0, "таб\tи\nперевод")
    ws.write(3, 0, None, money)  # a formatted blank
    ws.write(3, 1, 7.5, money)
    for c in range(10):
        ws.write(9, c, c + 1)
    ws2 = wb.add_sheet("Данные")
    ws2.write(0, 0, "Длина")
    ws2.write(0, 1, 120.5)
    ws2.write(1, 0, xlwt.Formula("Ввод!B1+1"))
    wb.save(path)


def other(path):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("ВВОД")
    ws.write(0, 0, "вторая книга")
    ws.write(0, 1, 2)
    wb.save(path)


def dates1904(path):
    wb = xlwt.Workbook(encoding="utf-8")
    wb.set_dates_1904(True)
    ws = wb.add_sheet("Ввод")
    date = xlwt.easyxf(num_format_str="DD.MM.YYYY")
    ws.write(0, 0, 45000, date)
    ws.write(0, 1, 7)
    ws.write(1, 0, 100, date)
    wb.save(path)


def dangling_sst(source, path):
    shutil.copyfile(source, path)
    ole = olefile.OleFileIO(path, write_mode=True)
    data = bytearray(ole.openstream("Workbook").read())
    p = 0
    while p + 4 <= len(data):
        t, n = struct.unpack("<HH", data[p:p + 4])
        if t == 0x00FD:
            data[p + 10:p + 14] = struct.pack("<I", 40)
            break
        p += 4 + n
    ole.write_stream("Workbook", bytes(data))
    ole.close()


def biff5_cp1251(source, path):
    shutil.copyfile(source, path)
    ole = olefile.OleFileIO(path, write_mode=True)
    data = bytearray(ole.openstream("Book").read())
    swaps = {b"Feuil1": "Данные", b"Feuil2": "Расчёт", b"Number": "Осадка", b"Square": "Ширина"}
    p = 0
    while p + 4 <= len(data):
        t, n = struct.unpack("<HH", data[p:p + 4])
        body = p + 4
        if t == 0x0042:
            data[body:body + 2] = struct.pack("<H", 1251)
        elif t in (0x0085, 0x0204):
            for old, new in swaps.items():
                at = data.find(old, body, body + n)
                if at >= 0:
                    data[at:at + len(old)] = new.encode("cp1251")
        p = body + n
    ole.write_stream("Book", bytes(data))
    ole.close()


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    design(os.path.join(out, "design.xls"))
    other(os.path.join(out, "other.xls"))
    dates1904(os.path.join(out, "dates1904.xls"))
    dangling_sst(os.path.join(out, "design.xls"), os.path.join(out, "dangling_sst.xls"))
    if len(sys.argv) > 2:
        src = os.path.join(sys.argv[2], "poi", "testEXCEL_5.xls")
        if os.path.exists(src):
            biff5_cp1251(src, os.path.join(out, "biff5_cp1251.xls"))
