#!/usr/bin/python3
# Makes two workbooks from flat ODF spreadsheets, each with the results its
# writer computed stored beside every formula:
#
# time_tenths.xls (LibreOffice, BIFF8): column A holds times in the format
#   mm:ss.0 (minutes, seconds and tenths), column B formulas
#   TEXT(A;"mm:ss.0") formatting them so.
# biff5_array_constants.xls (Excel 5.0/95, BIFF5): formulas over array
#   constants (their counts, numbers and texts). LibreOffice no longer
#   writes BIFF5: it writes BIFF8, which Gnumeric's ssconvert turns into
#   BIFF5 and recomputes. Names and texts are ASCII: ssconvert keeps 8-bit
#   texts as UTF-16 bytes under code page 1200.
#
#   usage: number_format_fixture.py OUTPUT_DIR   (needs soffice and ssconvert)
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

# Rounded to tenths (LibreOffice does not carry a rounding into the seconds,
# 59.96 s giving 00:59.9: no time here rounds to a whole second).
TIMES = [0.00123456, 0.5 + 1.25 / 86400, 75.34 / 86400, 0.999999]
ARRAY_FORMULAS = [
    "SUM({1;2;3|4;5;6})",
    "INDEX({1;2;3|4;5;6};2;3)",
    "ROWS({1;2;3|4;5;6})*10+COLUMNS({1;2;3|4;5;6})",
    'INDEX({"one";"two"};1;2)',
    "SUM({7|8|9})",
]


def formula(f):
    return ('<table:table-cell table:formula="of:=%s" office:value-type="float" office:value="0"/>'
            % escape(f, {'"': "&quot;"}))


def document(sheet, rows):
    return """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
 <number:time-style style:name="N1" number:truncate-on-overflow="true">
  <number:minutes number:style="long"/><number:text>:</number:text>
  <number:seconds number:style="long" number:decimal-places="1"/>
 </number:time-style>
 <style:style style:name="tenths" style:family="table-cell" style:data-style-name="N1"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="%s">%s</table:table>
</office:spreadsheet></office:body></office:document>
""" % (sheet, "".join("<table:table-row>%s</table:table-row>" % "".join(r) for r in rows))


def to_xls(tmp, name, doc, out_dir):
    src = os.path.join(tmp, name + ".fods")
    with open(src, "w", encoding="utf-8") as fh:
        fh.write(doc)
    subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://%s/profile" % tmp,
                    "--convert-to", "xls:MS Excel 97", "--outdir", out_dir, src],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(out_dir, name + ".xls")


def main():
    out_dir = os.path.abspath(sys.argv[1])
    times = [['<table:table-cell table:style-name="tenths" office:value-type="time" '
              'office:time-value="PT%.6fS"/>' % (t * 86400), formula('TEXT([.A%d];"mm:ss.0")' % (i + 1))]
             for i, t in enumerate(TIMES)]
    arrays = [[formula(f)] for f in ARRAY_FORMULAS]
    with tempfile.TemporaryDirectory() as tmp:
        to_xls(tmp, "time_tenths", document("Ввод", times), out_dir)
        biff8 = to_xls(tmp, "arrays_biff8", document("Arrays", arrays), tmp)
        subprocess.run(["ssconvert", "-T", "Gnumeric_Excel:excel_biff7", biff8,
                        os.path.join(out_dir, "biff5_array_constants.xls")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
