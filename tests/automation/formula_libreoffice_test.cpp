// After writes the saved workbook carries current results: LibreOffice,
// recomputing the saved file, agrees with the results the engine stored
// (read back by xlrd). The fixture comes from LibreOffice itself
// (formula_roundtrip_fixture.py).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "automation/biff/Workbook.h"
#include "automation/formula/FormulaEngine.h"
#include "tests/automation/formula_loader.h"

namespace fs = std::filesystem;

namespace vexa::formula {
namespace {

// Inside single quotes the shell takes everything literally except the quote itself, which has to
// close the string, appear escaped and open it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run(const std::string& command) {
  // std::system returns a wait status, not an exit code. A command ended by a signal gives -1, so
  // callers that compare with 0 see it as failed.
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

fs::path fixture() { return fs::path(VEXA_SOURCE_DIR) / "tests" / "automation" / "formula_roundtrip.xls"; }

std::vector<std::uint8_t> readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unchanged fixture: the engine recomputes what LibreOffice computed.
TEST(FormulaLibreOffice, EngineAgreesWithLibreOfficeOnItsOwnWorkbook) {
  auto wb = testing::LoadedWorkbook::load(fixture().string());
  ASSERT_TRUE(wb);
  FormulaEngine engine(*wb, Locale::english());
  // feed hands over the formulas and ends the loading, so it must come before the recalculation.
  wb->feed(engine);
  engine.recalculateAll();
  // Each formula has to be really evaluated; otherwise the comparison below would prove little.
  EXPECT_TRUE(engine.unevaluable().empty());
  int n = 0;
  for (const CellAddress& at : engine.formulaCells()) {
    ++n;
    Variant stored = engine.storedResult(at), computed = engine.value(at);
    // The tolerance is relative above 1 and absolute below: a stored 5000 allows a difference of
    // 5e-9, a stored 0.001 allows 1e-12.
    if (stored.kind() == Variant::Kind::Number && computed.kind() == Variant::Kind::Number)
      EXPECT_NEAR(stored.asNumber(), computed.asNumber(), 1e-12 * std::max(1.0, std::fabs(stored.asNumber())))
          << "R" << at.row + 1 << "C" << at.column + 1;
    else
      EXPECT_EQ(stored, computed) << "R" << at.row + 1 << "C" << at.column + 1 << ": "
                                  << computed.toText(Locale::english());
  }
  // Guards against a fixture that loads with few or no formulas and would pass the loop unnoticed.
  EXPECT_GT(n, 30);
}

// One input to set, with zero-based row and column; a default Variant stands for emptying the
// cell.
struct Write {
  int row, column;
  Variant value;
};

TEST(FormulaLibreOffice, SavedResultsAgreeWithLibreOfficeRecomputing) {
  if (run("command -v soffice > /dev/null 2>&1") != 0) GTEST_SKIP() << "soffice not installed";
  fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "formula-lo";
  // Clearing the directory keeps a CSV from an earlier run from satisfying the existence check
  // further down.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Inputs on sheet "Ввод" (index 1): A1..A6; designs that take other
  // branches, empty a cell, and feed a text where numbers go.
  const std::vector<std::vector<Write>> designs = {
      {{0, 0, Variant::number(20)}, {1, 0, Variant::number(4.5)}, {2, 0, Variant::number(9)},
       {3, 0, Variant::text("Сейнер")}, {4, 0, Variant::number(0.8)}, {5, 0, Variant::number(44000)}},
      {{0, 0, Variant::number(0.1)}, {1, 0, Variant()}, {2, 0, Variant::number(7)}, {3, 0, Variant()},
       {4, 0, Variant::number(-1.5)}},
      {{0, 0, Variant::text("abc")}, {2, 0, Variant::number(3)}, {4, 0, Variant::number(1)}},
      {{2, 0, Variant::number(2)}, {1, 0, Variant::number(1e-3)}, {5, 0, Variant::number(61)}},
  };
  std::string files;
  for (size_t d = 0; d < designs.size(); ++d) {
    // Each design starts from a fresh copy of the fixture, so writes don't carry over, and inputs
    // a design leaves out keep the fixture's values.
    auto book = biff::Workbook::open(readBytes(fixture()), Locale::english());
    for (const Write& w : designs[d]) book->setValue(1, w.row, w.column, w.value);
    std::vector<std::uint8_t> saved = book->save();
    fs::path out = dir / ("design" + std::to_string(d) + ".xls");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before soffice reads it.
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(saved.data()),
                                               static_cast<std::streamsize>(saved.size()));
    files += " " + quote(out.string());
  }
  // A profile of its own for each process keeps the conversion apart from a LibreOffice that is
  // already running, which could otherwise take over the request or hold the profile's lock.
  const std::string profile = "file:///tmp/lo-profile-vexa-formula-" + std::to_string(::getpid());
  std::string convert = "cd " + quote(dir.string()) + " && soffice --headless -env:UserInstallation=" + profile +
                        " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false'"
                        " --outdir " + quote(dir.string()) + files + " > /dev/null 2>&1";
  int converted = run(convert);
  // The profile is removed before the assertion, because a failing ASSERT returns from the test at
  // once.
  fs::remove_all("/tmp/lo-profile-vexa-formula-" + std::to_string(::getpid()));
  ASSERT_EQ(converted, 0) << convert;
  for (size_t d = 0; d < designs.size(); ++d) {
    fs::path xls = dir / ("design" + std::to_string(d) + ".xls");
    fs::path csv = dir / ("design" + std::to_string(d) + ".csv");
    // An exit code of 0 from soffice is no proof that each design was written.
    ASSERT_TRUE(fs::exists(csv)) << csv;
    std::string compare = std::string(VEXA_PYTHON) + " " +
                          quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/formula_roundtrip_compare.py") +
                          " " + quote(xls.string()) + " " + quote(csv.string());
    // EXPECT lets the remaining designs be compared after one disagrees; the script reports
    // agreement by exit code 0.
    EXPECT_EQ(run(compare), 0) << "design " << d << ": " << compare;
  }
}

}  // namespace
}  // namespace vexa::formula
