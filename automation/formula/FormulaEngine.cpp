// The formula engine: token arrays compiled into expression trees over one
// node pool, lazy evaluation with a dependency index, recalculation after
// writes.
#include "automation/formula/FormulaEngine.h"

#include <algorithm>
#include <array>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <queue>
#include <unordered_map>

#include "automation/ByteOrder.h"
#include "automation/Codepage.h"
#include "automation/formula/CellMap.h"
#include "automation/formula/CopyOnWrite.h"
#include "automation/formula/Internal.h"
#include "automation/formula/functions/Library.h"

namespace vexa::formula {

using namespace detail;

namespace {

std::uint64_t cellKey(int sheet, int row, int col) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(sheet)) << 40) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row) & 0xFFFFFF) << 16) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(col) & 0xFFFF));
}
template <class Map>
typename Map::mapped_type valueOr(const Map& m, int key, typename Map::mapped_type otherwise) {
  auto it = m.find(key);
  return it == m.end() ? otherwise : it->second;
}
std::uint64_t colKey(int sheet, int col) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(sheet)) << 32) | static_cast<std::uint32_t>(col);
}
// Ranges are indexed by blocks of rows within a column, so that a write
// meets only the ranges near it: a column read by a running SUM on every
// row holds hundreds of ranges, and scanning them all for every cell made
// marking a chain of formulas quadratic.
constexpr int kBlockShift = 6;
constexpr int kMaxBlocks = 16;  // taller ranges stay in the per-column list
std::uint64_t blockKey(int sheet, int col, int block) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(sheet)) << 40) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(col) & 0xFFFF) << 16) |
         static_cast<std::uint32_t>(block & 0xFFFF);
}

enum class State : std::uint8_t { Clean, Stale, Evaluating };

struct Definition {  // a SHRFMLA or ARRAY record
  int sheet;
  CellRange range;
  std::vector<std::uint8_t> rgce, extra;
  bool array;
};

// A formula as loading left it: the same in every copy of the engine, so
// shared by them (see CopyOnWrite), where copying it was a megabyte and a
// half per design for a large template.
struct FormulaShape {
  CellAddress at;
  std::int32_t root = -1;
  std::int32_t arrayDef = -1;          // member of an array formula: the ARRAY definition
  std::uint32_t deps0 = 0, depsN = 0;  // precedent areas in the engine's pool
  bool isVolatile = false;
  bool volatileInput = false;  // reads, directly or not, a volatile formula
};

// What recalculation changes: each copy's own.
struct Formula {
  State state = State::Clean;
  bool evaluable = false;  // falls to false when evaluating meets what is not computed
  bool removed = false;
  std::uint32_t dfsMark = 0;
  Variant current;
  // The stored result and, when the formula cannot be evaluated, why are
  // kept beside: rarely read, they would only weigh on every copy.
};

// A formula's tokens as stored, needed only until it is compiled.
struct Tokens {
  std::vector<std::uint8_t> rgce, extra;
};

struct RangeDep {
  Area area;
  std::vector<std::int32_t> formulas;
};

// One precedent area on one sheet, in the grid's own widths (rows below
// 65536, columns below 256: what tokens hold and offsets wrap to): a large
// workbook has several per formula, kept for the run by the template.
struct Dep {
  std::int32_t sheet = 0;
  std::uint16_t r1 = 0, r2 = 0;
  std::uint8_t c1 = 0, c2 = 0;
  std::int32_t range = -1;  // its RangeDep; -1 for a single cell
  Dep(const Area& a, std::int32_t rangeDep)
      : sheet(a.sheet1),
        r1(static_cast<std::uint16_t>(a.r1)),
        r2(static_cast<std::uint16_t>(a.r2)),
        c1(static_cast<std::uint8_t>(a.c1)),
        c2(static_cast<std::uint8_t>(a.c2)),
        range(rangeDep) {}
  Area area() const { return Area{sheet, sheet, r1, c1, r2, c2}; }
};

Variant toVariant(const Val& v) {
  switch (v.t) {
    case Val::T::Num:
      if (!std::isfinite(v.n)) return Variant::error(ErrorCode::Num);
      return Variant::number(v.n == 0 ? 0.0 : v.n);
    case Val::T::Str: return Variant::text(v.s);
    case Val::T::Bool: return Variant::boolean(v.n != 0);
    case Val::T::Err: return Variant::error(v.e);
    default: return Variant::number(0);
  }
}

Val fromVariant(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::Number:
    case Variant::Kind::Date:
    case Variant::Kind::Currency: return Val::num(v.asNumber());
    case Variant::Kind::Text: return Val::str(v.asText());
    case Variant::Kind::Boolean: return Val::boolean(v.asBoolean());
    case Variant::Kind::Error: return Val::err(v.asError());
    default: return Val();
  }
}

// Tokens are read to their end or to the first short read, after which the
// formula is refused.
using Reader = LittleEndianReader<ReadOnShort>;

}  // namespace

struct FormulaEngine::Impl : Context {
  const WorkbookView* wb;  // a pointer, so that a copy of the engine can serve another view
  Locale loc;
  int biff = 8;
  bool d1904 = false;

  std::vector<Formula> formulas;
  CopyOnWrite<std::vector<FormulaShape>> shapes;  // by formula, beside `formulas`
  CopyOnWrite<std::vector<Variant>> stored;  // by formula: the result the file holds
  // By formula: why it cannot be evaluated, for those that cannot.
  std::unordered_map<std::int32_t, std::string> reasons;
  std::vector<Tokens> tokens;  // beside `formulas` while loading
  CopyOnWrite<CellMap> byCell;  // while loading: see liveFormulaAt
  CopyOnWrite<std::vector<Definition>> defs;
  CopyOnWrite<std::unordered_map<std::uint64_t, std::vector<std::int32_t>>> defsByKeyCell;

  // Node pool of every compiled tree.
  CopyOnWrite<std::vector<Node>> nodes;
  CopyOnWrite<std::vector<std::uint32_t>> kids;
  CopyOnWrite<std::vector<std::string>> strings;
  CopyOnWrite<std::vector<double>> numbers;
  CopyOnWrite<std::vector<Area>> areas;
  CopyOnWrite<std::vector<Array>> arrays;
  CopyOnWrite<std::unordered_map<int, std::int32_t>> nameRoots;  // -2 while being compiled
  CopyOnWrite<std::unordered_map<int, bool>> nameEvaluable;
  CopyOnWrite<std::unordered_map<int, bool>> nameVolatile;
  CopyOnWrite<std::unordered_map<int, std::string>> nameReason;

  // Dependencies.
  CopyOnWrite<std::vector<Dep>> depPool;
  std::uint64_t generation = 1;  // advances whenever formulas become stale
  // By ARRAY record: the array its formula gave in the generation it was
  // computed, so that each cell of the range takes its element instead of
  // computing the whole array again (an MMULT over a range, cells times the work).
  struct ArrayResult {
    std::uint64_t generation = 0;
    Val value;
    const char* why = nullptr;
  };
  std::unordered_map<std::int32_t, ArrayResult> arrayResults;
  // (cell, formula reading it), sorted once loading is done: one flat array
  // instead of a vector per cell.
  CopyOnWrite<std::vector<std::pair<std::uint64_t, std::int32_t>>> cellDeps;
  CopyOnWrite<std::vector<RangeDep>> rangeDeps;
  CopyOnWrite<std::unordered_map<std::uint64_t, std::vector<std::int32_t>>> rangesByColumn;  // the tall ones
  CopyOnWrite<std::unordered_map<std::uint64_t, std::vector<std::int32_t>>> rangesByBlock;
  CopyOnWrite<std::unordered_map<std::uint64_t, std::vector<std::pair<int, std::int32_t>>>> formulasByColumn;
  // The same by position (sheet * 256 + column), for the 256 columns of a
  // sheet: an index instead of a hash lookup for every column of every range.
  CopyOnWrite<std::vector<std::vector<std::pair<int, std::int32_t>>>> columnFormulas;
  const std::vector<std::pair<int, std::int32_t>>* formulasInColumn(int sheet, int col) const {
    if (sheet >= 0 && col >= 0 && col < 256) {
      const std::size_t i = static_cast<std::size_t>(sheet) * 256 + static_cast<std::size_t>(col);
      if (i < columnFormulas.size()) return columnFormulas[i].empty() ? nullptr : &columnFormulas[i];
    }
    auto it = formulasByColumn.find(colKey(sheet, col));
    return it == formulasByColumn.end() ? nullptr : &it->second;
  }
  // The formula at a cell, or -1: through the column's formulas by row, which
  // the neighbouring reads keep in the cache, where the cell index would be a
  // cache miss per operand. A column of formulas on consecutive rows (the
  // usual table) finds the row at its place at once.
  std::int32_t formulaAt(int sheet, int row, int col) const {
    const auto* rows = formulasInColumn(sheet, col);
    if (!rows) return -1;
    const long long guess = static_cast<long long>(row) - rows->front().first;
    if (guess >= 0 && guess < static_cast<long long>(rows->size()) && (*rows)[static_cast<std::size_t>(guess)].first == row)
      return (*rows)[static_cast<std::size_t>(guess)].second;
    auto it = std::lower_bound(rows->begin(), rows->end(), std::make_pair(row, std::numeric_limits<std::int32_t>::min()));
    return it != rows->end() && it->first == row ? it->second : -1;
  }
  // The formula in the cell, -1 for none (or one removed since). While
  // loading, the map by cell finds it; once loaded, the per-column lists,
  // which the map would only duplicate (a megabyte for a large workbook,
  // kept for the run by the template), so the map is dropped then.
  std::int32_t liveFormulaAt(int sheet, int row, int col) const {
    std::int32_t i = -1;
    if (loaded) {
      i = formulaAt(sheet, row, col);
    } else if (auto it = byCell.find(cellKey(sheet, row, col)); it != byCell.end()) {
      i = it->second;
    }
    return i >= 0 && !formulas[i].removed ? i : -1;
  }
  CopyOnWrite<std::vector<std::int32_t>> volatiles;
  // Every formula after the formulas it reads, as far as the references
  // written in them tell; members of cycles and what reads them are left to
  // the walk of ensureFresh. Empty when the graph was too large to order.
  CopyOnWrite<std::vector<std::int32_t>> order;
  CopyOnWrite<std::vector<std::int32_t>> unordered;  // the formulas `order` leaves out
  // The edges of that order, by source (formulas, then ranges): who reads
  // each formula and each range. Empty when there is no order.
  CopyOnWrite<std::vector<std::uint32_t>> readersStart, readers;
  // Per range, the generation in which every formula inside was last seen up
  // to date; spares walks over big ranges that many formulas read.
  std::vector<std::uint64_t> rangeClean;
  std::vector<std::uint32_t> rangeMark;  // ranges met by the marking walk in progress
  std::uint32_t markEpoch = 0;
  std::vector<std::uint32_t> markStack;
  // Per sheet, the columns holding at least one formula (bit per column).
  CopyOnWrite<std::vector<std::array<std::uint64_t, 4>>> formulaColumns;
  bool constantsInPlace = false;
  bool loaded = false;
  std::uint32_t dfsEpoch = 0;

  // Evaluation context.
  CellAddress hostCell;
  bool arrayMode = false;
  int nameDepth = 0;
  const char* unsupportedWhy = nullptr;

  Impl(const WorkbookView& w, Locale l) : wb(&w), loc(std::move(l)) {}

  // ---------------------------------------------------------------- Context
  Val cell(int sheet, int row, int col) override {
    // Most operands are constants in columns without a single formula: the
    // formula index, a cache miss each time, is not asked about them.
    const bool formulaColumn = sheet < 0 || col < 0 || col >= 256 || static_cast<std::size_t>(sheet) >= formulaColumns.size() ||
                               (formulaColumns[sheet][col >> 6] >> (col & 63) & 1);
    if (formulaColumn) {
      const std::int32_t i = formulaAt(sheet, row, col);
      if (i >= 0) {
        const double fast = fastOf(i);
        if (!std::isnan(fast)) return Val::num(fast);
        if (!formulas[i].removed) return fromVariant(resultOf(i));
      }
    }
    if (constantsInPlace) {
      double number;
      const int kind = wb->constantNumber(sheet, row, col, number);
      if (kind == 1) return Val::num(number);
      if (kind == 0) return Val();
      const Variant* v = wb->constantInPlace(sheet, row, col);
      return v ? fromVariant(*v) : Val();
    }
    return fromVariant(wb->constantValue(sheet, row, col));
  }
  void forEachCell(const Area& a, const std::function<void(int, int, int, const Val&)>& f) override {
    const long long areaCells = static_cast<long long>(a.r2 - a.r1 + 1) * (a.c2 - a.c1 + 1);
    for (int s = a.sheet1; s <= a.sheet2; ++s) {
      // An area that is all formulas (a running sum over the rows above)
      // holds no constant to look for: counted first, so that the order of
      // the visits, and with it the rounding of a sum, stays as it was.
      bool allFormulas = false;
      if (areaCells <= 4096) {
        long long inside = 0;
        for (int c = a.c1; c <= a.c2; ++c) {
          const auto* rows = formulasInColumn(s, c);
          if (!rows) break;
          auto lo = std::lower_bound(rows->begin(), rows->end(), std::make_pair(a.r1, std::int32_t(-1)));
          // A column's formulas by row: as many as rows in the range only if each row has one.
          auto hi = lo + std::min<std::ptrdiff_t>(rows->end() - lo, a.r2 - a.r1 + 1);
          if (hi == lo || (hi - 1)->first > a.r2) break;
          if (removedCount == 0) inside += hi - lo;  // no need to look at each formula's record
          else for (; lo != hi; ++lo) inside += !formulas[lo->second].removed;
        }
        allFormulas = inside == areaCells;
      }
      if (!allFormulas)
        wb->forEachConstant(s, CellRange{a.r1, a.c1, a.r2, a.c2},
                           [&](int r, int c, const Variant& v) { f(s, r, c, fromVariant(v)); });
      for (int c = a.c1; c <= a.c2; ++c) {
        const auto* found = formulasInColumn(s, c);
        if (!found) continue;
        auto& rows = *found;
        auto lo = std::lower_bound(rows.begin(), rows.end(), std::make_pair(a.r1, std::int32_t(-1)));
        for (; lo != rows.end() && lo->first <= a.r2; ++lo) {
          const double fast = fastOf(lo->second);
          if (!std::isnan(fast)) {
            f(s, lo->first, c, Val::num(fast));
            continue;
          }
          if (formulas[lo->second].removed) continue;
          Val v = fromVariant(resultOf(lo->second));
          f(s, lo->first, c, v);
        }
      }
    }
  }
  CellAddress host() const override { return hostCell; }
  bool isSubtotalCell(int sheet, int row, int col) override {
    const std::int32_t i = liveFormulaAt(sheet, row, col);
    if (i < 0 || shapes[i].root < 0) return false;
    return callsFunction(static_cast<std::uint32_t>(shapes[i].root), kFnSubtotal);
  }
  bool callsFunction(std::uint32_t idx, int fn) const {
    const Node& n = nodes[idx];
    if (n.op == Op::Func && n.fn == fn) return true;
    for (int k = 0; k < n.nk; ++k)
      if (callsFunction(kids[n.k0 + k], fn)) return true;
    return false;
  }
  void unsupported(const char* why) override {
    if (!unsupportedWhy) unsupportedWhy = why;
  }
  bool inArrayFormula() const override { return arrayMode; }
  bool arrayResultWanted() const override { return callWantsArray; }
  bool callWantsArray = false;
  bool date1904() const override { return d1904; }
  const Locale& locale() const override { return loc; }
  int sheetCount() const override { return wb->sheetCount(); }
  std::string sheetName(int s) const override { return wb->sheetName(s); }
  int findSheet(const std::string& name) const override {
    for (int s = 0; s < wb->sheetCount(); ++s)
      if (equalsIgnoreCase(wb->sheetName(s), name)) return s;
    return -1;
  }
  // Lines of lookup tables that hold no formulas stay valid until a
  // constant inside changes. Copies of one engine (one template opened once
  // per design) share the lines that none of them changed, so that a large
  // table is read into a line once, not once per design: a line stands for
  // every copy that has changed nothing inside it since the copies parted,
  // and goes to the shared cache only when its builder has not either.
  struct CachedLine {
    Area area;
    std::shared_ptr<LookupLine> line;
  };
  using LineCache = std::unordered_map<std::uint64_t, std::vector<CachedLine>>;
  std::shared_ptr<LineCache> sharedLines = std::make_shared<LineCache>();
  LineCache ownLines;  // lines over cells this engine changed
  // Cells this engine changed (constants written, formulas removed), by sheet.
  std::unordered_map<int, std::vector<std::pair<int, int>>> changedCells;
  bool changedInside(const Area& a) const {
    auto it = changedCells.find(a.sheet1);
    if (it == changedCells.end()) return false;
    for (const auto& [r, c] : it->second)
      if (r >= a.r1 && r <= a.r2 && c >= a.c1 && c <= a.c2) return true;
    return false;
  }
  static std::shared_ptr<LookupLine> findLine(const LineCache& cache, std::uint64_t key, const Area& sub, int length) {
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    for (const CachedLine& c : it->second)
      if (c.area.sheet1 == sub.sheet1 && c.area.r1 == sub.r1 && c.area.c1 == sub.c1 && c.area.r2 == sub.r2 &&
          c.area.c2 == sub.c2 && c.line->length == length)
        return c.line;
    return nullptr;
  }
  std::shared_ptr<LookupLine> lookupLine(const Val& src, bool byRow, int index) override {
    if (!src.isRef() || src.ref->empty() || (*src.ref)[0].sheet1 != (*src.ref)[0].sheet2)
      return buildLookupLine(*this, src, byRow, index);
    const Area& a = (*src.ref)[0];
    Area sub = byRow ? Area{a.sheet1, a.sheet1, a.r1 + index, a.c1, a.r1 + index, a.c2}
                     : Area{a.sheet1, a.sheet1, a.r1, a.c1 + index, a.r2, a.c1 + index};
    std::uint64_t key = (cellKey(sub.sheet1, sub.r1, sub.c1) * 1000003ULL) ^ cellKey(0, sub.r2, sub.c2) ^ (byRow ? 1 : 0);
    const int length = byRow ? a.cols() : a.rows();
    const bool changed = changedInside(sub);
    if (auto line = findLine(changed ? ownLines : *sharedLines, key, sub, length)) return line;
    auto line = buildLookupLine(*this, src, byRow, index);
    bool formulasInside = false;
    forEachFormulaIn(sub, [&](std::int32_t) { formulasInside = true; });
    if (!formulasInside) (changed ? ownLines : *sharedLines)[key].push_back(CachedLine{sub, line});
    return line;
  }
  void dropCachedLines(const CellAddress& at) {
    auto& cells = changedCells[at.sheet];
    if (std::find(cells.begin(), cells.end(), std::make_pair(at.row, at.column)) == cells.end())
      cells.emplace_back(at.row, at.column);
    for (auto it = ownLines.begin(); it != ownLines.end();) {
      auto& v = it->second;
      v.erase(std::remove_if(v.begin(), v.end(),
                             [&](const CachedLine& c) {
                               return c.area.sheet1 == at.sheet && at.row >= c.area.r1 && at.row <= c.area.r2 &&
                                      at.column >= c.area.c1 && at.column <= c.area.c2;
                             }),
              v.end());
      it = v.empty() ? ownLines.erase(it) : std::next(it);
    }
  }

  std::optional<Val> nameValue(const std::string& name) override {
    for (int i = 1;; ++i) {
      const DefinedName* dn = wb->definedName(i);
      if (!dn) break;
      if (dn->isFunction || !equalsIgnoreCase(dn->name, name)) continue;
      if (dn->scopeSheet >= 0 && dn->scopeSheet != hostCell.sheet) continue;
      return evalName(i);
    }
    return std::nullopt;
  }

  // ---------------------------------------------------------------- parsing
  struct ParseState {
    bool evaluable = true, isVolatile = false;
    std::string reason;  // why not, for the developer tool
    int externalNames = 0;  // another workbook's names not used as a function name
    const Variant* stored = nullptr;  // the formula's stored result, when compiling a cell's own formula
    void refuse(std::string why) {
      evaluable = false;
      if (reason.empty()) reason = std::move(why);
    }
  };

  std::uint32_t addNode(const Node& n) {
    nodes.edit().push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  // Reads the array constant of one PtgArray from the extra data.
  bool readArrayConst(Reader& x, Array& out) {
    int cols = x.u8();
    int rows = x.u16();
    // BIFF8 stores both counts minus one. BIFF5 stores them as they are,
    // 0 columns standing for 256 (what a byte cannot hold); a count of no
    // rows, which no array has, is read as one.
    if (biff == 8) {
      cols += 1;
      rows += 1;
    } else {
      if (cols == 0) cols = 256;
      if (rows == 0) rows = 1;
    }
    if (!x.ok()) return false;
    out.rows = rows;
    out.cols = cols;
    for (long k = 0; k < static_cast<long>(rows) * cols; ++k) {
      std::uint8_t t = x.u8();
      Val v;
      switch (t) {
        case 0x00: x.skip(8); break;
        case 0x01: v = Val::num(x.f64()); break;
        case 0x02: {
          if (biff == 8) {
            int cch = x.u16();
            std::uint8_t fl = x.u8();
            v = Val::str(readChars(x, cch, fl & 1));
          } else {
            int cch = x.u8();
            v = Val::str(readChars(x, cch, false));
          }
          break;
        }
        case 0x04: v = Val::boolean(x.u8() != 0); x.skip(7); break;
        case 0x10: v = Val::err(static_cast<ErrorCode>(x.u8())); x.skip(7); break;
        default: return false;
      }
      if (!x.ok()) return false;
      out.v.push_back(std::move(v));
    }
    return true;
  }

  std::string readChars(Reader& x, int cch, bool wide) {
    const std::size_t n = static_cast<std::size_t>(cch);
    const std::uint8_t* p = x.take(wide ? 2 * n : n);
    if (!p) return {};
    // Excel 5.0/95 keeps 8-bit texts in the workbook's code page; BIFF8 keeps
    // them compressed, one byte per character, which is Latin-1.
    return biff == 8 ? storedCharsToUtf8(p, n, wide) : codepageToUtf8(p, n, wb->codePage());
  }

  // Compiles one token array; returns the root node or -1. `host` is the
  // cell for relative (RefN/AreaN) references; `allowExp` is false inside
  // shared/array definitions and names.
  std::int32_t compile(std::span<const std::uint8_t> rgce, std::span<const std::uint8_t> extra,
                       const CellAddress& host, ParseState& ps, bool isName, bool relativeRefs) {
    // Definitions (names, shared and array formulas) keep relative
    // components as offsets, resolved against the cell evaluating them, so
    // that one compiled tree serves every cell of a shared formula.
    Reader r{rgce.data(), rgce.size()};
    Reader x{extra.data(), extra.size()};
    std::vector<std::uint32_t> st;
    const bool b8 = biff == 8;
    auto fail = [&](const char* why = "повреждённая формула") -> std::int32_t {
      ps.refuse(why);
      return -1;
    };
    auto popN = [&](int n, Node& node) -> bool {
      if (n < 0 || static_cast<int>(st.size()) < n) return false;
      node.nk = static_cast<std::uint16_t>(n);
      node.k0 = static_cast<std::uint32_t>(kids.size());
      for (size_t k = st.size() - n; k < st.size(); ++k) kids.edit().push_back(st[k]);
      st.resize(st.size() - n);
      return true;
    };
    // Row and column offsets as stored: signed 16-bit (BIFF5: 14-bit) rows, 8-bit columns.
    auto rowOffset = [&](int raw) { return b8 ? static_cast<std::int16_t>(raw) : ((raw & 0x2000) ? raw - 0x4000 : raw); };
    auto colOffset = [](int raw) { return static_cast<int>(static_cast<std::int8_t>(raw & 0xFF)); };
    // One component: an offset (bit set in `rel`) in definitions, absolute otherwise.
    auto comp = [&](bool relative, bool flagged, int raw, bool row, int& out, std::uint8_t& rel, std::uint8_t bit) {
      if (relative && flagged) {
        out = row ? rowOffset(raw) : colOffset(raw);
        rel |= bit;
      } else {
        out = row ? raw : (raw & 0xFF);
      }
    };
    // Reads a cell reference (row, column) in this version's layout.
    auto readCell = [&](bool relative, Area& a, std::uint8_t& rel) {
      int rw, c;
      bool rowRel, colRel;
      if (b8) {
        rw = r.u16();
        int cf = r.u16();
        rowRel = cf & 0x8000, colRel = cf & 0x4000;
        c = cf & 0x3FFF;
      } else {
        rw = r.u16();
        c = r.u8();
        rowRel = rw & 0x8000, colRel = rw & 0x4000;
        rw &= 0x3FFF;
      }
      comp(relative, rowRel, rw, true, a.r1, rel, 1);
      comp(relative, colRel, c, false, a.c1, rel, 2);
      a.r2 = a.r1, a.c2 = a.c1;
      if (rel & 1) rel |= 4;
      if (rel & 2) rel |= 8;
    };
    auto readArea = [&](bool relative, Area& a, std::uint8_t& rel) {
      int rw1, rw2, c1, c2;
      bool rr1, rr2, cr1, cr2;
      if (b8) {
        rw1 = r.u16(), rw2 = r.u16();
        int cf1 = r.u16(), cf2 = r.u16();
        rr1 = cf1 & 0x8000, cr1 = cf1 & 0x4000, rr2 = cf2 & 0x8000, cr2 = cf2 & 0x4000;
        c1 = cf1 & 0x3FFF, c2 = cf2 & 0x3FFF;
      } else {
        int w1 = r.u16(), w2 = r.u16();
        c1 = r.u8(), c2 = r.u8();
        rr1 = w1 & 0x8000, cr1 = w1 & 0x4000, rr2 = w2 & 0x8000, cr2 = w2 & 0x4000;
        rw1 = w1 & 0x3FFF, rw2 = w2 & 0x3FFF;
      }
      comp(relative, rr1, rw1, true, a.r1, rel, 1);
      comp(relative, cr1, c1, false, a.c1, rel, 2);
      comp(relative, rr2, rw2, true, a.r2, rel, 4);
      comp(relative, cr2, c2, false, a.c2, rel, 8);
      if (rel == 0) {
        if (a.r1 > a.r2) std::swap(a.r1, a.r2);
        if (a.c1 > a.c2) std::swap(a.c1, a.c2);
      }
    };
    // The sheets of a 3-D reference; false for another workbook; a deleted
    // sheet gives s1 = -1.
    int externalIxti = -1;  // the EXTERNSHEET index of the last 3-D reference to another workbook
    auto readSheets = [&](int& s1, int& s2) -> bool {
      if (b8) {
        int ixti = r.u16();
        externalIxti = ixti;
        auto span = wb->externSheet(ixti);
        if (!span && wb->externSheetDeleted(ixti)) {
          s1 = s2 = -1;
          return true;
        }
        if (!span) return false;
        s1 = span->first, s2 = span->last;
        return true;
      }
      int ixals = static_cast<std::int16_t>(r.u16());
      r.skip(8);
      int t1 = r.u16(), t2 = r.u16();
      if (ixals < 0 && t1 != 0xFFFF && t2 != 0xFFFF) {
        s1 = t1, s2 = t2;
        return true;
      }
      if (ixals < 0) {
        auto span = wb->externSheet(-ixals - 1);
        if (!span) return false;
        s1 = span->first, s2 = span->last;
        return true;
      }
      return false;
    };
    auto clsOf = [](std::uint8_t ptg) {
      int c = (ptg >> 5) & 3;
      return c == 1 ? TokClass::Ref : c == 2 ? TokClass::Value : TokClass::Array;
    };
    auto pushArea = [&](const Area& a, TokClass cls, std::uint8_t rel) {
      Node n;
      n.op = Op::Ref;
      n.cls = cls;
      n.rel = rel;
      n.payload = static_cast<std::uint32_t>(areas.size());
      areas.edit().push_back(a);
      st.push_back(addNode(n));
    };
    auto pushErr = [&](ErrorCode e) {
      Node n;
      n.op = Op::Err;
      n.payload = static_cast<std::uint32_t>(e);
      st.push_back(addNode(n));
    };
    auto pushConstant = [&](const Variant& v) {
      Node n;
      switch (v.kind()) {
        case Variant::Kind::Error: pushErr(v.asError()); return;
        case Variant::Kind::Boolean: n.op = Op::Bool, n.payload = v.asBoolean() ? 1 : 0; break;
        case Variant::Kind::Text:
          n.op = Op::Str, n.payload = static_cast<std::uint32_t>(strings.size());
          strings.edit().push_back(v.asText());
          break;
        default:
          n.op = Op::Num, n.payload = static_cast<std::uint32_t>(numbers.size());
          numbers.edit().push_back(v.kind() == Variant::Kind::Number ? v.asNumber() : 0);
      }
      st.push_back(addNode(n));
    };
    // A reference to another workbook, as the values the file keeps of its
    // cells: one value, or an array of them for an area; false when the file
    // keeps none or the area is larger than anyone caches.
    auto pushCached = [&](const Area& a) -> bool {
      if (a.single()) {
        auto v = wb->externalCellValue(externalIxti, a.r1, a.c1);
        if (!v) return false;
        pushConstant(*v);
        return true;
      }
      if (static_cast<long>(a.rows()) * a.cols() > 65536) return false;
      Array arr;
      arr.rows = a.rows(), arr.cols = a.cols();
      for (int row = a.r1; row <= a.r2; ++row)
        for (int col = a.c1; col <= a.c2; ++col) {
          auto v = wb->externalCellValue(externalIxti, row, col);
          if (!v) return false;
          arr.v.push_back(fromVariant(*v));
        }
      Node n;
      n.op = Op::ArrayConst;
      n.payload = static_cast<std::uint32_t>(arrays.size());
      arrays.edit().push_back(std::move(arr));
      st.push_back(addNode(n));
      return true;
    };

    while (r.ok() && !r.atEnd()) {
      std::uint8_t ptg = r.u8();
      if (ptg < 0x20) {
        Node n;
        switch (ptg) {
          case 0x01: {  // PtgExp: member of a shared or array formula
            int row = r.u16();
            int col = b8 ? r.u16() : r.u8();
            if (isName || !r.ok()) return fail();
            return compileMember(host, row, col, ps);
          }
          case 0x02: return fail("таблица данных");
          case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A:
          case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11: {
            static const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Pow, Op::Concat, Op::Lt,
                                     Op::Le, Op::Eq, Op::Ge, Op::Gt, Op::Ne, Op::Isect, Op::Union, Op::Range};
            n.op = ops[ptg - 0x03];
            if (!popN(2, n)) return fail();
            st.push_back(addNode(n));
            break;
          }
          case 0x12: case 0x13: case 0x14: case 0x15:
            n.op = ptg == 0x12 ? Op::Plus : ptg == 0x13 ? Op::Minus : ptg == 0x14 ? Op::Percent : Op::Paren;
            if (!popN(1, n)) return fail();
            st.push_back(addNode(n));
            break;
          case 0x16: n.op = Op::Missing; st.push_back(addNode(n)); break;
          case 0x17: {
            int cch = r.u8();
            bool wide = false;
            if (b8) wide = r.u8() & 1;
            n.op = Op::Str;
            n.payload = static_cast<std::uint32_t>(strings.size());
            strings.edit().push_back(readChars(r, cch, wide));
            st.push_back(addNode(n));
            break;
          }
          case 0x18: return fail("расширенная лексема");
          case 0x19: {
            std::uint8_t t = r.u8();
            int data = r.u16();
            if (t & 0x04) r.skip(static_cast<size_t>(data + 1) * 2);  // CHOOSE jump table
            if (t & 0x01) ps.isVolatile = true;
            if (t & 0x10) {  // SUM of one argument
              n.op = Op::Func;
              n.fn = kFnSum;
              if (!popN(1, n)) return fail();
              st.push_back(addNode(n));
            }
            break;  // IF, GOTO, spaces: control only, the tree already says it
          }
          case 0x1C: pushErr(static_cast<ErrorCode>(r.u8())); break;
          case 0x1D: n.op = Op::Bool; n.payload = r.u8() ? 1 : 0; st.push_back(addNode(n)); break;
          case 0x1E: n.op = Op::Int; n.payload = r.u16(); st.push_back(addNode(n)); break;
          case 0x1F:
            n.op = Op::Num;
            n.payload = static_cast<std::uint32_t>(numbers.size());
            numbers.edit().push_back(r.f64());
            st.push_back(addNode(n));
            break;
          default: return fail();
        }
        continue;
      }
      std::uint8_t base = static_cast<std::uint8_t>((ptg & 0x1F) | 0x20);
      TokClass cls = clsOf(ptg);
      Node n;
      n.cls = cls;
      switch (base) {
        case 0x20: {  // PtgArray: the constant follows the token array
          r.skip(7);
          Array a;
          if (!readArrayConst(x, a)) return fail();
          n.op = Op::ArrayConst;
          n.payload = static_cast<std::uint32_t>(arrays.size());
          arrays.edit().push_back(std::move(a));
          st.push_back(addNode(n));
          break;
        }
        case 0x21:
        case 0x22: {
          int argc, fn;
          bool command = false;
          if (base == 0x22) {
            argc = r.u8() & 0x7F;
            const int raw = r.u16();
            // The high bit marks a macro sheet's command, numbered apart from
            // the worksheet functions: none is evaluated.
            command = (raw & 0x8000) != 0;
            fn = raw & 0x7FFF;
          } else {
            fn = r.u16();
            argc = fixedArgCount(fn);
            if (argc < 0) return fail(whyNotEvaluated(fn, -1).c_str());
          }
          if (!r.ok()) return fail();
          n.op = Op::Func;
          n.fn = static_cast<std::uint16_t>(fn);
          if (!popN(argc, n)) return fail();
          if (fn == kCallByName) {
            if (n.nk == 0) return fail();
            const Node& first = nodes[kids[n.k0]];
            if (first.op == Op::Str && first.fn == 0xFFFF) --ps.externalNames;
            const std::string name = upperCp1251(namedFunctionName(first));
            if (std::string why = whyNamedNotEvaluated(name, n.nk - 1, first.op == Op::Name ? wb->definedName(first.fn) : nullptr); !why.empty())
              ps.refuse(why);
            if (volatileNamedFunction(name)) ps.isVolatile = true;
          } else if (command) {
            ps.refuse("команда макроса (код " + std::to_string(fn) + ")");
          } else if (std::string why = whyNotEvaluated(fn, argc); !why.empty()) {
            ps.refuse(why);
          }
          if (volatileFunction(fn)) ps.isVolatile = true;
          st.push_back(addNode(n));
          break;
        }
        case 0x23: {  // PtgName
          int idx = r.u16();
          r.skip(b8 ? 2 : 12);
          if (!r.ok()) return fail();
          n.op = Op::Name;
          n.fn = static_cast<std::uint16_t>(idx);
          n.payload = 0;
          const DefinedName* dn = wb->definedName(idx);
          if (!dn) pushErr(ErrorCode::Name);
          else {
            if (!dn->isFunction) {
              compileName(idx);
              if (!valueOr(*nameEvaluable, idx, false)) ps.refuse("имя " + dn->name + ": " + valueOr(*nameReason, idx, std::string()));
              if (valueOr(*nameVolatile, idx, false)) ps.isVolatile = true;
            }
            st.push_back(addNode(n));
          }
          break;
        }
        case 0x39: {  // PtgNameX
          int ixti, idx;
          if (b8) {
            ixti = r.u16();
            idx = r.u16();
            r.skip(2);
          } else {
            ixti = static_cast<std::int16_t>(r.u16());
            r.skip(8);
            idx = r.u16();
            r.skip(12);
          }
          if (!r.ok()) return fail();
          auto span = b8 ? wb->externSheet(ixti) : std::optional<SheetSpan>{};
          if (span && wb->definedName(idx)) {
            n.op = Op::Name;
            n.fn = static_cast<std::uint16_t>(idx);
            const DefinedName* dn = wb->definedName(idx);
            if (!dn->isFunction) {
              compileName(idx);
              if (!valueOr(*nameEvaluable, idx, false)) ps.refuse("имя " + dn->name + ": " + valueOr(*nameReason, idx, std::string()));
            }
            st.push_back(addNode(n));
          } else if (wb->externalNameIsLink(ixti, idx)) {
            // A formula that is the link alone shows what the other program
            // sent last, which the file stores and the application keeps
            // until the link is updated; computing with it is another matter.
            if (!ps.stored || isName || !st.empty() || r.offset() != rgce.size()) return fail("связь с другой программой (DDE)");
            pushConstant(*ps.stored);
          } else {
            // An add-in or another workbook's name: only a function name can be used.
            n.op = Op::Str;
            n.cls = TokClass::Ref;
            n.fn = 0xFFFF;  // marks "external name"
            ++ps.externalNames;
            n.payload = static_cast<std::uint32_t>(strings.size());
            strings.edit().push_back(wb->externalName(ixti, idx));
            st.push_back(addNode(n));
          }
          break;
        }
        case 0x24: case 0x2C: {  // PtgRef, PtgRefN: the sheet of the cell evaluating it
          Area a{host.sheet, host.sheet};
          // RefN/AreaN hold offsets wherever they stand (shared and array
          // formulas, names); the cell evaluating them resolves them.
          std::uint8_t rel = base == 0x2C ? kSheetRel : 0;
          readCell(base == 0x2C, a, rel);
          if (!r.ok()) return fail();
          pushArea(a, cls, rel);
          break;
        }
        case 0x25: case 0x2D: {  // PtgArea, PtgAreaN
          Area a{host.sheet, host.sheet};
          std::uint8_t rel = base == 0x2D ? kSheetRel : 0;
          readArea(base == 0x2D, a, rel);
          if (!r.ok()) return fail();
          pushArea(a, cls, rel);
          break;
        }
        case 0x26: case 0x27: case 0x28: {  // PtgMemArea/MemErr/MemNoMem: the subexpression follows
          r.skip(6);
          if (base == 0x26) {  // its cached ranges sit in the extra data
            int count = x.u16();
            x.skip(static_cast<size_t>(count) * (b8 ? 8 : 6));
          }
          break;
        }
        case 0x29: case 0x2E: case 0x2F: r.skip(2); break;  // MemFunc, MemAreaN, MemNoMemN
        case 0x2A: r.skip(b8 ? 4 : 3); pushErr(ErrorCode::Ref); break;
        case 0x2B: r.skip(b8 ? 8 : 6); pushErr(ErrorCode::Ref); break;
        case 0x3A: case 0x3C: {  // PtgRef3d, PtgRefErr3d
          int s1 = 0, s2 = 0;
          bool own = readSheets(s1, s2);
          Area a;
          std::uint8_t rel = 0;
          readCell(relativeRefs, a, rel);
          if (!r.ok()) return fail();
          if (!own) {
            if (base == 0x3C || rel || !pushCached(a)) return fail("ссылка на другую книгу");
            break;
          }
          a.sheet1 = s1, a.sheet2 = s2;
          if (base == 0x3C || s1 < 0) pushErr(ErrorCode::Ref);
          else pushArea(a, cls, rel);
          break;
        }
        case 0x3B: case 0x3D: {  // PtgArea3d, PtgAreaErr3d
          int s1 = 0, s2 = 0;
          bool own = readSheets(s1, s2);
          Area a;
          std::uint8_t rel = 0;
          readArea(relativeRefs, a, rel);
          if (!r.ok()) return fail();
          if (!own) {
            if (base == 0x3D || rel || !pushCached(a)) return fail("ссылка на другую книгу");
            break;
          }
          a.sheet1 = s1, a.sheet2 = s2;
          if (base == 0x3D || s1 < 0) pushErr(ErrorCode::Ref);
          else pushArea(a, cls, rel);
          break;
        }
        default: return fail();
      }
    }
    if (!r.ok() || st.size() != 1) return fail();
    if (ps.externalNames > 0) ps.refuse("имя другой книги");
    // Evaluation recurses along the tree; a depth no workbook needs (the
    // application nests 64 functions) would exhaust the stack.
    if (treeDepth(st.back()) > kMaxDepth) return fail("формула вложена слишком глубоко");
    return static_cast<std::int32_t>(st.back());
  }

  static constexpr int kMaxDepth = 300;
  int treeDepth(std::uint32_t root) const {
    std::vector<std::pair<std::uint32_t, int>> stack{{root, 1}};
    int deepest = 0;
    while (!stack.empty()) {
      auto [idx, d] = stack.back();
      stack.pop_back();
      deepest = std::max(deepest, d);
      if (deepest > kMaxDepth) break;
      const Node& n = nodes[idx];
      for (int k = 0; k < n.nk; ++k) stack.push_back({kids[n.k0 + k], d + 1});
    }
    return deepest;
  }

  std::string namedFunctionName(const Node& first) {
    if (first.op == Op::Str && first.fn == 0xFFFF) return strings[first.payload];
    if (first.op == Op::Name) {
      const DefinedName* dn = wb->definedName(first.fn);
      if (dn) return dn->name;
    }
    return "?";
  }


  std::int32_t compileMember(const CellAddress& host, int row, int col, ParseState& ps) {
    auto it = defsByKeyCell.find(cellKey(host.sheet, row, col));
    // Writers do not all point PtgExp at the first cell of the range; then
    // any definition covering both the named cell and this one will do.
    std::vector<std::int32_t> covering;
    if (it == defsByKeyCell.end()) {
      for (std::int32_t d = 0; d < static_cast<std::int32_t>(defs.size()); ++d) {
        const Definition& def = defs[d];
        if (def.sheet == host.sheet && row >= def.range.firstRow && row <= def.range.lastRow &&
            col >= def.range.firstColumn && col <= def.range.lastColumn)
          covering.push_back(d);
      }
    }
    const std::vector<std::int32_t>& candidates = it != defsByKeyCell.end() ? it->second : covering;
    // Array definitions first; among several shared ones the one covering the cell.
    const Definition* best = nullptr;
    for (int pass = 0; pass < 2 && !best; ++pass)
      for (std::int32_t d : candidates) {
        const Definition& def = defs[d];
        if (def.array != (pass == 0)) continue;
        if (host.row >= def.range.firstRow && host.row <= def.range.lastRow &&
            host.column >= def.range.firstColumn && host.column <= def.range.lastColumn) {
          best = &def;
          break;
        }
      }
    if (!best) { ps.refuse("нет общей формулы"); return -1; }
    // Compiled once for all its cells.
    size_t d = static_cast<size_t>(best - defs.data());
    if (defRoots.size() < defs.size()) defRoots.edit().resize(defs.size(), kNotCompiled), defStates.edit().resize(defs.size());
    if (defRoots[d] == kNotCompiled) {
      ParseState own;
      CellAddress origin{host.sheet, best->range.firstRow, best->range.firstColumn};
      defRoots.edit()[d] = -1;  // a definition that reaches itself is refused
      // Shared formulas keep offsets (RefN/AreaN); an array formula's
      // references are absolute, as in a cell.
      std::int32_t root = compile(best->rgce, best->extra, origin, own, true, !best->array);
      defRoots.edit()[d] = root;
      defStates.edit()[d] = own;
    }
    const ParseState& own = defStates[d];
    if (!own.evaluable) ps.refuse(own.reason.empty() ? "повреждённая формула" : own.reason);
    if (own.isVolatile) ps.isVolatile = true;
    return defRoots[d];
  }
  static constexpr std::int32_t kNotCompiled = -3;
  CopyOnWrite<std::vector<std::int32_t>> defRoots;
  CopyOnWrite<std::vector<ParseState>> defStates;

  void compileName(int idx) {
    if (nameRoots.count(idx)) return;
    nameRoots.edit()[idx] = -2;
    const DefinedName* dn = wb->definedName(idx);
    ParseState ps;
    CellAddress h{dn && dn->scopeSheet >= 0 ? dn->scopeSheet : 0, 0, 0};
    // References in names are taken as they stand (the corpus has no name
    // whose relative reference moves with the cell that uses it).
    std::int32_t root = dn ? compile(dn->rgce, dn->extra, h, ps, true, false) : -1;
    nameRoots.edit()[idx] = root;
    nameEvaluable.edit()[idx] = ps.evaluable && root >= 0;
    nameVolatile.edit()[idx] = ps.isVolatile;
    nameReason.edit()[idx] = ps.reason;
  }

  // ------------------------------------------------------------- evaluation
  Val evalName(int idx) {
    auto it = nameRoots.find(idx);
    if (it == nameRoots.end()) { compileName(idx); it = nameRoots.find(idx); }
    if (it->second < 0 || nameDepth > 32) return Val::err(ErrorCode::Name);
    ++nameDepth;
    Val v = eval(static_cast<std::uint32_t>(it->second));
    --nameDepth;
    return v;
  }

  Val operand(std::uint32_t k) {
    // A reference to one cell read as a value is that cell's value: no
    // reference value is built for it (the commonest operand of all).
    const Node& n = nodes[k];
    if (n.op == Op::Ref && n.cls != TokClass::Array && !arrayMode) {
      const Area a = resolve(n, hostCell);
      if (a.single()) return cell(a.sheet1, a.r1, a.c1);
    }
    Val v = eval(k);
    if (v.isRef()) {
      if (nodes[k].cls == TokClass::Array || arrayMode) return toArrayVal(*this, v);
      return deref(*this, v);
    }
    return v;
  }

  Val scalarBinary(Op op, const Val& a, const Val& b) {
    // Two numbers, the commonest case by far: no conversions.
    if (a.t == Val::T::Num && b.t == Val::T::Num && op >= Op::Add && op <= Op::Div) {
      double r;
      switch (op) {
        case Op::Add: r = a.n + b.n; break;
        case Op::Sub: r = a.n - b.n; break;
        case Op::Mul: r = a.n * b.n; break;
        default:
          if (b.n == 0) return Val::err(ErrorCode::Div0);
          r = a.n / b.n;
          break;
      }
      if (!std::isfinite(r)) return Val::err(ErrorCode::Num);
      return Val::num(r);
    }
    if (op >= Op::Lt && op <= Op::Ne) {
      if (a.isErr()) return a;
      if (b.isErr()) return b;
      // Numbers that differ only beyond the application's 15 significant
      // digits are equal to its operators (0.1+0.2=0.3 is TRUE).
      int c = a.isNum() && b.isNum() && nearlyEqual(a.n, b.n) ? 0 : compareValues(a, b);
      switch (op) {
        case Op::Lt: return Val::boolean(c < 0);
        case Op::Le: return Val::boolean(c <= 0);
        case Op::Eq: return Val::boolean(c == 0);
        case Op::Ge: return Val::boolean(c >= 0);
        case Op::Gt: return Val::boolean(c > 0);
        default: return Val::boolean(c != 0);
      }
    }
    if (op == Op::Concat) {
      Val x = toText(a, loc);
      if (x.isErr()) return x;
      Val y = toText(b, loc);
      if (y.isErr()) return y;
      return Val::str(x.s + y.s);
    }
    Val x = toNumber(a, loc);
    if (x.isErr()) return x;
    Val y = toNumber(b, loc);
    if (y.isErr()) return y;
    double r;
    switch (op) {
      case Op::Add: r = x.n + y.n; break;
      case Op::Sub: r = x.n - y.n; break;
      case Op::Mul: r = x.n * y.n; break;
      case Op::Div:
        if (y.n == 0) return Val::err(ErrorCode::Div0);
        r = x.n / y.n;
        break;
      default:
        if (x.n == 0 && y.n == 0) return Val::err(ErrorCode::Num);
        if (x.n == 0 && y.n < 0) return Val::err(ErrorCode::Div0);
        r = std::pow(x.n, y.n);
        break;
    }
    if (!std::isfinite(r)) return Val::err(ErrorCode::Num);
    return Val::num(r);
  }

  template <class F>
  Val broadcast(const Val& a, const Val& b, F f) {
    if (!a.isArr() && !b.isArr()) return f(a, b);
    auto dims = [](const Val& v, int& r, int& c) {
      if (v.isArr()) r = v.arr->rows, c = v.arr->cols;
      else r = c = 1;
    };
    int ra, ca, rb, cb;
    dims(a, ra, ca);
    dims(b, rb, cb);
    Array out;
    out.rows = std::max(ra, rb);
    out.cols = std::max(ca, cb);
    auto pick = [](const Val& v, int rr, int cc, int r, int c) -> Val {
      if (!v.isArr()) return v;
      int i = rr == 1 ? 0 : r, j = cc == 1 ? 0 : c;
      if (i >= rr || j >= cc) return Val::err(ErrorCode::NA);
      return v.arr->at(i, j);
    };
    for (int r = 0; r < out.rows; ++r)
      for (int c = 0; c < out.cols; ++c) out.v.push_back(f(pick(a, ra, ca, r, c), pick(b, rb, cb, r, c)));
    return Val::array(std::move(out));
  }

  // Nesting of eval calls, across formulas reached while evaluating: bounded
  // so that the stack (1 MB on Windows) is never exhausted.
  static constexpr int kMaxEvalDepth = 400;
  int evalDepth = 0;
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& x) : d(++x) {}
    ~DepthGuard() { --d; }
  };

  // The operators, out of eval so that its frame, entered for every node,
  // stays small (each case's values would otherwise all be laid out there).
  [[gnu::noinline]] Val evalBinary(const Node n) {
    Val a = operand(kids[n.k0]);
    Val b = operand(kids[n.k0 + 1]);
    return broadcast(a, b, [&](const Val& x, const Val& y) { return scalarBinary(n.op, x, y); });
  }
  [[gnu::noinline]] Val evalSign(const Node n) {
    Val v = operand(kids[n.k0]);
    auto f = [&](const Val& a, const Val&) {
      Val x = toNumber(a, loc);
      if (x.isErr()) return x;
      return Val::num(n.op == Op::Minus ? -x.n : x.n / 100);
    };
    return broadcast(v, Val(), f);
  }
  [[gnu::noinline]] Val evalRefOperator(const Node n) {
    Val a = eval(kids[n.k0]), b = eval(kids[n.k0 + 1]);
    if (a.isErr()) return a;
    if (b.isErr()) return b;
    if (!a.isRef() || !b.isRef()) return Val::err(ErrorCode::Value);
    if (n.op == Op::Union) {
      std::vector<Area> all = *a.ref;
      all.insert(all.end(), b.ref->begin(), b.ref->end());
      return Val::areas(std::move(all));
    }
    if (n.op == Op::Range) {
      Area box = (*a.ref)[0];
      for (const auto* lst : {a.ref.get(), b.ref.get()})
        for (const Area& x : *lst) {
          if (x.sheet1 != box.sheet1 || x.sheet2 != box.sheet2) return Val::err(ErrorCode::Value);
          box.r1 = std::min(box.r1, x.r1), box.c1 = std::min(box.c1, x.c1);
          box.r2 = std::max(box.r2, x.r2), box.c2 = std::max(box.c2, x.c2);
        }
      return Val::area(box);
    }
    std::vector<Area> out;
    for (const Area& x : *a.ref)
      for (const Area& y : *b.ref) {
        if (x.sheet1 != y.sheet1 || x.sheet2 != y.sheet2) continue;
        Area z{x.sheet1, x.sheet2, std::max(x.r1, y.r1), std::max(x.c1, y.c1), std::min(x.r2, y.r2),
               std::min(x.c2, y.c2)};
        if (z.r1 <= z.r2 && z.c1 <= z.c2) out.push_back(z);
      }
    if (out.empty()) return Val::err(ErrorCode::Null);
    return Val::areas(std::move(out));
  }

  Val eval(std::uint32_t idx) {
    DepthGuard guard(evalDepth);
    if (evalDepth > kMaxEvalDepth) {
      unsupported("слишком глубокое вычисление");
      return Val::err(ErrorCode::Value);
    }
    const Node n = nodes[idx];
    switch (n.op) {
      case Op::Num: return Val::num(numbers[n.payload]);
      case Op::Int: return Val::num(n.payload);
      case Op::Bool: return Val::boolean(n.payload != 0);
      case Op::Str: return n.fn == 0xFFFF ? Val::err(ErrorCode::Name) : Val::str(strings[n.payload]);
      case Op::Err: return Val::err(static_cast<ErrorCode>(n.payload));
      case Op::Missing: return Val::missing();
      case Op::Ref: return Val::area(resolve(n, hostCell));
      case Op::RefErr: return Val::err(ErrorCode::Ref);
      case Op::ArrayConst: return Val::array(arrays[n.payload]);
      case Op::Name: {
        const DefinedName* dn = wb->definedName(n.fn);
        if (!dn || dn->isFunction) return Val::err(ErrorCode::Name);
        return evalName(n.fn);
      }
      case Op::Paren: return eval(kids[n.k0]);
      case Op::Plus: {
        Val v = eval(kids[n.k0]);
        return v.isRef() ? operand(kids[n.k0]) : v;
      }
      case Op::Minus:
      case Op::Percent: return evalSign(n);
      case Op::Union:
      case Op::Range:
      case Op::Isect: return evalRefOperator(n);
      case Op::Func: return evalFunc(n);
      default: return evalBinary(n);
    }
  }

  Val argVal(std::uint32_t k) {
    Val v = eval(k);
    if (nodes[k].cls == TokClass::Array) v.arrayClass = true;
    return v;
  }

  Val evalFunc(const Node& n) {
    if (n.fn == kFnIf) {  // only the branch taken is evaluated
      if (n.nk < 1) return Val::err(ErrorCode::Value);
      Val c = operand(kids[n.k0]);
      if (c.isArr()) {
        // Array condition (array formulas): element-wise choice.
        std::vector<Val> args;
        for (int i = 0; i < n.nk; ++i) args.push_back(i == 0 ? c : argVal(kids[n.k0 + i]));
        return callFunction(kFnIf, args, *this);
      }
      Val b = toBool(c, loc);
      if (b.isErr()) return b;
      if (b.n != 0) {
        if (n.nk < 2) return Val::boolean(true);
        Val v = eval(kids[n.k0 + 1]);
        return v.isMissing() ? Val::num(0) : v;
      }
      if (n.nk < 3) return Val::boolean(false);
      Val v = eval(kids[n.k0 + 2]);
      return v.isMissing() ? Val::num(0) : v;
    }
    if (n.fn == kFnChoose) {  // only the argument chosen is evaluated
      if (n.nk < 2) return Val::err(ErrorCode::Value);
      Val i = toNumber(operand(kids[n.k0]), loc);
      if (i.isErr()) return i;
      int k = clampInt(std::floor(i.n));
      if (k < 1 || k >= n.nk) return Val::err(ErrorCode::Value);
      Val v = eval(kids[n.k0 + k]);
      return v.isMissing() ? Val::num(0) : v;
    }
    if (n.fn == kCallByName) {
      const Node& first = nodes[kids[n.k0]];
      std::string name;
      if (first.op == Op::Str && first.fn == 0xFFFF) name = strings[first.payload];
      else if (first.op == Op::Name) {
        const DefinedName* dn = wb->definedName(first.fn);
        if (dn) name = dn->name;
      }
      name = upperCp1251(name);
      // The alternative is evaluated only when the error is caught.
      if ((name == "_XLFN.IFERROR" || name == "_XLFN.IFNA") && n.nk == 3) {
        Val v = operand(kids[n.k0 + 1]);
        if (v.isErr() && (name == "_XLFN.IFERROR" || v.e == ErrorCode::NA)) return eval(kids[n.k0 + 2]);
        return v;
      }
      std::vector<Val> args;
      for (int i = 1; i < n.nk; ++i) args.push_back(argVal(kids[n.k0 + i]));
      return callNamedFunction(name, args, *this);
    }
    // Argument lists are reused across calls, one per nesting level (a deque,
    // so that deeper levels never move the shallower ones' lists).
    struct Level {
      Impl& m;
      std::vector<Val>& args;
      explicit Level(Impl& x) : m(x), args(x.take()) {}
      ~Level() { --m.argDepth; }
    } level(*this);
    const bool values = takesValues(n.fn);
    for (int i = 0; i < n.nk; ++i) {
      const std::uint32_t k = kids[n.k0 + i];
      if (values && nodes[k].op == Op::Ref) {
        const Area a = resolve(nodes[k], hostCell);
        if (a.single()) {  // read now, as the function would, without building a reference
          Val v = cell(a.sheet1, a.r1, a.c1);
          if (nodes[k].cls == TokClass::Array) v.arrayClass = true;
          level.args.push_back(std::move(v));
          continue;
        }
      }
      level.args.push_back(argVal(k));
    }
    struct Wants {  // restored however the call ends, the result returned without a copy
      bool& flag;
      bool outer;
      ~Wants() { flag = outer; }
    } wants{callWantsArray, callWantsArray};
    callWantsArray = n.cls == TokClass::Array;
    return callFunction(n.fn, level.args, *this);
  }
  std::deque<std::vector<Val>> argLists;
  std::size_t argDepth = 0;
  std::vector<Val>& take() {
    if (argLists.size() <= argDepth) argLists.emplace_back();
    std::vector<Val>& v = argLists[argDepth++];
    v.clear();
    return v;
  }

  // ------------------------------------------------------------ the engine
  // By formula, its result when that is a number and up to date, else NaN
  // (which no evaluated result is: those become #NUM!). Reads of formula
  // cells, most operands of a large workbook, take the number from this
  // small array instead of the formula's record, a cache miss each time.
  // Kept right by every change of a formula's state or result (setState,
  // and the end of evaluate).
  std::vector<double> fastNumber;
  std::size_t removedCount = 0;  // formulas replaced by constants since loading
  static constexpr double kNotFast = std::numeric_limits<double>::quiet_NaN();
  void refreshFast(std::int32_t i) {
    if (static_cast<std::size_t>(i) >= fastNumber.size()) return;
    const Formula& f = formulas[i];
    const Variant::Kind k = f.current.kind();
    const bool number = f.state == State::Clean && !f.removed &&
                        (k == Variant::Kind::Number || k == Variant::Kind::Date);
    fastNumber[i] = number ? f.current.asNumber() : kNotFast;
  }
  double fastOf(std::int32_t i) const {
    return static_cast<std::size_t>(i) < fastNumber.size() ? fastNumber[static_cast<std::size_t>(i)] : kNotFast;
  }
  void setState(std::int32_t i, State s) {
    formulas[i].state = s;
    refreshFast(i);
  }

  // By reference: operand reads convert it to a Val at once, without a copy.
  const Variant& resultOf(std::int32_t i) {
    Formula& f = formulas[i];
    if (f.state == State::Stale) {
      // Reached while evaluating another formula (references computed at
      // run time: INDIRECT, OFFSET, names): each such step nests the
      // evaluation, so a long chain of them is refused rather than let run
      // out of stack; the formula keeps its stored result.
      if (lazyDepth >= kMaxLazyDepth) {
        unsupported("слишком длинная цепочка вычисляемых ссылок");
        return f.current;
      }
      ++lazyDepth;
      ensureFresh(i);
      --lazyDepth;
    }
    return f.current;  // Evaluating: a circular reference sees the last value
  }
  static constexpr int kMaxLazyDepth = 40;
  int lazyDepth = 0;

  void evaluate(std::int32_t i) {
    const Formula& f = formulas[i];
    const FormulaShape& fs = shapes[i];
    if (!f.evaluable || fs.root < 0) {
      setState(i, State::Clean);
      return;
    }
    setState(i, State::Evaluating);
    CellAddress savedHost = hostCell;
    bool savedArray = arrayMode;
    int savedDepth = nameDepth;
    const char* savedWhy = unsupportedWhy;
    nameDepth = 0;
    unsupportedWhy = nullptr;
    Val v;
    if (fs.arrayDef >= 0) {
      const Definition& d = defs[fs.arrayDef];
      hostCell = CellAddress{d.sheet, d.range.firstRow, d.range.firstColumn};
      arrayMode = true;
      // One cell takes nothing from keeping its array (which may be large).
      const bool shared = d.range.lastRow > d.range.firstRow || d.range.lastColumn > d.range.firstColumn;
      auto cached = shared ? arrayResults.find(fs.arrayDef) : arrayResults.end();
      if (cached != arrayResults.end() && cached->second.generation == generation) {
        v = cached->second.value;
        unsupportedWhy = cached->second.why;
      } else {
        v = eval(static_cast<std::uint32_t>(shapes[i].root));
        if (v.isRef()) v = toArrayVal(*this, v);
        if (shared) arrayResults[fs.arrayDef] = ArrayResult{generation, v, unsupportedWhy};
      }
      if (v.isArr()) {
        int r = fs.at.row - d.range.firstRow, c = fs.at.column - d.range.firstColumn;
        const Array& a = *v.arr;
        int rr = a.rows == 1 ? 0 : r, cc = a.cols == 1 ? 0 : c;
        v = (rr < a.rows && cc < a.cols) ? a.at(rr, cc) : Val::err(ErrorCode::NA);
      }
    } else {
      hostCell = fs.at;
      arrayMode = false;
      v = eval(static_cast<std::uint32_t>(shapes[i].root));
      if (v.isRef()) v = deref(*this, v);
      if (v.isArr()) v = deref(*this, v);
    }
    hostCell = savedHost;
    arrayMode = savedArray;
    nameDepth = savedDepth;
    const char* why = unsupportedWhy;
    unsupportedWhy = savedWhy;
    Formula& g = formulas[i];
    g.state = State::Clean;
    if (why) {
      // A case the library does not compute: the stored result stands.
      g.evaluable = false;
      reasons[i] = why;
      g.current = stored[static_cast<std::size_t>(i)];
      refreshFast(i);
      return;
    }
    if (v.isRef() || v.isArr()) v = Val::err(ErrorCode::Value);
    g.current = toVariant(v);
    refreshFast(i);
  }

  // Brings a stale formula up to date: its stale precedents first, in an
  // explicit post-order walk, so that long chains do not deepen the stack.
  void ensureFresh(std::int32_t start) {
    if (formulas[start].state != State::Stale) return;
    ++dfsEpoch;
    struct Frame { std::int32_t f; bool expanded; };
    std::vector<Frame> stack{{start, false}};
    formulas[start].dfsMark = dfsEpoch;
    while (!stack.empty()) {
      Frame& top = stack.back();
      std::int32_t fi = top.f;
      if (top.expanded) {
        stack.pop_back();
        if (formulas[fi].state == State::Stale) evaluate(fi);
        const FormulaShape& f = shapes[fi];
        for (std::uint32_t d = f.deps0; d < f.deps0 + f.depsN; ++d)
          if (depPool[d].range >= 0) rangeClean[depPool[d].range] = generation;
        continue;
      }
      top.expanded = true;
      const FormulaShape& f = shapes[fi];
      for (std::uint32_t d = f.deps0; d < f.deps0 + f.depsN; ++d) {
        const Dep dep = depPool[d];
        if (dep.range >= 0 && rangeClean[dep.range] == generation) continue;
        forEachFormulaIn(dep.area(), [&](std::int32_t p) {
          Formula& pf = formulas[p];
          if (pf.state == State::Stale && pf.dfsMark != dfsEpoch) {
            pf.dfsMark = dfsEpoch;
            stack.push_back({p, false});
          }
        });
      }
    }
  }

  template <class F>
  void forEachFormulaIn(const Area& a, F f) {
    for (int s = a.sheet1; s <= a.sheet2; ++s) {
      if (a.r1 == a.r2 && a.c1 == a.c2) {
        if (const std::int32_t i = liveFormulaAt(s, a.r1, a.c1); i >= 0) f(i);
        continue;
      }
      for (int c = a.c1; c <= a.c2; ++c) {
        const auto* found = formulasInColumn(s, c);
        if (!found) continue;
        auto& rows = *found;
        auto lo = std::lower_bound(rows.begin(), rows.end(), std::make_pair(a.r1, std::int32_t(-1)));
        for (; lo != rows.end() && lo->first <= a.r2; ++lo)
          if (!formulas[lo->second].removed) f(lo->second);
      }
    }
  }

  // The area a reference node stands for, evaluated at `host`.
  Area resolve(const Node& n, const CellAddress& host) const {
    Area a = areas[n.payload];
    if (!n.rel) return a;
    // Offsets wrap around the grid. Its sizes are powers of two, so the
    // wrap is a mask (two's complement makes it the non-negative remainder
    // for offsets above the host too), not two divisions per component.
    const int rowMask = (biff == 8 ? 65536 : 16384) - 1;
    auto row = [&](int off) { return (host.row + off) & rowMask; };
    auto col = [&](int off) { return (host.column + off) & 255; };
    if (n.rel & 1) a.r1 = row(a.r1);
    if (n.rel & 2) a.c1 = col(a.c1);
    if (n.rel & 4) a.r2 = row(a.r2);
    if (n.rel & 8) a.c2 = col(a.c2);
    if (n.rel & kSheetRel) a.sheet1 = a.sheet2 = host.sheet;
    if (a.r1 > a.r2) std::swap(a.r1, a.r2);
    if (a.c1 > a.c2) std::swap(a.c1, a.c2);
    return a;
  }

  // Collects the areas a tree reads at `host` (names included).
  void collectDeps(std::uint32_t idx, std::vector<Area>& out, int depth, const CellAddress& host) {
    const Node& n = nodes[idx];
    if (n.op == Op::Ref) out.push_back(resolve(n, host));
    if (n.op == Op::Name && depth < 16) {
      auto it = nameRoots.find(n.fn);
      if (it != nameRoots.end() && it->second >= 0)
        collectDeps(static_cast<std::uint32_t>(it->second), out, depth + 1, host);
    }
    for (int k = 0; k < n.nk; ++k) collectDeps(kids[n.k0 + k], out, depth, host);
  }

  void registerDeps(std::int32_t fi) {
    FormulaShape& f = shapes.edit()[fi];
    std::vector<Area> deps;
    CellAddress host = f.at;
    if (f.arrayDef >= 0) host = CellAddress{defs[f.arrayDef].sheet, defs[f.arrayDef].range.firstRow, defs[f.arrayDef].range.firstColumn};
    if (f.root >= 0) collectDeps(static_cast<std::uint32_t>(f.root), deps, 0, host);
    f.deps0 = static_cast<std::uint32_t>(depPool.size());
    for (const Area& a : deps) {
      for (int s = a.sheet1; s <= a.sheet2; ++s) {
        if (a.r1 == a.r2 && a.c1 == a.c2) {
          cellDeps.edit().push_back({cellKey(s, a.r1, a.c1), fi});
          depPool.edit().push_back(Dep{Area{s, s, a.r1, a.c1, a.r1, a.c1}, -1});
          continue;
        }
        Area one{s, s, a.r1, a.c1, a.r2, a.c2};
        std::uint64_t k = (cellKey(s, one.r1, one.c1) * 1000003ULL) ^ cellKey(0, one.r2, one.c2);
        auto it = rangeIndex.find(k);
        std::int32_t ri = -1;
        if (it != rangeIndex.end()) {
          for (std::int32_t cand : it->second) {
            const Area& x = rangeDeps[cand].area;
            if (x.sheet1 == s && x.r1 == one.r1 && x.c1 == one.c1 && x.r2 == one.r2 && x.c2 == one.c2) {
              ri = cand;
              break;
            }
          }
        }
        if (ri < 0) {
          ri = static_cast<std::int32_t>(rangeDeps.size());
          rangeDeps.edit().push_back(RangeDep{one, {}});
          rangeIndex[k].push_back(ri);
          const int b1 = one.r1 >> kBlockShift, b2 = one.r2 >> kBlockShift;
          for (int c = one.c1; c <= one.c2; ++c) {
            if (b2 - b1 < kMaxBlocks) {
              for (int b = b1; b <= b2; ++b) rangesByBlock.edit()[blockKey(s, c, b)].push_back(ri);
            } else {
              rangesByColumn.edit()[colKey(s, c)].push_back(ri);
            }
          }
        }
        auto& lst = rangeDeps.edit()[ri].formulas;
        if (lst.empty() || lst.back() != fi) lst.push_back(fi);
        depPool.edit().push_back(Dep{one, ri});
      }
    }
    f.depsN = static_cast<std::uint32_t>(depPool.size() - f.deps0);
  }
  std::unordered_map<std::uint64_t, std::vector<std::int32_t>> rangeIndex;

  // Visits, transitively, every formula that reads the cell; `touch`
  // returns whether to go on through that formula.
  template <class F>
  void walkDependents(int sheet, int row, int col, F touch) {
    std::vector<CellAddress> cells{{sheet, row, col}};
    while (!cells.empty()) {
      CellAddress c = cells.back();
      cells.pop_back();
      auto visit = [&](std::int32_t fi) {
        if (touch(fi)) cells.push_back(shapes[fi].at);
      };
      directReaders(c.sheet, c.row, c.column, visit, [&](std::int32_t ri) {
        for (std::int32_t fi : rangeDeps[ri].formulas) visit(fi);
      });
    }
  }

  // The formulas that name the cell itself, and the ranges that hold it.
  template <class OnFormula, class OnRange>
  void directReaders(int sheet, int row, int col, OnFormula formula, OnRange range) const {
    const std::uint64_t key = cellKey(sheet, row, col);
    auto it = std::lower_bound(cellDeps.begin(), cellDeps.end(), std::make_pair(key, std::int32_t(-1)));
    for (; it != cellDeps.end() && it->first == key; ++it) formula(it->second);
    for (const auto* index : {&rangesByBlock, &rangesByColumn}) {
      auto rc = index == &rangesByBlock ? index->find(blockKey(sheet, col, row >> kBlockShift))
                                        : index->find(colKey(sheet, col));
      if (rc == index->end()) continue;
      for (std::int32_t ri : rc->second) {
        const Area& a = rangeDeps[ri].area;
        if (row >= a.r1 && row <= a.r2) range(ri);
      }
    }
  }

  // Marks stale every formula that reads the cell, transitively.
  void markDependents(int sheet, int row, int col) {
    ++generation;
    mayBeStale = true;
    if (!readersStart.empty()) {
      markThroughReaders(sheet, row, col);
      return;
    }
    walkDependents(sheet, row, col, [&](std::int32_t fi) {
      Formula& f = formulas[fi];
      if (f.removed || f.state != State::Clean || !f.evaluable) return false;
      setState(fi, State::Stale);
      return true;
    });
  }

  // Kahn's order over formulas and the ranges they read (a range is one
  // vertex between the formulas inside and its readers, so that many
  // readers of one range cost their number, not a product).
  void buildOrder() {
    const std::size_t nf = formulas.size(), nr = rangeDeps.size();
    // Beyond this the edges would weigh more than the walk they save.
    const std::size_t limit = nf * 16 + 4'000'000;
    // The edges (from, to), gone through twice, to count and to place them,
    // instead of listed once: the list would be the largest thing alive
    // while a large workbook loads. Both passes meet them in one order.
    auto forEachEdge = [&](auto&& edge, std::size_t& count) {
      for (std::size_t r = 0; r < nr && count < limit; ++r)
        forEachFormulaIn(rangeDeps[r].area, [&](std::int32_t p) {
          if (count >= limit) return;
          ++count;
          edge(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(nf + r));
        });
      for (std::size_t f = 0; f < nf && count < limit; ++f) {
        const FormulaShape& fm = shapes[f];
        for (std::uint32_t d = fm.deps0; d < fm.deps0 + fm.depsN; ++d) {
          const Dep& dep = depPool[d];
          std::int64_t from = -1;
          if (dep.range >= 0) from = static_cast<std::int64_t>(nf) + dep.range;
          else from = liveFormulaAt(dep.sheet, dep.r1, dep.c1);
          if (from < 0) continue;
          ++count;
          edge(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(f));
        }
      }
    };
    const std::size_t nv = nf + nr;
    std::vector<std::uint32_t> start(nv + 1, 0), indegree(nv, 0);
    std::size_t edges = 0;
    forEachEdge([&](std::uint32_t from, std::uint32_t to) { ++start[from + 1], ++indegree[to]; }, edges);
    order.edit().clear();
    unordered.edit().clear();
    if (edges >= limit) {
      for (std::size_t f = 0; f < nf; ++f) unordered.edit().push_back(static_cast<std::int32_t>(f));
      return;
    }
    for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
    std::vector<std::uint32_t> next(edges);
    {
      std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
      std::size_t again = 0;
      forEachEdge([&](std::uint32_t from, std::uint32_t to) { next[fill[from]++] = to; }, again);
    }
    // Kept: marking what a write reaches follows the same edges.
    readersStart.edit() = std::move(start);
    readers.edit() = std::move(next);
    const std::vector<std::uint32_t>& first = *readersStart;
    const std::vector<std::uint32_t>& to = *readers;
    rangeMark.assign(nr, 0);
    // Of the formulas ready, the first in loading order goes first: the
    // order then keeps close to how the formulas, their trees and their
    // cells lie in memory, where taking them breadth-first jumps about the
    // workbook and meets a cache miss at nearly every formula. A range is
    // passed on as soon as it is ready (it costs nothing to go through).
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<std::uint32_t>> ready;
    std::vector<std::uint32_t> readyRanges;
    auto release = [&](std::uint32_t v) {
      if (v < nf) ready.push(v);
      else readyRanges.push_back(v);
    };
    for (std::size_t v = 0; v < nv; ++v)
      if (indegree[v] == 0) release(static_cast<std::uint32_t>(v));
    order.edit().reserve(nf);
    while (!ready.empty() || !readyRanges.empty()) {
      std::uint32_t v;
      if (!readyRanges.empty()) {
        v = readyRanges.back();
        readyRanges.pop_back();
      } else {
        v = ready.top();
        ready.pop();
        order.edit().push_back(static_cast<std::int32_t>(v));
      }
      for (std::uint32_t e = first[v]; e < first[v + 1]; ++e)
        if (--indegree[to[e]] == 0) release(to[e]);
    }
    for (std::size_t f = 0; f < nf; ++f)
      if (indegree[f] != 0) unordered.edit().push_back(static_cast<std::int32_t>(f));
  }

  // Brings every stale formula up to date, as the application does after a
  // change: in order, so that each formula finds what it reads computed and
  // no walk over its precedents is needed; the rest (cycles, what reads
  // them) by the walk, in loading order, as before.
  // False once recalculateStale has left nothing stale, until something is marked again.
  bool mayBeStale = true;

  void recalculateStale() {
    for (std::int32_t i : order) {
      Formula& f = formulas[i];
      if (f.state == State::Stale && !f.removed) evaluate(i);
    }
    for (std::int32_t i : unordered)
      if (!formulas[i].removed && formulas[i].state == State::Stale) ensureFresh(i);
    mayBeStale = false;
  }

  // The same walk over the kept edges: after the cell's own readers, no
  // index is searched, and a range met again is not gone through again.
  void markThroughReaders(int sheet, int row, int col) {
    const std::uint32_t nf = static_cast<std::uint32_t>(formulas.size());
    if (++markEpoch == 0) std::fill(rangeMark.begin(), rangeMark.end(), 0), markEpoch = 1;
    markStack.clear();
    auto formula = [&](std::int32_t fi) {
      Formula& f = formulas[fi];
      if (f.removed || f.state != State::Clean || !f.evaluable) return;
      setState(fi, State::Stale);
      markStack.push_back(static_cast<std::uint32_t>(fi));
    };
    auto range = [&](std::uint32_t ri) {
      if (rangeMark[ri] == markEpoch) return;
      rangeMark[ri] = markEpoch;
      markStack.push_back(nf + ri);
    };
    directReaders(sheet, row, col, formula, [&](std::int32_t ri) { range(static_cast<std::uint32_t>(ri)); });
    while (!markStack.empty()) {
      const std::uint32_t v = markStack.back();
      markStack.pop_back();
      for (std::uint32_t e = readersStart[v]; e < readersStart[v + 1]; ++e) {
        const std::uint32_t w = readers[e];
        if (w < nf) formula(static_cast<std::int32_t>(w));
        else range(w - nf);
      }
    }
  }

  void markVolatiles() {
    for (std::int32_t fi : volatiles) {
      const Formula& f = formulas[fi];
      if (f.removed || !f.evaluable || f.state != State::Clean) continue;
      setState(fi, State::Stale);
      const CellAddress& at = shapes[fi].at;
      markDependents(at.sheet, at.row, at.column);
    }
  }
};

FormulaEngine::FormulaEngine(const WorkbookView& workbook, Locale locale)
    : impl_(std::make_unique<Impl>(workbook, std::move(locale))) {}
FormulaEngine::FormulaEngine(const FormulaEngine& other, const WorkbookView& workbook)
    : impl_(std::make_unique<Impl>(*other.impl_)) {
  impl_->wb = &workbook;
}
FormulaEngine::~FormulaEngine() = default;

void FormulaEngine::adopt(const FormulaEngine& other) {
  const WorkbookView* view = impl_->wb;
  impl_ = std::make_unique<Impl>(*other.impl_);
  impl_->wb = view;
}

void FormulaEngine::addFormula(const CellAddress& at, std::span<const std::uint8_t> rgce, const Variant& stored,
                               std::span<const std::uint8_t> extra) {
  auto& m = *impl_;
  std::uint64_t k = cellKey(at.sheet, at.row, at.column);
  auto it = m.byCell.find(k);
  Formula f;
  f.current = stored;
  FormulaShape shape;
  shape.at = at;
  Tokens t{{rgce.begin(), rgce.end()}, {extra.begin(), extra.end()}};
  if (it != m.byCell.end()) {
    m.formulas[it->second] = std::move(f);  // a repeated record replaces the earlier one
    m.shapes.edit()[it->second] = shape;
    m.tokens[it->second] = std::move(t);
    m.stored.edit()[it->second] = stored;
  } else {
    m.byCell.edit()[k] = static_cast<std::int32_t>(m.formulas.size());
    m.formulas.push_back(std::move(f));
    m.shapes.edit().push_back(shape);
    m.tokens.push_back(std::move(t));
    m.stored.edit().push_back(stored);
  }
}

void FormulaEngine::expectFormulas(std::size_t count) {
  // Grown by doubling, the four arrays of a large workbook leave megabytes of
  // freed blocks behind them in the heap, which the process then carries as
  // its own whether or not anything reuses them.
  auto& m = *impl_;
  m.formulas.reserve(count);
  m.shapes.edit().reserve(count);
  m.tokens.reserve(count);
  m.stored.edit().reserve(count);
}

void FormulaEngine::dropFormula(const CellAddress& at) {
  auto& m = *impl_;
  auto* it = m.byCell.edit().find(cellKey(at.sheet, at.row, at.column));
  if (!it) return;
  // Marked, as a formula removed later is: the arrays stay in step with the
  // indices. Nothing is compiled or indexed for it (see finishLoading), so a
  // formula stored again for the cell after this is the only one found there.
  m.formulas[it->second].removed = true;
  ++m.removedCount;
  m.byCell.edit().erase(it);
}

void FormulaEngine::addSharedFormula(int sheet, const CellRange& range, std::span<const std::uint8_t> rgce,
                                     std::span<const std::uint8_t> extra) {
  auto& m = *impl_;
  m.defs.edit().push_back(Definition{sheet, range, {rgce.begin(), rgce.end()}, {extra.begin(), extra.end()}, false});
  m.defsByKeyCell.edit()[cellKey(sheet, range.firstRow, range.firstColumn)].push_back(static_cast<std::int32_t>(m.defs.size() - 1));
}

void FormulaEngine::addArrayFormula(int sheet, const CellRange& range, std::span<const std::uint8_t> rgce,
                                    std::span<const std::uint8_t> extra) {
  auto& m = *impl_;
  m.defs.edit().push_back(Definition{sheet, range, {rgce.begin(), rgce.end()}, {extra.begin(), extra.end()}, true});
  m.defsByKeyCell.edit()[cellKey(sheet, range.firstRow, range.firstColumn)].push_back(static_cast<std::int32_t>(m.defs.size() - 1));
}

void FormulaEngine::finishLoading() {
  auto& m = *impl_;
  m.biff = m.wb->biffVersion();
  m.d1904 = m.wb->date1904();
  m.nodes.edit().reserve(m.formulas.size() * 8);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(m.formulas.size()); ++i) {
    FormulaShape& f = m.shapes.edit()[i];
    Tokens& t = m.tokens[i];
    if (m.formulas[i].removed) {  // replaced by a later constant record of its cell
      t = Tokens();
      continue;
    }
    Impl::ParseState ps;
    // Which array formula, if any, the cell belongs to (its PtgExp names the origin).
    if (t.rgce.size() >= 5 && t.rgce[0] == 0x01) {
      Reader r{t.rgce.data(), t.rgce.size()};
      r.u8();
      int row = r.u16();
      int col = m.biff == 8 ? r.u16() : r.u8();
      auto it = m.defsByKeyCell.find(cellKey(f.at.sheet, row, col));
      if (it != m.defsByKeyCell.end())
        for (std::int32_t d : it->second) {
          const Definition& def = m.defs[d];
          if (def.array && f.at.row >= def.range.firstRow && f.at.row <= def.range.lastRow &&
              f.at.column >= def.range.firstColumn && f.at.column <= def.range.lastColumn)
            f.arrayDef = d;
        }
    }
    ps.stored = &m.stored[i];
    std::int32_t root = m.compile(t.rgce, t.extra, f.at, ps, false, false);
    // The tree is all that is used from now on; the tokens would only weigh
    // on memory and on every copy of the engine.
    t = Tokens();
    f.root = root;
    m.formulas[i].evaluable = root >= 0 && ps.evaluable;
    f.isVolatile = ps.isVolatile;
    if (!ps.reason.empty()) m.reasons[i] = ps.reason;
    if (f.isVolatile) m.volatiles.edit().push_back(i);
    m.formulasByColumn.edit()[colKey(f.at.sheet, f.at.column)].push_back({f.at.row, i});
  }
  std::vector<Tokens>().swap(m.tokens);
  for (auto& [k, v] : m.formulasByColumn.edit()) std::sort(v.begin(), v.end());
  {
    const std::size_t sheets = static_cast<std::size_t>(std::max(0, m.wb->sheetCount()));
    auto& byPosition = m.columnFormulas.edit();
    byPosition.assign(sheets * 256, {});
    // Moved, not copied: the map is asked only about the columns outside.
    auto& byKey = m.formulasByColumn.edit();
    for (auto it = byKey.begin(); it != byKey.end();) {
      const std::size_t sheet = it->first >> 32, col = it->first & 0xFFFFFFFFu;
      if (sheet < sheets && col < 256) {
        byPosition[sheet * 256 + col] = std::move(it->second);
        byPosition[sheet * 256 + col].shrink_to_fit();
        it = byKey.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Loading grew these by doubling (the pools from a guess): the slack of a
  // large workbook is megabytes, kept for the run by the template, and let
  // go of as soon as each is complete, before the next step's own peak.
  m.formulas.shrink_to_fit();
  m.shapes.edit().shrink_to_fit();
  m.stored.edit().shrink_to_fit();
  m.nodes.edit().shrink_to_fit();
  m.kids.edit().shrink_to_fit();
  m.numbers.edit().shrink_to_fit();
  m.areas.edit().shrink_to_fit();
  m.cellDeps.edit().reserve(m.formulas.size() * 4);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(m.formulas.size()); ++i) m.registerDeps(i);
  std::sort(m.cellDeps.edit().begin(), m.cellDeps.edit().end());
  m.depPool.edit().shrink_to_fit();
  m.cellDeps.edit().shrink_to_fit();
  m.rangeDeps.edit().shrink_to_fit();
  m.rangeClean.assign(m.rangeDeps.size(), 0);
  decltype(m.rangeIndex)().swap(m.rangeIndex);  // only loading looks ranges up by their corners
  m.buildOrder();
  m.constantsInPlace = m.wb->keepsConstantsInPlace();
  m.formulaColumns.edit().assign(static_cast<std::size_t>(std::max(0, m.wb->sheetCount())), {});
  for (const FormulaShape& f : m.shapes) {
    if (f.at.sheet < 0 || static_cast<std::size_t>(f.at.sheet) >= m.formulaColumns.size()) continue;
    if (f.at.column < 0 || f.at.column >= 256) continue;  // such cells always ask the index
    m.formulaColumns.edit()[f.at.sheet][f.at.column >> 6] |= std::uint64_t{1} << (f.at.column & 63);
  }
  m.loaded = true;
  m.byCell = CopyOnWrite<CellMap>();
  m.fastNumber.assign(m.formulas.size(), Impl::kNotFast);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(m.formulas.size()); ++i) m.refreshFast(i);
  for (std::int32_t i : m.volatiles) {
    const FormulaShape& f = m.shapes[i];
    m.walkDependents(f.at.sheet, f.at.row, f.at.column, [&](std::int32_t fi) {
      if (m.shapes[fi].volatileInput) return false;
      m.shapes.edit()[fi].volatileInput = true;
      return true;
    });
  }
  // Stored results stand until something they depend on changes; volatile
  // formulas are recomputed as the application does on opening.
  for (std::int32_t i : m.volatiles)
    if (m.formulas[i].evaluable) m.setState(i, State::Stale);
  for (std::int32_t i : m.volatiles) {
    const FormulaShape& f = m.shapes[i];
    m.markDependents(f.at.sheet, f.at.row, f.at.column);
  }
}

bool FormulaEngine::isFormula(const CellAddress& at) const {
  return impl_->liveFormulaAt(at.sheet, at.row, at.column) >= 0;
}

Variant FormulaEngine::value(const CellAddress& at) {
  auto& m = *impl_;
  const std::int32_t i = m.liveFormulaAt(at.sheet, at.row, at.column);
  if (i < 0) return Variant();
  // One stale formula read means the others are about to be: the whole
  // recalculation in order costs less than walking each one's precedents.
  if (m.formulas[i].state == State::Stale) m.recalculateStale();
  return m.resultOf(i);
}

void FormulaEngine::constantChanged(const CellAddress& at) {
  auto& m = *impl_;
  m.dropCachedLines(at);
  m.markDependents(at.sheet, at.row, at.column);
  m.markVolatiles();
}

void FormulaEngine::removeFormula(const CellAddress& at) {
  auto& m = *impl_;
  const std::int32_t i = m.liveFormulaAt(at.sheet, at.row, at.column);
  if (i < 0) return;
  if (!m.loaded) m.byCell.edit().erase(m.byCell.edit().find(cellKey(at.sheet, at.row, at.column)));
  m.formulas[i].removed = true;
  ++m.removedCount;
  m.dropCachedLines(at);
  m.setState(i, State::Clean);
  m.markDependents(at.sheet, at.row, at.column);
}

void FormulaEngine::forEachResult(const std::function<void(const CellAddress&, const Variant&, bool)>& visit) {
  auto& m = *impl_;
  if (m.mayBeStale) m.recalculateStale();
  for (std::size_t i = 0; i < m.formulas.size(); ++i) {
    const Formula& f = m.formulas[i];
    if (!f.removed) visit(m.shapes[i].at, f.current, f.evaluable);
  }
}

std::vector<CellAddress> FormulaEngine::unevaluable() const {
  std::vector<CellAddress> out;
  for (std::size_t i = 0; i < impl_->formulas.size(); ++i)
    if (!impl_->formulas[i].removed && !impl_->formulas[i].evaluable) out.push_back(impl_->shapes[i].at);
  return out;
}

void FormulaEngine::recalculateAll() {
  auto& m = *impl_;
  ++m.generation;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(m.formulas.size()); ++i)
    if (!m.formulas[i].removed && m.formulas[i].evaluable) m.setState(i, State::Stale);
  m.recalculateStale();
}

std::size_t FormulaEngine::unevaluableCount() const {
  std::size_t n = 0;
  for (const Formula& f : impl_->formulas) n += !f.removed && !f.evaluable;
  return n;
}

bool FormulaEngine::isVolatile(const CellAddress& at) const {
  const std::int32_t i = impl_->liveFormulaAt(at.sheet, at.row, at.column);
  if (i < 0) return false;
  const FormulaShape& f = impl_->shapes[i];
  return f.isVolatile || f.volatileInput;
}

std::string FormulaEngine::unevaluableReason(const CellAddress& at) const {
  const std::int32_t i = impl_->liveFormulaAt(at.sheet, at.row, at.column);
  if (i < 0 || impl_->formulas[i].evaluable) return {};
  auto why = impl_->reasons.find(i);
  return why == impl_->reasons.end() || why->second.empty() ? "повреждённая формула" : why->second;
}

Variant FormulaEngine::storedResult(const CellAddress& at) const {
  const std::int32_t i = impl_->liveFormulaAt(at.sheet, at.row, at.column);
  return i < 0 ? Variant() : impl_->stored[static_cast<std::size_t>(i)];
}

std::vector<CellAddress> FormulaEngine::formulaCells() const {
  std::vector<CellAddress> out;
  for (std::size_t i = 0; i < impl_->formulas.size(); ++i)
    if (!impl_->formulas[i].removed) out.push_back(impl_->shapes[i].at);
  return out;
}

}  // namespace vexa::formula
