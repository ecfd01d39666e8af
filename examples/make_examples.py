#!/usr/bin/python3
"""Makes the example template M-Vexa403.xls and the example fleet of old
designs in fleet/, with LibreOffice headless as the independent writer.

Each workbook is written as a flat ODF spreadsheet (.fods) and converted to
.xls by soffice, so that the files are what a real spreadsheet program makes
(its formulas with their cached results, styles, merged cells, protection).

    /usr/bin/python3 examples/make_examples.py [OUTDIR]

OUTDIR defaults to the folder of this script. The file names of the fleet
cover every form the converter's naming rule knows; DESIGNS below says what
each one is there to show.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape, quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))

# The cells the converter carries over, in its order; the template holds a
# default in each, the designs their own values.
TABLE = (
    "K2 B3 G3 H2 C4 C5 C6 C7 "
    "I4 I5 I6 I7 P5 P6 P7 P8 M9 P9 M11 M12 O12 C9 D9 E9 F9 G9 H9 I9 J9 K9 "
    "C10 D10 E10 F10 G10 H10 I10 J10 K10 C11 D11 E11 F11 G11 H11 I11 J11 K11 "
    "C12 E12 F12 G12 H12 I12 J12 K12 "
    "C13 E13 F13 G13 H13 I13 J13 K13 C15 E15 F15 G15 H15 C16 E16 F16 G16 H16 C18 E18 G18 H18 I18 J16 "
    "E19 C21 H21 G22 C23 H23 G24 C25 H25 C26 H26 C27 H27 C28 G28 C29 G29 C30 G30 K28 K29 K30 "
    "C32 I32 J32 K32 C33 K20 K22 J24 "
    "Q23 Q24 Q25 Q26 Q27 Q28 Q30 Q31 Q32 R23 R24 R25 R26 R28 R29 R30 R31 R32"
).split()
TEXT_CELLS = {"K2": "Заказчик", "B3": "Проектант", "G3": "Верфь", "H2": "Серия", "E19": "Км"}


def addr(a1):
    col = 0
    i = 0
    while a1[i].isalpha():
        col = col * 26 + ord(a1[i]) - 64
        i += 1
    return int(a1[i:]), col


# ---------------------------------------------------------------- flat ODF


class Sheet:
    def __init__(self, name, protected=False):
        self.name = name
        self.protected = protected
        self.cells = {}  # (row, col) -> (kind, value, style)
        self.merges = {}  # (row, col) -> (rows, cols)
        self.widths = {}  # col -> cm

    def set(self, a1, value, style=None):
        """A number, a text, None (empty), or a formula as '=...' in ODF syntax."""
        r, c = addr(a1)
        if value is None:
            self.cells.pop((r, c), None)
            return
        if isinstance(value, str) and value.startswith("="):
            # Sheet names outside ASCII are quoted in ODF references.
            for sheet in ("Ввод", "Расчёт"):
                value = value.replace("[$%s." % sheet, "[$'%s'." % sheet)
            self.cells[(r, c)] = ("formula", value, style)
        elif isinstance(value, str):
            self.cells[(r, c)] = ("text", value, style)
        else:
            self.cells[(r, c)] = ("number", value, style)

    def merge(self, a1, rows, cols):
        self.merges[addr(a1)] = (rows, cols)

    def xml(self):
        covered = set()
        for (r, c), (nr, nc) in self.merges.items():
            for i in range(nr):
                for j in range(nc):
                    if i or j:
                        covered.add((r + i, c + j))
        keys = list(self.cells) + list(self.merges)
        rows = max((k[0] for k in keys), default=1)
        cols = max((k[1] for k in keys), default=1)
        out = ['<table:table table:name=%s%s>' % (
            quoteattr(self.name), ' table:protected="true"' if self.protected else "")]
        for c in range(1, cols + 1):
            style = "co%d" % int(self.widths[c] * 100) if c in self.widths else "coDef"
            out.append('<table:table-column table:style-name="%s"/>' % style)
        for r in range(1, rows + 1):
            out.append("<table:table-row>")
            for c in range(1, cols + 1):
                if (r, c) in covered:
                    out.append("<table:covered-table-cell/>")
                    continue
                attrs = ""
                if (r, c) in self.merges:
                    nr, nc = self.merges[(r, c)]
                    attrs += ' table:number-rows-spanned="%d" table:number-columns-spanned="%d"' % (nr, nc)
                cell = self.cells.get((r, c))
                if cell is None:
                    out.append("<table:table-cell%s/>" % attrs)
                    continue
                kind, value, style = cell
                if style:
                    attrs += ' table:style-name="%s"' % style
                if kind == "number":
                    out.append('<table:table-cell%s office:value-type="float" office:value="%r"/>' % (attrs, value))
                elif kind == "text":
                    out.append('<table:table-cell%s office:value-type="string"><text:p>%s</text:p></table:table-cell>'
                               % (attrs, escape(value)))
                else:
                    out.append('<table:table-cell%s table:formula=%s/>' % (attrs, quoteattr("of:" + value)))
            out.append("</table:table-row>")
        out.append("</table:table>")
        return "\n".join(out)


STYLES = """
<office:automatic-styles>
 <number:number-style style:name="N2"><number:number number:decimal-places="2" number:min-integer-digits="1"/></number:number-style>
 <number:number-style style:name="N0"><number:number number:decimal-places="0" number:min-integer-digits="1" number:grouping="true"/></number:number-style>
 <style:style style:name="coDef" style:family="table-column"><style:table-column-properties style:column-width="2.2cm"/></style:style>
 %(widths)s
 <style:style style:name="head" style:family="table-cell"><style:table-cell-properties fo:background-color="#c6d9f1" fo:border="0.06pt solid #000000"/><style:text-properties fo:font-weight="bold" fo:font-size="12pt"/></style:style>
 <style:style style:name="label" style:family="table-cell"><style:text-properties fo:font-style="italic"/></style:style>
 <style:style style:name="input" style:family="table-cell"><style:table-cell-properties fo:background-color="#ffffcc" fo:border="0.06pt solid #808080"/></style:style>
 <style:style style:name="fixed2" style:family="table-cell" style:data-style-name="N2"><style:table-cell-properties fo:border="0.06pt solid #808080"/></style:style>
 <style:style style:name="tons" style:family="table-cell" style:data-style-name="N0"><style:text-properties fo:font-weight="bold"/></style:style>
 <style:style style:name="summary" style:family="table-cell"><style:table-cell-properties fo:background-color="#e2efda"/><style:text-properties fo:font-weight="bold"/></style:style>
</office:automatic-styles>
"""


def fods(sheets):
    widths = set()
    for s in sheets:
        widths.update(int(w * 100) for w in s.widths.values())
    width_styles = "\n".join(
        '<style:style style:name="co%d" style:family="table-column"><style:table-column-properties style:column-width="%.2fcm"/></style:style>'
        % (w, w / 100.0) for w in sorted(widths))
    return """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
%s
<office:body><office:spreadsheet>
%s
</office:spreadsheet></office:body></office:document>
""" % (STYLES % {"widths": width_styles}, "\n".join(s.xml() for s in sheets))


# ---------------------------------------------------------------- the template


def template():
    inp = Sheet("Ввод")
    inp.widths = {1: 4.5, 2: 3.5}
    inp.set("A1", "Vexa v 4.03", "head")
    inp.merge("A1", 1, 3)
    labels = {2: "Название", 3: "Проектант", 4: "Водоизмещение, т", 5: "Скорость, уз", 6: "Длина, м",
              7: "Ширина, м", 9: "Мощности", 10: "Вооружение", 13: "Экипаж", 15: "Запасы", 19: "Дальность",
              21: "Масса корпуса, т", 23: "Нагрузки", 32: "Прочее"}
    for r, t in labels.items():
        if r != 2 and r != 3:
            inp.set("A%d" % r, t, "label")
    inp.set("A2", "Название:", "label")
    for i, cell in enumerate(TABLE):
        if cell in TEXT_CELLS:
            inp.set(cell, TEXT_CELLS[cell], "input")
        else:
            inp.set(cell, float(10 + i), "fixed2" if i % 3 == 0 else "input")
    inp.set("C4", 3000.0, "input")
    inp.set("C5", 24.0, "input")
    inp.set("C6", 120.0, "input")
    inp.set("C7", 14.0, "input")
    inp.set("C21", 80.0, "input")
    inp.set("B2", "Образец", "summary")
    # Formulas of the input sheet that follow the designer's values.
    inp.set("L4", "=ROUND([.C4]*1.025;1)", "tons")
    inp.set("L5", '=IF([.C5]>=30;"быстроходный";"обычный")')
    inp.set("L6", "=IF([.C7]=0;0;ROUND([.C6]/[.C7];2))", "fixed2")
    inp.set("L9", "=SUM([.C9:.K9])")
    inp.set("L10", "=SUM([.C10:.K10])+[.C11]*2")
    inp.set("L21", "=[.C21]+[.H21]+[.G22]")
    inp.set("A33", "Сводка:", "label")
    inp.set("A34", '=CONCATENATE("Проект ";[.B2];": водоизмещение ";TEXT([.C4];"0");" т, длина ";'
                   'TEXT([.C6];"0");" м, ";[.L5])', "summary")
    inp.merge("A34", 1, 8)

    calc = Sheet("Расчёт")
    calc.widths = {1: 6.0, 2: 3.0}
    calc.set("A1", "Расчёт проекта", "head")
    calc.merge("A1", 1, 2)
    rows = [
        ("Полное водоизмещение, т", "=[$Ввод.L4]"),
        ("Вес, кН", "=ROUND([$Ввод.C4]*9.81;1)"),
        ("Относительная длина", "=IF([$Ввод.C4]<=0;0;ROUND([$Ввод.C6]/([$Ввод.C4]^(1/3));3))"),
        ("Число Фруда", "=IF([$Ввод.C6]<=0;0;ROUND([$Ввод.C5]*0.5144/SQRT(9.81*[$Ввод.C6]);3))"),
        ("Сумма вооружения", "=SUM([$Ввод.C10:.K12])"),
        ("Запасы", "=[$Ввод.C15]+[$Ввод.E15]+[$Ввод.F15]+[$Ввод.G15]+[$Ввод.H15]"),
        ("Крупное судно", '=IF(AND([$Ввод.C4]>=5000;[$Ввод.C21]>100);"да";"нет")'),
        ("Нагрузки Q", "=SUM([$Ввод.Q23:.Q32])"),
        ("Нагрузки R", "=SUM([$Ввод.R23:.R32])"),
        ("Дальность", '=[$Ввод.E19]&": "&TEXT([$Ввод.C19]+[$Ввод.C18];"0")'),
        ("Название", '=CONCATENATE([$Ввод.B2];" / ";[$Ввод.H2])'),
    ]
    for i, (label, formula) in enumerate(rows, start=2):
        calc.set("A%d" % i, label, "label")
        # A number format on a text formula would make it export as a number.
        calc.set("B%d" % i, formula, "fixed2" if '"' not in formula else None)

    load = Sheet("Нагрузка", protected=True)
    load.widths = {1: 5.0}
    load.set("A1", "Статьи нагрузки (лист защищён)", "head")
    load.merge("A1", 1, 4)
    for i, q in enumerate(["Q23", "Q24", "Q25", "Q26", "Q27", "Q28"], start=3):
        load.set("A%d" % i, "Статья %d" % (i - 2), "label")
        load.set("B%d" % i, "=[$Ввод.%s]" % q)
        load.set("C%d" % i, "=ROUND([$Ввод.%s]*[$Расчёт.B2]/1000;2)" % q, "fixed2")
        load.set("D%d" % i, "=IF([$Расчёт.B9]=0;0;ROUND([.B%d]/[$Расчёт.B9]*100;1))" % i)
    load.set("A10", "Итого", "summary")
    load.set("B10", "=SUM([.B3:.B8])", "tons")
    load.set("C10", "=SUM([.C3:.C8])", "fixed2")

    info = Sheet("Справка")
    info.widths = {1: 12.0}
    info.set("A1", "Vexa 4.03 — образец для конвертации", "head")
    info.merge("A1", 1, 3)
    info.set("A3", "Значения вводятся на листе «Ввод»; остальные листы считаются по ним.")
    info.set("A4", "Лист «Нагрузка» защищён от изменений.")
    return [inp, calc, load, info]


# ---------------------------------------------------------------- the fleet

# name, A1 of the old sheet, what is special, cell overrides.
DESIGNS = [
    ("BB-2004 Ураган.xls", "Vexa v 4.00", "class first, four-digit year; version 4",
     {"C4": 3200.0, "E19": "Мили", "P5": 55.5}),
    ("2001-BO Бриз.xls", "Vexa v 3.10", "year first; older source; empty table cells",
     {"C4": 2800.0, "C7": None, "I5": None, "K13": None, "R32": None, "E19": "узлы"}),
    ("BC-98 Шторм.xls", "Vexa v 3.00", "two-digit year (becomes 1898)", {"C4": 2600.0}),
    ("bb_2003_Вихрь.xls", "Vexa v 4.00", "lower case and underscores; C5 is a formula",
     {"C4": 4100.0, "C5": "=[.C4]/100", "C6": "=ROUND([.C4]/30;0)"}),
    ("_CA-2005 Крейсер.xls", "Vexa v 4.00", "marked name; CA kept: C4 8000, C21 150",
     {"C4": 8000.0, "C21": 150.0}),
    ("ВВ-2006 Гроза.xls", None, "Cyrillic ВВ; empty A1 (older source)", {"C4": 2700.0}),
    ("BB-2007-Молния.xls", "Vexa v 4.00", "already normalised: replaced in place", {"C4": 3300.0}),
    ("A.xls", 4.03, "a short name; numeric A1 4.03", {"C4": 1500.0}),
    ("bb-2002 Бора.XLS", "Vexa v 4.00", "upper-case extension", {"C4": 3100.0}),
    ("СL-2008 Лидер.xls", "Vexa v 4.00", "Cyrillic С with Latin L; CL kept: C4 3000",
     {"C4": 3000.0, "C21": 90.0}),
    ("CS-2009 Страж.xls", "Vexa v 4.00", "CS kept: C4 5000, C21 100", {"C4": 5000.0, "C21": 100.0}),
    ("CS-2010 Дозор.xls", "Vexa v 4.00", "CS becomes CA: C4 5000, C21 100.0001",
     {"C4": 5000.0, "C21": 100.0001}),
    ("CL-2011 Сокол.xls", "Vexa v 3.20", "CL becomes CS: C4 empty", {"C4": None, "C21": 300.0}),
    ("CA-2012 Орёл.xls", "Vexa v 4.00", "CA kept between the thresholds: C4 3000",
     {"C4": 3000.0, "C21": 500.0}),
    ("CA-2014 Беркут.xls", "Vexa v 4.00", "CA becomes CS: C4 below 2500", {"C4": 2400.0, "C21": 500.0}),
    ("2013 СЛ Барс.xls", "Vexa v 4.00", "Cyrillic С and Л: not in the code table", {"C4": 2900.0}),
    ("BO-1999 Тайфун.xls", "Vexa v 2.50", "an old version; text in C4's neighbours", {"C4": 2550.0, "D9": "нет"}),
]


def design(number, a1, overrides):
    inp = Sheet("Ввод")
    inp.widths = {1: 4.5}
    if a1 is not None:
        inp.set("A1", a1, "head")
    inp.set("B2", "старое имя", "input")
    for i, cell in enumerate(TABLE):
        if cell in TEXT_CELLS:
            inp.set(cell, "%s %d" % (TEXT_CELLS[cell], number), "input")
        else:
            inp.set(cell, round(number * 1000 + i + (i % 7) * 0.25, 4), "input")
    inp.set("C5", 20.0 + number, "input")
    inp.set("C6", 90.0 + number * 3, "input")
    inp.set("C7", 11.0 + number * 0.5, "input")
    inp.set("C18", 1000.0 + number * 10, "input")
    inp.set("C21", 60.0 + number, "input")
    for cell, value in overrides.items():
        inp.set(cell, value, "input")
    inp.set("L4", "=[.C4]*1.02")  # the old layout's own formula, not carried over
    old = Sheet("Расчёт")
    old.set("A1", "Старый расчёт")
    old.set("B2", "=[$Ввод.C4]*9.81")
    return [inp, old]


RECALC_ALWAYS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""


def soffice(args, profile):
    subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + profile] + args,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def convert(fods_paths, outdir, profile):
    """.fods -> .xlsx -> .xls. LibreOffice 7.4 writes the cached result of a
    text formula as the number 0 when it exports an .xls straight from an
    ODF document; loaded from .xlsx with recalculation forced, the results
    come out right."""
    mid = os.path.join(outdir, "xlsx")
    os.makedirs(mid, exist_ok=True)
    soffice(["--convert-to", "xlsx", "--outdir", mid] + fods_paths, profile)
    xlsx = [os.path.join(mid, os.path.splitext(os.path.basename(p))[0] + ".xlsx") for p in fods_paths]
    soffice(["--convert-to", "xls:MS Excel 97", "--outdir", outdir] + xlsx, profile)
    out = []
    for p in fods_paths:
        x = os.path.join(outdir, os.path.splitext(os.path.basename(p))[0] + ".xls")
        if not os.path.exists(x):
            raise SystemExit("soffice made no " + x)
        out.append(x)
    return out


def main():
    outdir = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else HERE
    fleet = os.path.join(outdir, "fleet")
    work = tempfile.mkdtemp(prefix="vexa-examples-")
    profile = os.path.join(work, "profile")
    try:
        src = os.path.join(work, "src")
        os.makedirs(src)
        made = os.path.join(work, "made")
        os.makedirs(made)
        os.makedirs(os.path.join(profile, "user"))
        with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write(RECALC_ALWAYS)
        jobs = [("M-Vexa403.xls", template())]
        for number, (name, a1, _, overrides) in enumerate(DESIGNS, start=1):
            jobs.append((name, design(number, a1, overrides)))
        paths = []
        for i, (name, sheets) in enumerate(jobs):
            # soffice names its output after the input: a neutral name each,
            # the real one given afterwards (upper-case extensions included).
            path = os.path.join(src, "w%02d.fods" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write(fods(sheets))
            paths.append(path)
        results = list(zip([name for name, _ in jobs], convert(paths, made, profile)))
        if os.path.isdir(fleet):
            shutil.rmtree(fleet)
        os.makedirs(fleet)
        for name, path in results:
            target = os.path.join(outdir if name == "M-Vexa403.xls" else fleet, name)
            shutil.move(path, target)
            print(os.path.relpath(target, outdir))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
