// The engine against real workbooks: every formula of the corpus recomputed
// from the workbook's own constants and compared with the result the
// spreadsheet application stored; once fed by the tests' own record reader
// (the engine alone), once inside the real workbook model (what the programs
// use: a field the model does not hand over shows here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "automation/biff/Workbook.h"
#include "automation/formula/FormulaEngine.h"
#include "tests/automation/formula_loader.h"

namespace vexa::formula {
namespace {

namespace fs = std::filesystem;

// Workbooks whose stored results no spreadsheet application wrote are no
// oracle. They are found by their records (see LoadedWorkbook): a BIFF8 BOF
// with no file history (Apache POI and the Python writers; of those in the
// corpus MatchFunctionTestCaseData.xls, 44891.xls and 63819.xls carry results
// the application would not give: MatchFunctionTestCaseData's own "expected"
// column disagrees with its stored results in the rows it marks <skip>), an
// UNCALCED record (results declared not current), and the fuzzer's mutations
// of real files (clusterfuzz-*), whose bytes no application wrote.
std::string whyNoOracle(const fs::path& file, const testing::LoadedWorkbook& wb) {
  if (file.filename().string().rfind("clusterfuzz-", 0) == 0) return "mutated by a fuzzer";
  if (wb.uncalced) return "UNCALCED record";
  if (wb.writtenByLibrary()) return "written by a library (BOF without file history)";
  return {};
}

bool agrees(const Variant& stored, const Variant& computed) {
  if (stored.kind() == Variant::Kind::Number && computed.kind() == Variant::Kind::Number) {
    double a = stored.asNumber(), b = computed.asNumber();
    if (a == b) return true;
    double scale = std::max(std::fabs(a), std::fabs(b));
    if (scale < 1e-300) return true;
    return std::fabs(a - b) <= 1e-12 * scale || std::fabs(a - b) < 1e-12;
  }
  return stored == computed;
}

std::string show(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::Number: { char b[64]; std::snprintf(b, sizeof b, "%.17g", v.asNumber()); return b; }
    case Variant::Kind::Text: return "\"" + v.asText() + "\"";
    case Variant::Kind::Boolean: return v.asBoolean() ? "TRUE" : "FALSE";
    case Variant::Kind::Error: return errorText(v.asError());
    default: return "(empty)";
  }
}

struct Tally {
  long formulas = 0, evaluated = 0, agree = 0;
};

// Every non-volatile formula of a loaded engine recomputed and compared.
Tally tally(FormulaEngine& engine, const fs::path& path, const WorkbookView& wb, bool verbose) {
  Tally t;
  engine.recalculateAll();
  std::set<std::pair<int, std::pair<int, int>>> bad;
  for (const auto& u : engine.unevaluable()) bad.insert({u.sheet, {u.row, u.column}});
  for (const CellAddress& at : engine.formulaCells()) {
    if (engine.isVolatile(at)) continue;
    ++t.formulas;
    if (bad.count({at.sheet, {at.row, at.column}})) {
      if (verbose) std::printf("  %s unevaluable: %s @%s!R%dC%d\n", path.filename().string().c_str(), engine.unevaluableReason(at).c_str(), wb.sheetName(at.sheet).c_str(), at.row + 1, at.column + 1);
      continue;
    }
    ++t.evaluated;
    Variant stored = engine.storedResult(at), computed = engine.value(at);
    if (agrees(stored, computed)) {
      ++t.agree;
    } else if (verbose) {
      std::printf("  %s %s!R%dC%d stored %s computed %s\n", path.filename().string().c_str(),
                  wb.sheetName(at.sheet).c_str(), at.row + 1, at.column + 1, show(stored).c_str(),
                  show(computed).c_str());
    }
  }
  return t;
}

struct Tallies {
  Tally loader, model;
};

Tallies checkWorkbook(const fs::path& path, bool verbose, std::vector<std::string>& excluded,
                      std::vector<std::string>& refused) {
  Tallies t;
  auto wb = testing::LoadedWorkbook::load(path.string());
  if (!wb) return t;
  if (std::string why = whyNoOracle(path, *wb); !why.empty()) {
    if (!wb->formulas.empty()) excluded.push_back(path.filename().string() + ": " + why);
    return t;
  }
  {
    FormulaEngine engine(*wb, Locale::english());
    wb->feed(engine);
    t.loader = tally(engine, path, *wb, verbose);
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<biff::Workbook> book;
  try {
    book = biff::Workbook::open(std::move(bytes), Locale::english());
  } catch (const biff::FormatError& e) {
    // A workbook the model refuses: its formulas count, none evaluated.
    if (t.loader.formulas) refused.push_back(path.filename().string() + ": " + e.what());
    t.model.formulas = t.loader.formulas;
    return t;
  }
  auto* host = dynamic_cast<FormulaHost*>(book.get());
  auto* view = dynamic_cast<const WorkbookView*>(book.get());
  if (!host || !view) {
    ADD_FAILURE() << "the workbook model hands out no formula engine";
    return t;
  }
  t.model = tally(host->formulaEngine(), path, *view, verbose);
  return t;
}

TEST(FormulaCorpus, CoverageAndAgreementWithStoredResults) {
  fs::path root = VEXA_CORPUS;
  if (!fs::exists(root)) GTEST_SKIP() << "no corpus at " << root;
  const char* verboseEnv = std::getenv("VEXA_FORMULA_VERBOSE");
  bool verbose = verboseEnv && *verboseEnv;
  Tally all, model;
  std::vector<fs::path> files;
  for (const auto& sub : {"poi", "xlrd"})
    if (fs::exists(root / sub))
      for (const auto& e : fs::directory_iterator(root / sub))
        if (e.path().extension() == ".xls") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> excluded, refused;
  for (const auto& f : files) {
    Tallies ts = checkWorkbook(f, verbose, excluded, refused);
    const Tally& t = ts.loader;
    if (verbose && (t.formulas || ts.model.formulas))
      std::printf("%s: formulas %ld, evaluated %ld, agree %ld; in the model: formulas %ld, evaluated %ld, agree %ld\n",
                  f.filename().string().c_str(), t.formulas, t.evaluated, t.agree, ts.model.formulas,
                  ts.model.evaluated, ts.model.agree);
    all.formulas += t.formulas, all.evaluated += t.evaluated, all.agree += t.agree;
    model.formulas += ts.model.formulas, model.evaluated += ts.model.evaluated, model.agree += ts.model.agree;
  }
  std::printf("not compared (stored results not written by the spreadsheet application):\n");
  for (const auto& e : excluded) std::printf("  %s\n", e.c_str());
  // Prints the totals and holds them to the thresholds.
  auto judge = [](const char* label, const auto& t) {
    ASSERT_GT(t.formulas, 0) << label;
    double coverage = 100.0 * t.evaluated / t.formulas;
    double agreement = t.evaluated ? 100.0 * t.agree / t.evaluated : 0;
    std::printf("%s: formulas %ld, evaluated %ld, agree %ld; coverage %.2f %%, agreement %.3f %%\n", label,
                t.formulas, t.evaluated, t.agree, coverage, agreement);
    EXPECT_GE(coverage, 98.5) << label;
    EXPECT_GE(agreement, 99.9) << label;
  };
  judge("corpus", all);
  if (::testing::Test::HasFatalFailure()) return;
  if (!refused.empty()) {
    std::printf("refused by the workbook model:\n");
    for (const auto& e : refused) std::printf("  %s\n", e.c_str());
  }
  judge("corpus through the workbook model", model);
}

// Cells that only evaluate when the model hands the engine what the records
// hold beyond cells and names: each is computed through the model and must
// give the stored result.
TEST(FormulaCorpus, ModelHandsTheEngineWhatTheRecordsHold) {
  fs::path root = VEXA_CORPUS;
  if (!fs::exists(root)) GTEST_SKIP() << "no corpus at " << root;
  struct Case {
    const char* file;
    const char* sheet;
    int row, column;  // zero-based
    const char* needs;
  };
  const Case cases[] = {
      {"poi/30978-deleted.xls", "Sheet1", 0, 0, "a name over a deleted sheet (#REF!)"},
      {"poi/at.gv.land-oberoesterreich.www_cps_rde_xbcr_SID-4A1B954F-5C07F98E_ooe_stat_download_bp10.xls",
       "WAHLEN", 99, 0, "a 3-D reference to a deleted sheet"},
      {"poi/15228.xls", "IncurredClaims", 9, 4, "an add-in function by EXTERNNAME (EOMONTH)"},
      {"poi/testArraysAndTables.xls", "Sheet1", 10, 2, "an array constant after the token array"},
      {"poi/60460.xls", "Questionnaire", 6, 4, "another workbook's cell as the file keeps it (XCT, CRN)"},
      {"poi/49219.xls", "Sayfa1", 1, 8, "a DDE link alone, what the other program sent last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.needs);
    fs::path path = root / c.file;
    ASSERT_TRUE(fs::exists(path));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto book = biff::Workbook::open(std::move(bytes), Locale::english());
    auto* host = dynamic_cast<FormulaHost*>(book.get());
    ASSERT_NE(host, nullptr);
    int sheet = -1;
    for (int s = 0; s < book->sheetCount(); ++s)
      if (book->sheetName(s) == c.sheet) sheet = s;
    ASSERT_GE(sheet, 0);
    FormulaEngine& engine = host->formulaEngine();
    engine.recalculateAll();
    CellAddress at{sheet, c.row, c.column};
    ASSERT_TRUE(engine.isFormula(at));
    EXPECT_EQ(engine.unevaluableReason(at), "");
    Variant stored = engine.storedResult(at), computed = engine.value(at);
    EXPECT_TRUE(agrees(stored, computed)) << "stored " << show(stored) << ", computed " << show(computed);
  }
}

}  // namespace
}  // namespace vexa::formula
