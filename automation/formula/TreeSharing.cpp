// Formulas alike but for where they stand share one compiled tree. A cell's
// references are compiled as offsets from the cell (References::FromHost),
// so a column of =B2*C2, =B3*C3, … gives the same tree again and again; the
// template keeps its trees for the run, and writers that store no shared
// formulas (or only some) would otherwise leave one tree per cell.
#include <bit>
#include <cstring>

#include "automation/formula/EngineImpl.h"

namespace vexa::formula {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// Spreads the bits, so that shapes differing in one field land apart in the map.
std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

}  // namespace

std::uint64_t FormulaEngine::Impl::treeHash(std::uint32_t idx) const {
  const Node& n = nodes[idx];
  std::uint64_t h = static_cast<std::uint64_t>(n.op) | static_cast<std::uint64_t>(n.cls) << 8 |
                    static_cast<std::uint64_t>(n.fn) << 16 | static_cast<std::uint64_t>(n.nk) << 32 |
                    static_cast<std::uint64_t>(n.rel) << 48;
  switch (n.op) {
    case Op::Num: h = mix(h, std::bit_cast<std::uint64_t>(numbers[n.payload])); break;
    case Op::Str: h = mix(h, std::hash<std::string>{}(strings[n.payload])); break;
    case Op::Ref: {
      const Area& a = areas[n.payload];
      for (int v : {a.sheet1, a.sheet2, a.r1, a.c1, a.r2, a.c2}) h = mix(h, static_cast<std::uint32_t>(v));
      break;
    }
    default: h = mix(h, n.payload); break;  // a value, or an index compared as it is
  }
  for (int k = 0; k < n.nk; ++k) h = mix(h, treeHash(kids[n.k0 + k]));
  return finish(h);
}

bool FormulaEngine::Impl::sameTree(std::uint32_t a, std::uint32_t b) const {
  if (a == b) return true;
  const Node& x = nodes[a];
  const Node& y = nodes[b];
  if (x.op != y.op || x.cls != y.cls || x.fn != y.fn || x.nk != y.nk || x.rel != y.rel) return false;
  switch (x.op) {
    case Op::Num: {
      // Bit for bit: 0 and -0 are different constants to write back.
      const double p = numbers[x.payload], q = numbers[y.payload];
      if (std::memcmp(&p, &q, sizeof p) != 0) return false;
      break;
    }
    case Op::Str:
      if (strings[x.payload] != strings[y.payload]) return false;
      break;
    case Op::Ref: {
      const Area& p = areas[x.payload];
      const Area& q = areas[y.payload];
      if (p.sheet1 != q.sheet1 || p.sheet2 != q.sheet2 || p.r1 != q.r1 || p.c1 != q.c1 || p.r2 != q.r2 || p.c2 != q.c2)
        return false;
      break;
    }
    // An array constant's index differs between two trees: never shared.
    default:
      if (x.payload != y.payload) return false;
      break;
  }
  for (int k = 0; k < x.nk; ++k)
    if (!sameTree(kids[x.k0 + k], kids[y.k0 + k])) return false;
  return true;
}

std::int32_t FormulaEngine::Impl::shareTree(std::int32_t root, const PoolMark& before, TreeIndex& index) {
  // Only a tree that is all the pools gained can be taken back: a name or a
  // shared formula compiled on the way has its nodes in between.
  if (root < 0 || static_cast<std::size_t>(root) < before.nodes || treesApart != before.treesApart) return root;
  auto [it, added] = index.try_emplace(treeHash(static_cast<std::uint32_t>(root)), root);
  if (added || !sameTree(static_cast<std::uint32_t>(it->second), static_cast<std::uint32_t>(root))) return root;
  nodes.edit().resize(before.nodes);
  kids.edit().resize(before.kids);
  strings.edit().resize(before.strings);
  numbers.edit().resize(before.numbers);
  areas.edit().resize(before.areas);
  arrays.edit().resize(before.arrays);
  return it->second;
}

}  // namespace vexa::formula
