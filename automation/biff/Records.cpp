/*
 * Steps through a workbook stream record by record and decodes the numbers and strings in the
 * payloads. RecordCursor yields views that hold only position, type and size, so the stream must
 * outlive them. ContinuedReader joins a record's payload with those of its CONTINUE records, and
 * the string readers run on it or on a single-record Reader. Input that ends too early raises
 * FormatError.
 */
#include "automation/biff/Records.h"


namespace vexa::biff {

void truncated() { throw FormatError("запись книги обрывается раньше, чем указывает её длина"); }

Record RecordCursor::next() {
  if (stream_.size() - pos_ < kRecordHeader) throw FormatError("поток книги обрывается посреди заголовка записи");
  Record r;
  r.pos = static_cast<std::uint32_t>(pos_);
  r.type = get16(stream_.data() + pos_);
  r.size = get16(stream_.data() + pos_ + kRecordSizeAt);
  // Checked before pos_ moves, so a failed read leaves the cursor at the damaged record's header.
  if (stream_.size() - pos_ - kRecordHeader < r.size) throw FormatError("поток книги обрывается посреди записи");
  pos_ += kRecordHeader + r.size;
  return r;
}

void ContinuedReader::settle() {
  // A loop, since a segment may be empty.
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
  // The low byte is read in its own statement because operands of | have no fixed order; the two
  // bytes may lie in different segments.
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

std::string ContinuedReader::chars(std::size_t n, bool wide) {
  std::string out;
  Utf16Decoder d{out};
  while (n > 0) {
    // No settle() here: it would step into the next segment without taking its option byte, which
    // would then be read as text.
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
    // Whole characters only: 7 bytes left of wide text give 3 characters, and the odd byte then
    // makes take 0, which is an error.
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
  const StringHeader h = readStringHeader(in, countIs16);
  std::string text = in.chars(h.chars, h.wide);
  // Unlike the Reader overload, this one throws when runs or phonetic data are cut off.
  in.skip(h.runs * 4);
  in.skip(h.phonetic);
  return text;
}

std::string readUnicodeString(Reader& in, bool countIs16) {
  const StringHeader h = readStringHeader(in, countIs16);
  std::string text = storedCharsToUtf8(in.take(h.wide ? 2 * h.chars : h.chars), h.chars, h.wide);
  // Runs and phonetic data of a single-record string; some writers cut them off.
  in.skip(std::min(in.remaining(), h.runs * 4));
  in.skip(std::min(in.remaining(), h.phonetic));
  return text;
}

std::string readByteString(Reader& in, bool countIs16, int codepage) {
  std::size_t n = countIs16 ? in.u16() : in.u8();
  return codepageToUtf8(in.take(n), n, codepage);
}

void appendRecord(std::vector<std::uint8_t>& out, std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
  add16(out, type);
  add16(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), payload, payload + size);
}

}  // namespace vexa::biff
