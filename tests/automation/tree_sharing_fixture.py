#!/usr/bin/python3
"""Writes a workbook of formulas alike but for their row (python3-xlwt, which
stores every formula in its own cell, never as a shared formula), as a
template filled down by hand or written by another program is:

sheet "Ввод": A1..A40 the numbers 1.5 * row, B1..B40 the numbers row;
sheet "Расчёт", on every row r of 1..40:
  A  =Ввод!A{r}*2+B{r}          a 3-D and a plain reference, both relative
  B  =$H$1*Ввод!B{r}            an absolute cell beside a relative one
  C  =Ввод!A{r}+{r}             alike but for a number
  D  =SUM(Ввод!A$1:A{r})        a range from a fixed row to the row
  E  =IF(Ввод!B{r}>20,"много","мало")
  F  =Ввод!A1*2                 the same cell from every row
  G  =B{r}*2                    plain references read the formula's own sheet
  H1 the number 10
sheet "Копия": B1..B40 the numbers 100 * row, G1..G40 =B{r}*2 again.

    tree_sharing_fixture.py OUT.xls
"""
import sys
import xlwt

ROWS = 40
book = xlwt.Workbook(encoding="utf-8")
inp = book.add_sheet("Ввод")
calc = book.add_sheet("Расчёт")
copy = book.add_sheet("Копия")
for i in range(ROWS):
    r = i + 1
    inp.write(i, 0, 1.5 * r)
    inp.write(i, 1, r)
    calc.write(i, 0, xlwt.Formula("'Ввод'!A%d*2+B%d" % (r, r)))
    calc.write(i, 1, xlwt.Formula("$H$1*'Ввод'!B%d" % r))
    calc.write(i, 2, xlwt.Formula("'Ввод'!A%d+%d" % (r, r)))
    calc.write(i, 3, xlwt.Formula("SUM('Ввод'!A$1:A%d)" % r))
    calc.write(i, 4, xlwt.Formula("IF('Ввод'!B%d>20,\"много\",\"мало\")" % r))
    calc.write(i, 5, xlwt.Formula("'Ввод'!A1*2"))
    calc.write(i, 6, xlwt.Formula("B%d*2" % r))
    copy.write(i, 1, 100 * r)
    copy.write(i, 6, xlwt.Formula("B%d*2" % r))
calc.write(0, 7, 10)
book.save(sys.argv[1])
