// The engine against real workbooks: every formula of the corpus recomputed
// from the workbook's own constants and compared with the result the
// spreadsheet application stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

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

Tally checkWorkbook(const fs::path& path, bool verbose, std::vector<std::string>& excluded) {
  Tally t;
  auto wb = testing::LoadedWorkbook::load(path.string());
  if (!wb) return t;
  if (std::string why = whyNoOracle(path, *wb); !why.empty()) {
    if (!wb->formulas.empty()) excluded.push_back(path.filename().string() + ": " + why);
    return t;
  }
  FormulaEngine engine(*wb, Locale::english());
  wb->feed(engine);
  engine.recalculateAll();
  std::set<std::pair<int, std::pair<int, int>>> bad;
  for (const auto& u : engine.unevaluable()) bad.insert({u.sheet, {u.row, u.column}});
  for (const CellAddress& at : engine.formulaCells()) {
    if (engine.isVolatile(at)) continue;
    ++t.formulas;
    if (bad.count({at.sheet, {at.row, at.column}})) {
      if (verbose) std::printf("  %s unevaluable: %s @%s!R%dC%d\n", path.filename().string().c_str(), engine.unevaluableReason(at).c_str(), wb->sheetName(at.sheet).c_str(), at.row + 1, at.column + 1);
      continue;
    }
    ++t.evaluated;
    Variant stored = engine.storedResult(at), computed = engine.value(at);
    if (agrees(stored, computed)) {
      ++t.agree;
    } else if (verbose) {
      std::printf("  %s %s!R%dC%d stored %s computed %s\n", path.filename().string().c_str(),
                  wb->sheetName(at.sheet).c_str(), at.row + 1, at.column + 1, show(stored).c_str(),
                  show(computed).c_str());
    }
  }
  return t;
}

TEST(FormulaCorpus, CoverageAndAgreementWithStoredResults) {
  fs::path root = VEXA_CORPUS;
  if (!fs::exists(root)) GTEST_SKIP() << "no corpus at " << root;
  const char* verboseEnv = std::getenv("VEXA_FORMULA_VERBOSE");
  bool verbose = verboseEnv && *verboseEnv;
  Tally all;
  std::vector<fs::path> files;
  for (const auto& sub : {"poi", "xlrd"})
    if (fs::exists(root / sub))
      for (const auto& e : fs::directory_iterator(root / sub))
        if (e.path().extension() == ".xls") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> excluded;
  for (const auto& f : files) {
    Tally t = checkWorkbook(f, verbose, excluded);
    if (verbose && t.formulas)
      std::printf("%s: formulas %ld, evaluated %ld, agree %ld\n", f.filename().string().c_str(), t.formulas,
                  t.evaluated, t.agree);
    all.formulas += t.formulas, all.evaluated += t.evaluated, all.agree += t.agree;
  }
  std::printf("not compared (stored results not written by the spreadsheet application):\n");
  for (const auto& e : excluded) std::printf("  %s\n", e.c_str());
  ASSERT_GT(all.formulas, 0);
  double coverage = 100.0 * all.evaluated / all.formulas;
  double agreement = all.evaluated ? 100.0 * all.agree / all.evaluated : 0;
  std::printf("corpus: formulas %ld, evaluated %ld, agree %ld; coverage %.2f %%, agreement %.3f %%\n",
              all.formulas, all.evaluated, all.agree, coverage, agreement);
  EXPECT_GE(coverage, 95.0);
  EXPECT_GE(agreement, 99.5);
}

}  // namespace
}  // namespace vexa::formula
