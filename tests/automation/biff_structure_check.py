#!/usr/bin/python3
"""biff_structure_check.py FILE: checks the offsets and counts a reader may
rely on in a BIFF5/BIFF8 workbook stream (read with python3-olefile):
BOUNDSHEET positions point at BOF records; each INDEX lists DBCELL records
and the DEFCOLWIDTH record; each DBCELL points back at its first ROW and at
the first cell of each row; DIMENSIONS and ROW column ranges cover the cells;
the SST's unique count matches its strings; EXTSST points at string starts.
Exit 0 when all hold, else 1 with what does not."""
import struct
import sys

import olefile

CELLS = {0x0203, 0x027E, 0x00BD, 0x00FD, 0x0204, 0x00D6, 0x0205, 0x0201, 0x00BE, 0x0006, 0x0206, 0x0406}


def records(data, start=0):
    p = start
    while p + 4 <= len(data):
        t, n = struct.unpack_from("<HH", data, p)
        yield p, t, data[p + 4:p + 4 + n]
        p += 4 + n


def cell_columns(t, body):
    row, col = struct.unpack_from("<HH", body, 0)
    if t == 0x00BD:
        return row, col, col + (len(body) - 6) // 6 - 1
    if t == 0x00BE:
        return row, col, col + (len(body) - 6) // 2 - 1
    return row, col, col


def check(path):
    ole = olefile.OleFileIO(path)
    name = "Workbook" if ole.exists("Workbook") else "Book"
    data = ole.openstream(name).read()
    problems = []
    at = {p: (t, b) for p, t, b in records(data)}
    first = next(records(data))
    biff8 = struct.unpack_from("<H", first[2], 0)[0] == 0x0600
    sheets, sst, sst_pos, extsst = [], [], None, None
    for p, t, b in records(data):
        if t == 0x0085:
            sheets.append((struct.unpack_from("<I", b, 0)[0], b[5]))
        elif t == 0x00FC:
            sst_pos = p
            sst.append((p, b))
        elif t == 0x003C and sst and sst[-1][0] + 4 + len(sst[-1][1]) == p:
            sst.append((p, b))
        elif t == 0x00FF:
            extsst = b
        elif t == 0x000A:
            break
    for pos, kind in sheets:
        if at.get(pos, (None,))[0] != 0x0809:
            problems.append("BOUNDSHEET points at %d, not at a BOF" % pos)
            continue
        if kind != 0:
            continue
        index = dims = defcol = None
        cells, rows, dbcells, depth = [], {}, [], 0
        for p, t, b in records(data, pos):
            if t == 0x0809:
                depth += 1
            elif t == 0x000A:
                depth -= 1
                if depth == 0:
                    break
            if depth != 1:
                continue
            if t == 0x020B:
                index = (p, b)
            elif t == 0x0200:
                dims = b
            elif t == 0x0055:
                defcol = p
            elif t == 0x0208:
                rows[struct.unpack_from("<H", b, 0)[0]] = (p, b)
            elif t == 0x00D7:
                dbcells.append((p, b))
            elif t in CELLS:
                cells.append((p,) + cell_columns(t, b))
        if index:
            p, b = index
            fmt = "<IIII" if biff8 else "<IHHI"
            head = struct.calcsize(fmt)
            _, rmin, rmax, ibxf = struct.unpack_from(fmt, b, 0)
            listed = [struct.unpack_from("<I", b, head + 4 * i)[0] for i in range((len(b) - head) // 4)]
            if listed != [q for q, _ in dbcells]:
                problems.append("INDEX lists %s, DBCELLs at %s" % (listed[:5], [q for q, _ in dbcells][:5]))
            if defcol is not None and ibxf != defcol:
                problems.append("INDEX points at %d for DEFCOLWIDTH at %d" % (ibxf, defcol))
            used = sorted(set(rows) | {r for _, r, _, _ in cells})
            if used and (rmin, rmax) != (used[0], used[-1] + 1):
                problems.append("INDEX rows %d-%d, used %d-%d" % (rmin, rmax, used[0], used[-1] + 1))
        row_starts = {p: r for r, (p, _) in rows.items()}
        first_cell = {}
        for p, r, _, _ in cells:
            first_cell.setdefault(r, p)
        for p, b in dbcells:
            back = p - struct.unpack_from("<I", b, 0)[0]
            if back not in row_starts:
                problems.append("DBCELL at %d points at %d, not at a ROW" % (p, back))
                continue
            # The rows of the block follow one another from there.
            block, q = [], back
            while q in row_starts:
                block.append(row_starts[q])
                q += 4 + len(rows[row_starts[q]][1])
            offsets = [struct.unpack_from("<H", b, 4 + 2 * i)[0] for i in range((len(b) - 4) // 2)]
            pos_ = back + 4 + len(rows[block[0]][1])
            for r, off in zip(block, offsets):
                pos_ += off
                if r in first_cell and first_cell[r] != pos_:
                    problems.append("DBCELL at %d: row %d's cells at %d, not %d" % (p, r, first_cell[r], pos_))
                    break
        for r, (p, b) in rows.items():
            lo, hi = struct.unpack_from("<HH", b, 2)
            mine = [(a, z) for _, rr, a, z in cells if rr == r]
            if mine and (lo > min(a for a, _ in mine) or hi < max(z for _, z in mine) + 1):
                problems.append("ROW %d spans %d-%d, cells %s" % (r, lo, hi, mine[:3]))
        if dims and cells:
            if biff8:
                r0, r1, c0, c1 = struct.unpack_from("<IIHH", dims, 0)
            else:
                r0, r1, c0, c1 = struct.unpack_from("<HHHH", dims, 0)
            if r0 > min(r for _, r, _, _ in cells) or r1 < max(r for _, r, _, _ in cells) + 1 or \
                    c0 > min(a for _, _, a, _ in cells) or c1 < max(z for _, _, _, z in cells) + 1:
                problems.append("DIMENSIONS %s do not cover the cells" % ((r0, r1, c0, c1),))
    if sst:
        blob = b"".join(b for _, b in sst)
        total, unique = struct.unpack_from("<II", blob, 0)
        # Walk the strings across the records to find where each begins.
        segs = [(p + 4, b) for p, b in sst]
        starts = []
        si, off = 0, 8

        def take(n):
            nonlocal si, off
            out = b""
            while n:
                if off >= len(segs[si][1]):
                    si, off = si + 1, 0
                k = min(n, len(segs[si][1]) - off)
                out += segs[si][1][off:off + k]
                off += k
                n -= k
            return out

        try:
            for _ in range(unique):
                if off >= len(segs[si][1]):
                    si, off = si + 1, 0
                starts.append((segs[si][0] + off, off + 4))
                cch, flags = struct.unpack("<HB", take(3))
                runs = struct.unpack("<H", take(2))[0] if flags & 8 else 0
                ext = struct.unpack("<I", take(4))[0] if flags & 4 else 0
                wide = flags & 1
                left = cch
                while left:
                    if off >= len(segs[si][1]):
                        si, off = si + 1, 0
                        wide = segs[si][1][0] & 1
                        off = 1
                    k = min(left, (len(segs[si][1]) - off) // (2 if wide else 1))
                    off += k * (2 if wide else 1)
                    left -= k
                take(4 * runs + ext)
            if si != len(segs) - 1 or off != len(segs[-1][1]):
                problems.append("SST holds more than its %d strings" % unique)
        except (IndexError, struct.error):
            problems.append("SST holds fewer than its %d strings" % unique)
        if extsst and not problems:
            dsst = struct.unpack_from("<H", extsst, 0)[0]
            for i in range((len(extsst) - 2) // 8):
                ib, cb = struct.unpack_from("<IH", extsst, 2 + 8 * i)
                if i * dsst < len(starts) and starts[i * dsst] != (ib, cb):
                    problems.append("EXTSST bucket %d: %s, string at %s" % (i, (ib, cb), starts[i * dsst]))
                    break
    return problems


if __name__ == "__main__":
    found = check(sys.argv[1])
    print("\n".join(found[:50]) if found else "consistent")
    sys.exit(1 if found else 0)
