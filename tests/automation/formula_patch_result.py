#!/usr/bin/python3
# Copies a workbook with the stored (cached) result of one numeric formula
# changed, as no spreadsheet application would leave it; olefile rewrites
# the stream in place.
#   usage: formula_patch_result.py IN.xls OUT.xls SHEET_INDEX ROW COLUMN VALUE   (zero-based)
import shutil
import struct
import sys

import olefile


def main():
    src, dst, sheet, row, col, value = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    shutil.copyfile(src, dst)
    ole = olefile.OleFileIO(dst, write_mode=True)
    data = bytearray(ole.openstream("Workbook").read())
    pos, bof, done = 0, -2, False
    while pos + 4 <= len(data):
        rtype, size = struct.unpack_from("<HH", data, pos)
        if rtype == 0x0809:
            bof += 1
        if rtype == 0x0006 and bof == sheet:
            r, c = struct.unpack_from("<HH", data, pos + 4)
            if (r, c) == (row, col):
                struct.pack_into("<d", data, pos + 10, value)
                done = True
        pos += 4 + size
    ole.write_stream("Workbook", bytes(data))
    ole.close()
    sys.exit(0 if done else 1)


if __name__ == "__main__":
    main()
