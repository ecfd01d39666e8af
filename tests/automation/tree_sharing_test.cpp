// Formulas alike but for their row share one compiled tree: each must still
// read its own row, its own sheet and the fixed cells it names, before and
// after an input changes, and the save must write each cell its own result.
// The workbook is written by python3-xlwt (tree_sharing_fixture.py), which
// stores every formula in its own cell; the saved file is read by xlrd.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "tests/automation/ShellSupport.h"

namespace fs = std::filesystem;
using vexa::Variant;

namespace {

constexpr int kRows = 40;

// What each formula cell of the fixture must give, from its inputs.
struct Inputs {
  std::map<int, double> a, b, copyB;  // Ввод!A, Ввод!B, Копия!B by row
  double h1 = 10;
  Inputs() {
    for (int r = 1; r <= kRows; ++r) a[r] = 1.5 * r, b[r] = r, copyB[r] = 100.0 * r;
  }
  // The formulas of "Расчёт" by column letter, and "Копия"'s G.
  Variant calc(char column, int r) const {
    switch (column) {
      case 'A': return Variant::number(a.at(r) * 2 + h1 * b.at(r));
      case 'B': return Variant::number(h1 * b.at(r));
      case 'C': return Variant::number(a.at(r) + r);
      case 'D': {
        double sum = 0;
        for (int k = 1; k <= r; ++k) sum += a.at(k);
        return Variant::number(sum);
      }
      case 'E': return Variant::text(b.at(r) > 20 ? "много" : "мало");
      case 'F': return Variant::number(a.at(1) * 2);
      case 'G': return Variant::number(h1 * b.at(r) * 2);
      default: return Variant();
    }
  }
  Variant copyG(int r) const { return Variant::number(copyB.at(r) * 2); }
};

bool same(const Variant& got, const Variant& want) {
  if (want.kind() == Variant::Kind::Number && got.kind() == Variant::Kind::Number)
    return std::fabs(got.asNumber() - want.asNumber()) <= 1e-9 * std::max(1.0, std::fabs(want.asNumber()));
  return got == want;
}

// Every formula cell that does not give what `want` says, as "Sheet!A1 got …".
std::string wrongCells(vexa::Spreadsheet& app, const Inputs& want) {
  std::ostringstream out;
  vexa::Worksheet& calc = app.worksheet(1, "Расчёт");
  vexa::Worksheet& copy = app.worksheet(1, "Копия");
  for (int r = 1; r <= kRows; ++r) {
    for (char c = 'A'; c <= 'G'; ++c) {
      const Variant got = calc.value(r, c - 'A' + 1);
      if (!same(got, want.calc(c, r)))
        out << "Расчёт!" << c << r << " got " << got.toText(vexa::Locale::english()) << "; ";
    }
    const Variant got = copy.value(r, 7);
    if (!same(got, want.copyG(r))) out << "Копия!G" << r << " got " << got.toText(vexa::Locale::english()) << "; ";
  }
  return out.str();
}

TEST(TreeSharing, FormulasAlikeButForTheirRowEachReadTheirOwnCells) {
  if (std::string(VEXA_PYTHON).empty()) GTEST_SKIP() << "no Python with xlwt for the fixture";
  int rc = 0;
  const fs::path made = fixtureWorkbook("tree-sharing", "tree_sharing_fixture.py", "alike.xls", rc);
  ASSERT_EQ(rc, 0);
  const fs::path dir = made.parent_path();
  const std::string book = made.string();

  auto app = vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::russian());
  app->openWorkbook(book);
  vexa::Worksheet& in = app->worksheet(1, "Ввод");
  vexa::Worksheet& calc = app->worksheet(1, "Расчёт");
  vexa::Worksheet& copy = app->worksheet(1, "Копия");
  // The writer stores no results: every input given another value has
  // every formula computed.
  Inputs want;
  for (int r = 1; r <= kRows; ++r) {
    want.a[r] = 2.5 * r + 0.25, want.b[r] = r + 0.5, want.copyB[r] = 100.0 * r + 1;
    in.setValue(r, 1, Variant::number(want.a[r]));
    in.setValue(r, 2, Variant::number(want.b[r]));
    copy.setValue(r, 2, Variant::number(want.copyB[r]));
  }
  calc.setValue(1, 8, Variant::number(4));
  want.h1 = 4;
  EXPECT_EQ(wrongCells(*app, want), "") << "every input written";

  // A change reaches the formulas of its row, and a fixed cell every row.
  in.setValue(3, 1, Variant::number(-7));
  want.a[3] = -7;
  in.setValue(25, 2, Variant::number(2));
  want.b[25] = 2;
  in.setValue(1, 1, Variant::number(1000));
  want.a[1] = 1000;
  calc.setValue(1, 8, Variant::number(0.5));
  want.h1 = 0.5;
  EXPECT_EQ(wrongCells(*app, want), "") << "after some inputs changed";

  // The saved results, as an independent reader finds them.
  const std::string saved = (dir / "saved.xls").string();
  app->saveActiveWorkbookAs(saved);
  app->closeActiveWorkbook();
  const std::string cells = xlrdCells(saved, dir / "saved.txt", rc);
  ASSERT_EQ(rc, 0);
  std::istringstream lines(cells);
  std::map<std::string, std::string> byCell;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string sheet, at, kind, value;
    std::getline(fields, sheet, '\t');
    std::getline(fields, at, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, value);
    byCell[sheet + "!" + at] = value;
  }
  for (int r : {1, 3, 25, 40}) {
    SCOPED_TRACE("row " + std::to_string(r));
    for (char c = 'A'; c <= 'G'; ++c) {
      const Variant w = want.calc(c, r);
      const std::string got = byCell["Расчёт!" + std::string(1, c) + std::to_string(r)];
      if (w.kind() == Variant::Kind::Text) EXPECT_EQ(got, w.asText()) << c;
      else EXPECT_NEAR(std::stod(got), w.asNumber(), 1e-9 * std::max(1.0, std::fabs(w.asNumber()))) << c;
    }
  }
}

}  // namespace
