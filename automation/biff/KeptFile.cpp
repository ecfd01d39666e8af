#include "automation/biff/KeptFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vexa::biff {

KeptFile KeptFile::whole(std::vector<std::uint8_t> file) {
  KeptFile k;
  k.storage_ = std::move(file);
  return k;
}

KeptFile KeptFile::streamFirst(std::vector<std::uint8_t> file, const std::vector<std::uint32_t>& sectors,
                               std::uint32_t sectorSize) {
  const std::size_t n = file.size(), ss = sectorSize;
  // Unit 0 is the header, unit s + 1 is sector s; the last may be cut short.
  const std::size_t units = (n + ss - 1) / ss;
  constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> place(units, kNowhere);
  KeptFile k;
  k.storage_.reserve(n);
  // Units [first, first + count) of the file, kept next; the stream's
  // sectors follow each other in long runs, so this is one copy per run.
  auto keep = [&](std::size_t first, std::size_t count) {
    const std::size_t begin = first * ss, end = std::min((first + count) * ss, n);
    for (std::size_t u = 0; u < count; ++u) place[first + u] = k.storage_.size() + u * ss;
    k.storage_.insert(k.storage_.end(), file.begin() + static_cast<std::ptrdiff_t>(begin),
                      file.begin() + static_cast<std::ptrdiff_t>(end));
  };
  for (std::size_t i = 0; i < sectors.size();) {
    std::size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1) ++j;
    keep(static_cast<std::size_t>(sectors[i]) + 1, j - i);
    i = j;
  }
  for (std::size_t u = 0; u < units;) {
    if (place[u] != kNowhere) {
      ++u;
      continue;
    }
    std::size_t v = u + 1;
    while (v < units && place[v] == kNowhere) ++v;
    keep(u, v - u);
    u = v;
  }
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t size = std::min(ss, n - u * ss);
    if (!k.pieces_.empty() && k.pieces_.back().at + k.pieces_.back().size == place[u])
      k.pieces_.back().size += size;
    else
      k.pieces_.push_back({place[u], size});
  }
  return k;
}

bool KeptFile::equals(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() != storage_.size()) return false;
  if (pieces_.empty()) return std::memcmp(bytes.data(), storage_.data(), bytes.size()) == 0;
  std::size_t from = 0;
  for (const Piece& p : pieces_) {
    if (std::memcmp(bytes.data() + from, storage_.data() + p.at, p.size) != 0) return false;
    from += p.size;
  }
  return true;
}

std::vector<std::uint8_t> KeptFile::bytes() const {
  if (pieces_.empty()) return storage_;
  std::vector<std::uint8_t> out;
  out.reserve(storage_.size());
  for (const Piece& p : pieces_)
    out.insert(out.end(), storage_.begin() + static_cast<std::ptrdiff_t>(p.at),
               storage_.begin() + static_cast<std::ptrdiff_t>(p.at + p.size));
  return out;
}

}  // namespace vexa::biff
