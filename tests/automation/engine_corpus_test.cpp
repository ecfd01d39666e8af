// The engine against every workbook of the shared corpus, checked by readers
// nobody here wrote: python3-xlrd for the cell values, python3-olefile for the
// streams. Each workbook either opens or is refused with a clear Russian
// message naming it.
//
// Agreement with xlrd is line for line on `vexaconv-xls dump --stored`: every
// non-empty cell of every worksheet, its kind and its value, formulas with
// the result the file holds (their current result may differ where the
// formula engine recomputes, e.g. TODAY()). Blank cells count as empty on
// both sides. The principled gaps: workbooks xlrd cannot read (a damaged
// container it rejects, a formula it trips over) have nothing to compare
// against and are skipped; Excel 2.x-4.0 files, which are not compound files
// and which xlrd reads, are refused by the engine with its own message.
// In the edited round trip, a number written into a date-formatted cell reads
// back as a date (the cell keeps its format), and formula cells are compared
// with the results the engine stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include "tests/automation/CorpusFiles.h"
#include "tests/automation/ShellSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "automation/biff/Workbook.h"

namespace fs = std::filesystem;

namespace {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "engine-corpus";
  fs::create_directories(dir);
  return dir / name;
}

std::string tool() { return std::string(VEXA_BINARY_DIR) + "/vexaconv-xls"; }
std::string script(const char* name) { return std::string(VEXA_SOURCE_DIR) + "/tests/automation/" + name; }

bool opens(const std::string& path) {
  try {
    auto bytes = vexa::localFileSystem().readFile(path);
    vexa::biff::Workbook::open(std::move(bytes), vexa::Locale::english());
    return true;
  } catch (const vexa::biff::FormatError&) {
    return false;
  }
}

class CorpusWorkbook : public ::testing::TestWithParam<std::string> {
 protected:
  std::string path() const { return GetParam(); }
  std::string base() const { return fs::path(GetParam()).filename().string(); }
};

TEST_P(CorpusWorkbook, OpensOrIsRefusedWithAClearMessage) {
  auto app = vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::english());
  try {
    app->openWorkbook(path());
  } catch (const vexa::SpreadsheetError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Не удалось открыть книгу «" + path() + "»: ", 0), 0u) << text;
    // The reason follows in Russian: Cyrillic after the file name.
    std::string reason = text.substr(text.find("»: ") + 4);
    EXPECT_TRUE(reason.size() > 10 && static_cast<unsigned char>(reason[0]) >= 0xD0) << text;
    return;
  }
  // Every worksheet is reachable by its name in another letter case, and reads.
  auto book = vexa::biff::Workbook::open(vexa::localFileSystem().readFile(path()), vexa::Locale::english());
  for (int i = 0; i < book->sheetCount(); ++i) {
    if (!book->isWorksheet(i)) continue;
    vexa::Worksheet& sheet = app->worksheet(1, vexa::upperCp1251(book->sheetName(i)));
    int seen = 0;
    book->forEachCell(i, [&](int row, int column, const vexa::Variant& v) {
      if (++seen > 200) return;
      vexa::Variant w = sheet.value(row + 1, column + 1);
      if (v.kind() == vexa::Variant::Kind::Date && book->date1904()) return;  // read shifted to the 1900 system
      EXPECT_EQ(w.kind(), v.kind()) << book->sheetName(i) << " " << row << "," << column;
    });
  }
}

// What xlrd reads and what the engine read (results stored in the file for
// formulas) must be the same, line for line. Workbooks xlrd cannot read have
// nothing to compare against.
TEST_P(CorpusWorkbook, CellValuesAgreeWithXlrd) {
  if (!opens(path())) GTEST_SKIP() << "refused by the engine (checked on its own)";
  fs::path ours = scratch(base() + ".ours"), theirs = scratch(base() + ".xlrd");
  ASSERT_EQ(run(shellQuote(tool()) + " dump --stored " + shellQuote(path()) + " > " + shellQuote(ours.string())), 0);
  if (run(std::string(VEXA_PYTHON) + " " + shellQuote(script("xlrd_dump.py")) + " " + shellQuote(path()) + " > " +
          shellQuote(theirs.string()) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "xlrd cannot read it";
  std::istringstream a(readText(ours)), b(readText(theirs));
  std::string la, lb;
  int line = 0, differences = 0;
  while (true) {
    bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) break;
    ++line;
    if (la != lb && ++differences <= 10) ADD_FAILURE() << "line " << line << "\n ours: " << la << "\n xlrd: " << lb;
    if (!ga) la.clear();
    if (!gb) lb.clear();
  }
  EXPECT_EQ(differences, 0);
}

TEST_P(CorpusWorkbook, SavedUnchangedKeepsEveryStream) {
  if (!opens(path())) GTEST_SKIP() << "refused by the engine";
  fs::path out = scratch(base() + ".unchanged.xls");
  auto app = vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::english());
  app->openWorkbook(path());
  app->saveActiveWorkbookAs(out.string());
  EXPECT_EQ(run(std::string(VEXA_PYTHON) + " " + shellQuote(script("streams_equal.py")) + " " + shellQuote(path()) +
                " " + shellQuote(out.string()) + " > /dev/null 2>&1"),
            0);
}

// Values of every kind written (into a new row, an existing row, over a
// constant, emptied); xlrd reads them and every other cell as before, and
// every other stream is unchanged.
TEST_P(CorpusWorkbook, EditedSaveReadsBackInXlrd) {
  if (!opens(path())) GTEST_SKIP() << "refused by the engine";
  fs::path out = scratch(base() + ".edited.xls"), log = scratch(base() + ".edited.log");
  int rc = run(std::string(VEXA_PYTHON) + " " + shellQuote(script("roundtrip_check.py")) + " " + shellQuote(tool()) +
               " " + shellQuote(path()) + " " + shellQuote(out.string()) + " > " + shellQuote(log.string()) + " 2>&1");
  if (rc == 3) GTEST_SKIP() << readText(log);
  EXPECT_EQ(rc, 0) << readText(log);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusWorkbook, ::testing::ValuesIn(corpusWorkbooks()), corpusCaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusWorkbook);

}  // namespace
