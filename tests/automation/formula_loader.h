#pragma once
// A small reader of .xls files for the formula engine's tests: the cells,
// names and references a formula can read, straight from the records,
// independent of the workbook model. Unknown things are skipped, never
// trusted.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/formula/FormulaEngine.h"

namespace vexa::formula::testing {

struct LoadedFormula {
  CellAddress at;
  std::vector<std::uint8_t> rgce, extra;
  Variant stored;
};
struct LoadedDefinition {
  int sheet;
  CellRange range;
  std::vector<std::uint8_t> rgce, extra;
  bool array;
};

class LoadedWorkbook : public WorkbookView {
 public:
  // nullptr when the file is no readable BIFF5/BIFF8 workbook (encrypted, older, broken).
  static std::unique_ptr<LoadedWorkbook> load(const std::string& path);

  int biffVersion() const override { return biff; }
  bool date1904() const override { return is1904; }
  int sheetCount() const override { return static_cast<int>(sheets.size()); }
  std::string sheetName(int s) const override { return s >= 0 && s < sheetCount() ? sheets[s] : ""; }
  std::optional<SheetSpan> externSheet(int index) const override;
  bool externSheetDeleted(int index) const override;
  const DefinedName* definedName(int index) const override {
    return index >= 1 && index <= static_cast<int>(names.size()) ? &names[index - 1] : nullptr;
  }
  Variant constantValue(int sheet, int row, int column) const override;
  void forEachConstant(int sheet, const CellRange& range,
                       const std::function<void(int, int, const Variant&)>& visit) const override;
  int codePage() const override { return codepage; }
  std::string externalName(int ixti, int idx) const override;
  bool externalNameIsLink(int ixti, int idx) const override;
  std::optional<Variant> externalCellValue(int ixti, int row, int column) const override;

  void setConstant(int sheet, int row, int col, const Variant& v);
  // Feeds every formula to the engine and finishes loading.
  void feed(FormulaEngine& engine) const;

  int biff = 8;
  bool is1904 = false;
  int codepage = 1252;
  // Who wrote the stored results, as far as the records tell: the BOF of
  // the globals carries the writer's build and year and the file history
  // flags, which the application always sets (Windows, the versions that
  // saved the file); libraries copy Excel 97's build and year but leave the
  // history empty. An UNCALCED record says the results are not current.
  int bofBuild = 0, bofYear = 0;
  std::uint32_t bofHistory = 0;
  bool uncalced = false;
  bool writtenByLibrary() const { return biff == 8 && bofHistory == 0; }
  std::vector<std::string> sheets;
  std::vector<DefinedName> names;
  struct Xti { int supbook, first, last; };
  std::vector<Xti> xti;
  struct SupBook {
    bool self = false, link = false;
    std::vector<std::string> externNames;
    // Cells kept of its sheets (XCT, CRN): sheet -> (row, column) -> value.
    std::map<int, std::map<std::pair<int, int>, Variant>> cached;
  };
  std::vector<SupBook> supbooks;
  std::vector<std::optional<SheetSpan>> externSheets5;  // BIFF5: per EXTERNSHEET record
  // Per sheet: row -> column -> value.
  std::vector<std::map<int, std::map<int, Variant>>> cells;
  std::vector<LoadedFormula> formulas;
  std::vector<LoadedDefinition> definitions;
};

}  // namespace vexa::formula::testing
