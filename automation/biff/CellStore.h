#pragma once
// A sheet's cells by key (row << 16 | column) in key order, in one flat
// array; each cell holds its key (`Cell::key`), where a pair of key and
// cell would pay the cell's alignment for four bytes. A large template
// holds some hundred thousand cells for the whole run; in a tree each paid
// a node of pointers and its own heap block, more than the cell itself.
// Cells come from the file in key order, so reading a sheet is appending;
// the rare record out of order is set aside and merged once the sheet is
// read (see addLate and settle), so that a file written in reverse costs a
// sort, not a move of the array per cell.
//
// What a std::map of the same cells offered, as far as the workbook uses it.
// A cell inserted later (a value written into an empty cell) moves the cells
// after it; writes go to input cells, a few hundred at most.
// Iterators and cell addresses are invalidated by an insertion, as the cell
// index over them is.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace vexa::biff {

template <class Cell>
class CellStore {
 public:
  using value_type = Cell;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return cells_.begin(); }
  iterator end() { return cells_.end(); }
  const_iterator begin() const { return cells_.begin(); }
  const_iterator end() const { return cells_.end(); }
  std::size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  const value_type& back() const { return cells_.back(); }
  const value_type* data() const { return cells_.data(); }

  iterator lower_bound(std::uint32_t key) {
    return std::lower_bound(cells_.begin(), cells_.end(), key,
                            [](const value_type& c, std::uint32_t k) { return c.key < k; });
  }
  iterator find(std::uint32_t key) {
    auto it = lower_bound(key);
    return it != cells_.end() && it->key == key ? it : cells_.end();
  }

  // A new cell at its place; the existing one when the key is taken.
  std::pair<iterator, bool> emplace(std::uint32_t key, Cell cell) {
    auto it = lower_bound(key);
    if (it != cells_.end() && it->key == key) return {it, false};
    cell.key = key;
    return {cells_.insert(it, std::move(cell)), true};
  }

  void reserve(std::size_t n) { cells_.reserve(n); }
  // Reading a sheet: a cell after the last one.
  void append(std::uint32_t key, Cell cell) {
    cell.key = key;
    cells_.push_back(std::move(cell));
  }
  // Reading a sheet: a cell at or before the last one, to be put in place
  // by settle().
  void addLate(std::uint32_t key, Cell cell) {
    cell.key = key;
    late_.push_back(std::move(cell));
  }

  // Once the sheet is read: the late cells go to their places. A cell read
  // later replaces one of the same key read earlier (as in the application,
  // the later record counts); `replaced` sees each cell so dropped. Every
  // late cell came after the appended one of its key, since appending stops
  // at the first key not above the last.
  template <class Replaced>
  void settle(Replaced replaced) {
    if (!late_.empty()) {
      std::stable_sort(late_.begin(), late_.end(),
                       [](const value_type& a, const value_type& b) { return a.key < b.key; });
      std::vector<value_type> merged;
      merged.reserve(cells_.size() + late_.size());
      auto a = cells_.begin();
      for (auto b = late_.begin(); b != late_.end();) {
        auto last = b;
        while (last + 1 != late_.end() && (last + 1)->key == b->key) replaced(*b), ++b, last = b;
        while (a != cells_.end() && a->key < last->key) merged.push_back(std::move(*a++));
        if (a != cells_.end() && a->key == last->key) replaced(*a), ++a;
        merged.push_back(std::move(*last));
        b = last + 1;
      }
      while (a != cells_.end()) merged.push_back(std::move(*a++));
      cells_.swap(merged);
      std::vector<value_type>().swap(late_);
    }
    // Appending left room for growth that a kept sheet would carry for the run.
    if (cells_.capacity() - cells_.size() > cells_.size() / 16) cells_.shrink_to_fit();
  }

 private:
  std::vector<value_type> cells_;
  std::vector<value_type> late_;
};

}  // namespace vexa::biff
