#!/usr/bin/python3
# Makes formula_roundtrip.xls: LibreOffice writes it from a flat ODF
# spreadsheet, so the formula token arrays come from an independent writer.
# Sheet "Расчёт" holds formulas (column B) reading the inputs of sheet
# "Ввод" and each other; the test writes inputs, saves with the engine and
# lets LibreOffice recompute the saved file.
#   usage: formula_roundtrip_fixture.py OUTPUT_DIR
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

FORMULAS = [
    "[$Ввод.A1]*[$Ввод.A2]",
    "ROUND([.B1]/3;2)",
    'IF([$Ввод.A3]>5;"много";"мало")',
    "VLOOKUP([$Ввод.A3];[$Ввод.D1:.E5];2;1)",
    'CONCATENATE([$Ввод.A4];" ";[.B2])',
    "SUM([$Ввод.A1:.A3])",
    "AVERAGE([$Ввод.A1:.A3])",
    "MAX([$Ввод.A1:.A3])-MIN([$Ввод.A1:.A3])",
    "SQRT(ABS([.B1]))*PI()",
    "SIN(RADIANS(30))+COS([$Ввод.A5])",
    "INDEX([$Ввод.E1:.E5];MATCH(3;[$Ввод.D1:.D5];0))",
    'COUNTIF([$Ввод.A1:.A3];">5")',
    "SUMPRODUCT([$Ввод.D1:.D5];[$Ввод.D1:.D5])",
    "AND([$Ввод.A1]>10;[$Ввод.A2]<5)",
    "UPPER([$Ввод.A4])&LEN([$Ввод.A4])",
    "[.B1]+[.B2]+[.B6]",
    "YEAR([$Ввод.A6])*100+MONTH([$Ввод.A6])+DAY([$Ввод.A6])/100",
    "MOD([$Ввод.A3];4)+INT(-[$Ввод.A5])",
    "POWER([$Ввод.A5];2)+EXP(1)+LN(10)+LOG10(1000)",
    'IF(ISERROR(1/([$Ввод.A3]-7));"деление на 0";1/([$Ввод.A3]-7))',
    "ROUNDUP([$Ввод.A5]*10;0)+ROUNDDOWN([$Ввод.A1];0)",
    "LEFT([$Ввод.A4];3)&MID([$Ввод.A4];2;2)&RIGHT([$Ввод.A4];1)",
    "SUM([.B1:.B2])*2",
    '[$Ввод.A1]&""',
    "ABS([$Ввод.A5]-1)*SIGN(-2)",
    "TRUNC([.B9];3)",
    "[$Ввод.A1]/[$Ввод.A2]",
    "IF([$Ввод.A2]=0;0;[$Ввод.A1]/[$Ввод.A2])+[$Ввод.A2]",
    "HLOOKUP(2;[$Ввод.D7:.H8];2;0)",
    'SUBSTITUTE([$Ввод.A4];"е";"Е")&REPT("-";2)',
    "OR([$Ввод.A3]=7;NOT([$Ввод.A5]>0))",
    "DATE(2024;[$Ввод.A3];1)-DATE(2000;1;1)",
    "COUNT([$Ввод.A1:.A6])+COUNTA([$Ввод.A1:.A6])",
    "SUMIF([$Ввод.D1:.D5];\">2\";[$Ввод.E1:.E5])",
    "LOOKUP([$Ввод.A3];[$Ввод.D1:.D5])",
    "[$Ввод.A1]+[$Ввод.A2]+[$Ввод.A3]=[.B6]",
]


def cell(value):
    if isinstance(value, str):
        return ('<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>'
                % escape(value))
    return '<table:table-cell office:value-type="float" office:value="%r"/>' % value


def row(cells):
    return "<table:table-row>%s</table:table-row>" % "".join(cells)


def main():
    out_dir = sys.argv[1]
    calc_rows = []
    for f in FORMULAS:
        calc_rows.append(row([cell("f"),
                              '<table:table-cell table:formula="of:=%s" office:value-type="float" office:value="0"/>'
                              % escape(f, {'"': "&quot;"})]))
    inputs = [[12.5, "", "", 1, "один"], [3.2, "", "", 2, "два"], [7, "", "", 3, "три"],
              ["Буксир", "", "", 4, "четыре"], [0.35, "", "", 5, "пять"], [45000]]
    input_rows = [row([cell(v) if v != "" else "<table:table-cell/>" for v in r]) for r in inputs]
    input_rows.append(row(["<table:table-cell/>"] * 3 + [cell(v) for v in [1, 2, 3, 4, 5]]))
    input_rows.append(row(["<table:table-cell/>"] * 3 + [cell(v) for v in ["a", "b", "c", "d", "e"]]))
    doc = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet>
<table:table table:name="Расчёт">%s</table:table>
<table:table table:name="Ввод">%s</table:table>
</office:spreadsheet></office:body></office:document>
""" % ("".join(calc_rows), "".join(input_rows))
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "formula_roundtrip.fods")
        with open(src, "w", encoding="utf-8") as fh:
            fh.write(doc)
        subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://%s/profile" % tmp,
                        "--convert-to", "xls:MS Excel 97", "--outdir", out_dir, src],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
