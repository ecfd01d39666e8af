// A whole run through the Excel engine, against the tests' own automation
// object: the calls it makes follow the order the conversion promises, and
// the files on disk end as after a run of the embedded engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "automation/excel/ExcelSpreadsheet.h"
#include "conversion/ConversionRun.h"
#include "conversion/RunHost.h"
#include "tests/windows/FakeExcel.h"
#include "tests/windows/TempFolder.h"

namespace {

using fake::Value;

class FakeLauncher : public vexa::SpreadsheetLauncher {
 public:
  explicit FakeLauncher(fake::Excel& excel) : excel_(excel) {}
  std::unique_ptr<vexa::Spreadsheet> start() override {
    ++started;
    return vexa::attachExcelSpreadsheet(excel_.application());
  }
  int started = 0;

 private:
  fake::Excel& excel_;
};

class QuietHost : public vexa::RunHost {
 public:
  void runStarted() override {}
  void runEnded() override { ++ended; }
  void showCurrentFile(const std::string& name) override { shown.push_back(name); }
  void setProgressMaximum(int m) override { maximum = m; }
  void setProgress(int p) override { progress = p; }
  void processPendingEvents() override {}
  bool abortRequested() override { return false; }
  void warn(const std::string& message) override { warnings.push_back(message); }
  std::vector<std::string> shown, warnings;
  int maximum = -1, progress = -1, ended = 0;
};

// A design of version 4 whose table cells hold every kind of value the
// application hands over; the template holds marks that the copies replace.
fake::Sheets designSheets(const std::string& a1, double c4, double c21) {
  fake::Cells cells;
  cells[{1, 1}] = Value::text(a1);
  cells[{2, 11}] = Value::text("Крейсер");           // K2
  cells[{3, 2}] = Value::integer(1999);              // B3, an integer comes back a number
  cells[{3, 7}] = Value::boolean(true);              // G3
  cells[{2, 8}] = Value::date(36526.5);              // H2
  cells[{4, 3}] = Value::number(c4);                 // C4
  cells[{5, 3}] = Value::currency(12345678);         // C5
  cells[{6, 3}] = Value::error(static_cast<SCODE>(0x800A07D7));  // C6 #DIV/0!
  cells[{21, 3}] = Value::number(c21);               // C21
  cells[{19, 5}] = Value::text("Мили");              // E19
  return {{"Ввод", cells}, {"Расчёт", {}}};
}

fake::Sheets templateSheets() {
  fake::Cells cells;
  cells[{7, 3}] = Value::text("из образца");  // C7: the design's empty C7 empties it
  cells[{34, 1}] = Value::text("Проект 4.03");
  return {{"Ввод", cells}};
}

std::size_t find(const std::vector<std::string>& calls, const std::string& call, std::size_t from = 0) {
  auto it = std::find(calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end(), call);
  return it == calls.end() ? std::string::npos : static_cast<std::size_t>(it - calls.begin());
}

struct Copy {
  int row, column;
  std::string written;
};

// Copies of one cell: read on the design's sheet, written at once to the
// same cell of the template's; four calls each.
std::vector<Copy> copies(const std::vector<std::string>& calls, const std::string& design) {
  std::vector<Copy> out;
  const std::string srcSheet = "sheet[" + design + "].Cells(", dstSheet = "sheet[M-Vexa403.xls].Cells(";
  for (std::size_t i = 0; i + 3 < calls.size(); ++i) {
    if (calls[i].rfind(srcSheet, 0) != 0) continue;
    std::string address = calls[i].substr(srcSheet.size(), calls[i].size() - srcSheet.size() - 1);
    int row = std::stoi(address), column = std::stoi(address.substr(address.find(',') + 1));
    std::string cell = "R" + std::to_string(row) + "C" + std::to_string(column);
    if (calls[i + 1] != "cell[" + design + "!" + cell + "].Value") continue;
    if (calls[i + 2] != dstSheet + address + ")") continue;
    std::string put = "cell[M-Vexa403.xls!" + cell + "].Value=";
    if (calls[i + 3].rfind(put, 0) != 0) continue;
    out.push_back({row, column, calls[i + 3].substr(put.size())});
    i += 3;
  }
  return out;
}

std::vector<std::string> names(const fake::TempFolder& folder) {
  std::vector<std::string> out;
  for (const auto& e : vexa::localFileSystem().list(folder.path())) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

class ExcelRun : public ::testing::Test {
 protected:
  void SetUp() override {
    templatePath = program.touch(vexa::kTemplateFileName);
    excel.files[templatePath] = templateSheets();
  }
  std::string addDesign(const std::string& name, const std::string& a1 = "Vexa 4.00", double c4 = 3000,
                        double c21 = 50) {
    std::string path = designs.touch(name);
    excel.files[path] = designSheets(a1, c4, c21);
    return path;
  }
  vexa::RunSummary run(vexa::RunRequest request) {
    request.templatePath = templatePath;
    return vexa::runConversion(request, host, launcher, vexa::localFileSystem(), vexa::Locale::russian());
  }
  // The calls made for one design, from the opening of its template on.
  // Returns the path the filled template was saved under: a temporary of
  // the design's folder that the run renames, or the new name itself.
  std::string expectDesignSequence(const std::string& design, std::size_t& at) {
    const auto& c = excel.calls;
    SCOPED_TRACE(design);
    std::string designPath = designs.path() + design;
    std::size_t open1 = find(c, "books.Open(" + templatePath + ")", at);
    std::size_t open2 = find(c, "books.Open(" + designPath + ")", open1);
    std::size_t sheet1 = find(c, "app.Workbooks(1)", open2);
    std::size_t sheet1b = find(c, "book[M-Vexa403.xls].WorkSheets(Ввод)", sheet1);
    std::size_t sheet2 = find(c, "app.Workbooks(2)", sheet1b);
    std::size_t sheet2b = find(c, "book[" + design + "].WorkSheets(Ввод)", sheet2);
    std::size_t close = find(c, "book[" + design + "].Close", sheet2b);
    EXPECT_NE(open1, std::string::npos);
    EXPECT_NE(open2, std::string::npos);
    EXPECT_NE(sheet1, std::string::npos);
    EXPECT_EQ(sheet1b, sheet1 + 1);
    EXPECT_EQ(sheet2b, sheet2 + 1);
    EXPECT_NE(close, std::string::npos);
    if (open2 == std::string::npos || close == std::string::npos) return {};
    EXPECT_EQ(c[open1 - 1], "app.Workbooks");
    EXPECT_EQ(c[open2 - 1], "app.Workbooks");
    EXPECT_EQ(c[close - 1], "app.ActiveWorkBook");
    const std::string save = "book[M-Vexa403.xls].SaveAs(" + designs.path();
    std::size_t saved = close + 1;
    while (saved < c.size() && c[saved].rfind(save, 0) != 0) ++saved;
    EXPECT_LT(saved + 2, c.size());
    if (saved + 2 >= c.size()) return {};
    std::string path = c[saved].substr(save.size() - designs.path().size());
    path.pop_back();  // ")"
    EXPECT_EQ(c[saved - 1], "app.ActiveWorkBook");
    // The saved template is closed too, before anything else happens to it.
    EXPECT_EQ(c[saved + 1], "app.ActiveWorkBook");
    EXPECT_EQ(c[saved + 2], "book[" + vexa::fileNameOf(path) + "].Close");
    at = saved + 3;
    return path;
  }

  vexa::ComApartment apartment;
  fake::TempFolder program{"program"};
  fake::TempFolder designs{"designs"};
  fake::Excel excel;
  FakeLauncher launcher{excel};
  QuietHost host;
  std::string templatePath;
};

TEST_F(ExcelRun, OneDesignFollowsTheSequenceOfCalls) {
  std::string design = addDesign("ВВ-1999 Варяг.xls");
  vexa::RunRequest request;
  request.oneFile = true;
  request.fileName = design;
  vexa::RunSummary summary = run(request);
  EXPECT_EQ(summary.converted, 1);
  EXPECT_EQ(launcher.started, 1);

  const auto& c = excel.calls;
  ASSERT_FALSE(c.empty());
  std::size_t at = 0;
  std::string savedAs = expectDesignSequence("ВВ-1999 Варяг.xls", at);
  EXPECT_EQ(c.back(), "app.Quit");
  EXPECT_EQ(find(c, "app.Quit"), c.size() - 1);

  // B2 gets the vessel name; then every cell of the table is one copy of
  // four calls: 123 always, the four P cells and E19 for version 4.
  EXPECT_NE(find(c, "cell[M-Vexa403.xls!R2C2].Value=BSTR:Варяг"), std::string::npos);
  std::vector<Copy> copied = copies(c, "ВВ-1999 Варяг.xls");
  EXPECT_EQ(copied.size(), 128u);
  auto written = [&](int row, int column) {
    for (const Copy& x : copied)
      if (x.row == row && x.column == column) return x.written;
    return std::string("<not copied>");
  };
  EXPECT_EQ(written(2, 11), "BSTR:Крейсер");
  EXPECT_EQ(written(3, 2), "R8:1999");
  EXPECT_EQ(written(3, 7), "BOOL:True");
  EXPECT_EQ(written(2, 8), "DATE:36526.5");
  EXPECT_EQ(written(4, 3), "R8:3000");
  EXPECT_EQ(written(5, 3), "CY:12345678");  // copied unchanged, still currency
  EXPECT_EQ(written(6, 3), "ERROR:800a07d7");
  EXPECT_EQ(written(7, 3), "EMPTY");
  EXPECT_EQ(written(19, 5), "BSTR:Мили");
  EXPECT_EQ(written(5, 16), "EMPTY");  // P5, version 4 only

  // The converted design took the old one's place under the new name.
  EXPECT_TRUE(designs.has("BB-1999-Варяг.xls"));
  EXPECT_FALSE(designs.has("ВВ-1999 Варяг.xls"));
  const fake::Cells& saved = excel.files[savedAs]["Ввод"];
  ASSERT_EQ(saved.count({2, 2}), 1u);
  EXPECT_EQ(saved.at({2, 2}).describe(), "BSTR:Варяг");
  EXPECT_EQ(saved.count({7, 3}), 0u);
  EXPECT_FALSE(designs.has(vexa::kFleetListFileName));
  EXPECT_EQ(names(designs), std::vector<std::string>{"BB-1999-Варяг.xls"});  // no temporary left
  EXPECT_EQ(host.progress, 6);
}

TEST_F(ExcelRun, AFolderOfTwoDesignsAndItsFleetList) {
  addDesign("ВВ-1999 Варяг.xls");
  addDesign("1905-ca Аврора.xls", "Vexa 3.20", 6000, 150);  // older, and a cruiser re-derived as CA
  vexa::RunRequest request;
  request.folderText = designs.path().substr(0, designs.path().size() - 1);
  vexa::RunSummary summary = run(request);
  EXPECT_EQ(summary.converted, 2);
  EXPECT_EQ(launcher.started, 1);
  EXPECT_EQ(host.maximum, 12);
  EXPECT_EQ(host.progress, 12);

  // In the order the folder listed them, one after the other, one Quit at the end.
  ASSERT_EQ(host.shown.size(), 2u);
  std::string expectedList, cruiserSaved;
  std::size_t at = 0;
  for (const std::string& name : host.shown) {
    bool cruiser = name == "1905-ca Аврора.xls";
    std::string savedAs = expectDesignSequence(name, at);
    if (cruiser) cruiserSaved = savedAs;
    expectedList += vexa::utf8ToCp1251(cruiser ? "CA Проект 4.03\r\n" : "BB Проект 4.03\r\n");
  }
  EXPECT_EQ(excel.calls.back(), "app.Quit");
  EXPECT_EQ(std::count(excel.calls.begin(), excel.calls.end(), "app.Quit"), 1);
  EXPECT_EQ(designs.read(vexa::kFleetListFileName), expectedList);

  // The older design: the P cells keep the template's, E19 becomes "Км" unread.
  std::vector<Copy> copied = copies(excel.calls, "1905-ca Аврора.xls");
  EXPECT_EQ(copied.size(), 123u);
  EXPECT_EQ(find(excel.calls, "cell[1905-ca Аврора.xls!R19C5].Value"), std::string::npos);
  const fake::Cells& saved = excel.files[cruiserSaved]["Ввод"];
  ASSERT_EQ(saved.count({19, 5}), 1u);
  EXPECT_EQ(saved.at({19, 5}).describe(), "BSTR:Км");
  EXPECT_TRUE(designs.has("CA-1905-Аврора.xls"));
  EXPECT_TRUE(designs.has("BB-1999-Варяг.xls"));
  EXPECT_EQ(names(designs), (std::vector<std::string>{"BB-1999-Варяг.xls", "CA-1905-Аврора.xls", "Флот.Ini"}));
}

TEST_F(ExcelRun, AMissingMemberEndsTheRunAndLosesNothing) {
  std::string design = addDesign("ВВ-1999 Варяг.xls");
  excel.hidden = {"worksheets"};
  vexa::RunRequest request;
  request.oneFile = true;
  request.fileName = design;
  try {
    run(request);
    FAIL() << "the run went through";
  } catch (const vexa::SpreadsheetError& e) {
    EXPECT_STREQ(e.what(), "Method 'WorkSheets' not supported by automation object");
  }
  EXPECT_EQ(host.ended, 1);
  EXPECT_TRUE(excel.quit);  // the application is ended all the same
  EXPECT_TRUE(designs.has("ВВ-1999 Варяг.xls"));
  EXPECT_FALSE(designs.has("BB-1999-Варяг.xls"));
}

TEST_F(ExcelRun, WithoutExcelTheRunSaysSoAndLeavesTheDesign) {
  CLSID clsid;
  if (SUCCEEDED(CLSIDFromProgID(vexa::kExcelProgId, &clsid))) GTEST_SKIP() << "Excel is installed here";
  std::string design = addDesign("ВВ-1999 Варяг.xls");
  vexa::RunRequest request;
  request.oneFile = true;
  request.fileName = design;
  request.templatePath = templatePath;
  vexa::ExcelLauncher real;
  try {
    vexa::runConversion(request, host, real, vexa::localFileSystem(), vexa::Locale::russian());
    FAIL() << "the run went through";
  } catch (const vexa::SpreadsheetError& e) {
    EXPECT_NE(std::string(e.what()).find("«Excel.Application» не установлено"), std::string::npos) << e.what();
  }
  EXPECT_EQ(host.ended, 1);
  EXPECT_EQ(designs.read("ВВ-1999 Варяг.xls"), "stand-in");
}

}  // namespace
