// A cell's records as the save writes them: the file's own record where the
// cell did not change, the same FORMULA with a new result or a new host, a
// new record for a written constant; and the records that followed it.
#include <algorithm>
#include <cstring>

#include "automation/Codepage.h"
#include "automation/biff/WorkbookImpl.h"

namespace vexa::biff {

std::optional<std::string> putResult(std::uint8_t* payload, const Variant& value, bool biff8) {
  using layout::FormulaRecord;
  using layout::ResultKind;
  std::memset(payload + FormulaRecord::result, 0, 8);
  auto notANumber = [&](ResultKind kind, std::uint8_t v) {
    payload[FormulaRecord::resultKind] = static_cast<std::uint8_t>(kind);
    payload[FormulaRecord::resultValue] = v;
    put16(payload + FormulaRecord::resultMarker, FormulaRecord::kNotANumber);
  };
  switch (value.kind()) {
    case Variant::Kind::Number:
    case Variant::Kind::Date:
    case Variant::Kind::Currency:  // the format keeps no currency: its value as a number
      putF64(payload + FormulaRecord::result, value.asNumber());
      break;
    case Variant::Kind::Text:
      // BIFF5 knows no empty text result: an empty STRING says it.
      if (value.asText().empty() && biff8) {
        notANumber(ResultKind::EmptyText, 0);
        break;
      }
      notANumber(ResultKind::Text, 0);
      return value.asText();
    case Variant::Kind::Boolean: notANumber(ResultKind::Boolean, value.asBoolean() ? 1 : 0); break;
    case Variant::Kind::Error: notANumber(ResultKind::Error, static_cast<std::uint8_t>(value.asError())); break;
    case Variant::Kind::Empty: notANumber(ResultKind::EmptyText, 0); break;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> WorkbookImpl::stringRecordPayload(const std::string& text) const {
  std::vector<std::uint8_t> out;
  if (p_->biff == 8) {
    std::u16string w = utf8ToUtf16(text);
    bool narrow = std::all_of(w.begin(), w.end(), [](char16_t c) { return c < 0x100; });
    add16(out, static_cast<std::uint32_t>(w.size()));
    out.push_back(narrow ? 0 : 1);
    for (char16_t c : w) {
      if (narrow) out.push_back(static_cast<std::uint8_t>(c));
      else add16(out, c);
    }
  } else {
    std::string bytes = encodeCodepage(utf8ToU32(text), p_->textCodepage());
    if (bytes.size() > 255) bytes.resize(255);
    add16(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A formula's text result; a long one goes on in CONTINUE records, each
// starting with the option byte of the characters it holds.
void WorkbookImpl::appendStringRecord(std::vector<std::uint8_t>& out, const std::string& text) const {
  constexpr std::size_t kFlags = 2, kChars = 3;  // after the character count
  std::vector<std::uint8_t> p = stringRecordPayload(text);
  if (p.size() <= kMaxPayload || p_->biff != 8) {
    appendRecord(out, rt::String, p);
    return;
  }
  const bool wide = p[kFlags] & 1;
  const std::size_t unit = wide ? 2 : 1;
  std::size_t first = kChars + (kMaxPayload - kChars) / unit * unit;
  appendRecord(out, rt::String, p.data(), first);
  for (std::size_t at = first; at < p.size();) {
    std::size_t n = std::min(p.size() - at, (kMaxPayload - 1) / unit * unit);
    std::vector<std::uint8_t> c;
    c.push_back(wide ? 1 : 0);
    c.insert(c.end(), p.begin() + at, p.begin() + at + n);
    appendRecord(out, rt::Continue, c);
    at += n;
  }
}

void WorkbookImpl::emitCell(std::vector<std::uint8_t>& out, int sheet, std::uint32_t key, const Cell& c, SheetCells& sc,
                            const Variant* newResult, bool trailed) {
  if (c.srcPos != kNone && !newResult && !c.hostMoved) {
    emitUnchanged(out, key, c, sc);
    emitTrailers(out, key, sc, trailed, false, std::nullopt);
  } else if (c.formula) {
    emitFormula(out, key, c, sc, newResult, trailed);
  } else {
    emitConstant(out, sheet, key, c);
    // A cell that was a formula keeps what followed it except its text result.
    emitTrailers(out, key, sc, trailed, true, std::nullopt);
  }
}

// What followed the cell's record. When the record itself or a STRING is
// written anew, the CONTINUE records that carried their rest go with them.
void WorkbookImpl::emitTrailers(std::vector<std::uint8_t>& out, std::uint32_t key, const SheetCells& sc, bool trailed,
                                bool replaceString, const std::optional<std::string>& newString) const {
  auto s = stream();
  bool wroteString = false;
  bool dropping = replaceString;
  auto t = trailed ? sc.trailers.find(key) : sc.trailers.end();
  if (t != sc.trailers.end()) {
    for (const Record& r : t->second) {
      if (r.type == rt::Continue && dropping) continue;
      dropping = false;
      if (r.type == rt::String && replaceString) {
        if (newString && !wroteString) appendStringRecord(out, *newString);
        wroteString = true;
        dropping = true;
        continue;
      }
      out.insert(out.end(), s.begin() + r.pos, s.begin() + r.end());
    }
  }
  if (replaceString && newString && !wroteString) appendStringRecord(out, *newString);
}

// The record the cell came from. A MULRK or MULBLANK is written whole by its
// first cell, unless a cell of it changed: then each of its cells gets a
// record of its own.
void WorkbookImpl::emitUnchanged(std::vector<std::uint8_t>& out, std::uint32_t key, const Cell& c,
                                 const SheetCells& sc) const {
  auto s = stream();
  const std::uint16_t size = get16(s.data() + c.srcPos + kRecordSizeAt);
  if (c.srcType != rt::MulRk && c.srcType != rt::MulBlank) {
    out.insert(out.end(), s.begin() + c.srcPos, s.begin() + c.srcPos + kRecordHeader + size);
    return;
  }
  if (!sc.brokenMul.count(c.srcPos)) {
    if (c.mulIndex == 0) out.insert(out.end(), s.begin() + c.srcPos, s.begin() + c.srcPos + kRecordHeader + size);
    return;
  }
  using layout::MulCells;
  std::vector<std::uint8_t> p;
  add16(p, rowOf(key)), add16(p, columnOf(key)), add16(p, c.xf);
  if (c.srcType == rt::MulRk) {
    const std::uint8_t* rk =
        s.data() + c.srcPos + kRecordHeader + MulCells::entries + MulCells::rkEntry * c.mulIndex + MulCells::rkValue;
    p.insert(p.end(), rk, rk + 4);
    appendRecord(out, rt::Rk, p);
  } else {
    appendRecord(out, rt::Blank, p);
  }
}

// Same formula, with a new result or pointing at its shared formula's new
// host: the record as it was, patched where it lands in the output.
void WorkbookImpl::emitFormula(std::vector<std::uint8_t>& out, std::uint32_t key, const Cell& c, const SheetCells& sc,
                               const Variant* newResult, bool trailed) const {
  auto s = stream();
  const std::uint16_t size = get16(s.data() + c.srcPos + kRecordSizeAt);
  const std::size_t at = out.size();
  out.insert(out.end(), s.begin() + c.srcPos, s.begin() + c.srcPos + kRecordHeader + size);
  put16(out.data() + at, c.srcType);
  std::uint8_t* p = out.data() + at + kRecordHeader;
  const bool b8 = p_->biff == 8;
  if (c.hostMoved) {
    const std::uint32_t host = sc.movedHosts.at(key);
    layout::setExpHost(p, size, b8, rowOf(host), columnOf(host));
  }
  if (!newResult) {
    emitTrailers(out, key, sc, trailed, false, std::nullopt);
    return;
  }
  const std::optional<std::string> text = putResult(p, *newResult, b8);
  emitTrailers(out, key, sc, trailed, true, text);
}

// A constant written since opening, in a record of its own.
void WorkbookImpl::emitConstant(std::vector<std::uint8_t>& out, int sheet, std::uint32_t key, const Cell& c) const {
  std::vector<std::uint8_t> p;
  add16(p, rowOf(key)), add16(p, columnOf(key)), add16(p, c.xf);
  if (c.blank) {
    appendRecord(out, rt::Blank, p);
    return;
  }
  switch (c.value.kind()) {
    case Variant::Kind::Number:
    case Variant::Kind::Date:
    case Variant::Kind::Currency:
      addF64(p, c.value.asNumber());
      appendRecord(out, rt::Number, p);
      break;
    case Variant::Kind::Text:
      if (p_->biff == 8) {
        add32(p, cellSst_.at(sheetKey(sheet, key)));
        appendRecord(out, rt::LabelSst, p);
      } else {
        auto body = stringRecordPayload(c.value.asText());
        p.insert(p.end(), body.begin(), body.end());
        appendRecord(out, rt::Label, p);
      }
      break;
    case Variant::Kind::Boolean:
      p.push_back(c.value.asBoolean() ? 1 : 0), p.push_back(0);
      appendRecord(out, rt::BoolErr, p);
      break;
    case Variant::Kind::Error:
      p.push_back(static_cast<std::uint8_t>(c.value.asError())), p.push_back(1);
      appendRecord(out, rt::BoolErr, p);
      break;
    case Variant::Kind::Empty:
      appendRecord(out, rt::Blank, p);
      break;
  }
}

}  // namespace vexa::biff
