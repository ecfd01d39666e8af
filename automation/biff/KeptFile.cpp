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
  // Where each unit goes: the stream's first, in its order, then the rest
  // in file order.
  std::vector<std::size_t> place(units, kNowhere);
  std::size_t next = 0;
  for (std::uint32_t s : sectors) place[static_cast<std::size_t>(s) + 1] = next++;
  for (std::size_t u = 0; u < units; ++u)
    if (place[u] == kNowhere) place[u] = next++;
  auto sizeOf = [&](std::size_t u) { return std::min(ss, n - u * ss); };
  std::vector<std::size_t> from(units);  // which unit goes to each place
  for (std::size_t u = 0; u < units; ++u) from[place[u]] = u;
  // Where each place begins: a unit cut short (the file's last) moves the
  // places after it back.
  std::vector<std::size_t> offset(units);
  for (std::size_t p = 0, at = 0; p < units; ++p) offset[p] = at, at += sizeOf(from[p]);
  KeptFile k;
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t at = offset[place[u]], size = sizeOf(u);
    if (!k.pieces_.empty() && k.pieces_.back().at + k.pieces_.back().size == at)
      k.pieces_.back().size += size;
    else
      k.pieces_.push_back({at, size, u * ss});
  }
  if (n % ss != 0 && place[units - 1] != units - 1) {
    // The stream ends in the file's last sector, cut short: the units are
    // not all of one size, so the file is copied in its new order.
    k.storage_.resize(n);
    for (std::size_t u = 0; u < units; ++u)
      std::memcpy(k.storage_.data() + offset[place[u]], file.data() + u * ss, sizeOf(u));
    return k;
  }
  // Otherwise the units trade places within the file's own bytes, a cycle
  // at a time through one sector of room (the short last unit, if any, stays
  // where it is): a second copy of a large file would be the largest thing
  // alive while a design is opened.
  std::vector<std::uint8_t> room(ss);
  std::vector<bool> done(units, false);
  for (std::size_t start = 0; start < units; ++start) {
    if (done[start] || from[start] == start) continue;
    std::memcpy(room.data(), file.data() + start * ss, ss);
    std::size_t at = start;
    for (;;) {
      done[at] = true;
      const std::size_t source = from[at];
      if (source == start) {
        std::memcpy(file.data() + at * ss, room.data(), ss);
        break;
      }
      std::memcpy(file.data() + at * ss, file.data() + source * ss, ss);
      at = source;
    }
  }
  k.storage_ = std::move(file);
  return k;
}

bool KeptFile::matchesAt(std::size_t offset, const std::uint8_t* data, std::size_t size) const {
  if (offset > storage_.size() || size > storage_.size() - offset) return false;
  if (size == 0) return true;
  if (pieces_.empty()) return std::memcmp(storage_.data() + offset, data, size) == 0;
  // From the piece holding `offset`: the last that begins at or before it.
  auto p = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                            [](std::size_t at, const Piece& q) { return at < q.from; });
  for (--p; size > 0; ++p) {
    const std::size_t within = offset - p->from, n = std::min(size, p->size - within);
    if (std::memcmp(storage_.data() + p->at + within, data, n) != 0) return false;
    data += n, offset += n, size -= n;
  }
  return true;
}

void KeptFile::writeTo(const std::function<void(const std::uint8_t*, std::size_t)>& write) const {
  if (pieces_.empty()) {
    if (!storage_.empty()) write(storage_.data(), storage_.size());
    return;
  }
  for (const Piece& p : pieces_) write(storage_.data() + p.at, p.size);
}

}  // namespace vexa::biff
