#!/usr/bin/python3
"""Makes a large Vexa-like 4.03 template, and old designs of the same shape,
with LibreOffice headless (flat ODF written here, converted to .xls).

The template has the input sheet "Ввод" with every cell of the transfer
table, thirteen calculation sheets whose formulas chain from those cells
(arithmetic, IF, ROUND, SUM over ranges, VLOOKUP into a large table of
constants, texts), a summary sheet, a sheet of coefficients computed from the
constants only (which no written cell reaches) and the table of constants.

    make_large_template.py OUTDIR [--designs K] [--seed S] [--small]

writes OUTDIR/M-Vexa403.xls and OUTDIR/designs/design-NN.xls (K old designs,
"Ввод" filled with different values; some of version 4, some older).
The files are generated at bench time and never committed.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

# The transfer table, in order (the cells a conversion copies), and B2.
TRANSFER = (
    "K2 B3 G3 H2 C4 C5 C6 C7 "
    "I4 I5 I6 I7 P5 P6 P7 P8 M9 P9 M11 M12 O12 C9 D9 E9 F9 G9 H9 I9 J9 K9 "
    "C10 D10 E10 F10 G10 H10 I10 J10 K10 C11 D11 E11 F11 G11 H11 I11 J11 K11 "
    "C12 E12 F12 G12 H12 I12 J12 K12 "
    "C13 E13 F13 G13 H13 I13 J13 K13 C15 E15 F15 G15 H15 C16 E16 F16 G16 H16 "
    "C18 E18 G18 H18 I18 J16 "
    "E19 C21 H21 G22 C23 H23 G24 C25 H25 C26 H26 C27 H27 C28 G28 C29 G29 C30 G30 "
    "K28 K29 K30 C32 I32 J32 K32 C33 K20 K22 J24 "
    "Q23 Q24 Q25 Q26 Q27 Q28 Q30 Q31 Q32 R23 R24 R25 R26 R28 R29 R30 R31 R32"
).split()
assert len(TRANSFER) == 128
TEXT_INPUTS = {"K2", "E19"}  # the project's name and the unit of range ("Км")
NUMERIC_INPUTS = [a for a in TRANSFER if a not in TEXT_INPUTS]

CALC_SHEETS = ["Корпус", "Нагрузка", "Остойчивость", "Ходкость", "Прочность",
               "Энергетика", "Вооружение", "Экипаж", "Снабжение", "Связь",
               "Живучесть", "Стоимость", "Обитаемость"]
CALC_ROWS = 270          # formula rows per calculation sheet, six formulas each
TABLE_ROWS = 12000       # rows of the table of constants
TABLE_COLUMNS = 6
COEFF_ROWS = 1000        # rows of constants-only formulas, four each

NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"')


def split_address(address):
    i = 0
    while address[i].isalpha():
        i += 1
    column = 0
    for ch in address[:i]:
        column = column * 26 + ord(ch) - ord("A") + 1
    return int(address[i:]), column


def column_letter(column):
    s = ""
    while column:
        column, rem = divmod(column - 1, 26)
        s = chr(ord("A") + rem) + s
    return s


def attr(text):
    return escape(text, {'"': "&quot;"})


def number_cell(value):
    return f'<table:table-cell office:value-type="float" office:value="{value!r}"/>'


def text_cell(value):
    return f'<table:table-cell office:value-type="string"><text:p>{escape(value)}</text:p></table:table-cell>'


def formula_cell(formula):
    # No cached value: LibreOffice computes every such cell when it loads.
    return f'<table:table-cell table:formula="{attr("of:=" + formula)}"/>'


def empty_cells(n):
    if n <= 0:
        return ""
    if n == 1:
        return "<table:table-cell/>"
    return f'<table:table-cell table:number-columns-repeated="{n}"/>'


class Sheet:
    """Cells by (row, column), written out as rows of a flat ODF table."""

    def __init__(self, name):
        self.name = name
        self.cells = {}

    def put(self, row, column, xml):
        self.cells[(row, column)] = xml

    def xml(self, out):
        out.append(f'<table:table table:name="{attr(self.name)}">')
        rows = {}
        for (r, c), x in self.cells.items():
            rows.setdefault(r, []).append((c, x))
        last = 0
        for r in sorted(rows):
            if r - last > 1:
                out.append(f'<table:table-row table:number-rows-repeated="{r - last - 1}">'
                           '<table:table-cell/></table:table-row>')
            out.append("<table:table-row>")
            col = 0
            for c, x in sorted(rows[r]):
                out.append(empty_cells(c - col - 1))
                out.append(x)
                col = c
            out.append("</table:table-row>")
            last = r
        out.append("</table:table>")


def ref(sheet, address):
    return f"['{sheet}'.{address}]" if sheet else f"[.{address}]"


def input_value(address, rnd):
    """A plausible design input: sizes, speeds, counts, coefficients."""
    row, _ = split_address(address)
    if address == "C4":
        return round(rnd.uniform(800, 22000), 1)      # displacement, t
    if address == "C5":
        return round(rnd.uniform(14, 36), 1)          # full speed, kn
    if address == "C21":
        return round(rnd.uniform(40, 250), 2)
    if row < 12:
        return round(rnd.uniform(1, 300), 3)
    if row < 20:
        return round(rnd.uniform(0.1, 60), 4)
    return round(rnd.uniform(0.5, 1500), 2)


def build_input_sheet(version_text, vessel, rnd):
    s = Sheet("Ввод")
    s.put(1, 1, text_cell(version_text))
    s.put(2, 1, text_cell("Проект:"))
    s.put(2, 2, text_cell(vessel))
    labels = {3: "Класс и назначение", 4: "Водоизмещение, скорость", 9: "Главные размерения",
              13: "Нагрузка", 19: "Дальность", 21: "Энергетика", 28: "Вооружение", 32: "Экипаж"}
    for row, label in labels.items():
        s.put(row, 1, text_cell(label))
    for address in TRANSFER:
        row, column = split_address(address)
        if address == "K2":
            s.put(row, column, text_cell(f"Бюро {rnd.randint(1, 40)}"))
        elif address == "E19":
            s.put(row, column, text_cell("Км"))
        else:
            s.put(row, column, number_cell(input_value(address, rnd)))
    # The summary line that the fleet list shows.
    s.put(34, 1, formula_cell(
        '"Проект "&[.B2]&" ("&[.K2]&"): D="&TEXT([.C4];"0")&" т, V="&TEXT([.C5];"0.0")'
        '&" уз, стоимость "&TEXT([\'Итоги\'.B2];"0")'))
    return s


def build_calc_sheet(k, name, previous, rnd):
    s = Sheet(name)
    for c, label in enumerate(["Величина", "Поправка", "Корень", "Сумма", "Табличное", "Итог", "Коэфф."], 1):
        s.put(1, c, text_cell(label))
    n = len(NUMERIC_INPUTS)
    table = f"[$'Справочник'.$A$2:.${column_letter(TABLE_COLUMNS)}${TABLE_ROWS + 1}]"
    for r in range(2, CALC_ROWS + 2):
        inp = NUMERIC_INPUTS[(r * 7 + k * 13) % n]
        inp2 = NUMERIC_INPUTS[(r * 11 + k * 5 + 3) % n]
        s.put(r, 7, number_cell(round(rnd.uniform(0.2, 3.0), 6)))
        if r == 2:
            chain = f"[$'{previous}'.F{CALC_ROWS + 1}]*0.001" if previous else ref("Ввод", inp2)
        else:
            chain = f"[.A{r - 1}]*0.01"
        s.put(r, 1, formula_cell(f"ROUND({ref('Ввод', inp)}*[.G{r}]+{chain};4)"))
        s.put(r, 2, formula_cell(
            f"IF([.A{r}]>['Ввод'.C4]/10;[.A{r}]*1.05;[.A{r}]/1.05+{ref('Ввод', inp2)})"))
        s.put(r, 3, formula_cell(f"ROUND(SQRT(ABS([.B{r}]))*[.G{r}]+LN(1+ABS([.A{r}]));3)"))
        s.put(r, 4, formula_cell(f"SUM([.A{max(2, r - 9)}:.C{r}])/3"))
        s.put(r, 5, formula_cell(
            f"VLOOKUP(MOD(ABS([.D{r}])*37;{TABLE_ROWS - 1})+1;{table};{2 + r % (TABLE_COLUMNS - 1)};1)"))
        if r % 10 == 0:
            s.put(r, 6, formula_cell(f'"Отсек {r - 1}: "&TEXT([.E{r}]*[.C{r}];"0.00")&" т"'))
        elif r == 2:
            s.put(r, 6, formula_cell(f"[.E{r}]*[.C{r}]/1000"))
        else:
            s.put(r, 6, formula_cell(f"[.E{r}]*[.C{r}]/1000+MAX([.D{r - 1}];0)*0.001"))
    return s


def build_summary_sheet():
    s = Sheet("Итоги")
    s.put(1, 1, text_cell("Раздел"))
    s.put(1, 2, text_cell("Сумма"))
    s.put(1, 3, text_cell("Наибольшее"))
    s.put(1, 4, text_cell("Среднее"))
    s.put(1, 5, text_cell("Сводка"))
    last = CALC_ROWS + 1
    # B2: the grand total, used by the summary line of "Ввод".
    s.put(2, 1, text_cell("Всего"))
    s.put(2, 2, formula_cell(f"SUM([.B3:.B{len(CALC_SHEETS) + 2}])"))
    for i, name in enumerate(CALC_SHEETS):
        r = i + 3
        s.put(r, 1, text_cell(name))
        s.put(r, 2, formula_cell(f"SUM([$'{name}'.F2:.F{last}])"))
        s.put(r, 3, formula_cell(f"MAX([$'{name}'.C2:.C{last}])"))
        s.put(r, 4, formula_cell(f"AVERAGE([$'{name}'.D2:.D{last}])"))
        s.put(r, 5, formula_cell(f'[.A{r}]&": "&TEXT([.B{r}];"0.0")&" / "&TEXT([.D{r}];"0.000")'))
    return s


def build_coefficients_sheet():
    s = Sheet("Коэффициенты")
    for r in range(2, COEFF_ROWS + 2):
        s.put(r, 1, formula_cell(f"ROUND([$'Справочник'.B{r}]*[$'Справочник'.C{r}]/100;3)"))
        s.put(r, 2, formula_cell(f'IF([.A{r}]>50;"высокий";"обычный")'))
        s.put(r, 3, formula_cell(f"AVERAGE([$'Справочник'.B{r}:.F{r}])"))
        s.put(r, 4, formula_cell(f"[.A{r}]+[.C{r}]*2"))
    return s


def build_table_sheet(rnd):
    s = Sheet("Справочник")
    for c in range(1, TABLE_COLUMNS + 1):
        s.put(1, c, text_cell("Ключ" if c == 1 else f"Параметр {c - 1}"))
    for r in range(2, TABLE_ROWS + 2):
        s.put(r, 1, number_cell(r - 1))  # sorted keys for the approximate VLOOKUP
        for c in range(2, TABLE_COLUMNS + 1):
            # Full-precision values, as measured tables hold them.
            s.put(r, c, number_cell(rnd.uniform(0.001, 100.0)))
    return s


def write_workbook(path, version_text, vessel, seed):
    rnd = random.Random(seed)
    table_rnd = random.Random(1)  # the same table in the template and every design
    sheets = [build_input_sheet(version_text, vessel, rnd)]
    previous = None
    for k, name in enumerate(CALC_SHEETS, 1):
        sheets.append(build_calc_sheet(k, name, previous, random.Random(100 + k)))
        previous = name
    sheets.append(build_summary_sheet())
    sheets.append(build_coefficients_sheet())
    sheets.append(build_table_sheet(table_rnd))
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           f'<office:document {NS} office:version="1.2" '
           'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">',
           "<office:body><office:spreadsheet>"]
    for s in sheets:
        s.xml(out)
    out.append("</office:spreadsheet></office:body></office:document>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(out))


def convert(fods_files, outdir):
    """One LibreOffice process for all files, with a private profile."""
    profile = tempfile.mkdtemp(prefix="lo-profile-bench-")
    try:
        cmd = ["soffice", "--headless", f"-env:UserInstallation=file://{profile}",
               "--convert-to", "xls:MS Excel 97", "--outdir", outdir] + fods_files
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1800)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    for f in fods_files:
        xls = os.path.join(outdir, os.path.splitext(os.path.basename(f))[0] + ".xls")
        if not os.path.exists(xls):
            sys.exit(f"LibreOffice did not convert {f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--designs", type=int, default=8)
    ap.add_argument("--seed", type=int, default=403)
    ap.add_argument("--small", action="store_true",
                    help="a small workbook of the same shape (a stand-in for the example fleet)")
    args = ap.parse_args()
    if args.small:
        global CALC_SHEETS, CALC_ROWS, TABLE_ROWS, COEFF_ROWS
        CALC_SHEETS, CALC_ROWS, TABLE_ROWS, COEFF_ROWS = CALC_SHEETS[:2], 20, 50, 10
    os.makedirs(os.path.join(args.outdir, "designs"), exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vexa-bench-") as work:
        template = os.path.join(work, "M-Vexa403.fods")
        write_workbook(template, "Vexa 4.03", "Образец", args.seed)
        convert([template], args.outdir)
        designs = []
        for i in range(args.designs):
            path = os.path.join(work, f"design-{i + 1:02d}.fods")
            # Every third design comes from a version before 4.
            version = "Vexa 3.51" if i % 3 == 2 else "Vexa 4.00"
            write_workbook(path, version, f"Корабль {i + 1}", args.seed * 1000 + i)
            designs.append(path)
        if designs:
            convert(designs, os.path.join(args.outdir, "designs"))


if __name__ == "__main__":
    main()
