#pragma once
// The cells of a sheet as the workbook keeps them: each cell's value and
// where it came from in the file, the sheet's rows, and the records of its
// cell block that the engine keeps without understanding them. Filled by
// reading the sheet (ReadSheet.cpp), changed by writing values
// (Cells.cpp), written back by the save (WriteCells.cpp, SheetPatches.cpp).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "automation/Variant.h"
#include "automation/biff/CellIndex.h"
#include "automation/biff/CellStore.h"
#include "automation/biff/ParsedFile.h"

namespace vexa::biff {

// A cell's key in a sheet: row << 16 | column, so that keys sort in row order.
inline std::uint32_t keyOf(int row, int column) {
  return (static_cast<std::uint32_t>(row) << 16) | static_cast<std::uint32_t>(column);
}
inline int rowOf(std::uint32_t key) { return static_cast<int>(key >> 16); }
inline int columnOf(std::uint32_t key) { return static_cast<int>(key & 0xFFFF); }
// The largest row and column a key holds. A record may name cells past the
// sheet's grid; they are kept as long as a key can hold them.
inline constexpr int kLastKeyRow = 0xFFFF, kLastKeyColumn = 0xFFFF;

// A large template holds a hundred thousand of these for the run: 32 bytes,
// the value first and the fields after it packed into the rest.
struct Cell {
  Variant value;                 // a constant, or the stored result of a formula
  std::uint32_t key = 0;         // row << 16 | column (keyOf), set by the cell store
  std::uint32_t srcPos = kNone;  // the record it came from, while unchanged
  std::uint16_t srcType = 0;
  std::uint16_t xf = kDefaultXf;
  std::uint16_t mulIndex = 0;
  bool formula : 1 = false;
  bool blank : 1 = false;    // BLANK or MULBLANK: only a format
  bool sstText : 1 = false;  // a LABELSST (counts in the SST's total)
  // A member of a shared or array formula whose host moved: its PtgExp is
  // written anew with the new host's key (SheetCells::movedHosts).
  bool hostMoved : 1 = false;
};
static_assert(sizeof(Cell) <= 32, "a hundred thousand of them for the run: keep it small");

struct CellNumber {
  static bool get(const Cell& c, double& out) {
    if (c.formula || c.blank) return false;
    const Variant::Kind k = c.value.kind();
    if (k != Variant::Kind::Number && k != Variant::Kind::Date) return false;
    out = c.value.asNumber();
    return true;
  }
};

struct RowInfo {
  std::uint32_t srcPos = kNone;  // the ROW record, when there is one
};

// A sheet's rows that have a ROW record or were given a cell, in row order:
// one array, not a map node per row (a table's thousands of rows are kept
// for the run by the template). A record that comes out of order waits for
// settle(), as cells do, so that a sheet written backwards costs a sort.
class RowMap {
 public:
  using Entry = std::pair<int, RowInfo>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // A ROW record read; of two for one row, the later counts.
  void record(int row, std::uint32_t srcPos) {
    if (rows_.empty() || row > rows_.back().first) rows_.push_back({row, RowInfo{srcPos}});
    else if (row == rows_.back().first) rows_.back().second.srcPos = srcPos;
    else late_.push_back({row, RowInfo{srcPos}});
  }
  void settle() {
    if (late_.empty()) return;
    // The late ones arrived after every earlier entry of their row: after a
    // stable sort the last of equal rows is the latest record.
    rows_.insert(rows_.end(), late_.begin(), late_.end());
    std::vector<Entry>().swap(late_);
    std::stable_sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (i + 1 == rows_.size() || rows_[i + 1].first != rows_[i].first) rows_[kept++] = rows_[i];
    rows_.resize(kept);
  }
  // A row given a cell: there from now on, without a record if it had none.
  void add(int row) {
    auto it = lower(row);
    if (it == rows_.end() || it->first != row) rows_.insert(it, {row, RowInfo{}});
  }
  const_iterator find(int row) const {
    auto it = lower(row);
    return it != rows_.end() && it->first == row ? it : rows_.end();
  }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }

 private:
  const_iterator lower(int row) const {
    return std::lower_bound(rows_.begin(), rows_.end(), row, [](const Entry& e, int r) { return e.first < r; });
  }
  std::vector<Entry> rows_, late_;
};

struct ColInfo {
  int first, last;
  std::uint16_t xf;
};

struct SheetCells {
  bool decoded = false;
  bool dirty = false;
  CellStore<Cell> cells;
  CellIndex<Cell, CellNumber> lookup;  // over `cells`: invalidate whenever a cell is added
  RowMap rows;
  // Records inside the cell block that belong after a cell (STRING, SHRFMLA,
  // ARRAY, TABLE, anything unknown), by the cell's key.
  std::unordered_map<std::uint32_t, std::vector<Record>> trailers;
  std::vector<Record> blockLead;  // such records before the first cell
  std::uint32_t blockBegin = kNone, blockEnd = kNone;
  std::optional<Record> dimensions, index, defColWidth, window2;
  std::uint32_t dbCells = 0;  // how many DBCELL records it has
  std::vector<ColInfo> colInfo;
  std::unordered_set<std::uint32_t> brokenMul;  // MULRK/MULBLANK records no longer written whole
  // By the key of a member whose host moved (Cell::hostMoved), the new host's key.
  std::unordered_map<std::uint32_t, std::uint32_t> movedHosts;
  std::uint16_t defaultRowHeight = kDefaultRowHeight;
  std::uint32_t eofPos = kNone;
  std::string damage;  // why the sheet could not be read, when it could not
};

// The keys of the cells that records follow (SheetCells::trailers), in key
// order: walked beside the cells, where a lookup per cell would cost more.
inline std::vector<std::uint32_t> trailedKeys(const SheetCells& sc) {
  std::vector<std::uint32_t> keys;
  keys.reserve(sc.trailers.size());
  for (const auto& entry : sc.trailers) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace vexa::biff
