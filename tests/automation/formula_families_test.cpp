// The engine against LibreOffice, one family of formulas at a time: every
// workbook of tests/automation/families (made from its case file by
//   /usr/bin/python3 tests/automation/families/make_families.py
// with the results LibreOffice computed) is opened through the real workbook
// model, recalculated, and each formula compared with the stored result at
// the application's precision; where the application is known to differ from
// LibreOffice, the workbook's "Notes" sheet says what the application gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "automation/biff/Workbook.h"
#include "automation/formula/FormulaEngine.h"

namespace vexa::formula {
namespace {

namespace fs = std::filesystem;

fs::path familiesDir() { return fs::path(VEXA_SOURCE_DIR) / "tests" / "automation" / "families"; }

// Both rounded to 15 significant digits, as the application shows and compares.
bool sameAt15Digits(double a, double b) {
  if (a == b) return true;
  char x[40], y[40];
  // One digit before the point and fourteen after make 15 significant digits at any magnitude: 0.1
  // + 0.2 and 0.3 are different doubles, but both print as 3.00000000000000e-01 and so agree.
  std::snprintf(x, sizeof x, "%.14e", a);
  std::snprintf(y, sizeof y, "%.14e", b);
  // Two values smaller than 1e-300 in size both count as zero; a tiny residue would otherwise
  // never match the text of 0.
  return std::string(x) == y || (std::fabs(a) < 1e-300 && std::fabs(b) < 1e-300);
}

// Only a pair of numbers gets the 15-digit tolerance; texts, booleans, errors and mixed kinds are
// left to Variant's own equality.
bool agrees(const Variant& expected, const Variant& computed) {
  if (expected.kind() == Variant::Kind::Number && computed.kind() == Variant::Kind::Number)
    return sameAt15Digits(expected.asNumber(), computed.asNumber());
  return expected == computed;
}

// Seventeen significant digits tell any two doubles apart, so a message can show a difference that
// 15 digits would hide. Quotes keep the text "1" distinct from the number 1.
std::string show(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::Number: {
      char b[64];
      std::snprintf(b, sizeof b, "%.17g", v.asNumber());
      return b;
    }
    case Variant::Kind::Text: return "\"" + v.asText() + "\"";
    case Variant::Kind::Boolean: return v.asBoolean() ? "TRUE" : "FALSE";
    case Variant::Kind::Error: return errorText(v.asError());
    default: return "(empty)";
  }
}

// A note's expected value as written in a case file: a number, "text",
// TRUE/FALSE or an error such as #VALUE!.
Variant parseExpected(const std::string& s) {
  // Quotes are tested first so that "TRUE" or "#N/A" in quotes stays text. The size check keeps a
  // single quote character from serving as both the opening and the closing one.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return Variant::text(s.substr(1, s.size() - 2));
  if (s == "TRUE" || s == "FALSE") return Variant::boolean(s == "TRUE");
  if (!s.empty() && s[0] == '#') {
    // Comparing with errorText gives the notes the same spellings that show() prints in failure
    // messages.
    for (ErrorCode e : {ErrorCode::Null, ErrorCode::Div0, ErrorCode::Value, ErrorCode::Ref, ErrorCode::Name,
                        ErrorCode::Num, ErrorCode::NA})
      if (errorText(e) == s) return Variant::error(e);
    ADD_FAILURE() << "unknown error in a note: " << s;
    return {};
  }
  if (s == "(empty)") return {};
  try {
    // stod stops at the first character it can't use, so "12abc" yields 12 with used at 2 of 5 and
    // must not pass. When it throws, on an empty string for instance, control reaches the same
    // failure below.
    size_t used = 0;
    double d = std::stod(s, &used);
    if (used == s.size()) return Variant::number(d);
  } catch (const std::exception&) {
  }
  ADD_FAILURE() << "a note's expected value is no number, \"text\", boolean or error: " << s;
  return {};
}

// "Sheet!B12" on a workbook's sheets; nullopt when the sheet is unknown.
std::optional<CellAddress> parseAddress(const biff::Workbook& book, const std::string& s) {
  // The last '!' separates sheet and cell, so a sheet name may hold one itself: "A!b!C3" is cell
  // C3 of sheet "A!b".
  auto bang = s.rfind('!');
  if (bang == std::string::npos) return std::nullopt;
  std::string sheetName = s.substr(0, bang), cell = s.substr(bang + 1);
  int sheet = -1;
  for (int i = 0; i < book.sheetCount(); ++i)
    if (book.sheetName(i) == sheetName) sheet = i;
  size_t i = 0;
  int column = 0;
  // Letters are base-26 digits without a zero, A = 1 to Z = 26: "AB" gives 1 * 26 + 2 = 28,
  // returned as the zero-based column 27. Lower case counts the same.
  while (i < cell.size() && std::isalpha(static_cast<unsigned char>(cell[i])))
    column = column * 26 + (std::toupper(static_cast<unsigned char>(cell[i++])) - 'A' + 1);
  // An address needs both parts: i == 0 means no column letters, i at the end means no row number.
  if (sheet < 0 || i == 0 || i == cell.size()) return std::nullopt;
  return CellAddress{sheet, std::stoi(cell.substr(i)) - 1, column - 1};
}

// What the "Notes" sheet holds for one cell: the value to expect instead of LibreOffice's, and the
// reason quoted when the note proves needless.
struct Note {
  Variant expected;
  std::string reason;
};

TEST(FormulaFamilies, EveryFamilyAgreesWithLibreOfficeApartFromDocumentedDifferences) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(familiesDir()))
    if (e.path().extension() == ".xls") files.push_back(e.path());
  // Directory order is unspecified; sorting keeps the printed family lines in the same order on
  // each run.
  std::sort(files.begin(), files.end());
  // Without this check a directory with no workbooks would pass with nothing compared.
  ASSERT_FALSE(files.empty()) << "no family workbook in " << familiesDir();
  for (const fs::path& file : files) {
    const std::string family = file.stem().string();
    SCOPED_TRACE(family);
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto book = biff::Workbook::open(std::move(bytes), Locale::english());
    // The engine is reached through the workbook's FormulaHost side. A null result ends the whole
    // test, as ASSERT returns from it.
    auto* host = dynamic_cast<FormulaHost*>(book.get());
    ASSERT_NE(host, nullptr);
    std::map<std::pair<int, std::pair<int, int>>, Note> notes;
    for (int s = 0; s < book->sheetCount(); ++s) {
      if (book->sheetName(s) != "Notes") continue;
      std::vector<std::pair<int, std::vector<std::string>>> rows;
      book->forEachCell(s, [&](int row, int column, const Variant& v) {
        // A new row opens whenever the row number changes, so this relies on a row's cells
        // arriving one after another.
        if (rows.empty() || rows.back().first != row) rows.push_back({row, {}});
        auto& r = rows.back().second;
        r.resize(std::max<size_t>(r.size(), column + 1));
        // Only text is kept. An expected number must therefore be typed as text; a numeric cell
        // becomes "", which parseExpected reports as a failure.
        r[column] = v.kind() == Variant::Kind::Text ? v.asText() : "";
      });
      for (auto& [row, r] : rows) {
        // Short rows are padded so that r[1] and r[2] exist. Each row must start with a valid
        // address, so the sheet can have no heading row.
        r.resize(3);
        auto at = parseAddress(*book, r[0]);
        ASSERT_TRUE(at) << "Notes!A" << row + 1 << ": " << r[0];
        notes[{at->sheet, {at->row, at->column}}] = {parseExpected(r[1]), r[2]};
      }
    }
    FormulaEngine& engine = host->formulaEngine();
    engine.recalculateAll();
    int cases = 0, agree = 0, documented = 0;
    for (const CellAddress& at : engine.formulaCells()) {
      ++cases;
      const std::string where = book->sheetName(at.sheet) + "!R" + std::to_string(at.row + 1) + "C" +
                                std::to_string(at.column + 1);
      Variant expected = engine.storedResult(at), computed = engine.value(at);
      auto note = notes.find({at.sheet, {at.row, at.column}});
      if (note != notes.end()) {
        ++documented;
        // A note has to stay necessary: if LibreOffice's stored result already equals the noted
        // value, the test fails so that the outdated note gets noticed.
        EXPECT_FALSE(agrees(note->second.expected, expected))
            << where << ": documented as differing, but LibreOffice gives the application's "
            << show(expected) << " (" << note->second.reason << ")";
        expected = note->second.expected;
      }
      // A formula the engine could not evaluate fails even when its value happens to agree.
      std::string why = engine.unevaluableReason(at);
      if (why.empty() && agrees(expected, computed)) {
        ++agree;
        continue;
      }
      std::string formula;
      // Text in the row's first cell serves as a label in the failure message.
      Variant label = book->value(at.sheet, at.row, 0);
      if (at.column > 0 && label.kind() == Variant::Kind::Text) formula = " " + label.asText();
      ADD_FAILURE() << where << formula << ": expected " << show(expected) << ", computed " << show(computed)
                    << (why.empty() ? "" : " (not evaluated: " + why + ")");
    }
    std::printf("family %s: %d of %d formulas agree (%d by a documented difference)\n", family.c_str(), agree,
                cases, documented);
    EXPECT_GT(cases, 0);
  }
}

}  // namespace
}  // namespace vexa::formula
