#!/usr/bin/python3
# The independent reader of the fault tests (python3-xlrd).
#   check_xls.py open FILE...  one line per file: "FILE<TAB>ok<TAB>sheet names"
#                              or "FILE<TAB>!<complaint>"
#   check_xls.py dump FILE...  for each file a line "== FILE", then every
#                              non-empty cell of its sheet "Ввод" as
#                              "A1<TAB>type<TAB>value", sorted
import sys
import xlrd


def cell_name(r, c):
    name = ""
    c += 1
    while c:
        c, rem = divmod(c - 1, 26)
        name = chr(65 + rem) + name
    return name + str(r + 1)


def main():
    mode, files = sys.argv[1], sys.argv[2:]
    if mode == "open":
        for p in files:
            try:
                book = xlrd.open_workbook(p)
                # Reading every cell finds a truncated stream, not only the header.
                for s in book.sheets():
                    for r in range(s.nrows):
                        s.row_values(r)
                print(p + "\tok\t" + "\t".join(book.sheet_names()))
            except Exception as e:  # noqa: BLE001 - any complaint is the answer
                print(p + "\t!" + str(e).replace("\n", " ").replace("\t", " "))
    elif mode == "dump":
        for p in files:
            s = xlrd.open_workbook(p).sheet_by_name("Ввод")
            out = []
            for r in range(s.nrows):
                for c in range(s.ncols):
                    cell = s.cell(r, c)
                    if cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                        continue
                    out.append("%s\t%d\t%r" % (cell_name(r, c), cell.ctype, cell.value))
            print("== " + p)
            print("\n".join(sorted(out)))
    else:
        sys.exit("unknown mode " + mode)


main()
