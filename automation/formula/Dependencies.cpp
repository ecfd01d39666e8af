// The dependency graph: the areas each formula reads, indexed by cell, by
// block of rows and by column, and the marking of what a change reaches.
#include "automation/formula/EngineImpl.h"

#include <algorithm>

namespace vexa::formula {

// Collects the areas a tree reads at `host` (names included).
void FormulaEngine::Impl::collectDeps(std::uint32_t idx, std::vector<Area>& out, int depth, const CellAddress& host) {
  const Node& n = nodes[idx];
  if (n.op == Op::Ref) out.push_back(resolve(n, host));
  if (n.op == Op::Name && depth < 16) {
    auto it = nameRoots.find(n.fn);
    if (it != nameRoots.end() && it->second >= 0)
      collectDeps(static_cast<std::uint32_t>(it->second), out, depth + 1, host);
  }
  for (int k = 0; k < n.nk; ++k) collectDeps(kids[n.k0 + k], out, depth, host);
}

void FormulaEngine::Impl::registerDeps(std::int32_t fi) {
  FormulaShape& f = shapes.edit()[fi];
  std::vector<Area> deps;
  CellAddress host = f.at;
  if (f.arrayDef >= 0) host = CellAddress{defs[f.arrayDef].sheet, defs[f.arrayDef].range.firstRow, defs[f.arrayDef].range.firstColumn};
  if (f.root >= 0) collectDeps(static_cast<std::uint32_t>(f.root), deps, 0, host);
  f.deps0 = static_cast<std::uint32_t>(depPool.size());
  for (const Area& a : deps) {
    for (int s = a.sheet1; s <= a.sheet2; ++s) {
      if (a.r1 == a.r2 && a.c1 == a.c2) {
        cellDeps.edit().emplace_back(cellKey(s, a.r1, a.c1), fi);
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

// Marks stale every formula that reads the cell, transitively.
void FormulaEngine::Impl::markDependents(int sheet, int row, int col) {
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

// The same walk over the kept edges: after the cell's own readers, no
// index is searched, and a range met again is not gone through again.
void FormulaEngine::Impl::markThroughReaders(int sheet, int row, int col) {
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

void FormulaEngine::Impl::markVolatiles() {
  for (std::int32_t fi : volatiles) {
    const Formula& f = formulas[fi];
    if (f.removed || !f.evaluable || f.state != State::Clean) continue;
    setState(fi, State::Stale);
    const CellAddress& at = shapes[fi].at;
    markDependents(at.sheet, at.row, at.column);
  }
}

}  // namespace vexa::formula
