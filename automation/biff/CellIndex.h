#pragma once
// Position lookup over a sheet's cells (a CellStore) by row and column: the
// formula engine reads operands and lookup columns cell by cell, and a
// binary search over all the sheet's keys per operand (or two per row of a
// column scan) would be most of the time spent evaluating. Per row, where its
// cells begin, and per cell its column, built in one pass on the first lookup
// after a cell was added (which may move the cells); the entries are the
// store's positions, so a value changed in place needs nothing.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexa::biff {

// NumberOf::get(cell, out) tells whether the cell is a constant number and
// which: read from the store by position, the commonest operand costs one
// look at a flat array.
struct NoNumbers {
  template <class Cell>
  static bool get(const Cell&, double&) {
    return false;
  }
};

template <class Cell, class NumberOf = NoNumbers>
class CellIndex {
 public:
  // A cell was added to (or removed from) the store. A value changed in
  // place needs nothing: the index holds positions, not values.
  void invalidate() { valid_ = false; }

  // `cells`: cells in key order (row << 16 | column, `Cell::key`), side by side in memory.
  template <class Store>
  void ensure(const Store& cells) {
    if (valid_) return;
    rowStart_.clear();
    columns_.clear();
    columns_.reserve(cells.size());
    cells_ = cells.data();
    std::uint32_t nextRow = 0;
    for (const auto& entry : cells) {
      const std::uint32_t row = entry.key >> 16;
      while (nextRow <= row) rowStart_.push_back(static_cast<std::uint32_t>(columns_.size())), ++nextRow;
      columns_.push_back(static_cast<std::uint16_t>(entry.key & 0xFFFF));
    }
    rowStart_.push_back(static_cast<std::uint32_t>(columns_.size()));  // the end of the last row
    valid_ = true;
  }

  const Cell* find(int row, int column) const {
    const long i = position(row, column);
    return i < 0 ? nullptr : &cells_[i];
  }

  // 1 with `out` set for a constant number, 0 for no cell, -1 for any other
  // cell (ask find()).
  int number(int row, int column, double& out) const {
    const long i = position(row, column);
    if (i < 0) return 0;
    return NumberOf::get(cells_[i], out) ? 1 : -1;
  }

  // Every cell inside the inclusive range, in row order; bounds already
  // clipped to the sheet's grid (0..0xFFFF).
  template <class Visit>
  void forEach(int firstRow, int firstColumn, int lastRow, int lastColumn, Visit&& visit) const {
    const int rows = static_cast<int>(rowStart_.size()) - 1;
    lastRow = std::min(lastRow, rows - 1);
    for (int r = firstRow; r <= lastRow; ++r) {
      const std::uint16_t* first = columns_.data() + rowStart_[r];
      const std::uint16_t* last = columns_.data() + rowStart_[r + 1];
      if (first == last) continue;
      const std::uint16_t* at = firstColumn <= *first ? first
                                                      : std::lower_bound(first, last, static_cast<std::uint16_t>(firstColumn));
      for (; at != last && *at <= lastColumn; ++at) visit(r, static_cast<int>(*at), cells_[at - columns_.data()]);
    }
  }

 private:
  long position(int row, int column) const {
    if (row < 0 || column < 0 || row + 1 >= static_cast<int>(rowStart_.size())) return -1;
    const std::uint16_t* first = columns_.data() + rowStart_[row];
    const std::uint16_t* last = columns_.data() + rowStart_[row + 1];
    const std::uint16_t* at = std::lower_bound(first, last, static_cast<std::uint16_t>(column));
    if (at == last || *at != column) return -1;
    return at - columns_.data();
  }

  bool valid_ = false;
  std::vector<std::uint32_t> rowStart_;  // per row, its first entry; one more at the end
  std::vector<std::uint16_t> columns_;   // each entry's column, ascending within a row
  const Cell* cells_ = nullptr;  // the store's, while valid
};

}  // namespace vexa::biff
