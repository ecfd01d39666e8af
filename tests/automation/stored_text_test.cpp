// Texts stored one byte per character (the compressed form of BIFF8) are
// Latin-1 wherever they are read: in the shared strings and in a formula's
// string token alike. Bytes 0x80-0x9F are where Latin-1 and code page 1252
// differ; python3-xlwt writes the workbook, python3-xlrd is the oracle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ShellSupport.h"
#include "automation/biff/Workbook.h"
#include "automation/formula/FormulaEngine.h"

namespace fs = std::filesystem;

namespace vexa::biff {
namespace {

const std::string kText = "x\u0080\u0093\u009f\u00e9";

TEST(StoredText, CompressedTextsAreLatin1InCellsAndInFormulas) {
  if (std::string(VEXA_PYTHON).empty()) GTEST_SKIP() << "no Python with xlwt and xlrd for the fixture";
  const fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "stored-text";
  fs::create_directories(dir);
  const fs::path file = dir / "compressed.xls";
  const std::string command = std::string(VEXA_PYTHON) + " " +
                              quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/stored_text_fixture.py") + " " +
                              quote(file.string());
  ASSERT_EQ(run(command), 0) << command;

  int rc = 0;
  const std::string listing = xlrdCells(file.string(), dir / "cells.txt", rc);
  ASSERT_EQ(rc, 0);
  ASSERT_NE(listing.find("Ввод\tA1\ttext\t" + kText + "\n"), std::string::npos) << listing;

  std::ifstream in(file, std::ios::binary);
  auto book = Workbook::open({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, Locale::english());
  EXPECT_EQ(book->value(0, 0, 0), Variant::text(kText));  // the cell
  ASSERT_TRUE(book->isFormula(0, 0, 1));
  // xlwt stores no results: the formulas are computed from their tokens.
  auto* host = dynamic_cast<formula::FormulaHost*>(book.get());
  ASSERT_NE(host, nullptr);
  host->formulaEngine().recalculateAll();
  EXPECT_EQ(book->value(0, 0, 1), Variant::text(kText));  // the formula's token
  EXPECT_EQ(book->value(0, 0, 2), Variant::text(kText));  // a formula reading the cell
}

}  // namespace
}  // namespace vexa::biff
