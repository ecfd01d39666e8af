#!/usr/bin/python3
"""Edits a workbook with `vexaconv-xls copy` and checks the result with
independent readers: python3-xlrd must read the written values and every
other cell as before; python3-olefile must find every other stream as before.

    roundtrip_check.py VEXACONV_XLS ORIGINAL OUTPUT

Prints what it checked; exits 1 with the differences on failure, 3 when
xlrd cannot read the original (nothing to compare against)."""
import os
import subprocess
import sys

import olefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xlrd_dump  # noqa: E402


def col_name(c):
    return xlrd_dump.col_name(c)


def parse(lines):
    cells = {}
    order = []
    for line in lines:
        sheet, addr, kind, value = line.split("\t", 3)
        cells[(sheet, addr)] = (kind, value)
        if sheet not in order:
            order.append(sheet)
    return cells, order


def a1_to_rc(addr):
    i = 0
    c = 0
    while addr[i].isalpha():
        c = c * 26 + ord(addr[i]) - 64
        i += 1
    return int(addr[i:]) - 1, c - 1


def streams(path):
    ole = olefile.OleFileIO(path)
    out = {}
    for entry in ole.listdir(streams=True, storages=False):
        name = "/".join(entry)
        out[name] = ole.openstream(entry).read()
    ole.close()
    return out


def main():
    tool, original, output = sys.argv[1:4]
    try:
        before, sheets = parse(list(xlrd_dump.lines(original)))
    except Exception as e:
        print("xlrd cannot read the original: %s" % e)
        return 3
    if not sheets:
        import xlrd
        book = xlrd.open_workbook(original, logfile=open(os.devnull, "w"))
        if book.nsheets == 0:
            print("no worksheet")
            return 3
        sheets = [book.sheet_by_index(0).name]
    sheet = sheets[0]
    dump = subprocess.run([tool, "dump", "--formulas", original], capture_output=True, text=True)
    formulas = set(parse(dump.stdout.splitlines())[0]) if dump.returncode == 0 else set()
    biff5 = "Workbook" not in [n.split("/")[0] for n in streams(original)] and any(
        n.lower() == "book" for n in streams(original))
    # Constants only: formulas are recomputed from what is written.
    mine = sorted((a1_to_rc(a), a) for (s, a) in before if s == sheet and (s, a) not in formulas)
    last_row = max([rc[0] for rc, _ in mine], default=0)
    edits = {}
    # A text with escapes in a new row beyond the used range.
    if biff5:  # 8-bit texts: what the workbook's code page holds
        edits["A%d" % (last_row + 3)] = ("text", "Check\\tof text", "s:Check\tof text")
    else:
        edits["A%d" % (last_row + 3)] = ("text", "Проверка\\tзаписи «ё»", "s:Проверка\tзаписи «ё»")
    # A number over the first filled cell (a formula, maybe), empty over the second.
    if mine:
        edits[mine[0][1]] = ("number", "%.17g" % 4.03, "n:4.03")
    if len(mine) > 1:
        edits[mine[1][1]] = (None, None, "e:")
    # A boolean in an existing row, right of its cells.
    if mine:
        r = mine[-1][0][0]
        c = max(rc[1] for rc, _ in mine if rc[0] == r) + 2
        if c < 256:
            edits["%s%d" % (col_name(c), r + 1)] = ("bool", "true", "b:true")
    args = [tool, "copy", original, output] + ["%s!%s=%s" % (sheet, a, e[2]) for a, e in edits.items()]
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        print("copy failed (%d): %s" % (run.returncode, run.stderr))
        return 1
    expected = dict(before)
    for a, (kind, value, _) in edits.items():
        if kind is None:
            expected.pop((sheet, a), None)
        else:
            expected[(sheet, a)] = (kind, value)
    after, _ = parse(list(xlrd_dump.lines(output)))
    stored = subprocess.run([tool, "dump", "--stored", output], capture_output=True, text=True)
    ours_after, _ = parse(stored.stdout.splitlines())
    problems = []
    for key in sorted(set(expected) | set(after)):
        want, got = expected.get(key), after.get(key)
        if key in formulas:
            # A formula's result as our engine stored it, read back by xlrd.
            want = ours_after.get(key)
        elif want and got and want[0] == "number" and got[0] == "date" and want[1] == got[1]:
            # A number written into a cell formatted as a date reads as a date.
            continue
        if want != got:
            problems.append("%s!%s: expected %s, read %s" % (key[0], key[1], want, got))
    s1, s2 = streams(original), streams(output)
    # The engine writes the BIFF8 stream when a file carries both (Excel 97 & 5.0/95 format).
    names = {n.lower(): n for n in s1}
    book_stream = names.get("workbook", names.get("book"))
    if sorted(s1) != sorted(s2):
        problems.append("streams differ: %s vs %s" % (sorted(s1), sorted(s2)))
    for name in s1:
        if name != book_stream and s1[name] != s2.get(name):
            problems.append("stream %s changed" % name)
    # Offsets and counts the save maintains; what the original's writer left
    # inconsistent already (some writers put zeros there) is not held against it.
    import re
    import biff_structure_check  # noqa: E402

    def kind(message):
        return re.split(r"[\[(]", re.sub(r"\d+", "#", message))[0]
    known = {kind(m) for m in biff_structure_check.check(original)}
    problems += [m for m in biff_structure_check.check(output) if kind(m) not in known]
    if problems:
        print("\n".join(problems[:40]))
        return 1
    print("ok: %d cells, %d edits, %d streams" % (len(after), len(edits), len(s2)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
