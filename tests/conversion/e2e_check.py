#!/usr/bin/python3
"""Checks converted workbooks with independent readers: python3-xlrd reads
what our engine wrote, LibreOffice recomputes every formula of it.

    e2e_check.py TEMPLATE MANIFEST WORKDIR

MANIFEST: one design per line, TAB-separated: source copy (as it was before
the run), converted workbook, 1 or 0 for a version-4 source, vessel name,
fleet-list line. Prints every disagreement; exit status 1 if there is one.
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import olefile
import xlrd

TABLE = [
    "K2 B3 G3 H2 C4 C5 C6 C7".split(),
    "I4 I5 I6 I7 P5 P6 P7 P8 M9 P9 M11 M12 O12 C9 D9 E9 F9 G9 H9 I9 J9 K9".split(),
    ("C10 D10 E10 F10 G10 H10 I10 J10 K10 C11 D11 E11 F11 G11 H11 I11 J11 K11 "
     "C12 E12 F12 G12 H12 I12 J12 K12").split(),
    ("C13 E13 F13 G13 H13 I13 J13 K13 C15 E15 F15 G15 H15 C16 E16 F16 G16 H16 "
     "C18 E18 G18 H18 I18 J16").split(),
    ("E19 C21 H21 G22 C23 H23 G24 C25 H25 C26 H26 C27 H27 C28 G28 C29 G29 C30 G30 "
     "K28 K29 K30 C32 I32 J32 K32 C33 K20 K22 J24").split(),
    "Q23 Q24 Q25 Q26 Q27 Q28 Q30 Q31 Q32 R23 R24 R25 R26 R28 R29 R30 R31 R32".split(),
]
VERSION4_ONLY = {"P5", "P6", "P7", "P8", "E19"}

NS = {
    "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
}


def q(ns, name):
    return "{%s}%s" % (NS[ns], name)


def rc(a1):
    col = 0
    i = 0
    while a1[i].isalpha():
        col = col * 26 + ord(a1[i]) - 64
        i += 1
    return int(a1[i:]) - 1, col - 1


def name(r, c):
    return xlrd.cellname(r, c)


def look(book, xf_index):
    """What a cell's format shows: number format, font, fill, borders."""
    xf = book.xf_list[xf_index]
    font = book.font_list[xf.font_index]
    return (book.format_map[xf.format_key].format_str, font.bold, font.italic, font.height,
            xf.background.pattern_colour_index, xf.border.left_line_style, xf.border.top_line_style)


def xlrd_layout(path):
    """sheet -> (cell looks, column widths, protection) as xlrd sees them."""
    book = xlrd.open_workbook(path, formatting_info=True)
    out = {}
    for s in book.sheets():
        looks = {}
        for r in range(s.nrows):
            for c in range(s.ncols):
                looks[(r, c)] = look(book, s.cell_xf_index(r, c))
        widths = {c: info.width for c, info in s.colinfo_map.items()}
        out[s.name] = (looks, widths)
    return out


def protected_sheets(path):
    """Indexes of the sheets whose substream holds PROTECT with protection on."""
    data = olefile.OleFileIO(path).openstream("Workbook").read()
    out = []
    i, sheet = 0, -1
    while i + 4 <= len(data):
        kind = data[i] | data[i + 1] << 8
        size = data[i + 2] | data[i + 3] << 8
        if kind == 0x0809:
            sheet += 1
        elif kind == 0x0012 and sheet > 0 and data[i + 4:i + 6] == b"\x01\x00":
            out.append(sheet - 1)
        i += 4 + size
    return out


def xlrd_cells(path):
    """sheet -> {(row, col): (kind, value)} of every non-empty cell."""
    book = xlrd.open_workbook(path, formatting_info=True)
    out = {}
    merged = {}
    for s in book.sheets():
        cells = {}
        for r in range(s.nrows):
            for c in range(s.ncols):
                cell = s.cell(r, c)
                kind = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number", xlrd.XL_CELL_DATE: "number",
                        xlrd.XL_CELL_BOOLEAN: "bool", xlrd.XL_CELL_ERROR: "error"}.get(cell.ctype)
                if kind:
                    cells[(r, c)] = (kind, cell.value)
        out[s.name] = cells
        merged[s.name] = sorted(s.merged_cells)
    return book.sheet_names(), out, merged


def fods_cells(path):
    """LibreOffice's view: sheet -> {(row, col): (kind, value, is_formula)}."""
    root = ET.parse(path).getroot()
    out = {}
    for table in root.iter(q("table", "table")):
        cells = {}
        r = 0
        for row in table.iter(q("table", "table-row")):
            rrep = int(row.get(q("table", "number-rows-repeated"), "1"))
            c = 0
            for cell in row:
                if cell.tag not in (q("table", "table-cell"), q("table", "covered-table-cell")):
                    continue
                crep = int(cell.get(q("table", "number-columns-repeated"), "1"))
                vt = cell.get(q("office", "value-type"))
                formula = cell.get(q("table", "formula")) is not None
                calc_vt = cell.get("{urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0}value-type")
                if vt is not None:
                    if calc_vt == "error":
                        value = ("error", "".join(cell.itertext()))
                    elif vt in ("float", "percentage", "currency"):
                        value = ("number", float(cell.get(q("office", "value"))))
                    elif vt == "boolean":
                        value = ("bool", 1 if cell.get(q("office", "boolean-value")) == "true" else 0)
                    elif vt == "string":
                        sv = cell.get(q("office", "string-value"))
                        if sv is None:
                            sv = "\n".join("".join(p.itertext()) for p in cell.findall(q("text", "p")))
                        value = ("text", sv)
                    else:
                        value = (vt, cell.get(q("office", vt + "-value")))
                    if rrep > 1000 or crep > 1000:
                        raise SystemExit("repeated value cells in " + path)
                    for i in range(rrep):
                        for j in range(crep):
                            cells[(r + i, c + j)] = (value[0], value[1], formula)
                c += crep
            r += rrep
        out[table.get(q("table", "name"))] = cells
    return out


def same(a, b):
    # An empty text written to a cell and an empty cell read alike.
    if a == ("text", ""):
        a = None
    if b == ("text", ""):
        b = None
    if a is None or b is None:
        return a is None and b is None
    if a[0] != b[0]:
        # LibreOffice shows an error value as text in some places.
        return False
    if a[0] == "number":
        return abs(a[1] - b[1]) <= 1e-9 * max(1.0, abs(a[1]), abs(b[1]))
    return a[1] == b[1]


def to_fods(paths, workdir):
    outdir = os.path.join(workdir, "fods")
    os.makedirs(outdir, exist_ok=True)
    profile = os.path.join(workdir, "lo-profile")
    subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + profile,
                    "--convert-to", "fods", "--outdir", outdir] + paths,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    out = []
    for p in paths:
        f = os.path.join(outdir, os.path.splitext(os.path.basename(p))[0] + ".fods")
        if not os.path.exists(f):
            raise SystemExit("LibreOffice could not read " + p)
        out.append(f)
    return out


def main():
    template, manifest, workdir = sys.argv[1:4]
    designs = []
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            source, output, v4, vessel, fleet = line.rstrip("\n").split("\t")
            designs.append((source, output, v4 == "1", vessel, fleet))

    # soffice names its output after the input; give each a neutral name.
    links = []
    for i, path in enumerate([template] + [d[1] for d in designs]):
        link = os.path.join(workdir, "in%02d.xls" % i)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.abspath(path), link)
        links.append(link)
    fods = to_fods(links, workdir)
    lo_template = fods_cells(fods[0])
    t_names, t_cells, t_merged = xlrd_cells(template)
    t_layout = xlrd_layout(template)
    problems = []
    checked = {"table": 0, "kept": 0, "formulas": 0, "looks": 0}

    for (source, output, v4, vessel, fleet), lo_path in zip(designs, fods[1:]):
        tag = os.path.basename(output)
        o_names, o_cells, o_merged = xlrd_cells(output)
        _, s_cells, _ = xlrd_cells(source)
        lo = fods_cells(lo_path)
        if o_names != t_names:
            problems.append("%s: sheets %r, template %r" % (tag, o_names, t_names))
            continue
        if o_merged != t_merged:
            problems.append("%s: merged cells differ from the template" % tag)
        if protected_sheets(output) != protected_sheets(template):
            problems.append("%s: protected sheets %r, template %r" % (tag, protected_sheets(output), protected_sheets(template)))
        o_layout = xlrd_layout(output)
        for sheet in t_names:
            t_looks, t_widths = t_layout[sheet]
            o_looks, o_widths = o_layout[sheet]
            if o_widths != t_widths:
                problems.append("%s %s: column widths differ from the template" % (tag, sheet))
            for key in sorted(set(t_looks) | set(o_looks)):
                # Cells beyond either used range show the default look.
                if key in t_looks and key in o_looks and t_looks[key] != o_looks[key]:
                    problems.append("%s %s!%s: format %r, template %r" % (tag, sheet, name(*key), o_looks[key], t_looks[key]))
                checked["looks"] += 1
        src = s_cells.get("Ввод") or next(v for k, v in s_cells.items() if k.lower() == "ввод")
        written = {}
        for group in TABLE:
            for a1 in group:
                if a1 in VERSION4_ONLY and not v4:
                    continue
                written[rc(a1)] = src.get(rc(a1))
        written[rc("B2")] = ("text", vessel) if vessel else None
        if not v4:
            written[rc("E19")] = ("text", "Км")
        expected_count = 129 if v4 else 125
        if len(written) != expected_count:
            problems.append("%s: %d cells written, expected %d" % (tag, len(written), expected_count))

        for sheet in t_names:
            o = o_cells[sheet]
            t = t_cells[sheet]
            l = lo[sheet]
            lt = lo_template[sheet]
            keys = set(o) | set(t) | set(k for k, v in l.items()) | (set(written) if sheet == "Ввод" else set())
            for key in sorted(keys):
                where = "%s %s!%s" % (tag, sheet, name(*key))
                if sheet == "Ввод" and key in written:
                    want = written[key]
                    if not same(o.get(key), want):
                        problems.append("%s: %r, source gives %r" % (where, o.get(key), want))
                    if key in l and l[key][2]:
                        problems.append("%s: still a formula after the copy" % where)
                    checked["table"] += 1
                    continue
                is_formula = key in lt and lt[key][2]
                if is_formula:
                    lo_value = l.get(key)
                    lo_value = lo_value[:2] if lo_value else None
                    mine = o.get(key)
                    if lo_value and lo_value[0] == "text" and lo_value[1] == "" and mine is None:
                        mine = ("text", "")
                    if not same(mine, lo_value):
                        problems.append("%s: stored result %r, LibreOffice computes %r" % (where, mine, lo_value))
                    checked["formulas"] += 1
                else:
                    if not same(o.get(key), t.get(key)):
                        problems.append("%s: %r, template holds %r" % (where, o.get(key), t.get(key)))
                    checked["kept"] += 1
        a34 = lo["Ввод"].get(rc("A34"))
        if fleet and (a34 is None or fleet.split(" ", 1)[1] != a34[1]):
            problems.append("%s: fleet line %r, LibreOffice's A34 %r" % (tag, fleet, a34))

    for p in problems[:200]:
        print(p)
    print("%d designs; %d table cells, %d kept cells, %d formula results, %d cell formats compared; %d problems"
          % (len(designs), checked["table"], checked["kept"], checked["formulas"], checked["looks"], len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
