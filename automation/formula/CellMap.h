#pragma once
// Cell key → formula index, looked up for every operand the engine reads.
// Open addressing with linear probing in one array: a probe is a multiply
// and, mostly, one cache line, where a node-based hash map pays a division
// and a pointer chase per lookup. Only what the engine uses: find, insert
// through operator[], erase.
#include <cstdint>
#include <vector>

namespace vexa::formula::detail {

class CellMap {
 public:
  struct Slot {
    std::uint64_t first = 0;
    std::int32_t second = kEmpty;  // the formula's index; kEmpty or kErased when unused
  };

  Slot* find(std::uint64_t key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.second == kEmpty) return nullptr;
      if (s.second != kErased && s.first == key) return &s;
    }
  }
  const Slot* find(std::uint64_t key) const { return const_cast<CellMap*>(this)->find(key); }
  Slot* end() { return nullptr; }
  const Slot* end() const { return nullptr; }

  // The value for `key`, inserted as 0 when absent (as std::unordered_map does).
  std::int32_t& operator[](std::uint64_t key) {
    if (Slot* s = find(key)) return s->second;
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = home(key);
    while (slots_[i].second != kEmpty && slots_[i].second != kErased) i = (i + 1) & mask_;
    if (slots_[i].second == kEmpty) ++used_;  // an erased slot was counted already
    slots_[i] = Slot{key, 0};
    return slots_[i].second;
  }

  // The slot stays taken for the probes that passed it; the next growth drops it.
  void erase(Slot* s) { s->second = kErased; }

 private:
  static constexpr std::int32_t kEmpty = -1, kErased = -2;

  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    std::size_t live = 0;
    for (const Slot& s : old) live += s.second >= 0;
    // Sized by the live entries, so that erasures never make it grow.
    std::size_t size = 64;
    while (size < (live + 1) * 4) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    shift_ = 64;
    for (std::size_t s = size; s > 1; s >>= 1) --shift_;
    used_ = 0;
    for (const Slot& s : old) {
      if (s.second < 0) continue;
      std::size_t i = home(s.first);
      while (slots_[i].second != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
      ++used_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t used_ = 0;  // slots taken, erased ones included
};

}  // namespace vexa::formula::detail
