#pragma once
// The record layer of a BIFF5/BIFF8 workbook stream: records are views of
// the stream's bytes (type, payload); strings spread over CONTINUE records
// are read across the record boundaries. Nothing here trusts a size.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/biff/Workbook.h"

namespace vexa::biff {

namespace rt {  // record types
inline constexpr std::uint16_t Formula = 0x0006, Eof = 0x000A, ExternSheet = 0x0017, Name = 0x0018,
                               DateMode = 0x0022, FilePass = 0x002F, Continue = 0x003C,
                               CodePage = 0x0042, DefColWidth = 0x0055, ColInfo = 0x007D,
                               BoundSheet = 0x0085, MulRk = 0x00BD, MulBlank = 0x00BE,
                               RString = 0x00D6, DbCell = 0x00D7, Xf = 0x00E0, Sst = 0x00FC,
                               LabelSst = 0x00FD, ExtSst = 0x00FF, Dimensions = 0x0200,
                               Blank = 0x0201, Number = 0x0203, Label = 0x0204, BoolErr = 0x0205,
                               String = 0x0207, Row = 0x0208, Index = 0x020B, Array = 0x0221,
                               DefaultRowHeight = 0x0225, Table = 0x0236, Rk = 0x027E,
                               Format = 0x041E, Format5 = 0x001E, SupBook = 0x01AE,
                               RecalcId = 0x01C1, ShrFmla = 0x04BC, ShrFmla5 = 0x00BC,
                               Window2 = 0x023E, Bof = 0x0809, Bof4 = 0x0409, Bof3 = 0x0209,
                               Bof2 = 0x0009;
}  // namespace rt

// The largest payload a writer may put in one record (BIFF8); longer data
// goes on in CONTINUE records.
inline constexpr std::size_t kMaxPayload = 8224;

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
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

// One record as it lies in the stream: `pos` is the offset of its header.
struct Record {
  std::uint32_t pos = 0;
  std::uint16_t type = 0;
  std::uint16_t size = 0;
  std::uint32_t end() const { return pos + 4 + size; }
  const std::uint8_t* payload(std::span<const std::uint8_t> stream) const { return stream.data() + pos + 4; }
};

// Reads records one after another; a header or payload beyond the stream's
// end is an error.
class RecordCursor {
 public:
  RecordCursor(std::span<const std::uint8_t> stream, std::size_t pos) : stream_(stream), pos_(pos) {}
  bool atEnd() const { return pos_ >= stream_.size(); }
  Record next();
  std::size_t pos() const { return pos_; }
 private:
  std::span<const std::uint8_t> stream_;
  std::size_t pos_;
};

// Bounds-checked reading of one payload.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::size_t remaining() const { return n_ - at_; }
  std::size_t offset() const { return at_; }
  std::uint8_t u8() { need(1); return p_[at_++]; }
  std::uint16_t u16() { need(2); auto v = get16(p_ + at_); at_ += 2; return v; }
  std::uint32_t u32() { need(4); auto v = get32(p_ + at_); at_ += 4; return v; }
  double f64() { need(8); auto v = getF64(p_ + at_); at_ += 8; return v; }
  const std::uint8_t* take(std::size_t k) { need(k); auto q = p_ + at_; at_ += k; return q; }
  void skip(std::size_t k) { need(k); at_ += k; }
 private:
  void need(std::size_t k) const;
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// Reading a record together with its CONTINUE records. Character data that
// crosses into a CONTINUE starts there with a fresh option byte (8- or 16-bit).
class ContinuedReader {
 public:
  // segments: the payloads in order.
  explicit ContinuedReader(std::vector<std::span<const std::uint8_t>> segments) : seg_(std::move(segments)) {}
  bool atEnd();
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  void skip(std::size_t k);
  // n characters, 16-bit when `wide`, as UTF-8.
  std::string chars(std::size_t n, bool wide);
  // Where the next byte lies: segment index and offset inside it.
  std::size_t segment() { settle(); return si_; }
  std::size_t segmentOffset() { settle(); return off_; }
 private:
  void settle();
  std::vector<std::span<const std::uint8_t>> seg_;
  std::size_t si_ = 0, off_ = 0;
};

// BIFF8 unicode string (XLUnicodeString with a 1- or 2-byte count) including
// rich-text runs and phonetic data, which are skipped.
std::string readUnicodeString(ContinuedReader& in, bool countIs16);
std::string readUnicodeString(Reader& in, bool countIs16);
// BIFF5 8-bit string in the workbook's code page.
std::string readByteString(Reader& in, bool countIs16, int codepage);

std::string utf16ToUtf8(const std::uint8_t* p, std::size_t chars);
std::string latin1ToUtf8(const std::uint8_t* p, std::size_t chars);
std::u16string utf8ToUtf16(std::string_view utf8);

void appendRecord(std::vector<std::uint8_t>& out, std::uint16_t type, const std::uint8_t* payload, std::size_t size);
inline void appendRecord(std::vector<std::uint8_t>& out, std::uint16_t type, const std::vector<std::uint8_t>& p) {
  appendRecord(out, type, p.data(), p.size());
}

[[noreturn]] void truncated();

}  // namespace vexa::biff
