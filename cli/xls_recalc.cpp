// `vexaconv-xls recalc FILE`: every formula recomputed from the workbook's
// own constants and compared with the result the file stores. One line per
// disagreement on standard output, then the totals; formulas the engine
// cannot evaluate are summed up by reason on standard error.
#include "cli/xls_recalc.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/biff/Workbook.h"
#include "automation/formula/FormulaEngine.h"

namespace {

using vexa::Variant;
namespace formula = vexa::formula;

std::string cellName(int row, int column) {
  std::string s;
  for (int c = column + 1; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s + std::to_string(row + 1);
}

std::string shown(const Variant& v) {
  char buf[64];
  switch (v.kind()) {
    case Variant::Kind::Number:
    case Variant::Kind::Date:
    case Variant::Kind::Currency: std::snprintf(buf, sizeof buf, "%.17g", v.asNumber()); return buf;
    case Variant::Kind::Text: return "\"" + v.asText() + "\"";
    case Variant::Kind::Boolean: return v.asBoolean() ? "TRUE" : "FALSE";
    case Variant::Kind::Error: return vexa::errorText(v.asError());
    case Variant::Kind::Empty: break;
  }
  return "(пусто)";
}

// Texts exactly; numbers to 1e-12 relative, or absolutely near zero.
bool agrees(const Variant& stored, const Variant& computed) {
  bool sn = stored.kind() == Variant::Kind::Number || stored.kind() == Variant::Kind::Date;
  bool cn = computed.kind() == Variant::Kind::Number || computed.kind() == Variant::Kind::Date;
  if (sn && cn) {
    double a = stored.asNumber(), b = computed.asNumber();
    if (a == b) return true;
    double d = std::fabs(a - b);
    return d <= 1e-12 * std::max(std::fabs(a), std::fabs(b)) || d < 1e-12;
  }
  return stored == computed;
}

struct Tally {
  long formulas = 0, evaluated = 0, agree = 0;
  std::map<std::string, long> reasons;  // why formulas were not evaluated, with their counts
  std::string disagreements;            // one line per formula whose result differs
};

// Every formula recomputed and set against the result its file holds.
Tally recompute(vexa::biff::Workbook& book, formula::FormulaEngine& engine) {
  Tally t;
  engine.recalculateAll();
  for (const formula::CellAddress& at : engine.formulaCells()) {
    if (engine.isVolatile(at)) continue;  // NOW, RAND, OFFSET ... and what reads them
    ++t.formulas;
    std::string why = engine.unevaluableReason(at);
    if (!why.empty()) {
      ++t.reasons[why];
      continue;
    }
    ++t.evaluated;
    Variant stored = engine.storedResult(at), computed = engine.value(at);
    if (agrees(stored, computed)) {
      ++t.agree;
      continue;
    }
    t.disagreements += book.sheetName(at.sheet) + "\t" + cellName(at.row, at.column) + "\t" + shown(stored) + "\t" +
                       shown(computed) + "\n";
  }
  return t;
}

}  // namespace

int runRecalcCommand(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "vexaconv-xls: команде recalc нужен ровно один файл\n";
    return 2;
  }
  const std::string path = argv[2];
  std::unique_ptr<vexa::biff::Workbook> book;
  try {
    book = vexa::biff::Workbook::open(vexa::localFileSystem().readFile(path), vexa::Locale::system());
  } catch (const vexa::FileError& e) {
    std::cerr << "Не удалось открыть книгу «" << path << "»: "
              << (e.errorNumber() ? vexa::describeErrno(e.errorNumber()) : std::string(e.what())) << "\n";
    return 1;
  } catch (const vexa::biff::FormatError& e) {
    std::cerr << "Не удалось открыть книгу «" << path << "»: " << e.what() << "\n";
    return 1;
  }
  // The model's own engine: the formulas exactly as the programs see them.
  auto* host = dynamic_cast<formula::FormulaHost*>(book.get());
  if (!host) {
    std::cerr << "Не удалось прочитать формулы книги «" << path << "»\n";
    return 1;
  }
  // The formulas are read on first need, so a damaged sheet shows only now.
  Tally t;
  try {
    t = recompute(*book, host->formulaEngine());
  } catch (const vexa::biff::FormatError& e) {
    std::cerr << "Не удалось прочитать формулы книги «" << path << "»: " << e.what() << "\n";
    return 1;
  }
  std::fwrite(t.disagreements.data(), 1, t.disagreements.size(), stdout);
  std::printf("formulas %ld, evaluated %ld, agree %ld\n", t.formulas, t.evaluated, t.agree);
  for (const auto& [why, count] : t.reasons)
    std::fprintf(stderr, "не вычисляется (%ld): %s\n", count, why.c_str());
  return 0;
}
