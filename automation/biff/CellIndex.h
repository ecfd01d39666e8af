#pragma once
// Position lookup over a sheet's cells (a CellStore) by row and column: the
// formula engine reads operands and lookup columns cell by cell, and a
// binary search over all the sheet's keys per operand (or two per row of a
// column scan) would be most of the time spent evaluating. Per row, where its
// cells begin, and per cell its column, built in one pass on the first lookup
// after a cell was added (which may move the cells); the entries are the
// store's positions, so a value changed in place needs only update().
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace vexa::biff {

// NumberOf::get(cell, out) tells whether the cell is a constant number and
// which: kept beside the index, so that reading one (the commonest operand)
// touches two flat arrays and not the cell's map node, a cache miss in a
// large table.
struct NoNumbers {
  template <class Cell>
  static bool get(const Cell&, double&) {
    return false;
  }
};

template <class Cell, class NumberOf = NoNumbers>
class CellIndex {
 public:
  // A cell was added to (or removed from) the map.
  void invalidate() { valid_ = false; }

  // A cell already in the map changed in place (its node stays, but the
  // number kept beside the index must follow).
  void update(int row, int column) {
    if (!valid_) return;
    const long i = position(row, column);
    if (i < 0) {
      valid_ = false;
      return;
    }
    double n;
    numbers_[i] = NumberOf::get(cells_[i].second, n) ? n : kNotANumberCell;
  }

  // `cells`: (row << 16 | column, cell) pairs in key order, side by side in memory.
  template <class Store>
  void ensure(const Store& cells) {
    if (valid_) return;
    rowStart_.clear();
    columns_.clear();
    numbers_.clear();
    columns_.reserve(cells.size());
    numbers_.reserve(cells.size());
    cells_ = cells.data();
    std::uint32_t nextRow = 0;
    for (const auto& [key, cell] : cells) {
      const std::uint32_t row = key >> 16;
      while (nextRow <= row) rowStart_.push_back(static_cast<std::uint32_t>(columns_.size())), ++nextRow;
      columns_.push_back(static_cast<std::uint16_t>(key & 0xFFFF));
      double n;
      numbers_.push_back(NumberOf::get(cell, n) ? n : kNotANumberCell);
    }
    rowStart_.push_back(static_cast<std::uint32_t>(columns_.size()));  // the end of the last row
    valid_ = true;
  }

  const Cell* find(int row, int column) const {
    const long i = position(row, column);
    return i < 0 ? nullptr : &cells_[i].second;
  }

  // 1 with `out` set for a constant number, 0 for no cell, -1 for any other
  // cell (ask find()).
  int number(int row, int column, double& out) const {
    const long i = position(row, column);
    if (i < 0) return 0;
    const double n = numbers_[i];
    if (std::memcmp(&n, &kNotANumberCell, sizeof n) == 0) return -1;
    out = n;
    return 1;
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
      for (; at != last && *at <= lastColumn; ++at) visit(r, static_cast<int>(*at), cells_[at - columns_.data()].second);
    }
  }

 private:
  // A NaN no arithmetic produces, marking cells that are not constant numbers.
  static constexpr double kNotANumberCell = std::numeric_limits<double>::quiet_NaN();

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
  const std::pair<std::uint32_t, Cell>* cells_ = nullptr;  // the store's, while valid
  std::vector<double> numbers_;  // per entry: NumberOf's number, or kNotANumberCell
};

}  // namespace vexa::biff
