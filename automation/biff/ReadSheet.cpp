// Reading a worksheet: its cells into the cell store (one header reader for
// every cell record, then what each kind holds), and its formulas into the
// formula engine, which reads the records again without building cells.
#include <algorithm>
#include <cmath>

#include "automation/biff/WorkbookImpl.h"

namespace vexa::biff {

namespace {

double decodeRk(std::uint32_t rk) {
  constexpr std::uint32_t kInteger = 2, kHundredths = 1, kFlags = 3;
  double v;
  if (rk & kInteger) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & ~kFlags) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & kHundredths) ? v / 100 : v;
}

Variant errorValue(std::uint8_t code) {
  return Variant::error(isValidError(code) ? static_cast<ErrorCode>(code) : ErrorCode::NA);
}

// A record and the CONTINUE records right after it, up to `end`.
std::vector<std::span<const std::uint8_t>> continued(std::span<const std::uint8_t> s, std::span<const std::uint8_t> first,
                                                     std::size_t after, std::uint32_t end) {
  std::vector<std::span<const std::uint8_t>> segs{first};
  RecordCursor cur(s, after);
  while (cur.pos() < end) {
    Record c = cur.next();
    if (c.type != rt::Continue) break;
    segs.emplace_back(c.payload(s), c.size);
  }
  return segs;
}

std::string readStringRecord(const ParsedFile& f, const Record& r, std::size_t after, std::uint32_t end) {
  auto s = f.stream;
  if (f.biff == 8) {
    ContinuedReader in(continued(s, {r.payload(s), r.size}, after, end));
    return readUnicodeString(in, true);
  }
  Reader in(r.payload(s), r.size);
  return readByteString(in, true, f.textCodepage());
}

// How many cells the records of [from, end) hold at most, read off their
// headers: room for them all is taken at once, since growing by doubling
// would, for a sheet of a large table, hold the cells twice over and leave
// a third of the room unused for the rest of the run. Embedded substreams
// (charts) count too; an overestimate only leaves room unused.
std::size_t cellRecordCount(std::span<const std::uint8_t> s, std::size_t from, std::size_t end) {
  std::size_t count = 0;
  for (std::size_t at = from; at + kRecordHeader <= end && at + kRecordHeader <= s.size();) {
    const std::uint16_t size = get16(s.data() + at + kRecordSizeAt);
    count += cellsIn(get16(s.data() + at), size);
    at += kRecordHeader + static_cast<std::size_t>(size);
  }
  return count;
}

// One worksheet's records, from its BOF to its EOF, into its cells.
class SheetReader {
 public:
  SheetReader(const ParsedFile& f, int sheet, SheetCells& sc)
      : f_(f), s_(f.stream), sh_(f.sheets[sheet]), sc_(sc), cur_(f.stream, f.sheets[sheet].bofPos) {}

  void run() {
    sc_.cells.reserve(cellRecordCount(s_, sh_.bofPos, sh_.end));
    cur_.next();
    int depth = 1;
    while (cur_.pos() < sh_.end) {
      Record r = cur_.next();
      if (r.type == rt::Bof) ++depth;
      if (depth > 1) {
        if (r.type == rt::Eof) --depth;
        if (sc_.blockBegin != kNone) pendingUnknown_.push_back(r);
        continue;
      }
      if (r.type == rt::Eof) {
        sc_.eofPos = r.pos;
        break;
      }
      if (!placeInBlock(r)) continue;
      try {
        read(r);
      } catch (const FormatError&) {
        throw FormatError("лист «" + sh_.name + "»: запись ячейки повреждена (смещение " + std::to_string(r.pos) + ")");
      }
    }
    settleCells();
    // What followed the last cell record is outside the block.
    if (sc_.blockBegin != kNone) sc_.blockEnd = lastBlockRecordEnd_;
  }

 private:
  // Where the records that follow a cell's record go while a sheet is read:
  // after the last cell read, in front of what followed an earlier record of
  // the same cell (`insertAt`), so that a record's own STRING comes right
  // after it when the cell is written.
  struct TrailerPlace {
    std::uint32_t key = kNone;
    std::size_t insertAt = kAppend;
    static constexpr std::size_t kAppend = static_cast<std::size_t>(-1);
  };

  // The cell block: from the first record of it to the last; what lies
  // between that is not of it stays with the cell before. False for a
  // CONTINUE of the block's last record, which is kept with that record and
  // needs no further reading.
  bool placeInBlock(const Record& r) {
    if (isCellBlockRecord(r.type)) {
      if (sc_.blockBegin == kNone) sc_.blockBegin = r.pos;
      for (const Record& u : pendingUnknown_) attach(u);
      pendingUnknown_.clear();
      lastBlockRecordEnd_ = r.end();
    } else if (r.type == rt::Continue && sc_.blockBegin != kNone && lastBlockRecordEnd_ == r.pos) {
      // The rest of the record before it (a long STRING): it stays with that record.
      attach(r);
      lastBlockRecordEnd_ = r.end();
      return false;
    } else if (sc_.blockBegin != kNone) {
      // Kept until it is known whether the block goes on.
      pendingUnknown_.push_back(r);
    }
    return true;
  }

  void read(const Record& r) {
    if (isCellRecord(r.type)) {
      readCell(r);
      return;
    }
    const std::uint8_t* q = r.payload(s_);
    switch (r.type) {
      case rt::Dimensions: sc_.dimensions = r; break;
      case rt::Index: sc_.index = r; break;
      case rt::DefColWidth: sc_.defColWidth = r; break;
      case rt::Window2: if (!sc_.window2) sc_.window2 = r; break;
      case rt::DefaultRowHeight:
        if (r.size >= layout::DefaultRowHeight::size) sc_.defaultRowHeight = get16(q + layout::DefaultRowHeight::height);
        break;
      case rt::ColInfo: {
        using layout::ColInfoRecord;
        if (r.size >= ColInfoRecord::size)
          sc_.colInfo.push_back(ColInfo{get16(q + ColInfoRecord::first), get16(q + ColInfoRecord::last), get16(q + ColInfoRecord::xf)});
        break;
      }
      case rt::Row:
        if (r.size >= layout::RowRecord::size) sc_.rows.record(get16(q + layout::RowRecord::row), r.pos);
        break;
      case rt::DbCell: ++sc_.dbCells; break;
      case rt::String: case rt::ShrFmla: case rt::ShrFmla5: case rt::Array: case rt::Table:
        attach(r);
        break;
      default: break;
    }
  }

  // Every cell record opens with the cell's row and column; all but MULRK
  // and MULBLANK, which hold a row of cells, go on with the cell's format.
  void readCell(const Record& r) {
    Reader in(r.payload(s_), r.size);
    const int row = in.u16(), col = in.u16();
    if (r.type == rt::MulRk || r.type == rt::MulBlank) {
      readCells(r, in, row, col);
      return;
    }
    Cell c = cellOf(r, in.u16());
    switch (r.type) {
      case rt::Number: c.value = numberIn(c.xf, in.f64()); break;
      case rt::Rk: c.value = numberIn(c.xf, decodeRk(in.u32())); break;
      case rt::Blank: c.blank = true; break;
      case rt::LabelSst: {
        std::uint32_t isst = in.u32();
        c.value = Variant::text(isst < f_.sst.size() ? f_.sst[isst] : std::string());
        c.sstText = true;
        break;
      }
      case rt::Label: case rt::RString: c.value = Variant::text(labelText(r, in)); break;
      case rt::BoolErr: {
        std::uint8_t v = in.u8();
        std::uint8_t isError = in.u8();
        c.value = isError ? errorValue(v) : Variant::boolean(v != 0);
        break;
      }
      default:  // FORMULA under any of its numbers
        if (r.size < layout::FormulaRecord::tokens) truncated();
        c.formula = true;
        c.value = formulaResult(f_, r.payload(s_), cur_.pos(), sh_.end);
        break;
    }
    putCell(row, col, std::move(c));
  }

  // MULRK and MULBLANK: one entry per cell from the first column on.
  void readCells(const Record& r, Reader& in, int row, int col) {
    const std::size_t n = cellsIn(r.type, r.size);
    for (std::size_t i = 0; i < n && col + static_cast<int>(i) <= kLastKeyColumn; ++i) {
      Cell c = cellOf(r, in.u16());
      if (r.type == rt::MulRk) c.value = numberIn(c.xf, decodeRk(in.u32()));
      else c.blank = true;
      c.mulIndex = static_cast<std::uint16_t>(i);
      putCell(row, col + static_cast<int>(i), std::move(c));
    }
  }

  static Cell cellOf(const Record& r, std::uint16_t xf) {
    Cell c;
    c.xf = xf;
    c.srcPos = r.pos, c.srcType = r.type;
    return c;
  }

  Variant numberIn(std::uint16_t xf, double d) const { return f_.xfIsDate(xf) ? Variant::date(d) : Variant::number(d); }

  std::string labelText(const Record& r, Reader& in) const {
    if (f_.biff != 8) return readByteString(in, true, f_.textCodepage());
    // A BIFF8 LABEL may go on in CONTINUE records.
    using layout::CellHeader;
    ContinuedReader cin(continued(s_, {r.payload(s_) + CellHeader::size, static_cast<std::size_t>(r.size - CellHeader::size)},
                                  cur_.pos(), sh_.end));
    // What follows the text (rich-text runs, phonetic data) is not needed.
    const StringHeader h = readStringHeader(cin, true);
    return cin.chars(h.chars, h.wide);
  }

  void attach(const Record& r) {
    if (lastCell_.key == kNone) {
      sc_.blockLead.push_back(r);
      return;
    }
    std::vector<Record>& to = sc_.trailers[lastCell_.key];
    if (lastCell_.insertAt == TrailerPlace::kAppend) to.push_back(r);
    else to.insert(to.begin() + static_cast<std::ptrdiff_t>(lastCell_.insertAt++), r);
  }

  void putCell(int row, int col, Cell cell) {
    std::uint32_t key = keyOf(row, col);
    // Records come in row order as a rule: a cell after the last one goes in
    // at the end; any other waits for the end of the sheet (settleCells).
    const bool inOrder = sc_.cells.empty() || key > sc_.cells.back().key;
    if (inOrder)
      sc_.cells.append(key, std::move(cell));
    else
      sc_.cells.addLate(key, std::move(cell));
    sc_.lookup.invalidate();
    lastCell_ = TrailerPlace{key};
    // A cell stored before (only a record out of order can be): what followed
    // its earlier record stays with the cell, behind what follows this
    // record, except a STRING there, which was that record's text result:
    // written after this one, it would become this record's result in the
    // saved file.
    if (inOrder) return;
    if (auto t = sc_.trailers.find(key); t != sc_.trailers.end()) {
      std::vector<Record>& kept = t->second;
      std::size_t n = 0;
      bool dropping = false;  // a STRING's CONTINUE records go with it
      for (const Record& r : kept) {
        if (r.type == rt::String) dropping = true;
        else if (r.type != rt::Continue) dropping = false;
        if (!dropping) kept[n++] = r;
      }
      kept.resize(n);
      lastCell_.insertAt = 0;
    }
  }

  void settleCells() {
    sc_.rows.settle();
    // A cell stored twice: the later record counts, as in Excel. A MULRK or
    // MULBLANK that loses a cell so can no longer be written whole.
    SheetCells& sc = sc_;
    sc_.cells.settle([&sc](const Cell& old) {
      if (old.srcPos != kNone && (old.srcType == rt::MulRk || old.srcType == rt::MulBlank))
        sc.brokenMul.insert(old.srcPos);
    });
  }

  const ParsedFile& f_;
  std::span<const std::uint8_t> s_;
  const SheetInfo& sh_;
  SheetCells& sc_;
  RecordCursor cur_;
  TrailerPlace lastCell_;
  std::uint32_t lastBlockRecordEnd_ = kNone;
  std::vector<Record> pendingUnknown_;  // non-cell records inside the block, kept until it is known whether the block goes on
};

}  // namespace

void readSheet(const ParsedFile& f, int sheet, SheetCells& sc) {
  sc.decoded = true;
  sc.defaultRowHeight = f.defaultRowHeight;
  if (!f.sheets[sheet].isWorksheet()) return;
  SheetReader(f, sheet, sc).run();
}

Variant formulaResult(const ParsedFile& f, const std::uint8_t* q, std::size_t next, std::uint32_t end) {
  using layout::FormulaRecord;
  if (get16(q + FormulaRecord::resultMarker) != FormulaRecord::kNotANumber)
    return Variant::number(getF64(q + FormulaRecord::result));
  const std::uint8_t value = q[FormulaRecord::resultValue];
  switch (static_cast<layout::ResultKind>(q[FormulaRecord::resultKind])) {
    case layout::ResultKind::Boolean: return Variant::boolean(value != 0);
    case layout::ResultKind::Error: return errorValue(value);
    case layout::ResultKind::EmptyText: return Variant::text("");
    case layout::ResultKind::Text: {
      // In the STRING record that follows, after any SHRFMLA, ARRAY or TABLE of the same cell.
      auto s = f.stream;
      RecordCursor cur(s, next);
      while (cur.pos() < end) {
        Record r = cur.next();
        if (r.type == rt::ShrFmla || r.type == rt::ShrFmla5 || r.type == rt::Array || r.type == rt::Table) continue;
        if (r.type != rt::String) break;
        return Variant::text(readStringRecord(f, r, cur.pos(), end));
      }
      return Variant::text("");
    }
  }
  return Variant::number(getF64(q + FormulaRecord::result));
}

// Counted as loading reads them (the sheet's own, whole), so that the room
// made for them is never more than they take: a damaged file gets none for free.
std::size_t formulaRecordCount(std::span<const std::uint8_t> s, std::size_t bofPos, std::size_t end) {
  std::size_t count = 0;
  int depth = 0;
  for (std::size_t at = bofPos; at + kRecordHeader <= end && at + kRecordHeader <= s.size();) {
    const std::uint16_t type = get16(s.data() + at), size = get16(s.data() + at + kRecordSizeAt);
    if (type == rt::Bof) ++depth;
    else if (type == rt::Eof && --depth == 0) break;
    else if (depth == 1 && size >= layout::FormulaRecord::tokens && isFormulaRecord(type)) ++count;
    at += kRecordHeader + static_cast<std::size_t>(size);
  }
  return count;
}

void WorkbookImpl::decode(int sheet, SheetCells& sc) const {
  try {
    if (!p_->holdsSheet(sheet)) readMore(sheet);
    readSheet(*p_, sheet, sc);
  } catch (const FormatError& e) {
    // A sheet read only up to its damaged record must not be used: a
    // write would save the cells read so far in place of the whole cell
    // block, and the rest of the sheet would be lost. It stays refused,
    // and its bytes are saved as they came.
    sc = SheetCells{};
    sc.decoded = true;
    sc.damage = e.what();
  }
}

namespace {

// Tokens, then what follows them in the record (array constants).
std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> tokensOf(const std::uint8_t* q, std::size_t size,
                                                                                std::size_t countAt, std::size_t tokensAt) {
  const std::size_t have = std::min<std::size_t>(get16(q + countAt), size - tokensAt);
  return {std::span<const std::uint8_t>(q + tokensAt, have), std::span<const std::uint8_t>(q + tokensAt + have, size - tokensAt - have)};
}

formula::CellRange rangeOf(const std::uint8_t* q) {
  using layout::FormulaRange;
  return formula::CellRange{get16(q + FormulaRange::firstRow), q[FormulaRange::firstColumn], get16(q + FormulaRange::lastRow),
                            q[FormulaRange::lastColumn]};
}

}  // namespace

// Feeds every formula to the engine without building cell objects.
void WorkbookImpl::loadFormulas() {
  using layout::CellHeader;
  using layout::FormulaRecord;
  auto s = stream();
  std::size_t expected = 0;
  for (int sheet = 0; sheet < sheetCount(); ++sheet) {
    const SheetInfo& sh = p_->sheets[sheet];
    if (sh.isWorksheet()) expected += formulaRecordCount(s, sh.bofPos, sh.end);
  }
  engine_.expectFormulas(expected);
  for (int sheet = 0; sheet < sheetCount(); ++sheet) {
    const SheetInfo& sh = p_->sheets[sheet];
    if (!sh.isWorksheet()) continue;
    RecordCursor cur(s, sh.bofPos);
    cur.next();
    int depth = 1;
    std::uint32_t highestFormula = kNone;  // the highest cell key of a formula so far
    while (cur.pos() < sh.end) {
      Record r = cur.next();
      if (r.type == rt::Bof) { ++depth; continue; }
      if (r.type == rt::Eof) { if (--depth == 0) break; continue; }
      if (depth != 1) continue;
      const std::uint8_t* q = r.payload(s);
      if (isCellRecord(r.type) && !isFormulaRecord(r.type) && r.size >= CellHeader::xf) {
        // A constant stored after a formula of its cell replaces it, as it
        // does among the cells. Only a record out of order can: in order,
        // every cell comes after every formula read so far.
        const int row = get16(q + CellHeader::row), first = get16(q + CellHeader::column);
        if (highestFormula != kNone && keyOf(row, first) <= highestFormula) {
          const int last = first + static_cast<int>(cellsIn(r.type, r.size)) - 1;
          for (int col = first; col <= last && col <= kLastKeyColumn; ++col)
            engine_.dropFormula(formula::CellAddress{sheet, row, col});
        }
        if (r.type == rt::LabelSst && r.size >= layout::LabelSst::size)
          highestSstReference_ = std::max<std::int64_t>(highestSstReference_, get32(q + layout::LabelSst::index));
        continue;
      }
      if (isFormulaRecord(r.type)) {
        if (r.size < FormulaRecord::tokens) continue;
        int row = get16(q + CellHeader::row), col = get16(q + CellHeader::column);
        highestFormula = highestFormula == kNone ? keyOf(row, col) : std::max(highestFormula, keyOf(row, col));
        auto [tokens, extra] = tokensOf(q, r.size, FormulaRecord::tokenCount, FormulaRecord::tokens);
        Variant stored = formulaResult(*p_, q, cur.pos(), sh.end);
        engine_.addFormula(formula::CellAddress{sheet, row, col}, tokens, stored, extra);
      } else if ((r.type == rt::ShrFmla || r.type == rt::ShrFmla5) && r.size >= layout::SharedFormula::tokens) {
        auto [tokens, extra] = tokensOf(q, r.size, layout::SharedFormula::tokenCount, layout::SharedFormula::tokens);
        engine_.addSharedFormula(sheet, rangeOf(q), tokens, extra);
      } else if (r.type == rt::Array && r.size >= layout::ArrayFormula::tokens) {
        auto [tokens, extra] = tokensOf(q, r.size, layout::ArrayFormula::tokenCount, layout::ArrayFormula::tokens);
        engine_.addArrayFormula(sheet, rangeOf(q), tokens, extra);
      }
    }
  }
}

}  // namespace vexa::biff
