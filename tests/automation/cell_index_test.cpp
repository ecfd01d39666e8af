// Formulas see cells written after the workbook's cells were first looked up
// by position: new cells inside a range, past the last row, in a lookup
// column, and constants changed in place (the flat cell index is rebuilt
// or reads through to the cell). The workbook comes from python3-xlwt
// (cell_index_fixture.py).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "automation/biff/Workbook.h"

namespace fs = std::filesystem;

namespace vexa::biff {
namespace {

std::vector<std::uint8_t> fixtureBytes() {
  fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "cell-index";
  fs::create_directories(dir);
  fs::path out = dir / "cells.xls";
  std::string command = std::string(VEXA_PYTHON) + " '" + VEXA_SOURCE_DIR +
                        "/tests/automation/cell_index_fixture.py' '" + out.string() + "'";
  int rc = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CellIndex, FormulasSeeCellsWrittenAfterTheFirstLookups) {
  auto book = Workbook::open(fixtureBytes(), Locale::english());
  const int s = 0, H = 7;
  book->setValue(s, 2, 0, Variant::number(4));  // A3, a new cell
  EXPECT_EQ(book->value(s, 0, H), Variant::number(7));  // evaluated: the cells were looked up
  book->setValue(s, 5, 0, Variant::number(100));  // A6, new, at the range's end
  EXPECT_EQ(book->value(s, 0, H), Variant::number(107));
  book->setValue(s, 8, 2, Variant::number(3));  // C9, below every row the sheet had
  EXPECT_EQ(book->value(s, 1, H), Variant::number(6));
  EXPECT_EQ(book->value(s, 8, 2), Variant::number(3));
  book->setValue(s, 2, 3, Variant::number(8));  // D3, E3: a new row of the lookup table
  book->setValue(s, 2, 4, Variant::number(80));
  EXPECT_EQ(book->value(s, 2, H), Variant::number(80));
  book->setValue(s, 2, 4, Variant::number(81));  // changed in place
  EXPECT_EQ(book->value(s, 2, H), Variant::number(81));
  book->setValue(s, 0, 0, Variant::number(-1));  // an existing cell of the range
  EXPECT_EQ(book->value(s, 0, H), Variant::number(105));
  book->setValue(s, 2, 0, Variant());  // emptied
  EXPECT_EQ(book->value(s, 0, H), Variant::number(101));
}

}  // namespace
}  // namespace vexa::biff
