#include "automation/biff/Records.h"

#include "automation/Codepage.h"

namespace vexa::biff {

void truncated() { throw FormatError("запись книги обрывается раньше, чем указывает её длина"); }

Record RecordCursor::next() {
  if (stream_.size() - pos_ < 4) throw FormatError("поток книги обрывается посреди заголовка записи");
  Record r;
  r.pos = static_cast<std::uint32_t>(pos_);
  r.type = get16(stream_.data() + pos_);
  r.size = get16(stream_.data() + pos_ + 2);
  if (stream_.size() - pos_ - 4 < r.size) throw FormatError("поток книги обрывается посреди записи");
  pos_ += 4 + r.size;
  return r;
}

void Reader::need(std::size_t k) const {
  if (n_ - at_ < k) truncated();
}

void ContinuedReader::settle() {
  while (si_ < seg_.size() && off_ >= seg_[si_].size()) {
    ++si_;
    off_ = 0;
  }
}

bool ContinuedReader::atEnd() {
  settle();
  return si_ >= seg_.size();
}

std::uint8_t ContinuedReader::u8() {
  settle();
  if (si_ >= seg_.size()) truncated();
  return seg_[si_][off_++];
}

std::uint16_t ContinuedReader::u16() {
  std::uint16_t lo = u8();
  return static_cast<std::uint16_t>(lo | (u8() << 8));
}

std::uint32_t ContinuedReader::u32() {
  std::uint32_t lo = u16();
  return lo | (static_cast<std::uint32_t>(u16()) << 16);
}

void ContinuedReader::skip(std::size_t k) {
  while (k > 0) {
    settle();
    if (si_ >= seg_.size()) truncated();
    std::size_t here = std::min(k, seg_[si_].size() - off_);
    off_ += here;
    k -= here;
  }
}

namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
struct Utf16Decoder {
  std::string& out;
  char16_t pending = 0;
  void put(char16_t u) {
    if (pending) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (u - 0xDC00));
        pending = 0;
        return;
      }
      appendUtf8(out, 0xFFFD);
      pending = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      pending = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  void finish() {
    if (pending) appendUtf8(out, 0xFFFD);
    pending = 0;
  }
};

}  // namespace

std::string utf16ToUtf8(const std::uint8_t* p, std::size_t chars) {
  std::string out;
  out.reserve(chars);
  Utf16Decoder d{out};
  for (std::size_t i = 0; i < chars; ++i) d.put(static_cast<char16_t>(get16(p + 2 * i)));
  d.finish();
  return out;
}

std::string latin1ToUtf8(const std::uint8_t* p, std::size_t chars) {
  std::string out;
  out.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) appendUtf8(out, p[i]);
  return out;
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u32string wide = utf8ToU32(utf8);
  std::u16string out;
  out.reserve(wide.size());
  for (char32_t c : wide) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string ContinuedReader::chars(std::size_t n, bool wide) {
  std::string out;
  Utf16Decoder d{out};
  while (n > 0) {
    if (si_ >= seg_.size()) truncated();
    if (off_ >= seg_[si_].size()) {
      // Character data that goes on in the next record repeats the option byte there.
      ++si_;
      off_ = 0;
      if (si_ >= seg_.size() || seg_[si_].empty()) truncated();
      wide = (seg_[si_][off_++] & 1) != 0;
      continue;
    }
    std::size_t avail = seg_[si_].size() - off_;
    const std::uint8_t* p = seg_[si_].data() + off_;
    std::size_t take = wide ? std::min(n, avail / 2) : std::min(n, avail);
    if (take == 0) throw FormatError("текст в записи книги разорван посреди знака");
    if (wide) {
      for (std::size_t i = 0; i < take; ++i) d.put(static_cast<char16_t>(get16(p + 2 * i)));
      off_ += 2 * take;
    } else {
      for (std::size_t i = 0; i < take; ++i) d.put(p[i]);
      off_ += take;
    }
    n -= take;
  }
  d.finish();
  return out;
}

std::string readUnicodeString(ContinuedReader& in, bool countIs16) {
  std::size_t n = countIs16 ? in.u16() : in.u8();
  std::uint8_t flags = in.u8();
  std::size_t runs = 0, ext = 0;
  if (flags & 0x08) runs = in.u16();
  if (flags & 0x04) ext = in.u32();
  std::string text = in.chars(n, (flags & 1) != 0);
  in.skip(runs * 4);
  in.skip(ext);
  return text;
}

std::string readUnicodeString(Reader& in, bool countIs16) {
  std::size_t n = countIs16 ? in.u16() : in.u8();
  std::uint8_t flags = in.u8();
  std::size_t runs = 0, ext = 0;
  if (flags & 0x08) runs = in.u16();
  if (flags & 0x04) ext = in.u32();
  std::string text = (flags & 1) ? utf16ToUtf8(in.take(2 * n), n) : latin1ToUtf8(in.take(n), n);
  // Runs and phonetic data of a single-record string; some writers cut them off.
  in.skip(std::min(in.remaining(), runs * 4));
  in.skip(std::min(in.remaining(), ext));
  return text;
}

std::string readByteString(Reader& in, bool countIs16, int codepage) {
  std::size_t n = countIs16 ? in.u16() : in.u8();
  const std::uint8_t* p = in.take(n);
  return u32ToUtf8(decodeCodepage(std::string_view(reinterpret_cast<const char*>(p), n), codepage));
}

void appendRecord(std::vector<std::uint8_t>& out, std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
  add16(out, type);
  add16(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), payload, payload + size);
}

}  // namespace vexa::biff
