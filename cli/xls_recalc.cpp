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
#include "automation/biff/Records.h"
#include "automation/biff/Workbook.h"
#include "automation/cfb/CompoundFile.h"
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
    case Variant::Kind::Date: std::snprintf(buf, sizeof buf, "%.17g", v.asNumber()); return buf;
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

// When the model does not hand out its engine: the formula records read
// again from the file and fed to an engine of this command's own, over the
// model's constants.
bool feedFromFile(const std::vector<std::uint8_t>& bytes, int biffVersion, int codePage, formula::FormulaEngine& engine) {
  namespace biff = vexa::biff;
  auto cf = vexa::cfb::CompoundFile::parse(bytes);
  const vexa::cfb::Entry* e = cf.findStream(u"Workbook");
  if (!e) e = cf.findStream(u"Book");
  if (!e) return false;
  std::span<const std::uint8_t> stream(e->data);
  std::vector<std::uint32_t> sheetBof;  // BOUNDSHEET order: the BOF offset of each sheet
  biff::RecordCursor cur(stream, 0);
  int sheet = -1;
  bool globals = true;
  struct Pending {
    formula::CellAddress at;
    std::vector<std::uint8_t> rgce, extra;
    Variant stored;
  };
  std::vector<Pending> formulas;
  long pending = -1;
  while (!cur.atEnd()) {
    biff::Record r = cur.next();
    const std::uint8_t* q = r.payload(stream);
    if (globals) {
      if (r.type == biff::rt::BoundSheet && r.size >= 4) sheetBof.push_back(biff::get32(q));
      if (r.type == biff::rt::Eof) globals = false;
      continue;
    }
    if (r.type == biff::rt::Bof) {
      sheet = -1;
      for (std::size_t i = 0; i < sheetBof.size(); ++i)
        if (sheetBof[i] == r.pos) sheet = static_cast<int>(i);
      pending = -1;
      continue;
    }
    if (sheet < 0) continue;
    if (r.type == biff::rt::Formula && r.size >= 22) {
      std::size_t cce = biff::get16(q + 20);
      std::size_t have = std::min<std::size_t>(cce, r.size - 22);
      Pending f;
      f.at = formula::CellAddress{sheet, biff::get16(q), biff::get16(q + 2)};
      f.rgce.assign(q + 22, q + 22 + have);
      f.extra.assign(q + 22 + have, q + r.size);
      if (biff::get16(q + 12) == 0xFFFF) {
        switch (q[6]) {
          case 1: f.stored = Variant::boolean(q[8] != 0); break;
          case 2: f.stored = Variant::error(static_cast<vexa::ErrorCode>(q[8])); break;
          default: f.stored = Variant::text(""); break;
        }
      } else {
        f.stored = Variant::number(biff::getF64(q + 6));
      }
      formulas.push_back(std::move(f));
      pending = (biff::get16(q + 12) == 0xFFFF && q[6] == 0) ? static_cast<long>(formulas.size()) - 1 : -1;
      continue;
    }
    if (r.type == biff::rt::String && pending >= 0) {
      // The text of a formula's result; the model reads it the same way.
      biff::Reader rd(q, r.size);
      try {
        formulas[pending].stored = Variant::text(
            biffVersion == 8 ? biff::readUnicodeString(rd, true) : biff::readByteString(rd, true, codePage));
      } catch (const std::exception&) {
      }
      pending = -1;
      continue;
    }
    if (r.type == biff::rt::ShrFmla || r.type == biff::rt::ShrFmla5 || r.type == biff::rt::Array) {
      bool array = r.type == biff::rt::Array;
      std::size_t off = array ? 12 : 8;
      if (r.size < off + 2) continue;
      std::size_t cce = biff::get16(q + off);
      std::size_t have = std::min<std::size_t>(cce, r.size - off - 2);
      formula::CellRange range{biff::get16(q), q[4], biff::get16(q + 2), q[5]};
      std::span<const std::uint8_t> rgce(q + off + 2, have), extra(q + off + 2 + have, q + r.size);
      if (array) engine.addArrayFormula(sheet, range, rgce, extra);
      else engine.addSharedFormula(sheet, range, rgce, extra);
      continue;
    }
    if (r.type != biff::rt::Continue) pending = -1;
  }
  for (const Pending& f : formulas) engine.addFormula(f.at, f.rgce, f.stored, f.extra);
  engine.finishLoading();
  return true;
}

}  // namespace

int runRecalcCommand(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "vexaconv-xls: команде recalc нужен ровно один файл\n";
    return 2;
  }
  const std::string path = argv[2];
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<vexa::biff::Workbook> book;
  try {
    bytes = vexa::localFileSystem().readFile(path);
    book = vexa::biff::Workbook::open(bytes, vexa::Locale::system());
  } catch (const vexa::FileError& e) {
    std::cerr << "Не удалось открыть книгу «" << path << "»: "
              << (e.errorNumber() ? vexa::describeErrno(e.errorNumber()) : std::string(e.what())) << "\n";
    return 1;
  } catch (const vexa::biff::FormatError& e) {
    std::cerr << "Не удалось открыть книгу «" << path << "»: " << e.what() << "\n";
    return 1;
  }
  formula::FormulaEngine* engine = nullptr;
  std::unique_ptr<formula::FormulaEngine> own;
  if (auto* host = dynamic_cast<formula::FormulaHost*>(book.get())) {
    engine = &host->formulaEngine();
  } else if (auto* view = dynamic_cast<const formula::WorkbookView*>(book.get())) {
    own = std::make_unique<formula::FormulaEngine>(*view, vexa::Locale::system());
    try {
      if (feedFromFile(bytes, book->biffVersion(), view->codePage(), *own)) engine = own.get();
    } catch (const std::exception& e) {
      std::cerr << "Не удалось прочитать формулы книги «" << path << "»: " << e.what() << "\n";
      return 1;
    }
  }
  if (!engine) {
    std::cerr << "Не удалось прочитать формулы книги «" << path << "»\n";
    return 1;
  }
  engine->recalculateAll();
  long n = 0, evaluated = 0, agree = 0;
  std::map<std::string, long> reasons;
  std::string out;
  for (const formula::CellAddress& at : engine->formulaCells()) {
    if (engine->isVolatile(at)) continue;  // NOW, RAND, OFFSET ... and what reads them
    ++n;
    std::string why = engine->unevaluableReason(at);
    if (!why.empty()) {
      ++reasons[why];
      continue;
    }
    ++evaluated;
    Variant stored = engine->storedResult(at), computed = engine->value(at);
    if (agrees(stored, computed)) {
      ++agree;
      continue;
    }
    out += book->sheetName(at.sheet) + "\t" + cellName(at.row, at.column) + "\t" + shown(stored) + "\t" +
           shown(computed) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::printf("formulas %ld, evaluated %ld, agree %ld\n", n, evaluated, agree);
  for (const auto& [why, count] : reasons)
    std::fprintf(stderr, "не вычисляется (%ld): %s\n", count, why.c_str());
  return 0;
}
