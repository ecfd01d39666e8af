#pragma once
// The binary formats the engine reads and writes (the compound file, the
// workbook's records, formula tokens) store every field little-endian and
// their texts in three ways: UTF-16, one byte per character (the
// "compressed" form, which is Latin-1: each byte is the code point), or
// bytes in the workbook's code page (the 8-bit texts of Excel 5.0/95). Byte
// order and what a stored character means are decided here, once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get64(const std::uint8_t* p) { return get32(p) | (static_cast<std::uint64_t>(get32(p + 4)) << 32); }
inline double getF64(const std::uint8_t* p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

inline void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void putF64(std::uint8_t* p, double d) { std::memcpy(p, &d, 8); }

inline void add16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void add32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  add16(out, v);
  add16(out, v >> 16);
}
inline void addF64(std::vector<std::uint8_t>& out, double d) {
  std::uint8_t b[8];
  std::memcpy(b, &d, 8);
  out.insert(out.end(), b, b + 8);
}

// Reads one buffer field by field and never past its end. What a short read
// does is the policy's: `Short::shortRead()` throws (the records: a record
// shorter than its fields is damage) or returns, and then the read gives
// zero, the rest of the buffer is consumed and ok() turns false (formula
// tokens: a formula that cannot be read is refused, not the workbook).
template <class Short>
class LittleEndianReader {
 public:
  LittleEndianReader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::size_t remaining() const { return n_ - at_; }
  std::size_t offset() const { return at_; }
  bool atEnd() const { return at_ >= n_; }
  bool ok() const { return ok_; }
  bool has(std::size_t k) const { return ok_ && n_ - at_ >= k; }
  std::uint8_t u8() { return fits(1) ? p_[at_++] : 0; }
  std::uint16_t u16() {
    if (!fits(2)) return 0;
    const std::uint16_t v = get16(p_ + at_);
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!fits(4)) return 0;
    const std::uint32_t v = get32(p_ + at_);
    at_ += 4;
    return v;
  }
  double f64() {
    if (!fits(8)) return 0;
    const double v = getF64(p_ + at_);
    at_ += 8;
    return v;
  }
  // The next k bytes; nullptr after a short read that returned.
  const std::uint8_t* take(std::size_t k) {
    if (!fits(k)) return nullptr;
    const std::uint8_t* q = p_ + at_;
    at_ += k;
    return q;
  }
  void skip(std::size_t k) {
    if (fits(k)) at_ += k;
  }

 private:
  bool fits(std::size_t k) {
    if (n_ - at_ >= k) return true;
    Short::shortRead();
    ok_ = false;
    at_ = n_;
    return false;
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The policy of a reader whose caller checks ok().
struct ReadOnShort {
  static void shortRead() {}
};

// Stored texts to UTF-8, the program's own form.
std::string utf16ToUtf8(const std::uint8_t* p, std::size_t chars);
std::string utf16ToUtf8(std::u16string_view text);
std::string latin1ToUtf8(const std::uint8_t* p, std::size_t chars);
// `chars` characters, 16-bit when `wide`, else compressed.
inline std::string storedCharsToUtf8(const std::uint8_t* p, std::size_t chars, bool wide) {
  return wide ? utf16ToUtf8(p, chars) : latin1ToUtf8(p, chars);
}
// Bytes of an 8-bit text in the code page the workbook names.
std::string codepageToUtf8(const std::uint8_t* p, std::size_t bytes, int codepage);
std::u16string utf8ToUtf16(std::string_view utf8);

// UTF-16 code units to UTF-8 as they come, for a text stored in pieces; a
// lone surrogate becomes U+FFFD.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(std::string& out) : out_(out) {}
  void put(char16_t unit) {
    if (unit < 0x80 && !pending_) out_ += static_cast<char>(unit);
    else putOther(unit);
  }
  void finish();

 private:
  void putOther(char16_t unit);
  std::string& out_;
  char16_t pending_ = 0;
};

}  // namespace vexa
