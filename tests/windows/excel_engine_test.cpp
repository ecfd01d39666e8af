// The Excel engine against an automation object of the tests' own: which
// members it calls, how values cross as VARIANTs, and the texts of failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/Spreadsheet.h"
#include "automation/excel/ExcelSpreadsheet.h"
#include "tests/windows/FakeExcel.h"
#include "tests/windows/TempFolder.h"

namespace {

using fake::Value;
using vexa::ErrorCode;
using vexa::Variant;

// These tests drive the engine through the vexa::Spreadsheet interface while the fake automation
// object stands behind it. Each test starts from one workbook that exists both as a file in a
// fresh folder and as cells in memory. Results are judged from three sides: the ordered list of
// recorded calls, the cells held by the open workbooks, and the text of the SpreadsheetError
// thrown. The path used as key in the fake's files must be the very string handed to openWorkbook.
class ExcelEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    book = folder.touch("Книга.xls");
    fake::Cells cells;
    cells[{1, 1}] = Value::text("Vexa 4.00");
    excel.files[book] = {{"Ввод", cells}, {"Расчёт", {}}};
  }
  // Attaching itself records a call that sets DisplayAlerts, so the list is cleared to let a test
  // see only what its own steps cause.
  std::unique_ptr<vexa::Spreadsheet> attach() {
    auto sheet = vexa::attachExcelSpreadsheet(excel.application());
    excel.calls.clear();
    return sheet;
  }
  // Only SpreadsheetError is caught; any other exception escapes and fails the test. The marker
  // for no error keeps a missing throw distinct from a throw with an empty message.
  std::string failure(const std::function<void()>& action) {
    try {
      action();
    } catch (const vexa::SpreadsheetError& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Members are destroyed in reverse order: the fake goes first, then the folder with its files,
  // and the apartment outlasts both.
  vexa::ComApartment apartment;
  fake::TempFolder folder{"engine"};
  fake::Excel excel;
  std::string book;
};

TEST_F(ExcelEngine, EachOperationIsOneLateBoundCallByName) {
  {
    // Attached directly, because attach() would wipe the very call checked next.
    auto app = vexa::attachExcelSpreadsheet(excel.application());
    ASSERT_EQ(excel.calls, std::vector<std::string>{"app.DisplayAlerts=BOOL:False"});
    excel.calls.clear();

    app->openWorkbook(book);
    // The sheet is stored as "Ввод" but asked for in capitals: the call passes on the caller's
    // spelling, while the repeated request below in the other spelling must still find the kept
    // reference.
    vexa::Worksheet& sheet = app->worksheet(1, "ВВОД");
    EXPECT_EQ(sheet.value(1, 1), Variant::text("Vexa 4.00"));
    sheet.setValue(2, 3, Variant::text("Варяг"));
    // The same sheet again costs no calls: the reference is kept until its workbook closes.
    EXPECT_EQ(&app->worksheet(1, "Ввод"), &sheet);
    app->saveActiveWorkbookAs(folder.path() + "BB-1999-Варяг.xls");
    app->closeActiveWorkbook();
    app->quit();
    EXPECT_TRUE(excel.quit);
  }
  // Compared after the block has destroyed the engine, so a second Quit from its destructor would
  // show up as an extra entry. The Close carries the new file name because SaveAs renames the open
  // book.
  std::vector<std::string> expected = {
      "app.Workbooks",
      "books.Open(" + book + ")",
      "app.Workbooks(1)",
      "book[Книга.xls].WorkSheets(ВВОД)",
      "sheet[Книга.xls].Cells(1,1)",
      "cell[Книга.xls!R1C1].Value",
      "sheet[Книга.xls].Cells(2,3)",
      "cell[Книга.xls!R2C3].Value=BSTR:Варяг",
      "app.ActiveWorkBook",
      "book[Книга.xls].SaveAs(" + folder.path() + "BB-1999-Варяг.xls)",
      "app.ActiveWorkBook",
      "book[BB-1999-Варяг.xls].Close",
      "app.Quit",
  };
  EXPECT_EQ(excel.calls, expected);
  EXPECT_TRUE(folder.has("BB-1999-Варяг.xls"));
}

TEST_F(ExcelEngine, CellValuesReadAsTheirKind) {
  // Error codes are 0x800A0000 plus the spreadsheet's error number: 0x800A07D7 ends in 0x7D7,
  // which is 2007, the number of #DIV/0!. Currency counts ten-thousandths, so 12345678 is
  // 1234.5678. The 18-digit amount exceeds what a double holds exactly, so a detour through
  // floating point would change it.
  struct Case {
    Value stored;
    Variant expected;
  } cases[] = {
      {Value(), Variant()},
      {Value::number(-2.5e-7), Variant::number(-2.5e-7)},
      {Value::integer(1999), Variant::number(1999)},
      {Value::text("Км"), Variant::text("Км")},
      {Value::text(""), Variant::text("")},
      {Value::text("\xF0\x9F\x9A\xA2 судно"), Variant::text("\xF0\x9F\x9A\xA2 судно")},  // beyond the BMP
      {Value::boolean(true), Variant::boolean(true)},
      {Value::boolean(false), Variant::boolean(false)},
      {Value::date(36526.75), Variant::date(36526.75)},
      // Currency stays currency, to the last tick of the largest amount.
      {Value::currency(12345678), Variant::currency(12345678)},
      {Value::currency(-5), Variant::currency(-5)},
      {Value::currency(922337203685477807LL), Variant::currency(922337203685477807LL)},
      {Value::error(static_cast<SCODE>(0x800A07D0)), Variant::error(ErrorCode::Null)},
      {Value::error(static_cast<SCODE>(0x800A07D7)), Variant::error(ErrorCode::Div0)},
      {Value::error(static_cast<SCODE>(0x800A07DF)), Variant::error(ErrorCode::Value)},
      {Value::error(static_cast<SCODE>(0x800A07E7)), Variant::error(ErrorCode::Ref)},
      {Value::error(static_cast<SCODE>(0x800A07ED)), Variant::error(ErrorCode::Name)},
      {Value::error(static_cast<SCODE>(0x800A07F4)), Variant::error(ErrorCode::Num)},
      {Value::error(static_cast<SCODE>(0x800A07FA)), Variant::error(ErrorCode::NA)},
  };
  fake::Cells cells;
  // Rows count from 1, so case 0 lands in row 1; the reading loop below uses the same shift.
  for (std::size_t i = 0; i < std::size(cases); ++i) cells[{static_cast<int>(i) + 1, 2}] = cases[i].stored;
  excel.files[book]["Ввод"] = cells;
  auto app = attach();
  app->openWorkbook(book);
  vexa::Worksheet& sheet = app->worksheet(1, "Ввод");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].stored.describe());
    Variant got = sheet.value(static_cast<int>(i) + 1, 2);
    // The kind is checked on its own so that a value of the wrong kind is reported as such.
    EXPECT_EQ(got.kind(), cases[i].expected.kind());
    EXPECT_EQ(got, cases[i].expected);
  }
}

TEST_F(ExcelEngine, CellValuesWrittenAsVariants) {
  struct Case {
    Variant value;
    std::string stored;
  } cases[] = {
      {Variant::number(4.03), "R8:4.0300000000000002"},
      {Variant::text("Прервать"), "BSTR:Прервать"},
      {Variant::boolean(true), "BOOL:True"},
      {Variant::date(2.5), "DATE:2.5"},
      {Variant::currency(922337203685477807LL), "CY:922337203685477807"},
      {Variant::error(ErrorCode::NA), "ERROR:800a07fa"},
      {Variant(), "EMPTY"},
  };
  auto app = attach();
  app->openWorkbook(book);
  vexa::Worksheet& sheet = app->worksheet(1, "Ввод");
  // Every case overwrites the same cell, so the final empty value has to remove the error written
  // just before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    sheet.setValue(1, 1, c.value);
    ASSERT_EQ(excel.open.size(), 1u);
    auto& cells = excel.open[0]->sheets["Ввод"];
    auto it = cells.find(std::make_pair(1, 1));
    // An absent entry counts as empty, so the test accepts a cell that was erased as well as one
    // holding an empty value.
    std::string stored = it == cells.end() ? std::string("EMPTY") : it->second.describe();
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(excel.calls.back(), "cell[Книга.xls!R1C1].Value=" + c.stored);
  }
}

TEST_F(ExcelEngine, SheetsOfTheClosedWorkbookAreForgotten) {
  std::string second = folder.touch("Второй.xls");
  excel.files[second] = {{"Ввод", {}}};
  auto app = attach();
  app->openWorkbook(book);
  app->openWorkbook(second);
  app->worksheet(1, "Ввод");
  app->worksheet(2, "Ввод");
  // The book opened last is the active one, so this closes the second; reopening the first path
  // then gives it number 2 beside the copy still open as number 1.
  app->closeActiveWorkbook();
  app->openWorkbook(book);
  excel.calls.clear();
  // Workbook 2 is now the book opened again: asked afresh, not served from the closed one.
  app->worksheet(2, "Ввод").setValue(1, 1, Variant::number(7));
  EXPECT_EQ(excel.calls.front(), "app.Workbooks(2)");
  // Takes the workbook number counted from 1, as the engine does, and shifts it to the vector's
  // index.
  auto cell = [&](int workbook) {
    auto& cells = excel.open[static_cast<std::size_t>(workbook - 1)]->sheets["Ввод"];
    auto it = cells.find(std::make_pair(1, 1));
    return it == cells.end() ? std::string("EMPTY") : it->second.describe();
  };
  EXPECT_EQ(cell(2), "R8:7");
  // The copy opened first keeps its text, which shows that the 7 went to the reopened book alone.
  EXPECT_EQ(cell(1), "BSTR:Vexa 4.00");
}

TEST_F(ExcelEngine, FailuresCarryTheTextsOfAutomation) {
  auto app = attach();
  app->openWorkbook(book);
  // Fetched before any member is hidden or made to fail, so the later failures come from the cell
  // calls and not from finding the sheet.
  vexa::Worksheet& sheet = app->worksheet(1, "Ввод");

  // The application's own description.
  EXPECT_EQ(failure([&] { app->openWorkbook(folder.path() + "нет.xls"); }),
            "'" + folder.path() + "нет.xls' could not be found. Check the spelling of the file name.");
  EXPECT_EQ(failure([&] { app->worksheet(1, "Лист9"); }), "Subscript out of range");

  // A member the object does not know.
  excel.hidden = {"cells"};
  // The fake is told the name in lower case, yet the message must show the member as the engine
  // spells it.
  EXPECT_EQ(failure([&] { sheet.value(1, 1); }), "Method 'Cells' not supported by automation object");
  excel.hidden = {"saveas"};
  EXPECT_EQ(failure([&] { app->saveActiveWorkbookAs(folder.path() + "x.xls"); }),
            "Method 'SaveAs' not supported by automation object");
  excel.hidden.clear();

  // A code with a system text: that text, without its closing full stop.
  excel.failing["value"] = {E_ACCESSDENIED, ""};
  // The system's wording depends on its language, so only the form is checked: not empty, not the
  // fallback with a code, and no full stop or line break at the end.
  std::string denied = failure([&] { sheet.setValue(1, 1, Variant::number(1)); });
  EXPECT_FALSE(denied.empty());
  EXPECT_NE(denied.rfind("OLE error", 0), 0u) << denied;
  EXPECT_NE(denied.back(), '.');
  EXPECT_NE(denied.back(), '\n');

  // A code the system has no text for.
  excel.failing["value"] = {static_cast<HRESULT>(0x8ABCDEF0), ""};
  EXPECT_EQ(failure([&] { sheet.value(1, 1); }), "OLE error 8ABCDEF0");
  // An exception without a description falls back to its code.
  excel.failing["value"] = {DISP_E_EXCEPTION, ""};
  // The code shown is the one inside the exception record; Invoke itself returned
  // DISP_E_EXCEPTION, which is 80020009.
  EXPECT_EQ(failure([&] { sheet.value(1, 1); }), "OLE error 800A03EC");
  excel.failing.clear();

  excel.failing["quit"] = {DISP_E_EXCEPTION, "Приложение занято"};
  EXPECT_EQ(failure([&] { app->quit(); }), "Приложение занято");
}

TEST_F(ExcelEngine, TheApplicationMissingGivesAClearError) {
  CLSID clsid;
  if (SUCCEEDED(CLSIDFromProgID(vexa::kExcelProgId, &clsid))) GTEST_SKIP() << "Excel is installed here";
  // The unary plus turns each lambda into a plain function pointer, giving both entries one type,
  // without which the braced list could not be deduced. Starting directly and through the launcher
  // must give the same explanation.
  for (auto start : {+[] { return vexa::startExcelSpreadsheet(); }, +[] { return vexa::makeExcelLauncher()->start(); }}) {
    std::string text = failure([&] { start(); });
    EXPECT_NE(text.find("Не удалось запустить Microsoft Excel"), std::string::npos) << text;
    EXPECT_NE(text.find("«Excel.Application» не установлено"), std::string::npos) << text;
  }
}

}  // namespace
