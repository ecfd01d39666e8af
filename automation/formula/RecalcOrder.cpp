// The order of recalculation: formulas after what they read, and the
// recalculation of what is stale in that order.
#include "automation/formula/EngineImpl.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace vexa::formula {

// Kahn's order over formulas and the ranges they read (a range is one
// vertex between the formulas inside and its readers, so that many
// readers of one range cost their number, not a product).
void FormulaEngine::Impl::buildOrder() {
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

void FormulaEngine::Impl::recalculateStale() {
  for (std::int32_t i : order) {
    Formula& f = formulas[i];
    if (f.state == State::Stale && !f.removed) evaluate(i);
  }
  for (std::int32_t i : unordered)
    if (!formulas[i].removed && formulas[i].state == State::Stale) ensureFresh(i);
  mayBeStale = false;
}

}  // namespace vexa::formula
