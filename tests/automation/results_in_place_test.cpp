// A sheet whose only change is its formulas' results is saved as it was but
// for them: numbers written over the stored ones, a formula whose text
// result comes, goes or changes length written anew with its STRING, and
// the DBCELL records that measure the rows moved with it. The workbook is
// Apache POI's (ResultsInPlaceFixture.java), which keeps an INDEX and DBCELL
// records; what is saved is read back by python3-xlrd and its offsets are
// checked by biff_structure_check.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "automation/FileSystem.h"
#include "automation/biff/Workbook.h"
#include "tests/automation/ShellSupport.h"

namespace fs = std::filesystem;
using vexa::Variant;
using vexa::biff::Workbook;

namespace {

const fs::path kFixture = fs::path(VEXA_SOURCE_DIR) / "tests" / "automation" / "results_in_place.xls";
constexpr int kRows = 80;

fs::path scratch() {
  const fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "results-in-place";
  fs::create_directories(dir);
  return dir;
}

std::string number(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// What biff_structure_check.py finds wrong, digits left out: the kinds of
// fault, so that those the writer left already are not held against the save.
std::set<std::string> structureFaults(const fs::path& file) {
  const fs::path log = scratch() / (file.filename().string() + ".structure");
  run(std::string(VEXA_PYTHON) + " " + quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/biff_structure_check.py") +
      " " + quote(file.string()) + " > " + quote(log.string()) + " 2>&1");
  std::set<std::string> faults;
  std::istringstream lines(readText(log));
  for (std::string line; std::getline(lines, line);) {
    std::string kind;
    for (char c : line) kind += (c >= '0' && c <= '9') ? '#' : c;
    faults.insert(kind);
  }
  return faults;
}

struct Case {
  const char* what;
  double a1;       // Ввод!A1: column A is it times the row, C "много" above 5
  const char* a2;  // Ввод!A2: column B is it and the row
};

TEST(ResultsInPlace, ASheetOfResultsOnlyIsReadBackAsComputed) {
  if (std::string(VEXA_PYTHON).empty()) GTEST_SKIP() << "no Python with xlrd";
  const std::set<std::string> known = structureFaults(kFixture);
  const Case cases[] = {
      {"numbers only, texts of the same length", 4, "Прогон"},
      {"texts longer, C from a number to a text", 7, "Проект подлиннее прежнего"},
      {"texts shorter, C a number that is not whole", 2.5, "П"},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::shared_ptr<Workbook> book = Workbook::open(vexa::localFileSystem().readFile(kFixture.string()), vexa::Locale::english());
    int input = -1, calc = -1;
    for (int s = 0; s < book->sheetCount(); ++s) {
      if (book->sheetName(s) == "Ввод") input = s;
      if (book->sheetName(s) == "Расчёт") calc = s;
    }
    ASSERT_GE(input, 0);
    ASSERT_GE(calc, 0);
    book->setValue(input, 0, 0, Variant::number(c.a1));
    book->setValue(input, 1, 0, Variant::text(c.a2));
    const fs::path out = scratch() / ("saved-" + std::to_string(index++) + ".xls");
    const std::vector<std::uint8_t> bytes = book->save();
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));

    int rc = 0;
    const std::string cells = xlrdCells(out.string(), scratch() / "xlrd.txt", rc);
    ASSERT_EQ(rc, 0) << c.what;
    auto has = [&](const std::string& line) { return cells.find(line + "\n") != std::string::npos; };
    for (int n = 1; n <= kRows; ++n) {
      const std::string row = std::to_string(n);
      EXPECT_TRUE(has("Расчёт\tA" + row + "\tnumber\t" + number(c.a1 * n))) << c.what << ", A" << row;
      EXPECT_TRUE(has("Расчёт\tB" + row + "\ttext\t" + std::string(c.a2) + " " + row)) << c.what << ", B" << row;
      const std::string third = c.a1 > 5 ? "text\tмного" : "number\t" + number(c.a1);
      EXPECT_TRUE(has("Расчёт\tC" + row + "\t" + third)) << c.what << ", C" << row;
      EXPECT_TRUE(has("Расчёт\tD" + row + "\tnumber\t" + number(10 * n))) << c.what << ", D" << row;
    }
    for (const std::string& fault : structureFaults(out))
      EXPECT_TRUE(known.count(fault)) << c.what << ": " << fault;
  }
}

}  // namespace
