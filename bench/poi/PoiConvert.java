// The benchmark peer: the same job as converting a design, done with Apache
// POI's HSSF. Open the template and the design, copy B2 and the transfer
// table of "Ввод", recalculate every formula, read the summary line, save.
// JVM start and warm-up are not timed; the figure is ms per design of a warm
// loop.
//
//   java -cp poi.jar:... PoiConvert TEMPLATE OUTDIR WARMUP DESIGN...
import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import org.apache.poi.hssf.usermodel.HSSFCell;
import org.apache.poi.hssf.usermodel.HSSFCellStyle;
import org.apache.poi.hssf.usermodel.HSSFFormulaEvaluator;
import org.apache.poi.hssf.usermodel.HSSFRow;
import org.apache.poi.hssf.usermodel.HSSFSheet;
import org.apache.poi.hssf.usermodel.HSSFWorkbook;
import org.apache.poi.ss.usermodel.CellType;
import org.apache.poi.ss.util.CellReference;

public class PoiConvert {
    static final String[] GROUPS = {
        "K2 B3 G3 H2 C4 C5 C6 C7",
        "I4 I5 I6 I7 *P5 *P6 *P7 *P8 M9 P9 M11 M12 O12 C9 D9 E9 F9 G9 H9 I9 J9 K9",
        "C10 D10 E10 F10 G10 H10 I10 J10 K10 C11 D11 E11 F11 G11 H11 I11 J11 K11 "
            + "C12 E12 F12 G12 H12 I12 J12 K12",
        "C13 E13 F13 G13 H13 I13 J13 K13 C15 E15 F15 G15 H15 C16 E16 F16 G16 H16 "
            + "C18 E18 G18 H18 I18 J16",
        "E19 C21 H21 G22 C23 H23 G24 C25 H25 C26 H26 C27 H27 C28 G28 C29 G29 C30 G30 "
            + "K28 K29 K30 C32 I32 J32 K32 C33 K20 K22 J24",
        "Q23 Q24 Q25 Q26 Q27 Q28 Q30 Q31 Q32 R23 R24 R25 R26 R28 R29 R30 R31 R32",
    };
    static final String SHEET = "Ввод";

    static HSSFWorkbook open(File f) throws IOException {
        try (InputStream in = new BufferedInputStream(new FileInputStream(f), 1 << 16)) {
            return new HSSFWorkbook(in);
        }
    }

    static HSSFCell targetCell(HSSFSheet sheet, CellReference ref) {
        HSSFRow row = sheet.getRow(ref.getRow());
        if (row == null) row = sheet.createRow(ref.getRow());
        HSSFCell cell = row.getCell(ref.getCol());
        if (cell == null) return row.createCell(ref.getCol());
        if (cell.getCellType() == CellType.FORMULA) {
            // Writing a value over a formula replaces it with the constant.
            HSSFCellStyle style = cell.getCellStyle();
            row.removeCell(cell);
            cell = row.createCell(ref.getCol());
            cell.setCellStyle(style);
        }
        return cell;
    }

    static void copy(HSSFSheet from, HSSFSheet to, CellReference ref) {
        HSSFRow row = from.getRow(ref.getRow());
        HSSFCell src = row == null ? null : row.getCell(ref.getCol());
        HSSFCell dst = targetCell(to, ref);
        CellType type = src == null ? CellType.BLANK : src.getCellType();
        if (type == CellType.FORMULA) type = src.getCachedFormulaResultType();
        switch (type) {
            case NUMERIC: dst.setCellValue(src.getNumericCellValue()); break;
            case STRING: dst.setCellValue(src.getStringCellValue()); break;
            case BOOLEAN: dst.setCellValue(src.getBooleanCellValue()); break;
            case ERROR: dst.setCellErrorValue(src.getErrorCellValue()); break;
            default: dst.setCellType(CellType.BLANK); break;
        }
    }

    static String convert(File template, File design, File out) throws IOException {
        HSSFWorkbook target = open(template);
        HSSFWorkbook source = open(design);
        HSSFSheet ts = target.getSheet(SHEET);
        HSSFSheet ss = source.getSheet(SHEET);
        if (ts == null || ss == null) throw new IOException("no sheet " + SHEET + " in " + design);
        HSSFRow r0 = ss.getRow(0);
        HSSFCell a1 = r0 == null ? null : r0.getCell(0);
        boolean version4 = a1 != null && a1.getCellType() == CellType.STRING
            && a1.getStringCellValue().contains("4.");
        String name = design.getName();
        String vessel = name.length() > 8 ? name.substring(8) : "";
        int dot = vessel.indexOf('.');
        vessel = dot < 0 ? "" : vessel.substring(0, dot);
        targetCell(ts, new CellReference("B2")).setCellValue(vessel);
        for (String group : GROUPS) {
            for (String a : group.split(" ")) {
                boolean v4only = a.startsWith("*");
                if (v4only) {
                    if (!version4) continue;
                    a = a.substring(1);
                }
                CellReference ref = new CellReference(a);
                if (a.equals("E19") && !version4) {
                    targetCell(ts, ref).setCellValue("Км");
                    continue;
                }
                copy(ss, ts, ref);
            }
        }
        HSSFFormulaEvaluator evaluator = new HSSFFormulaEvaluator(target);
        evaluator.evaluateAll();
        HSSFCell a34 = ts.getRow(33).getCell(0);
        String line = a34.getStringCellValue();
        source.close();
        try (OutputStream os = new BufferedOutputStream(new FileOutputStream(out), 1 << 16)) {
            target.write(os);
        }
        target.close();
        return line;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 4) {
            System.err.println("usage: PoiConvert TEMPLATE OUTDIR WARMUP DESIGN...");
            System.exit(2);
        }
        File template = new File(args[0]);
        File outdir = new File(args[1]);
        int warmup = Integer.parseInt(args[2]);
        List<File> designs = new ArrayList<>();
        for (String d : Arrays.copyOfRange(args, 3, args.length)) designs.add(new File(d));
        outdir.mkdirs();
        for (int i = 0; i < warmup; ++i) {
            File d = designs.get(i % designs.size());
            convert(template, d, new File(outdir, "warm-" + d.getName()));
        }
        double[] ms = new double[designs.size()];
        String last = "";
        long all = System.nanoTime();
        for (int i = 0; i < designs.size(); ++i) {
            File d = designs.get(i);
            long t = System.nanoTime();
            last = convert(template, d, new File(outdir, d.getName()));
            ms[i] = (System.nanoTime() - t) / 1e6;
        }
        double total = (System.nanoTime() - all) / 1e6;
        double[] sorted = ms.clone();
        Arrays.sort(sorted);
        System.out.printf(java.util.Locale.ROOT,
            "poi designs=%d ms_per_design=%.2f median=%.2f min=%.2f max=%.2f%n",
            designs.size(), total / designs.size(), sorted[sorted.length / 2], sorted[0],
            sorted[sorted.length - 1]);
        System.out.println("poi last_line=" + last);
    }
}
