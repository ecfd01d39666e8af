// A sheet that changed (a value written, or formula results that differ
// from the stored ones) is written anew from its cell block on: the rows and
// cells in blocks of 32 rows each closed by a DBCELL, the DIMENSIONS from the
// cells, and the INDEX with the new positions of the DBCELL records.
#include <algorithm>

#include "automation/biff/WorkbookImpl.h"

namespace vexa::biff {

namespace {

// A row with cells: its first column and its last column + 1.
struct UsedRow {
  int row, first, end;
};

// Rows: those with a ROW record and those with cells, in order. The cells
// come in key order, so the rows they use come ascending.
std::vector<int> rowsOf(const SheetCells& sc, const std::vector<UsedRow>& used) {
  std::vector<int> rows;
  rows.reserve(sc.rows.size() + used.size());
  auto a = sc.rows.begin();
  auto b = used.begin();
  while (a != sc.rows.end() || b != used.end()) {
    if (b == used.end() || (a != sc.rows.end() && a->first < b->row)) rows.push_back((a++)->first);
    else if (a == sc.rows.end() || b->row < a->first) rows.push_back((b++)->row);
    else rows.push_back(a->first), ++a, ++b;
  }
  return rows;
}

// A row's ROW record: the file's own, else a new one of the default height
// and format; the columns its cells span in either.
void appendRowRecord(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s, const SheetCells& sc, int r,
                     std::uint32_t srcPos, const UsedRow* used, bool b8) {
  using layout::RowRecord;
  std::vector<std::uint8_t> p;
  if (srcPos != kNone) {
    std::uint16_t size = get16(s.data() + srcPos + kRecordSizeAt);
    p.assign(s.begin() + srcPos + kRecordHeader, s.begin() + srcPos + kRecordHeader + size);
  } else {
    add16(p, r), add16(p, 0), add16(p, 0), add16(p, sc.defaultRowHeight), add16(p, 0), add16(p, 0);
    if (b8) add32(p, RowRecord::kAlwaysSet | (static_cast<std::uint32_t>(kDefaultXf) << RowRecord::kBiff8XfShift));
    else add16(p, RowRecord::kAlwaysSet), add16(p, kDefaultXf);
  }
  if (used) put16(p.data() + RowRecord::firstColumn, used->first), put16(p.data() + RowRecord::endColumn, used->end);
  appendRecord(out, rt::Row, p);
}

// DIMENSIONS from the cells.
PatchPtr dimensionsPatch(std::span<const std::uint8_t> s, const SheetCells& sc, const std::vector<UsedRow>& used, bool b8) {
  const Record& d = *sc.dimensions;
  std::vector<std::uint8_t> p(s.begin() + d.pos + kRecordHeader, s.begin() + d.end());
  int firstRow = 0, lastRow = 0, firstCol = 0, lastCol = 0;
  if (!sc.cells.empty()) {
    firstRow = rowOf(sc.cells.begin()->key);
    lastRow = rowOf(sc.cells.back().key) + 1;
    firstCol = kLastKeyColumn;
    for (const UsedRow& u : used) firstCol = std::min(firstCol, u.first), lastCol = std::max(lastCol, u.end);
  }
  using layout::Dimensions;
  if (b8 && p.size() >= Dimensions::biff8Size) {
    put32(p.data() + Dimensions::firstRow, firstRow), put32(p.data() + Dimensions::biff8EndRow, lastRow);
    put16(p.data() + Dimensions::biff8FirstColumn, firstCol), put16(p.data() + Dimensions::biff8EndColumn, lastCol);
  } else if (!b8 && p.size() >= Dimensions::biff5Size) {
    put16(p.data() + Dimensions::firstRow, firstRow), put16(p.data() + Dimensions::biff5EndRow, lastRow);
    put16(p.data() + Dimensions::biff5FirstColumn, firstCol), put16(p.data() + Dimensions::biff5EndColumn, lastCol);
  }
  auto dim = std::make_shared<Patch>();
  dim->begin = d.pos, dim->end = d.end();
  appendRecord(dim->bytes, rt::Dimensions, p);
  return dim;
}

}  // namespace

void WorkbookImpl::sheetPatches(int sheet, std::vector<PatchPtr>& patches) {
  SheetCells& sc = decoded(sheet);
  auto s = stream();
  const bool b8 = p_->biff == 8;

  std::vector<UsedRow> used;
  // The cells in key order from the flat index (valid already for a sheet
  // that was read, and shared with the workbook's other copies), not by
  // walking the map twice.
  std::vector<std::pair<std::uint32_t, const Cell*>> ordered;
  ordered.reserve(sc.cells.size());
  sc.lookup.ensure(sc.cells);
  sc.lookup.forEach(0, 0, kLastKeyRow, kLastKeyColumn,
                    [&](int r, int c, const Cell& cell) { ordered.emplace_back(keyOf(r, c), &cell); });
  for (const auto& [key, cell] : ordered) {
    const int r = rowOf(key), c = columnOf(key);
    if (!used.empty() && used.back().row == r) used.back().end = c + 1;
    else used.push_back({r, c, c + 1});
  }
  const std::vector<int> rows = rowsOf(sc, used);
  auto usedRow = used.begin();
  auto rowInfo = sc.rows.begin();

  auto blockPtr = std::make_shared<Patch>();
  Patch& block = *blockPtr;
  block.begin = sc.blockBegin;
  block.end = sc.blockEnd;
  if (block.begin == kNone) {
    // No cells yet: they go after DIMENSIONS, else before WINDOW2, else before EOF.
    std::uint32_t at = sc.dimensions ? sc.dimensions->end() : sc.window2 ? sc.window2->pos : sc.eofPos;
    if (at == kNone) at = p_->sheets[sheet].end;
    block.begin = block.end = at;
  }
  std::vector<std::uint32_t> dbCells;  // offsets inside the block
  const bool withDbCell = sc.index.has_value() || sc.dbCells != 0;
  std::vector<std::uint8_t>& out = block.bytes;
  // Room for the block as it was and a little more, at once: grown by
  // doubling, the block of a sheet of formulas (megabytes in a large
  // template) would take up to twice its size, and its copy on each growth.
  if (sc.blockBegin != kNone) {
    const std::size_t was = sc.blockEnd - sc.blockBegin;
    out.reserve(was + was / 32 + 1024);
  }
  for (const Record& r : sc.blockLead) out.insert(out.end(), s.begin() + r.pos, s.begin() + r.end());
  auto cellIt = ordered.begin();
  const auto& results = newResults_[sheet];
  std::size_t nextResult = 0;
  // A hash lookup per cell of the sheet would cost more than writing most of them.
  const std::vector<std::uint32_t> trailed = trailedKeys(sc);
  std::size_t nextTrailed = 0;
  for (std::size_t b = 0; b < rows.size(); b += layout::kRowsPerBlock) {
    std::size_t e = std::min(rows.size(), b + layout::kRowsPerBlock);
    std::size_t blockStart = out.size();
    for (std::size_t i = b; i < e; ++i) {
      int r = rows[i];
      while (usedRow != used.end() && usedRow->row < r) ++usedRow;
      while (rowInfo != sc.rows.end() && rowInfo->first < r) ++rowInfo;
      const UsedRow* u = usedRow != used.end() && usedRow->row == r ? &*usedRow : nullptr;
      const bool recorded = rowInfo != sc.rows.end() && rowInfo->first == r;
      appendRowRecord(out, s, sc, r, recorded ? rowInfo->second.srcPos : kNone, u, b8);
    }
    const std::size_t secondRow = blockStart + kRecordHeader + get16(out.data() + blockStart + kRecordSizeAt);
    std::vector<std::size_t> starts;
    for (std::size_t i = b; i < e; ++i) {
      starts.push_back(out.size());
      while (cellIt != ordered.end() && rowOf(cellIt->first) == rows[i]) {
        while (nextResult < results.size() && results[nextResult].first < cellIt->first) ++nextResult;
        while (nextTrailed < trailed.size() && trailed[nextTrailed] < cellIt->first) ++nextTrailed;
        const bool hasTrailers = nextTrailed < trailed.size() && trailed[nextTrailed] == cellIt->first;
        const bool newResult = nextResult < results.size() && results[nextResult].first == cellIt->first;
        emitCell(out, sheet, cellIt->first, *cellIt->second, sc, newResult ? &results[nextResult].second : nullptr,
                 hasTrailers);
        ++cellIt;
      }
    }
    if (withDbCell) {
      std::vector<std::uint8_t> p;
      add32(p, static_cast<std::uint32_t>(out.size() - blockStart));
      std::size_t prev = secondRow;
      for (std::size_t st : starts) {
        add16(p, static_cast<std::uint32_t>(st - prev));
        prev = st;
      }
      dbCells.push_back(static_cast<std::uint32_t>(out.size()));
      appendRecord(out, rt::DbCell, p);
    }
  }
  patches.push_back(blockPtr);

  if (sc.dimensions) patches.push_back(dimensionsPatch(s, sc, used, b8));

  if (sc.index) patches.push_back(indexPatch(sc, rows, std::move(dbCells), blockPtr));
}

// INDEX: row range, DEFCOLWIDTH and the DBCELL positions, known after layout.
PatchPtr WorkbookImpl::indexPatch(const SheetCells& sc, const std::vector<int>& rows, std::vector<std::uint32_t> dbCells,
                                  PatchPtr blockPtr) const {
  using layout::IndexRecord;
  auto s = stream();
  const bool b8 = p_->biff == 8;
  const Record& ix = *sc.index;
  auto idxPtr = std::make_shared<Patch>();
  Patch& idx = *idxPtr;
  idx.begin = ix.pos, idx.end = ix.end();
  std::vector<std::uint8_t> p(s.begin() + ix.pos + kRecordHeader, s.begin() + ix.pos + kRecordHeader + IndexRecord::rows);
  int firstRow = rows.empty() ? 0 : rows.front(), lastRow = rows.empty() ? 0 : rows.back() + 1;
  if (b8) add32(p, firstRow), add32(p, lastRow);
  else add16(p, firstRow), add16(p, lastRow);
  std::size_t ibXf = p.size();
  add32(p, ix.size >= IndexRecord::dbCells(b8) ? get32(s.data() + ix.pos + kRecordHeader + IndexRecord::defColWidth(b8)) : 0);
  std::size_t firstDb = p.size();
  for (std::size_t i = 0; i < dbCells.size(); ++i) add32(p, 0);
  appendRecord(idx.bytes, rt::Index, p);
  std::optional<std::uint32_t> defCol;
  if (sc.defColWidth) defCol = sc.defColWidth->pos;
  idx.fill = [this, blockPtr, dbCells, ibXf, firstDb, defCol](Patch& self) {
    const Patch& blk = *blockPtr;
    for (std::size_t i = 0; i < dbCells.size(); ++i)
      put32(self.bytes.data() + kRecordHeader + firstDb + 4 * i, static_cast<std::uint32_t>(blk.newStart + dbCells[i]));
    if (defCol) put32(self.bytes.data() + kRecordHeader + ibXf, static_cast<std::uint32_t>(newPosition(*defCol)));
  };
  return idxPtr;
}

}  // namespace vexa::biff
