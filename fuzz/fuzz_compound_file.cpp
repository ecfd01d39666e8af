// Any bytes: the container parser either refuses them with FormatError or
// gives a tree that, written out, parses back to the same tree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "automation/cfb/CompoundFile.h"

using vexa::cfb::CompoundFile;
using vexa::cfb::Entry;

namespace {

bool same(const Entry& a, const Entry& b) {
  if (a.type != b.type || a.name != b.name || a.data != b.data || a.stateBits != b.stateBits ||
      a.created != b.created || a.modified != b.modified || std::memcmp(a.clsid, b.clsid, 16) != 0 ||
      a.children.size() != b.children.size())
    return false;
  // The written directory is sorted; the one read need not have been.
  auto byName = [](const Entry& e) {
    std::vector<const Entry*> v;
    for (const Entry& c : e.children) v.push_back(&c);
    std::sort(v.begin(), v.end(), [](const Entry* x, const Entry* y) { return x->name < y->name; });
    return v;
  };
  std::vector<const Entry*> x = byName(a), y = byName(b);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!same(*x[i], *y[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<CompoundFile> cf;
  try {
    cf = CompoundFile::parse({data, size});
  } catch (const vexa::cfb::FormatError&) {
    return 0;
  }
  std::vector<std::uint8_t> out;
  try {
    out = cf->serialize();
  } catch (const vexa::cfb::FormatError&) {
    // Parsed trees that cannot be written (two siblings of the same name).
    return 0;
  }
  // What we write must read back to what we read: a difference is lost data.
  if (!same(cf->root(), CompoundFile::parse(out).root())) std::abort();
  return 0;
}
