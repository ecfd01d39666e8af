// results_in_place.xls, written by Apache POI's HSSF (Debian's
// libapache-poi-java), which keeps an INDEX and DBCELL records for every
// sheet: a workbook whose second sheet only computes from the first, as a
// design template's calculation sheets do.
//
// "Ввод": A1 a number, A2 a text. "Расчёт", 80 rows (three row blocks):
// A ='Ввод'!A1*row, a number; B ='Ввод'!A2&" "&row, a text whose length
// follows A2's; C =IF('Ввод'!A1>5,"много",'Ввод'!A1), a number or a text;
// D a constant. Every result computed and stored by POI.
//
//   CP=/usr/share/java/poi.jar:/usr/share/java/commons-collections4.jar:/usr/share/java/commons-math3.jar
//   javac -encoding UTF-8 -cp $CP -d /tmp ResultsInPlaceFixture.java
//   java -cp $CP:/tmp ResultsInPlaceFixture results_in_place.xls
import java.io.FileOutputStream;

import org.apache.poi.hssf.usermodel.HSSFFormulaEvaluator;
import org.apache.poi.hssf.usermodel.HSSFRow;
import org.apache.poi.hssf.usermodel.HSSFSheet;
import org.apache.poi.hssf.usermodel.HSSFWorkbook;

public class ResultsInPlaceFixture {
  public static void main(String[] args) throws Exception {
    HSSFWorkbook wb = new HSSFWorkbook();
    HSSFSheet input = wb.createSheet("Ввод");
    input.createRow(0).createCell(0).setCellValue(3);
    input.createRow(1).createCell(0).setCellValue("Проект");
    HSSFSheet calc = wb.createSheet("Расчёт");
    for (int r = 0; r < 80; ++r) {
      int n = r + 1;
      HSSFRow row = calc.createRow(r);
      row.createCell(0).setCellFormula("'Ввод'!A1*" + n);
      row.createCell(1).setCellFormula("'Ввод'!A2&\" " + n + "\"");
      row.createCell(2).setCellFormula("IF('Ввод'!A1>5,\"много\",'Ввод'!A1)");
      row.createCell(3).setCellValue(n * 10);
    }
    HSSFFormulaEvaluator.evaluateAllFormulaCells(wb);
    try (FileOutputStream out = new FileOutputStream(args[0])) {
      wb.write(out);
    }
    wb.close();
  }
}
