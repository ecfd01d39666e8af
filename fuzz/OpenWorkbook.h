#pragma once
// What the workbook fuzz target does with its bytes, shared with the
// regression test that replays what the fuzzer once found: open the bytes as
// a workbook the way a conversion does (the embedded spreadsheet over a file
// system in memory), read every sheet's used cells, write two cells, save,
// reopen and compare. Refusing the bytes (SpreadsheetError) is fine; any
// other exception escapes to the caller.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "automation/Spreadsheet.h"
#include "automation/biff/Workbook.h"
#include "automation/cfb/CompoundFile.h"
#include "fuzz/MemoryFileSystem.h"

namespace vexa::fuzz {

namespace detail {

inline const std::string kIn = "/корабли/Фрегат.xls";
inline const std::string kOut = "/корабли/Фрегат-сохранён.xls";

inline bool isSerial(const Variant& v) { return v.kind() == Variant::Kind::Number || v.kind() == Variant::Kind::Date; }

inline bool sameValue(const Variant& a, const Variant& b) {
  if (isSerial(a) && isSerial(b)) {
    // NaN has no equal but is a value kept all the same. Number against Date
    // with the same serial is the cell's format read differently, not a lost value.
    if (std::isnan(a.asNumber()) && std::isnan(b.asNumber())) return true;
    return a.asNumber() == b.asNumber();
  }
  return a == b;
}

struct Cell {
  int sheet, row, column;
};

// Names of the worksheets and their used cells, from the workbook model
// itself: the spreadsheet interface names sheets but does not list them.
inline bool survey(const std::vector<std::uint8_t>& bytes, std::vector<std::string>& names, std::vector<Cell>& cells,
                   int& biffVersion, bool& date1904) {
  std::unique_ptr<biff::Workbook> book;
  try {
    book = biff::Workbook::open(bytes, Locale::russian());
  } catch (const std::exception&) {
    return false;
  }
  biffVersion = book->biffVersion();
  date1904 = book->date1904();
  for (int s = 0; s < book->sheetCount(); ++s) {
    if (!book->isWorksheet(s)) continue;
    const int index = static_cast<int>(names.size());
    names.push_back(book->sheetName(s));
    try {
      book->forEachCell(s, [&](int row, int column, const Variant&) {
        // Bound the work per input: the fuzzer wants many small runs.
        if (cells.size() < 20000) cells.push_back({index, row + 1, column + 1});
      });
    } catch (const biff::FormatError&) {
      // A damaged sheet, decoded only now: the reads below must be refused too.
      cells.push_back({index, 1, 1});
    }
  }
  return true;
}

inline std::string openSaveReopen(const std::vector<std::uint8_t>& bytes) {
  fuzz::MemoryFileSystem files;
  files.files[kIn] = bytes;
  std::unique_ptr<Spreadsheet> app = startEmbeddedSpreadsheet(files, Locale::russian());
  try {
    app->openWorkbook(kIn);
  } catch (const SpreadsheetError&) {
    return {};
  }
  std::vector<std::string> names;
  std::vector<Cell> cells;
  int version = 8;
  bool date1904 = false;
  if (!survey(bytes, names, cells, version, date1904)) return "the spreadsheet opened a book the workbook model refuses: -";

  // A sheet the engine refuses to read is left alone from then on: a
  // conversion stops at the first refusal, so what the engine does with a
  // sheet after refusing it is not what users meet.
  std::vector<bool> readable(names.size(), true);
  for (const Cell& c : cells) {
    if (!readable[c.sheet]) continue;
    try {
      app->worksheet(1, names[c.sheet]).value(c.row, c.column);
    } catch (const SpreadsheetError&) {
      readable[c.sheet] = false;
    }
  }
  // A BIFF5 book holds text in its own code page, often a Western one where
  // Cyrillic has no place: that case is a known limit, not what is fuzzed here.
  const Variant text = Variant::text(version == 8 ? "Водоизмещение, т" : "Displacement, t");
  int target = -1;
  for (std::size_t k = 0; k < names.size() && target < 0; ++k)
    if (readable[k]) target = static_cast<int>(k);
  if (target >= 0) {
    try {
      app->worksheet(1, names[target]).setValue(3, 2, text);
      app->worksheet(1, names[target]).setValue(4, 2, Variant::number(3500.25));
    } catch (const SpreadsheetError&) {
      return {};  // the conversion would end here
    }
  }
  // Read after the write: formulas over the written cells already show their new results.
  std::vector<Variant> values;
  values.reserve(cells.size());
  for (const Cell& c : cells) {
    if (!readable[c.sheet]) {
      values.emplace_back();
      continue;
    }
    try {
      values.push_back(app->worksheet(1, names[c.sheet]).value(c.row, c.column));
    } catch (const SpreadsheetError&) {
      // Refused only now (the formulas, read on first need after a write,
      // reach a damaged sheet): a refusal is no value to compare, and a
      // conversion would stop here, so the sheet is left alone from now on.
      readable[c.sheet] = false;
      values.emplace_back();
    }
  }
  try {
    app->saveActiveWorkbookAs(kOut);
  } catch (const SpreadsheetError&) {
    return {};  // a book the engine cannot write is refused, not half-written
  }
  try {
    app->openWorkbook(kOut);
  } catch (const SpreadsheetError& e) {
    return std::string("a saved book does not open again: ") + e.what();
  }
  if (target >= 0) {
    try {
      Worksheet& first = app->worksheet(2, names[target]);
      // The number reads as a date where the cell has a date format; a date
      // reads in the 1900 system, so in a 1904 book its serial is shifted.
      const Variant number = first.value(4, 2);
      const bool numberKept = number.kind() == Variant::Kind::Date
                                  ? number.asNumber() == 3500.25 + (date1904 ? 1462 : 0)
                                  : sameValue(number, Variant::number(3500.25));
      if (!sameValue(first.value(3, 2), text) || !numberKept)
        return "written values are lost by saving: -";
    } catch (const SpreadsheetError& e) {
      return std::string("the written sheet is refused after saving: ") + e.what();
    }
  }
  Worksheet* reference = nullptr;  // the original once more, opened on the first difference
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    if (!readable[c.sheet]) continue;
    Variant again;
    try {
      again = app->worksheet(2, names[c.sheet]).value(c.row, c.column);
    } catch (const SpreadsheetError&) {
      again = Variant::error(ErrorCode::NA);
    }
    if (sameValue(values[i], again)) continue;
    // RAND(), NOW() and their kind give a new result on every calculation:
    // the original opened and written once more shows whether the cell is one.
    if (!reference) {
      try {
        app->openWorkbook(kIn);
        reference = &app->worksheet(3, names[c.sheet]);
        if (target >= 0) {
          app->worksheet(3, names[target]).setValue(3, 2, text);
          app->worksheet(3, names[target]).setValue(4, 2, Variant::number(3500.25));
        }
      } catch (const SpreadsheetError& e) {
        return std::string("the book opened once does not open again: ") + e.what();
      }
    }
    Variant fresh;
    try {
      fresh = app->worksheet(3, names[c.sheet]).value(c.row, c.column);
    } catch (const SpreadsheetError&) {
      fresh = Variant::error(ErrorCode::NA);
    }
    if (!sameValue(values[i], fresh)) continue;
    return "a cell's value changed by saving: sheet " + std::to_string(c.sheet + 1) + " row " +
           std::to_string(c.row) + " column " + std::to_string(c.column);
  }
  app->quit();
  return {};
}

// The bytes read in part, as a design is, every sheet's stored cells with
// the last sheet first (so that the part grows out of order): the same as
// read whole, or refused. A finding when they differ.
inline std::string readInPart(const std::vector<std::uint8_t>& bytes) {
  using Cells = std::vector<std::pair<std::pair<int, int>, Variant>>;
  auto everySheet = [](biff::Workbook& book, std::vector<Cells>& out) {
    out.assign(static_cast<std::size_t>(book.sheetCount()), {});
    for (int s = book.sheetCount() - 1; s >= 0; --s) {
      if (!book.isWorksheet(s)) continue;
      try {
        book.forEachCell(
            s,
            [&](int row, int column, const Variant& v) {
              if (out[s].size() < 20000) out[s].push_back({{row, column}, v});
            },
            true);
      } catch (const biff::FormatError&) {
        out[s] = {{{-1, -1}, Variant::text("refused")}};
      }
    }
  };
  std::vector<Cells> whole, part;
  try {
    std::unique_ptr<biff::Workbook> book = biff::Workbook::open(bytes, Locale::russian());
    everySheet(*book, whole);
  } catch (const biff::FormatError&) {
    return {};
  }
  try {
    std::unique_ptr<biff::Workbook> book =
        biff::Workbook::openInPart(std::make_shared<cfb::SpanSource>(bytes), Locale::russian());
    everySheet(*book, part);
  } catch (const biff::FormatError& e) {
    return std::string("refused read in part, opened whole: ") + e.what();
  }
  for (std::size_t s = 0; s < whole.size(); ++s) {
    if (whole[s].size() != part[s].size()) return "a sheet read in part holds other cells: sheet " + std::to_string(s + 1);
    for (std::size_t i = 0; i < whole[s].size(); ++i)
      if (whole[s][i].first != part[s][i].first || !sameValue(whole[s][i].second, part[s][i].second))
        return "a sheet read in part holds other cells: sheet " + std::to_string(s + 1);
  }
  return {};
}

}  // namespace detail


// Empty when all went well, else what went wrong: a fixed kind of finding,
// then ": " and the details.
inline std::string exerciseWorkbook(const std::vector<std::uint8_t>& bytes) {
  // The container alone first: cheap, and it needs no workbook inside.
  try {
    cfb::CompoundFile cf = cfb::CompoundFile::parse(bytes);
    cfb::CompoundFile::parse(cf.serialize());
  } catch (const cfb::FormatError&) {
  }
  std::string finding = detail::readInPart(bytes);
  if (!finding.empty()) return finding;
  return detail::openSaveReopen(bytes);
}

}  // namespace vexa::fuzz
