/*
 * Maps letters between cases one code point at a time, tells letters from other characters, and
 * orders texts. ASCII and the main Russian range are answered by arithmetic; other characters go
 * through binary searches of the included tables, which therefore must stay sorted by `from`. The
 * UTF-8 functions decode, map each code point and encode again.
 */
#include "automation/formula/CaseMapping.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "automation/Codepage.h"

namespace vexa::formula {

namespace {

// A pair of code points in the mapping tables, but an inclusive range from..to in kLetters.
struct CaseMapping {
  std::uint32_t from, to;
};

#include "automation/formula/CaseTable.inc"

// A character without an entry comes back unchanged.
template <std::size_t N>
char32_t lookUp(const CaseMapping (&table)[N], char32_t c) {
  auto it = std::lower_bound(std::begin(table), std::end(table), static_cast<std::uint32_t>(c),
                             [](const CaseMapping& m, std::uint32_t key) { return m.from < key; });
  return it != std::end(table) && it->from == c ? static_cast<char32_t>(it->to) : c;
}

}  // namespace

// ASCII and the Russian alphabet, most of what the workbooks hold, without
// a search of the table.
char32_t upperLetter(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  // 0x430 becomes 0x410; "ё" (0x451) lies outside this block and goes to the table.
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x410 && c <= 0x42F) return c;
  return lookUp(kToUpper, c);
}

char32_t lowerLetter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x430 && c <= 0x44F) return c;
  return lookUp(kToLower, c);
}

bool isAlphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Finds the first range starting after c, so only the one before it can hold c; this needs
  // ranges that don't overlap.
  auto it = std::upper_bound(std::begin(kLetters), std::end(kLetters), static_cast<std::uint32_t>(c),
                             [](std::uint32_t key, const CaseMapping& r) { return key < r.from; });
  return it != std::begin(kLetters) && c <= std::prev(it)->to;
}

// ASCII is compared as it stands, so callers pass uppercased texts: "a" against "A" gives 1, not
// 0.
int compareTexts(const std::u32string& a, const std::u32string& b) {
  size_t n = std::min(a.size(), b.size());
  size_t firstAccent = n;  // where the texts first differ by an accent alone
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    char32_t x = a[i] < 0x80 ? a[i] : upperLetter(lookUp(kBaseLetter, a[i]));
    char32_t y = b[i] < 0x80 ? b[i] : upperLetter(lookUp(kBaseLetter, b[i]));
    if (x != y) return x < y ? -1 : 1;
    // Only remembered, because a later difference in base letters or in length outweighs it.
    if (firstAccent == n) firstAccent = i;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (firstAccent == n) return 0;
  // The plain letter before its accented forms ("е" before "ё"), then by code.
  auto accented = [](char32_t c) { return c >= 0x80 && upperLetter(lookUp(kBaseLetter, c)) != c; };
  const char32_t x = a[firstAccent], y = b[firstAccent];
  if (accented(x) != accented(y)) return accented(x) ? 1 : -1;
  return x < y ? -1 : 1;
}

std::string upperText(const std::string& utf8) {
  std::u32string s = utf8ToU32(utf8);
  for (char32_t& c : s) c = upperLetter(c);
  return u32ToUtf8(s);
}

std::string lowerText(const std::string& utf8) {
  std::u32string s = utf8ToU32(utf8);
  for (char32_t& c : s) c = lowerLetter(c);
  return u32ToUtf8(s);
}

}  // namespace vexa::formula
