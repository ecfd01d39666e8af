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

// Workbooks whose stored results no spreadsheet application wrote, so they
// are no oracle:
const std::set<std::string> kNotWrittenByApplication = {
};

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

Tally checkWorkbook(const fs::path& path, bool verbose) {
  Tally t;
  auto wb = testing::LoadedWorkbook::load(path.string());
  if (!wb) return t;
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
  for (const auto& f : files) {
    if (kNotWrittenByApplication.count(f.filename().string())) continue;
    Tally t = checkWorkbook(f, verbose);
    if (verbose && t.formulas)
      std::printf("%s: formulas %ld, evaluated %ld, agree %ld\n", f.filename().string().c_str(), t.formulas,
                  t.evaluated, t.agree);
    all.formulas += t.formulas, all.evaluated += t.evaluated, all.agree += t.agree;
  }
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
