/*
 * Reads an Excel binary workbook straight from its records into plain tables and feeds a formula
 * engine from them, without using biff::Workbook. Loading splits the workbook stream into records,
 * reads the globals up to their end record, then the sheets. That order matters: cells refer to
 * shared strings by index, 8-bit text needs the codepage, and a sheet is recognized by the stream
 * offset its globals entry gave. The lookup methods then answer from these tables with zero-based
 * sheets, rows and columns, and treat an index out of range as nothing found.
 */
#include "tests/automation/formula_loader.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "automation/Codepage.h"
#include "automation/cfb/CompoundFile.h"

namespace vexa::formula::testing {

namespace {

// Built byte by byte as little-endian, so neither alignment nor the host's byte order matters.
std::uint16_t g16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t g32(const std::uint8_t* p) { return g16(p) | (static_cast<std::uint32_t>(g16(p + 2)) << 16); }
double gf64(const std::uint8_t* p) {
  double d;
  // memcpy because p may be unaligned. The bytes are taken as they lie, so the host has to be
  // little-endian.
  std::memcpy(&d, p, 8);
  return d;
}

// One record without its 4-byte header, with continuations appended to data. The breaks are
// offsets into data, while offset is a position in the whole stream.
struct Rec {
  std::uint16_t type;
  std::vector<std::uint8_t> data;
  std::vector<size_t> breaks;  // offsets where CONTINUE records began
  size_t offset;               // of the header in the stream
};

// Characters of a BIFF8 string that may run over CONTINUE boundaries: at
// each boundary a fresh option byte says whether the rest is 16-bit.
std::string readUnicode(const Rec& r, size_t& i, size_t cch, bool wide) {
  std::u32string out;
  // b moves to the first boundary after i, since the caller has already read the option byte that
  // governs the start of the text.
  size_t b = 0;
  while (b < r.breaks.size() && r.breaks[b] <= i) ++b;
  // Ends at cch characters or at the end of the data, so a truncated record gives a shorter
  // string. i is left just behind the last character read, where the caller goes on.
  while (out.size() < cch && i < r.data.size()) {
    if (b < r.breaks.size() && i == r.breaks[b]) {
      // The option byte counts as no character. A 10-character string cut after 4 narrow ones may
      // go on wide, and its other 6 then take 12 bytes.
      wide = r.data[i] & 1;
      ++i, ++b;
      continue;
    }
    if (wide) {
      if (i + 2 > r.data.size()) break;
      out += static_cast<char32_t>(g16(&r.data[i]));
      i += 2;
    } else {
      out += static_cast<char32_t>(r.data[i]);
      i += 1;
    }
  }
  return u32ToUtf8(out);
}

std::string read8(const std::uint8_t* p, size_t n, int cp) {
  return u32ToUtf8(decodeCodepage(std::string_view(reinterpret_cast<const char*>(p), n), cp));
}

// Unpacks a number squeezed into 32 bits: bit 1 marks a 30-bit signed integer, bit 0 a division by
// 100. For 49383 both bits are set; shifting right by 2 gives 12345, and the result is 123.45.
double rkValue(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // Without bit 1 the upper 30 bits are the top of a double whose other bits are zero, so the
    // two flags must be masked off: 0x3FF00000 is 1.0, and 0x3FF00001 is 0.01.
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

}  // namespace

// Returns null for a file that can't be opened or parsed, has no workbook stream, doesn't begin
// with a usable BOF record, or is encrypted. Shorter damage inside is tolerated by skipping what
// doesn't fit.
std::unique_ptr<LoadedWorkbook> LoadedWorkbook::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> stream;
  try {
    auto cf = cfb::CompoundFile::parse(bytes);
    // BIFF8 files call the stream "Workbook", earlier ones "Book".
    const cfb::Entry* e = cf.findStream(u"Workbook");
    if (!e) e = cf.findStream(u"Book");
    if (!e) return nullptr;
    stream = e->data;
  } catch (const std::exception&) {
    return nullptr;
  }
  // Records with their CONTINUE records joined.
  std::vector<Rec> recs;
  // A header is the type and the length, two bytes each. A record that would run past the stream
  // ends the loop, and the records before it are kept.
  for (size_t p = 0; p + 4 <= stream.size();) {
    std::uint16_t t = g16(&stream[p]), n = g16(&stream[p + 2]);
    if (p + 4 + n > stream.size()) break;
    // Only the types listed here take continuations; behind any other type the record stays
    // separate. As a joined record adds no entry, recs.back() is still the parent when a second
    // continuation follows.
    if (t == 0x003C && !recs.empty() && (recs.back().type == 0x00FC || recs.back().type == 0x0207 ||
                                        recs.back().type == 0x0018 || recs.back().type == 0x0006 ||
                                        recs.back().type == 0x0221 || recs.back().type == 0x04BC)) {
      // The length before appending is where the new piece begins, and readUnicode expects its
      // option byte there.
      recs.back().breaks.push_back(recs.back().data.size());
      recs.back().data.insert(recs.back().data.end(), stream.begin() + p + 4, stream.begin() + p + 4 + n);
    } else {
      recs.push_back(Rec{t, {stream.begin() + p + 4, stream.begin() + p + 4 + n}, {}, p});
    }
    p += 4 + n;
  }
  auto wb = std::make_unique<LoadedWorkbook>();
  std::vector<std::string> sst;
  std::vector<std::pair<size_t, std::string>> boundSheets;  // stream offset of BOF, name
  size_t i = 0;
  // Globals.
  if (recs.empty() || recs[0].type != 0x0809 || recs[0].data.size() < 4) return nullptr;
  // 0x0600 means BIFF8, and anything else is handled as BIFF5 once the next check has turned away
  // versions below 0x0500.
  wb->biff = g16(&recs[0].data[0]) == 0x0600 ? 8 : 5;
  if (g16(&recs[0].data[0]) < 0x0500) return nullptr;
  if (recs[0].data.size() >= 8) wb->bofBuild = g16(&recs[0].data[4]), wb->bofYear = g16(&recs[0].data[6]);
  if (recs[0].data.size() >= 12) wb->bofHistory = g32(&recs[0].data[8]);
  int cachedTab = -1;  // the sheet of another workbook the CRN records are of
  // A pass of its own over all records, because the globals loop below stops at the first end
  // record and would miss a mark inside a sheet.
  for (const Rec& r : recs) {
    if (r.type == 0x005E) wb->uncalced = true;
  }
  for (i = 1; i < recs.size(); ++i) {
    const Rec& r = recs[i];
    const auto& d = r.data;
    // i stays on this end record, and the sheet loop carries on from the one after it.
    if (r.type == 0x000A) break;
    if (r.type == 0x002F) return nullptr;  // encrypted
    // 1200 stands for UTF-16, which can't decode 8-bit strings, so 1252 is used in its place.
    if (r.type == 0x0042 && d.size() >= 2) wb->codepage = g16(&d[0]) == 1200 ? 1252 : g16(&d[0]);
    if (r.type == 0x0022 && d.size() >= 2) wb->is1904 = g16(&d[0]) != 0;
    if (r.type == 0x0085 && d.size() >= 8) {
      // The position of the sheet's BOF record, compared with Rec::offset later to tell which
      // sheet a substream is.
      size_t pos = g32(&d[0]);
      std::string name;
      if (wb->biff == 8) {
        size_t cch = d[6], k = 8;
        name = readUnicode(r, k, cch, d[7] & 1);
      } else {
        size_t cch = d[6];
        name = read8(&d[7], std::min(cch, d.size() - 7), wb->codepage);
      }
      boundSheets.push_back({pos, name});
    }
    if (r.type == 0x00FC && d.size() >= 8) {
      size_t n = g32(&d[4]), k = 8;
      for (size_t s = 0; s < n && k + 3 <= d.size(); ++s) {
        size_t cch = g16(&d[k]);
        std::uint8_t fl = d[k + 2];
        k += 3;
        // Formatting runs of 4 bytes each and extension data follow the characters. Both must be
        // stepped over or the next string would start in the wrong place: 2 runs and 10 extension
        // bytes move k on by 18.
        size_t runs = 0, ext = 0;
        if (fl & 8) { if (k + 2 > d.size()) break; runs = g16(&d[k]); k += 2; }
        if (fl & 4) { if (k + 4 > d.size()) break; ext = g32(&d[k]); k += 4; }
        sst.push_back(readUnicode(r, k, cch, fl & 1));
        k += runs * 4 + ext;
      }
    }
    if (r.type == 0x01AE && d.size() >= 4) {
      SupBook sb;
      sb.self = g16(&d[2]) == 0x0401;
      // No sheets, and neither this workbook nor the add-ins: a DDE or OLE link.
      sb.link = g16(&d[0]) == 0 && !sb.self && g16(&d[2]) != 0x3A01;
      wb->supbooks.push_back(sb);
    }
    if (r.type == 0x0059 && !wb->supbooks.empty() && d.size() >= 4) {  // XCT: the sheet the CRNs are of
      cachedTab = g16(&d[2]);
      // The lookup creates the sheet's table even if no cells follow, so externalCellValue can
      // answer "empty" for it instead of "unknown".
      wb->supbooks.back().cached[cachedTab];
    }
    if (r.type == 0x005A && !wb->supbooks.empty() && cachedTab >= 0 && d.size() >= 4) {  // CRN
      auto& cells = wb->supbooks.back().cached[cachedTab];
      size_t k = 4;
      // The last column comes first in the record, then the first column. Text has a variable
      // length and other values take 8 bytes; a type not handled here leaves the cell empty but
      // still advances k.
      for (int col = d[1]; col <= d[0] && k < d.size(); ++col) {
        const std::uint8_t type = d[k++];
        Variant v;
        if (type == 0x02) {
          if (k + 3 > d.size()) break;
          size_t cch = g16(&d[k]);
          bool wide = d[k + 2] & 1;
          k += 3;
          v = Variant::text(readUnicode(r, k, cch, wide));
        } else {
          if (k + 8 > d.size()) break;
          if (type == 0x01) v = Variant::number(gf64(&d[k]));
          else if (type == 0x04) v = Variant::boolean(d[k] != 0);
          else if (type == 0x10) v = Variant::error(static_cast<ErrorCode>(d[k]));
          k += 8;
        }
        cells[{g16(&d[2]), col}] = v;
      }
    }
    if (r.type == 0x0023 && !wb->supbooks.empty() && d.size() >= 8) {
      std::string name;
      if (wb->biff == 8) {
        size_t cch = d[6], k = 8;
        name = readUnicode(r, k, cch, d[7] & 1);
      } else {
        size_t cch = d[6];
        name = read8(&d[7], std::min(cch, d.size() - 7), wb->codepage);
      }
      // Names stay in record order because formulas refer to them by a one-based position.
      wb->supbooks.back().externNames.push_back(name);
    }
    if (r.type == 0x0017) {
      if (wb->biff == 8 && d.size() >= 2) {
        size_t n = g16(&d[0]);
        // Each entry is three 16-bit values. The sheet numbers are read as signed, so 0xFFFF
        // becomes -1, and externSheetDeleted relies on such negative values.
        for (size_t k = 0; k < n && 2 + k * 6 + 6 <= d.size(); ++k)
          wb->xti.push_back({g16(&d[2 + k * 6]), static_cast<std::int16_t>(g16(&d[4 + k * 6])),
                             static_cast<std::int16_t>(g16(&d[6 + k * 6]))});
      } else if (d.size() >= 2) {
        size_t cch = d[0];
        std::optional<SheetSpan> span;
        if (d[1] == 0x03 && cch >= 1) {
          std::string name = read8(&d[2], std::min(cch - 1, d.size() - 2), wb->codepage);
          for (size_t s = 0; s < boundSheets.size(); ++s)
            if (equalsIgnoreCase(boundSheets[s].second, name)) span = SheetSpan{int(s), int(s)};
        } else if (d[1] == 0x04) {
          span = SheetSpan{0, 0};
        }
        // An entry that can't be resolved is stored as nullopt, since dropping it would shift the
        // index of those that follow.
        wb->externSheets5.push_back(span);
      }
    }
    if (r.type == 0x0018 && d.size() >= 14) {
      DefinedName dn;
      std::uint16_t fl = g16(&d[0]);
      size_t cch = d[3], cce = g16(&d[4]);
      int itab = g16(&d[8]);
      // The file counts sheets from 1 and uses 0 for the whole workbook: 3 becomes sheet 2, and 0
      // becomes -1.
      dn.scopeSheet = itab > 0 ? itab - 1 : -1;
      dn.isFunction = (fl & 0x0002) != 0;
      dn.builtIn = (fl & 0x0020) != 0;
      size_t k = 14;
      if (wb->biff == 8) {
        // A truncated name is still added, to keep the positions of later names right.
        if (k >= d.size()) { wb->names.push_back(dn); continue; }
        bool wide = d[k] & 1;
        ++k;
        // A built-in name is a one-character code, kept as that raw byte and not decoded. Any
        // further characters are skipped so that k reaches the formula.
        if (dn.builtIn) {
          std::uint8_t code = d[k];
          k += wide ? 2 : 1;
          dn.name = std::string(1, static_cast<char>(code));
          if (cch > 1) k += (cch - 1) * (wide ? 2 : 1);
        } else {
          dn.name = readUnicode(r, k, cch, wide);
        }
      } else {
        if (k + cch > d.size()) { wb->names.push_back(dn); continue; }
        dn.name = dn.builtIn ? std::string(1, static_cast<char>(d[k])) : read8(&d[k], cch, wb->codepage);
        k += cch;
      }
      // The formula tokens take cce bytes, and whatever follows them goes to extra. If the tokens
      // don't fit, both stay empty.
      if (k + cce <= d.size()) {
        dn.rgce.assign(d.begin() + k, d.begin() + k + cce);
        dn.extra.assign(d.begin() + k + cce, d.end());
      }
      wb->names.push_back(std::move(dn));
    }
  }
  for (auto& [pos, name] : boundSheets) wb->sheets.push_back(name);
  wb->cells.resize(wb->sheets.size());
  // Substreams: each BOF maps to its BOUNDSHEET by stream offset.
  int sheet = -1;
  long pendingString = -1;  // index of a formula waiting for its STRING record
  for (++i; i < recs.size(); ++i) {
    const Rec& r = recs[i];
    const auto& d = r.data;
    // A substream whose offset matches no entry leaves sheet at -1, and its records are skipped up
    // to the next BOF.
    if (r.type == 0x0809) {
      sheet = -1;
      for (size_t s = 0; s < boundSheets.size(); ++s)
        if (boundSheets[s].first == r.offset) sheet = static_cast<int>(s);
      pendingString = -1;
      continue;
    }
    if (sheet < 0) continue;
    auto put = [&](int row, int col, const Variant& v) { wb->cells[sheet][row][col] = v; };
    // A formula's text result comes in a later STRING record, and definition or continuation
    // records may stand between the two. Any other record cancels the wait, so a stray STRING
    // can't overwrite an earlier formula's result.
    if (r.type != 0x0207 && r.type != 0x0221 && r.type != 0x04BC && r.type != 0x00BC && r.type != 0x003C) pendingString = -1;
    switch (r.type) {
      case 0x0203: if (d.size() >= 14) put(g16(&d[0]), g16(&d[2]), Variant::number(gf64(&d[6]))); break;
      case 0x027E: if (d.size() >= 10) put(g16(&d[0]), g16(&d[2]), Variant::number(rkValue(g32(&d[6])))); break;
      case 0x00BD:
        if (d.size() >= 6) {
          int row = g16(&d[0]), col = g16(&d[2]);
          // Pairs of 2 bytes of format and 4 of value start at offset 4, and the last 2 bytes are
          // the final column, not a pair. With 24 bytes, k takes 4, 10 and 16, which makes three
          // cells.
          for (size_t k = 4; k + 6 <= d.size() - 2; k += 6, ++col) put(row, col, Variant::number(rkValue(g32(&d[k + 2]))));
        }
        break;
      case 0x00FD:
        if (d.size() >= 10) {
          size_t idx = g32(&d[6]);
          // An index beyond the shared strings gives an empty text, so the cell still exists.
          put(g16(&d[0]), g16(&d[2]), Variant::text(idx < sst.size() ? sst[idx] : ""));
        }
        break;
      case 0x0204: case 0x00D6:
        if (d.size() >= 8) {
          size_t cch = g16(&d[6]);
          std::string s;
          if (wb->biff == 8 && d.size() >= 9) {
            size_t k = 9;
            s = readUnicode(r, k, cch, d[8] & 1);
          } else {
            s = read8(&d[8], std::min(cch, d.size() - 8), wb->codepage);
          }
          put(g16(&d[0]), g16(&d[2]), Variant::text(s));
        }
        break;
      case 0x0205:
        if (d.size() >= 8) {
          // Byte 7 decides whether byte 6 is an error code or a boolean.
          if (d[7]) put(g16(&d[0]), g16(&d[2]), Variant::error(static_cast<ErrorCode>(d[6])));
          else put(g16(&d[0]), g16(&d[2]), Variant::boolean(d[6] != 0));
        }
        break;
      case 0x0006:
        if (d.size() >= 22) {
          LoadedFormula f;
          f.at = CellAddress{sheet, g16(&d[0]), g16(&d[2])};
          size_t cce = g16(&d[20]);
          if (22 + cce <= d.size()) {
            f.rgce.assign(d.begin() + 22, d.begin() + 22 + cce);
            f.extra.assign(d.begin() + 22 + cce, d.end());
          } else {
            // When the stated length exceeds the record, the tokens that are there are kept and
            // extra stays empty.
            f.rgce.assign(d.begin() + 22, d.end());
          }
          // 0xFFFF in the top two bytes of the 8-byte result marks something other than a number;
          // byte 6 then gives the kind and byte 8 the boolean or error code.
          if (g16(&d[12]) == 0xFFFF) {
            switch (d[6]) {
              case 0: f.stored = Variant::text(""); break;
              case 1: f.stored = Variant::boolean(d[8] != 0); break;
              case 2: f.stored = Variant::error(static_cast<ErrorCode>(d[8])); break;
              default: f.stored = Variant::text(""); break;
            }
          } else {
            f.stored = Variant::number(gf64(&d[6]));
          }
          wb->formulas.push_back(std::move(f));
          // Only kind 0 has its text in a STRING record to come. An index is kept and not a
          // pointer, because the vector may move its elements as it grows.
          if (g16(&d[12]) == 0xFFFF && d[6] == 0) pendingString = static_cast<long>(wb->formulas.size()) - 1;
        }
        break;
      case 0x0207:
        if (pendingString >= 0 && d.size() >= 2) {
          size_t cch = g16(&d[0]);
          std::string s;
          if (wb->biff == 8 && d.size() >= 3) {
            size_t k = 3;
            s = readUnicode(r, k, cch, d[2] & 1);
          } else {
            s = read8(&d[2], std::min(cch, d.size() - 2), wb->codepage);
          }
          wb->formulas[pendingString].stored = Variant::text(s);
          pendingString = -1;
        }
        break;
      case 0x04BC: case 0x00BC: case 0x0221: {
        bool array = r.type == 0x0221;
        // The token length sits at offset 12 in an array record and at 8 in a shared one, with the
        // tokens right behind it.
        size_t off = array ? 12 : 8;
        if (d.size() < off + 2) break;
        LoadedDefinition def;
        def.sheet = sheet;
        // Rows take two bytes each, columns only one.
        def.range = CellRange{g16(&d[0]), d[4], g16(&d[2]), d[5]};
        def.array = array;
        size_t cce = g16(&d[off]);
        size_t k = off + 2;
        if (k + cce > d.size()) break;
        def.rgce.assign(d.begin() + k, d.begin() + k + cce);
        def.extra.assign(d.begin() + k + cce, d.end());
        wb->definitions.push_back(std::move(def));
        break;
      }
      default: break;
    }
  }
  return wb;
}

std::optional<SheetSpan> LoadedWorkbook::externSheet(int index) const {
  if (biff == 8) {
    if (index < 0 || index >= static_cast<int>(xti.size())) return std::nullopt;
    const Xti& x = xti[index];
    // Only references into this workbook give a span; those to other workbooks are answered by
    // externalCellValue.
    if (x.supbook < 0 || x.supbook >= static_cast<int>(supbooks.size()) || !supbooks[x.supbook].self)
      return std::nullopt;
    // Both ends must exist. Deleted sheets have negative numbers and end here too, which is why
    // externSheetDeleted is there to tell them apart.
    if (x.first < 0 || x.last < 0 || x.first >= sheetCount() || x.last >= sheetCount()) return std::nullopt;
    return SheetSpan{x.first, x.last};
  }
  if (index < 0 || index >= static_cast<int>(externSheets5.size())) return std::nullopt;
  return externSheets5[index];
}

bool LoadedWorkbook::externSheetDeleted(int index) const {
  if (biff != 8 || index < 0 || index >= static_cast<int>(xti.size())) return false;
  const Xti& x = xti[index];
  return x.supbook >= 0 && x.supbook < static_cast<int>(supbooks.size()) && supbooks[x.supbook].self &&
         (x.first < 0 || x.last < 0);
}

bool LoadedWorkbook::externalNameIsLink(int ixti, int idx) const {
  if (ixti < 0 || ixti >= static_cast<int>(xti.size())) return false;
  int sb = xti[ixti].supbook;
  // idx counts from 1, so it may equal the number of names.
  return sb >= 0 && sb < static_cast<int>(supbooks.size()) && supbooks[sb].link && idx >= 1 &&
         idx <= static_cast<int>(supbooks[sb].externNames.size());
}

std::optional<Variant> LoadedWorkbook::externalCellValue(int ixti, int row, int column) const {
  if (ixti < 0 || ixti >= static_cast<int>(xti.size())) return std::nullopt;
  const Xti& x = xti[ixti];
  // Cached values are looked up for a single sheet of another workbook, not for a span of several.
  if (x.supbook < 0 || x.supbook >= static_cast<int>(supbooks.size()) || supbooks[x.supbook].self ||
      x.first != x.last)
    return std::nullopt;
  auto sheet = supbooks[x.supbook].cached.find(x.first);
  if (sheet == supbooks[x.supbook].cached.end()) return std::nullopt;
  auto cell = sheet->second.find({row, column});
  // A cell missing from a cached sheet is known to be empty, while nullopt above means that
  // nothing is known about the sheet.
  return cell == sheet->second.end() ? Variant() : cell->second;
}

std::string LoadedWorkbook::externalName(int ixti, int idx) const {
  if (ixti < 0 || ixti >= static_cast<int>(xti.size())) return {};
  int sb = xti[ixti].supbook;
  if (sb < 0 || sb >= static_cast<int>(supbooks.size())) return {};
  const auto& names = supbooks[sb].externNames;
  return idx >= 1 && idx <= static_cast<int>(names.size()) ? names[idx - 1] : std::string();
}

Variant LoadedWorkbook::constantValue(int sheet, int row, int column) const {
  // Formula cells are not in this table, as loading puts their results in formulas; asking for one
  // gives an empty value unless setConstant has put one there.
  if (sheet < 0 || sheet >= static_cast<int>(cells.size())) return {};
  auto r = cells[sheet].find(row);
  if (r == cells[sheet].end()) return {};
  auto c = r->second.find(column);
  return c == r->second.end() ? Variant() : c->second;
}

void LoadedWorkbook::forEachConstant(int sheet, const CellRange& range,
                                     const std::function<void(int, int, const Variant&)>& visit) const {
  if (sheet < 0 || sheet >= static_cast<int>(cells.size())) return;
  const auto& rows = cells[sheet];
  // Starting at lower_bound visits only stored cells, in ascending rows and then columns, so a
  // range spanning a whole column costs no more than its filled rows.
  for (auto r = rows.lower_bound(range.firstRow); r != rows.end() && r->first <= range.lastRow; ++r)
    for (auto c = r->second.lower_bound(range.firstColumn); c != r->second.end() && c->first <= range.lastColumn; ++c)
      if (!c->second.isEmpty()) visit(r->first, c->first, c->second);
}

void LoadedWorkbook::setConstant(int sheet, int row, int col, const Variant& v) {
  // An empty value removes the entry instead of storing it. The sheet index is not checked here,
  // so it must be a loaded sheet.
  if (v.isEmpty()) cells[sheet][row].erase(col);
  else cells[sheet][row][col] = v;
}

void LoadedWorkbook::feed(FormulaEngine& engine) const {
  // Definitions are handed over before the formulas, and finishLoading comes last, after
  // everything has been added.
  for (const auto& d : definitions) {
    if (d.array) engine.addArrayFormula(d.sheet, d.range, d.rgce, d.extra);
    else engine.addSharedFormula(d.sheet, d.range, d.rgce, d.extra);
  }
  // The result read from the file goes along with each formula, which is what the tests compare
  // with the computed value.
  for (const auto& f : formulas) engine.addFormula(f.at, f.rgce, f.stored, f.extra);
  engine.finishLoading();
}

}  // namespace vexa::formula::testing
