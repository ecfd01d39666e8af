#include "conversion/OutputName.h"

#include "automation/Codepage.h"
#include "automation/Spreadsheet.h"
#include "conversion/InputSheetTransfer.h"

namespace vexa {
namespace {

// Positions are counted in characters of the user's code page, so the name is
// cut as code points, never as UTF-8 bytes.
std::u32string take(const std::u32string& s, std::size_t from, std::size_t count) {
  if (from >= s.size()) return {};
  return s.substr(from, count);
}

// The figures of the source's sheet "Ввод" that decide a class by figures.
constexpr CellAddress kClassFigureC4 = cellAt("C4"), kClassFigureC21 = cellAt("C21");

bool isSeparator(char32_t c) { return c == U'-' || c == U'_' || c == U' '; }

std::u32string upper(std::u32string s) {
  for (char32_t& c : s) c = upperCp1251(c);
  return s;
}

// Designers typed the class letters in whichever keyboard layout was active;
// the Cyrillic look-alikes of the Latin codes mean the same classes.
std::u32string mapClassCode(const std::u32string& code) {
  static const struct {
    const char32_t* found;
    const char32_t* becomes;
  } kTable[] = {
      {U"\u0412\u0412", U"BB"}, {U"\u0412\u041E", U"BO"}, {U"\u0412\u0421", U"BC"},
      {U"\u0421\u0410", U"CA"}, {U"\u0421L", U"CL"},      {U"\u0421S", U"CS"},
  };
  for (const auto& row : kTable)
    if (code == row.found) return row.becomes;
  return code;
}

}  // namespace

OutputName splitFileName(const std::string& fileName) {
  std::u32string name = utf8ToU32(fileName);
  OutputName out;
  out.marked = !name.empty() && (name[0] == U'-' || name[0] == U'_');
  if (out.marked) name.erase(0, 1);

  std::u32string year, code;
  if (name.size() >= 5 && isSeparator(name[4])) {
    year = take(name, 0, 4);
    code = upper(take(name, 5, 2));
  } else {
    code = upper(take(name, 0, 2));
    // A two-digit year: the old tool widened it to the nineteenth century's
    // "18yy", and the names it made carry that.
    if (name.size() >= 6 && isSeparator(name[5])) name.insert(3, U"18");
    year = take(name, 3, 4);
  }
  std::u32string tail = take(name, 8, std::u32string::npos);
  std::size_t dot = tail.find(U'.');
  std::u32string vessel = dot == std::u32string::npos ? std::u32string() : tail.substr(0, dot);

  out.classCode = u32ToUtf8(mapClassCode(code));
  out.yearField = u32ToUtf8(year);
  out.tail = u32ToUtf8(tail);
  out.vesselName = u32ToUtf8(vessel);
  return out;
}

bool classFromFigures(const std::string& classCode) {
  return classCode == "CA" || classCode == "CL" || classCode == "CS";
}

std::string classByFigures(const std::string& classCode, Worksheet& sourceSheet, const Locale& locale) {
  // Read in the old tool's order, C21 then C4, so that a sheet with two
  // faulty cells fails on the same one.
  std::int64_t c21 = sourceSheet.value(kClassFigureC21.row, kClassFigureC21.column).toCurrencyTicks(locale);
  std::int64_t c4 = sourceSheet.value(kClassFigureC4.row, kClassFigureC4.column).toCurrencyTicks(locale);
  constexpr std::int64_t kTick = 10000;  // four decimal places
  std::string code = classCode;
  if (c4 < 2500 * kTick) code = "CS";
  if (c4 >= 5000 * kTick && c21 > 100 * kTick) code = "CA";
  return code;
}

OutputName deriveOutputName(const std::string& fileName, Worksheet& sourceSheet, const Locale& locale) {
  OutputName out = splitFileName(fileName);
  if (classFromFigures(out.classCode)) out.classCode = classByFigures(out.classCode, sourceSheet, locale);
  // A leading "_" comes out as "-": the mark is kept, its spelling is not.
  out.newFileName = (out.marked ? "-" : "") + out.classCode + "-" + out.yearField + "-" + out.tail;
  return out;
}

}  // namespace vexa
