// The engine's public face: loading formulas, then reading and changing
// results; the work is done by its parts (see EngineImpl.h).
#include "automation/formula/FormulaEngine.h"

#include <algorithm>

#include "automation/formula/EngineImpl.h"

namespace vexa::formula {

FormulaEngine::FormulaEngine(const WorkbookView& workbook, Locale locale)
    : impl_(std::make_unique<Impl>(workbook, std::move(locale))) {}
FormulaEngine::FormulaEngine(const FormulaEngine& other, const WorkbookView& workbook)
    : impl_(std::make_unique<Impl>(*other.impl_)) {
  impl_->wb = &workbook;
  if (impl_->frozen()) impl_->thaw();
}
FormulaEngine::~FormulaEngine() = default;

void FormulaEngine::adopt(const FormulaEngine& other) {
  const WorkbookView* view = impl_->wb;
  impl_ = std::make_unique<Impl>(*other.impl_);
  impl_->wb = view;
  if (impl_->frozen()) impl_->thaw();
}

void FormulaEngine::keepOnlyForCopies() {
  if (impl_->loaded && !impl_->frozen()) impl_->freeze();
}

FormulaEngine::Impl& FormulaEngine::live() const {
  // Not thread-safe, and never needed by a template its copies share: it
  // is not used itself once only copied.
  if (impl_->frozen()) impl_->thaw();
  return *impl_;
}

bool FormulaEngine::Impl::freeze() {
  // Only what a copy can remake exactly: nothing evaluated, every result
  // the stored one to the bit.
  for (std::size_t i = 0; i < formulas.size(); ++i)
    if (!identical(formulas[i].current, stored[i])) return false;
  std::vector<std::uint8_t>& flags = seeds.edit();
  flags.resize(formulas.size());
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    const Formula& f = formulas[i];
    flags[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(f.state) | (f.evaluable ? kSeedEvaluable : 0) |
                                         (f.removed ? kSeedRemoved : 0));
  }
  std::vector<Formula>().swap(formulas);
  std::vector<double>().swap(fastNumber);
  return true;
}

void FormulaEngine::Impl::thaw() {
  // One pass, as a copy of the arrays would be: this is made for every design.
  const std::size_t n = seeds.size();
  const std::uint8_t* seed = seeds.data();
  std::vector<Formula> made;
  made.reserve(n);
  fastNumber.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Formula& f = made.emplace_back(Formula{static_cast<State>(seed[i] & kSeedState), (seed[i] & kSeedEvaluable) != 0,
                                                 (seed[i] & kSeedRemoved) != 0, 0u, stored[i]});
    fastNumber[i] = fastFor(f);
  }
  formulas = std::move(made);
  seeds = CopyOnWrite<std::vector<std::uint8_t>>();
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
  Impl::TreeIndex trees;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(m.formulas.size()); ++i) {
    FormulaShape& f = m.shapes.edit()[i];
    Tokens& t = m.tokens[i];
    if (m.formulas[i].removed) {  // replaced by a later constant record of its cell
      t = Tokens();
      continue;
    }
    Impl::ParseState ps;
    // Which array formula, if any, the cell belongs to (its PtgExp names the origin).
    if (t.rgce.size() >= 5 && t.rgce[0] == ptg::Exp) {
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
    const Impl::PoolMark before = m.poolMark();
    std::int32_t root = m.shareTree(m.compile(t.rgce, t.extra, f.at, ps, false, Impl::References::FromHost), before, trees);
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
  Impl::TreeIndex().swap(trees);
  for (auto& [k, v] : m.formulasByColumn.edit()) std::sort(v.begin(), v.end());
  {
    const std::size_t sheets = static_cast<std::size_t>(std::max(0, m.wb->sheetCount()));
    auto& byPosition = m.columnFormulas.edit();
    byPosition.assign(sheets * kSheetColumns, {});
    // Moved, not copied: the map is asked only about the columns outside.
    auto& byKey = m.formulasByColumn.edit();
    for (auto it = byKey.begin(); it != byKey.end();) {
      const std::size_t sheet = it->first >> 32, col = it->first & 0xFFFFFFFFu;
      if (sheet < sheets && col < static_cast<std::size_t>(kSheetColumns)) {
        byPosition[sheet * kSheetColumns + col] = std::move(it->second);
        byPosition[sheet * kSheetColumns + col].shrink_to_fit();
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
    if (f.at.column < 0 || f.at.column >= kSheetColumns) continue;  // such cells always ask the index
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
  return live().liveFormulaAt(at.sheet, at.row, at.column) >= 0;
}

Variant FormulaEngine::value(const CellAddress& at) {
  auto& m = live();
  const std::int32_t i = m.liveFormulaAt(at.sheet, at.row, at.column);
  if (i < 0) return Variant();
  // One stale formula read means the others are about to be: the whole
  // recalculation in order costs less than walking each one's precedents.
  if (m.formulas[i].state == State::Stale) m.recalculateStale();
  return m.resultOf(i);
}

void FormulaEngine::constantChanged(const CellAddress& at) {
  auto& m = live();
  m.dropCachedLines(at);
  m.markDependents(at.sheet, at.row, at.column);
  m.markVolatiles();
}

void FormulaEngine::removeFormula(const CellAddress& at) {
  auto& m = live();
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
  auto& m = live();
  if (m.mayBeStale) m.recalculateStale();
  for (std::size_t i = 0; i < m.formulas.size(); ++i) {
    const Formula& f = m.formulas[i];
    if (!f.removed) visit(m.shapes[i].at, f.current, f.evaluable);
  }
}

std::vector<CellAddress> FormulaEngine::unevaluable() const {
  std::vector<CellAddress> out;
  for (std::size_t i = 0; i < live().formulas.size(); ++i)
    if (!live().formulas[i].removed && !live().formulas[i].evaluable) out.push_back(live().shapes[i].at);
  return out;
}

void FormulaEngine::recalculateAll() {
  auto& m = live();
  ++m.generation;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(m.formulas.size()); ++i)
    if (!m.formulas[i].removed && m.formulas[i].evaluable) m.setState(i, State::Stale);
  m.recalculateStale();
}

std::size_t FormulaEngine::unevaluableCount() const {
  std::size_t n = 0;
  for (const Formula& f : live().formulas) n += !f.removed && !f.evaluable;
  return n;
}

bool FormulaEngine::isVolatile(const CellAddress& at) const {
  const std::int32_t i = live().liveFormulaAt(at.sheet, at.row, at.column);
  if (i < 0) return false;
  const FormulaShape& f = live().shapes[i];
  return f.isVolatile || f.volatileInput;
}

std::string FormulaEngine::unevaluableReason(const CellAddress& at) const {
  const std::int32_t i = live().liveFormulaAt(at.sheet, at.row, at.column);
  if (i < 0 || live().formulas[i].evaluable) return {};
  auto why = live().reasons.find(i);
  return why == live().reasons.end() || why->second.empty() ? "повреждённая формула" : why->second;
}

Variant FormulaEngine::storedResult(const CellAddress& at) const {
  const std::int32_t i = live().liveFormulaAt(at.sheet, at.row, at.column);
  return i < 0 ? Variant() : live().stored[static_cast<std::size_t>(i)];
}

std::vector<CellAddress> FormulaEngine::formulaCells() const {
  std::vector<CellAddress> out;
  for (std::size_t i = 0; i < live().formulas.size(); ++i)
    if (!live().formulas[i].removed) out.push_back(live().shapes[i].at);
  return out;
}

}  // namespace vexa::formula
