/*
 * Converts texts between 8-bit code pages, UTF-32 and UTF-8, and changes or compares case. UTF-32
 * is the meeting point: bytes and UTF-8 are decoded to code points, worked on one by one, and
 * encoded again. Decoding and encoding put a replacement character where input is malformed or has
 * no mapping and report no error, so fileNameText and pathText ask isValidUtf8 before they choose
 * how to read a name.
 */
#include "automation/Codepage.h"

#include <array>
#include <cstdint>
#include <map>

namespace vexa {
namespace {

// high[i] is the character of byte 0x80 + i, and zero marks a byte without one. Lower bytes are
// ASCII and need no entry.
struct Table {
  int codepage;
  std::array<char16_t, 128> high;
};
const Table kTables[] = {
#include "automation/CodepageTables.inc"
};

const Table* findTable(int codepage) {
  for (const Table& t : kTables)
    if (t.codepage == codepage) return &t;
  return nullptr;
}

}  // namespace

std::u32string decodeCodepage(std::string_view bytes, int codepage) {
  std::u32string out;
  out.reserve(bytes.size());
  // 1200 is UTF-16 and 65001 UTF-8: neither is an 8-bit table, and BIFF
  // writers put them in CODEPAGE records of files whose 8-bit texts are Latin-1.
  const Table* table = findTable(codepage);
  for (unsigned char b : bytes) {
    if (b < 0x80 || !table) {
      out.push_back(b);
    } else {
      char16_t c = table->high[b - 0x80];
      out.push_back(c ? c : U'\uFFFD');
    }
  }
  return out;
}

// Gives one byte per code point, so the result is as long as the text has characters. Without a
// table, code points below 0x100 are written as Latin-1, mirroring decodeCodepage.
std::string encodeCodepage(std::u32string_view text, int codepage, char replacement) {
  const Table* table = findTable(codepage);
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = replacement;
    if (!table) {
      if (c < 0x100) mapped = static_cast<char>(c);
    } else {
      // The table is ordered by byte, so the way back is a search. A zero entry cannot match,
      // because c is at least 0x80 here.
      for (int i = 0; i < 128; ++i)
        if (table->high[i] == c) {
          mapped = static_cast<char>(0x80 + i);
          break;
        }
    }
    out.push_back(mapped);
  }
  return out;
}

std::u32string utf8ToU32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    // The lead byte's top bits tell how many bytes follow: 110 one, 1110 two, 11110 three. A stray
    // continuation byte gives -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // A malformed sequence yields one replacement character per bad byte.
    bool ok = extra >= 0 && i + extra < s.size();
    // The mask keeps the lead byte's payload bits. For D0 96 it leaves 0x10, and the loop makes
    // (0x10 << 6) | 0x16 = 0x416.
    char32_t c = ok ? (extra == 0 ? b : (b & (0x3F >> extra))) : 0;
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char n = s[i + k];
      ok = (n & 0xC0) == 0x80;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Only one byte is passed over, so the next is tried as a lead: E2 41 gives U+FFFD and then
      // 'A'.
      ++i;
      continue;
    }
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// Six bits go into each continuation byte and the rest into the lead: U+0416 becomes D0 96.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string u32ToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

std::string utf8ToCp1251(std::string_view utf8) { return encodeCodepage(utf8ToU32(utf8), 1251); }
std::string cp1251ToUtf8(std::string_view bytes) { return u32ToUtf8(decodeCodepage(bytes, 1251)); }

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // The last continuation byte sits at i + extra, so this must lie inside the text before the
    // loop reads it.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) return false;
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char n = s[i + k];
      if ((n & 0xC0) != 0x80) return false;
      c = (c << 6) | (n & 0x3F);
    }
    // The least code point that needs each length, indexed by extra. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string fileNameText(std::string_view name) {
  return isValidUtf8(name) ? std::string(name) : cp1251ToUtf8(name);
}

// Each part is judged by itself, so a UTF-8 folder name survives beside a code page 1251 file
// name. Separators are copied as they stand.
std::string pathText(std::string_view path) {
  if (isValidUtf8(path)) return std::string(path);
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = path.find_first_of("/\\", from);
    // The last part runs to the end of the path; after a trailing separator it is empty and adds
    // nothing.
    out += fileNameText(path.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    out += path[at];
    from = at + 1;
  }
}

// Case pairs of code page 1251 beyond ASCII, lower -> upper: the Cyrillic
// alphabet (U+0430..U+044F), and the letters of the other Cyrillic languages
// the code page carries.
static const std::map<char32_t, char32_t>& lowerToUpper() {
  static const std::map<char32_t, char32_t> m = [] {
    std::map<char32_t, char32_t> r;
    for (char32_t c = 0x430; c <= 0x44F; ++c) r[c] = c - 0x20;
    const char32_t pairs[][2] = {{0x451, 0x401}, {0x452, 0x402}, {0x453, 0x403}, {0x454, 0x404},
                                 {0x455, 0x405}, {0x456, 0x406}, {0x457, 0x407}, {0x458, 0x408},
                                 {0x459, 0x409}, {0x45A, 0x40A}, {0x45B, 0x40B}, {0x45C, 0x40C},
                                 {0x45E, 0x40E}, {0x45F, 0x40F}, {0x491, 0x490}};
    for (auto& p : pairs) r[p[0]] = p[1];
    return r;
  }();
  return m;
}

char32_t upperCp1251(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  // The map is keyed by the lower-case letter, so capitals and characters without case are not
  // found and come back unchanged.
  auto it = lowerToUpper().find(c);
  return it == lowerToUpper().end() ? c : it->second;
}

char32_t lowerCp1251(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // Here the search is by value, through the whole map; no two pairs share a capital, so at most
  // one matches.
  for (auto& [lower, upper] : lowerToUpper())
    if (upper == c) return lower;
  return c;
}

std::string upperCp1251(std::string_view utf8) {
  std::u32string s = utf8ToU32(utf8);
  for (char32_t& c : s) c = upperCp1251(c);
  return u32ToUtf8(s);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  std::u32string x = utf8ToU32(a), y = utf8ToU32(b);
  // Casing maps one code point to one, so texts of different length cannot be equal.
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (upperCp1251(x[i]) != upperCp1251(y[i])) return false;
  return true;
}

}  // namespace vexa
