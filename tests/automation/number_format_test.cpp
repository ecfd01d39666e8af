// One rule tells whether a number format shows a date or time, for the
// workbook (which cells hold dates) and for TEXT alike; and two workbooks
// of independent writers (number_format_fixture.py) that show it: times in
// mm:ss.0 that LibreOffice formats with tenths of a second, and array
// constants of an Excel 5.0/95 workbook, whose counts are stored as they are
// (in BIFF8, minus one), with the results Gnumeric computed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ShellSupport.h"
#include "automation/NumberFormat.h"
#include "automation/biff/Workbook.h"
#include "automation/formula/FormulaEngine.h"

namespace fs = std::filesystem;

namespace vexa::biff {
namespace {

TEST(NumberFormat, DateCodesOutsideTextMakeADateFormat) {
  const struct {
    const char* code;
    bool date;
  } cases[] = {
      {"mm:ss.0", true},          // a time with tenths: its zero is no digit placeholder
      {"[h]:mm:ss", true},        // elapsed hours
      {"[ss]", true},
      {"dd.mm.yyyy", true},
      {"h:mm AM/PM", true},
      {"yyyy-mm-dd;@", true},
      {"0.00", false},
      {"#,##0", false},
      {"General", false},         // its letters are no codes
      {"0.0 \"days\"", false},    // quoted
      {"#,##0 \\d", false},       // escaped
      {"[Red]0.00", false},       // a colour, not a code
      {"[$-419]0", false},
      {"0.0E+00", false},
      {"0;dd.mm.yyyy", false},    // the positive section decides
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDateFormat(c.code), c.date) << c.code;
}

std::unique_ptr<Workbook> openFixture(const char* name) {
  std::ifstream in(fs::path(VEXA_SOURCE_DIR) / "tests" / "automation" / name, std::ios::binary);
  return Workbook::open({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, Locale::english());
}

// Every formula of the book computed anew against the result its writer stored.
void expectRecomputedAsStored(Workbook& book, int& formulas) {
  auto* host = dynamic_cast<formula::FormulaHost*>(&book);
  ASSERT_NE(host, nullptr);
  formula::FormulaEngine& engine = host->formulaEngine();
  engine.recalculateAll();
  EXPECT_TRUE(engine.unevaluable().empty());
  formulas = 0;
  for (const formula::CellAddress& at : engine.formulaCells()) {
    ++formulas;
    EXPECT_EQ(engine.value(at), engine.storedResult(at)) << "R" << at.row + 1 << "C" << at.column + 1;
  }
}

TEST(NumberFormat, TimesInMinutesSecondsAndTenthsAreDatesAndFormatAsLibreOfficeDoes) {
  auto book = openFixture("time_tenths.xls");
  int rc = 0;
  const fs::path listing = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "time_tenths.txt";
  fs::create_directories(listing.parent_path());
  const std::string cells = xlrdCells((fs::path(VEXA_SOURCE_DIR) / "tests/automation/time_tenths.xls").string(), listing, rc);
  ASSERT_EQ(rc, 0);
  for (int row = 0; row < 4; ++row) {
    const std::string a = "A" + std::to_string(row + 1);
    EXPECT_NE(cells.find("Ввод\t" + a + "\tdate\t"), std::string::npos) << a << " in xlrd:\n" << cells;
    EXPECT_EQ(book->value(0, row, 0).kind(), Variant::Kind::Date) << a;
  }
  int formulas = 0;
  expectRecomputedAsStored(*book, formulas);
  EXPECT_EQ(formulas, 4);
  EXPECT_EQ(book->value(0, 0, 1), Variant::text("01:46.7"));
  EXPECT_EQ(book->value(0, 3, 1), Variant::text("59:59.9"));
}

TEST(FormulaBiff5, ArrayConstantsHoldTheCountsAsStored) {
  auto book = openFixture("biff5_array_constants.xls");
  ASSERT_EQ(book->biffVersion(), 5);
  int formulas = 0;
  expectRecomputedAsStored(*book, formulas);
  EXPECT_EQ(formulas, 5);
  const Variant expected[] = {Variant::number(21), Variant::number(6), Variant::number(23), Variant::text("two"),
                              Variant::number(24)};
  for (int row = 0; row < 5; ++row) EXPECT_EQ(book->value(0, row, 0), expected[row]) << "A" << row + 1;
}

}  // namespace
}  // namespace vexa::biff
