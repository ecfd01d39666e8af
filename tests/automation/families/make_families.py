#!/usr/bin/python3
# Turns the case files of this folder (*.cases) into .xls workbooks whose
# stored results LibreOffice computed: each case file becomes a flat ODF
# spreadsheet with the formulas in the spreadsheet application's own syntax
# (LibreOffice reads them by the "msoxl:" prefix), which LibreOffice
# recalculates and saves as an Excel 97 workbook beside the case file.
#   usage: /usr/bin/python3 tests/automation/families/make_families.py [FAMILY ...]
# The format of the case files is in README.md.
import os
import re
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
CASES_SHEET = "Cases"
NOTES_SHEET = "Notes"
FORMULA_COLUMN = 1  # B: column A holds the formula's text


def column_number(letters):
    n = 0
    for ch in letters.upper():
        n = n * 26 + ord(ch) - 64
    return n - 1


def parse_cell(ref, default_sheet):
    m = re.fullmatch(r"(?:(?:'([^']+)'|([A-Za-z_][\w.]*))!)?\$?([A-Za-z]{1,3})\$?(\d+)", ref.strip())
    if not m:
        raise ValueError("not a cell address: %r" % ref)
    sheet = m.group(1) or m.group(2) or default_sheet
    return sheet, int(m.group(4)) - 1, column_number(m.group(3))


def cell_name(row, column):
    letters = ""
    column += 1
    while column:
        column, rem = divmod(column - 1, 26)
        letters = chr(65 + rem) + letters
    return "%s%d" % (letters, row + 1)


def odf_range(ref):
    # "Data!$A$1:$B$2" -> "$Data.$A$1:.$B$2", as named ranges are stored.
    sheet_part, _, area = ref.partition("!")
    if not area:
        raise ValueError("a named range needs a sheet: %r" % ref)
    sheet = sheet_part.strip("'")
    ends = area.split(":")
    return "$'%s'." % sheet.replace("'", "''") + ":.".join(ends)


def value_cell(text):
    text = text.strip()
    if text.startswith("="):
        return '<table:table-cell table:formula="msoxl:%s"/>' % escape(text, {'"': "&quot;"})
    if text.startswith('"') and text.endswith('"') and len(text) >= 2:
        return ('<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>'
                % escape(text[1:-1]))
    if text.upper() in ("TRUE", "FALSE"):
        # LibreOffice has no boolean cells (it writes a number); a formula
        # keeps the boolean.
        return '<table:table-cell table:formula="msoxl:=%s()"/>' % text.upper()
    float(text)
    return '<table:table-cell office:value-type="float" office:value="%s"/>' % text


def split_matrix(text):
    # {1,"a";2,"b"} -> [["1", '"a"'], ["2", '"b"']], commas and semicolons in quotes kept.
    rows, items, item, quoted = [], [], "", False
    for ch in text.strip()[1:-1]:
        if ch == '"':
            quoted = not quoted
        if not quoted and ch in ",;":
            items.append(item.strip())
            item = ""
            if ch == ";":
                rows.append(items)
                items = []
            continue
        item += ch
    items.append(item.strip())
    rows.append(items)
    return rows


def string_cell(text):
    return ('<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>'
            % escape(text))


class Family:
    def __init__(self, name):
        self.name = name
        self.sheets = {CASES_SHEET: {}}
        self.order = [CASES_SHEET]
        self.names = []
        self.notes = []  # (address, expected, reason)
        self.next_row = 0

    def sheet(self, name):
        if name not in self.sheets:
            self.sheets[name] = {}
            self.order.append(name)
        return self.sheets[name]

    def put(self, sheet, row, column, xml, where):
        cells = self.sheet(sheet)
        if (row, column) in cells:
            raise ValueError("%s: %s!%s is used twice" % (where, sheet, cell_name(row, column)))
        cells[(row, column)] = xml

    def add_case(self, line, where):
        formula, _, note = line.partition("||")
        formula = formula.strip()
        place, rows, columns, is_array = None, 1, 1, False
        m = re.match(r"@(\S+)\s+", formula)
        if m:
            place = parse_cell(m.group(1), CASES_SHEET)
            formula = formula[m.end():]
        m = re.match(r"array\s+(\d+)x(\d+)\s+", formula)
        if m:
            rows, columns, is_array = int(m.group(1)), int(m.group(2)), True
            formula = formula[m.end():]
        if not formula.startswith("="):
            raise ValueError("%s: a case is a formula starting with '=': %r" % (where, line))
        if place is None:
            sheet, row, column = CASES_SHEET, self.next_row, FORMULA_COLUMN
            self.put(sheet, row, 0, string_cell(formula), where)
            self.next_row += rows
        else:
            sheet, row, column = place
        attrs = 'table:formula="msoxl:%s"' % escape(formula, {'"': "&quot;"})
        if is_array:
            attrs += (' table:number-matrix-columns-spanned="%d" table:number-matrix-rows-spanned="%d"'
                      % (columns, rows))
        self.put(sheet, row, column, "<table:table-cell %s/>" % attrs, where)
        for r in range(row, row + rows):
            for c in range(column, column + columns):
                if (r, c) != (row, column):
                    self.put(sheet, r, c, "<table:table-cell/>", where)
        note = note.strip()
        if note:
            nm = re.fullmatch(r"differs:\s*(.*?);\s*expected:\s*(.+)", note)
            if not nm:
                raise ValueError("%s: a note reads 'differs: reason; expected: value': %r" % (where, note))
            expected = nm.group(2).strip()
            grid = split_matrix(expected) if expected.startswith("{") else [[expected] * columns] * rows
            if len(grid) != rows or any(len(line) != columns for line in grid):
                raise ValueError("%s: the expected array is not %dx%d: %r" % (where, rows, columns, expected))
            for r in range(rows):
                for c in range(columns):
                    self.notes.append(("%s!%s" % (sheet, cell_name(row + r, column + c)), grid[r][c], nm.group(1)))

    def read(self, path):
        with open(path, encoding="utf-8") as fh:
            for number, raw in enumerate(fh, 1):
                line = raw.strip()
                where = "%s:%d" % (os.path.basename(path), number)
                if not line or line.startswith("#"):
                    continue
                if line.startswith("data "):
                    ref, _, value = line[5:].partition("=")
                    sheet, row, column = parse_cell(ref, "Data")
                    self.put(sheet, row, column, value_cell(value), where)
                elif line.startswith("name "):
                    name, _, ref = line[5:].partition("=")
                    self.names.append((name.strip(), odf_range(ref.strip())))
                else:
                    self.add_case(line, where)

    def document(self):
        for i, (address, expected, reason) in enumerate(self.notes):
            notes = self.sheet(NOTES_SHEET)
            notes[(i, 0)] = string_cell(address)
            notes[(i, 1)] = string_cell(expected)
            notes[(i, 2)] = string_cell(reason)
        tables = []
        for name in self.order:
            cells = self.sheets[name]
            rows = []
            last_row = max((r for r, _ in cells), default=-1)
            for r in range(last_row + 1):
                in_row = sorted(c for rr, c in cells if rr == r)
                xml = []
                at = 0
                for c in in_row:
                    if c > at:
                        xml.append('<table:table-cell table:number-columns-repeated="%d"/>' % (c - at))
                    xml.append(cells[(r, c)])
                    at = c + 1
                rows.append("<table:table-row>%s</table:table-row>" % "".join(xml))
            tables.append('<table:table table:name="%s">%s</table:table>'
                          % (escape(name, {'"': "&quot;"}), "".join(rows) or "<table:table-row/>"))
        names = "".join('<table:named-range table:name="%s" table:base-cell-address="%s" '
                        'table:cell-range-address="%s"/>'
                        % (n, escape(r.split(":")[0], {'"': "&quot;"}), escape(r, {'"': "&quot;"}))
                        for n, r in self.names)
        return """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 xmlns:msoxl="http://schemas.microsoft.com/office/excel/formula"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet>
<table:calculation-settings table:case-sensitive="false" table:search-criteria-must-apply-to-whole-cell="true"
 table:use-wildcards="true" table:use-regular-expressions="false" table:automatic-find-labels="false"/>
%s%s</office:spreadsheet></office:body></office:document>
""" % ("".join(tables), "<table:named-expressions>%s</table:named-expressions>" % names if names else "")


def main():
    wanted = sys.argv[1:] or sorted(f[:-6] for f in os.listdir(HERE) if f.endswith(".cases"))
    tmp = tempfile.mkdtemp(prefix="vexa-families-")
    try:
        sources = []
        for name in wanted:
            family = Family(name)
            family.read(os.path.join(HERE, name + ".cases"))
            src = os.path.join(tmp, name + ".fods")
            with open(src, "w", encoding="utf-8") as fh:
                fh.write(family.document())
            sources.append(src)
        subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://%s/profile" % tmp,
                        "--convert-to", "xls:MS Excel 97", "--outdir", HERE] + sources,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in wanted:
            if not os.path.exists(os.path.join(HERE, name + ".xls")):
                sys.exit("LibreOffice wrote no %s.xls" % name)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
