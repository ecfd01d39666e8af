#include "automation/biff/Workbook.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "automation/Codepage.h"
#include "automation/biff/CellIndex.h"
#include "automation/biff/CellStore.h"
#include "automation/biff/KeptFile.h"
#include "automation/biff/Records.h"
#include "automation/cfb/CompoundFile.h"
#include "automation/formula/FormulaEngine.h"

namespace vexa::biff {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint16_t kDefaultXf = 15;  // the Normal style's cell format in every Excel workbook
constexpr double k1904Offset = 1462;      // days between the 1900 and the 1904 date systems
constexpr std::uint16_t kExternName = 0x0023;  // EXTERNNAME, in BIFF5 and BIFF8 alike

std::uint32_t keyOf(int row, int column) {
  return (static_cast<std::uint32_t>(row) << 16) | static_cast<std::uint32_t>(column);
}
int rowOf(std::uint32_t key) { return static_cast<int>(key >> 16); }
int columnOf(std::uint32_t key) { return static_cast<int>(key & 0xFFFF); }

double decodeRk(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

bool isValidError(std::uint8_t code) {
  switch (code) {
    case 0x00: case 0x07: case 0x0F: case 0x17: case 0x1D: case 0x24: case 0x2A: return true;
    default: return false;
  }
}

// A number format shows a date or time when it holds a date or time code
// outside quoted text, escapes and bracketed sections ([Red], [$-419]).
bool isDateFormatString(std::string_view f) {
  bool date = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '"') {
      std::size_t close = f.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or a fill/space width)
    } else if (c == '[') {
      std::size_t close = f.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inner = f.substr(i + 1, close - i - 1);
      // Elapsed-time sections ([h], [mm], [ss]) are time codes themselves.
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) date = true;
      i = close;
    } else if (c == ';') {
      break;  // the positive section decides
    } else {
      switch (c) {
        case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D': case 'h': case 'H': case 's': case 'S':
          date = true;
          break;
        case 'G': case 'g':
          if (f.substr(i).size() >= 7) {
            std::string low;
            for (char ch : f.substr(i, 7)) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (low == "general") {
              i += 6;
              break;
            }
          }
          break;
        default: break;
      }
    }
  }
  return date;
}

// Built-in formats without a FORMAT record: 14-22 and 45-47 are dates and
// times everywhere; 27-36 and 50-58 exist only in East Asian versions, and
// there they are dates too.
bool isBuiltInDateFormat(int ifmt) {
  return (ifmt >= 14 && ifmt <= 22) || (ifmt >= 45 && ifmt <= 47) || (ifmt >= 27 && ifmt <= 36) ||
         (ifmt >= 50 && ifmt <= 58);
}

// FORMULA under its BIFF3 and BIFF4 numbers, which some writers still put
// into BIFF5 and BIFF8 files; the layout is the same.
bool isFormulaRecord(std::uint16_t t) { return t == 0x0006 || t == 0x0206 || t == 0x0406; }

int effectiveCodepage(int cp) {
  switch (cp) {
    case 32768: return 10000;  // Apple Roman
    case 32769: return 1252;   // Windows Latin-1 as Excel 2.1 wrote it
    case 367: return 1252;     // US-ASCII, a subset
    default: return cp;
  }
}

struct SheetInfo {
  std::string name;
  std::uint8_t type = 0;     // BOUNDSHEET dt: 0 worksheet or dialog, 1 macro, 2 chart, 6 module
  std::uint32_t bofPos = 0;  // its BOF in the stream
  std::uint32_t end = 0;     // after its EOF (worksheets only)
  std::uint32_t boundSheetPos = 0;  // the BOUNDSHEET record naming it
  std::uint32_t indexPos = 0xFFFFFFFFu;  // its INDEX record, which holds stream positions
};

}  // namespace

struct ParsedFile {
  KeptFile file;
  cfb::CompoundFile container;
  std::u16string streamName;
  std::span<const std::uint8_t> stream;  // inside `file`, or in `container` for a stream in the mini stream
  int biff = 8;
  int codepage = 1252;
  bool date1904 = false;
  std::vector<SheetInfo> sheets;
  std::vector<std::uint16_t> xfFormat;   // number format of each XF
  std::unordered_map<int, bool> formatIsDate;  // custom formats by index
  // Shared strings: the SST and its CONTINUE records, in order.
  std::vector<Record> sstRecords;
  std::vector<std::string> sst;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sstStart;  // record index, offset of each string
  std::uint32_t sstTotal = 0;
  bool sstClean = true;  // every byte of it understood: strings may be appended in place
  std::optional<Record> extSst;
  std::optional<Record> recalcId;
  std::uint32_t globalsEof = 0;  // position of the globals' EOF record
  std::vector<formula::DefinedName> names;
  std::vector<std::optional<formula::SheetSpan>> externSheets;
  // Per EXTERNSHEET entry: it points at this workbook but names no sheet
  // (the sheet was deleted; references through it are #REF!).
  std::vector<bool> externSheetDeleted;
  // Per EXTERNSHEET entry, the list of EXTERNNAME texts it reaches (BIFF8:
  // those of its SUPBOOK; BIFF5: those following the EXTERNSHEET record);
  // -1 when none.
  std::vector<int> externSheetNames;
  std::vector<std::vector<std::string>> externNames;
  std::uint16_t defaultRowHeight = 0x00FF;

  bool xfIsDate(std::uint16_t xf) const {
    if (xf >= xfFormat.size()) return false;
    int ifmt = xfFormat[xf];
    auto it = formatIsDate.find(ifmt);
    if (it != formatIsDate.end()) return it->second;
    return isBuiltInDateFormat(ifmt);
  }
};

namespace {

bool isCellRecord(std::uint16_t t) {
  switch (t) {
    case rt::Number: case rt::Rk: case rt::MulRk: case rt::LabelSst: case rt::Label: case rt::RString:
    case rt::BoolErr: case rt::Blank: case rt::MulBlank:
      return true;
    default: return isFormulaRecord(t);
  }
}

// How many cells a record holds: a MULRK's or MULBLANK's count follows from
// the record's size (the stored last column is not trusted); 1 for any other
// cell record, 0 for the rest.
std::size_t cellsIn(std::uint16_t type, std::uint16_t size) {
  if (type == rt::MulRk) return size > 6 ? (size - 6u) / 6 : 0;
  if (type == rt::MulBlank) return size > 6 ? (size - 6u) / 2 : 0;
  return isCellRecord(type) ? 1 : 0;
}

bool isCellBlockRecord(std::uint16_t t) {
  return isCellRecord(t) || t == rt::Row || t == rt::DbCell || t == rt::String || t == rt::ShrFmla ||
         t == rt::ShrFmla5 || t == rt::Array || t == rt::Table;
}

// The globals: everything up to the first EOF.
void parseGlobals(ParsedFile& f) {
  auto s = f.stream;
  RecordCursor cur(s, 0);
  if (cur.atEnd()) throw FormatError("поток книги пуст");
  Record bof = cur.next();
  if (bof.type == rt::Bof2 || bof.type == rt::Bof3 || bof.type == rt::Bof4)
    throw FormatError("книга формата Excel 2.x–4.0 не поддерживается; сохраните её в Excel в формате книги Excel 97–2003");
  if (bof.type != rt::Bof || bof.size < 4) throw FormatError("поток книги не начинается с записи BOF");
  std::uint16_t vers = get16(bof.payload(s));
  if (vers == 0x0600) f.biff = 8;
  else if (vers == 0x0500) f.biff = 5;
  else f.biff = (f.streamName == u"Book") ? 5 : 8;
  f.codepage = f.biff == 8 ? 1200 : 1252;

  std::vector<Record> externSheetRecords;
  std::vector<std::vector<Record>> nameRecords;
  std::vector<Record> supBooks;
  std::vector<std::pair<std::size_t, Record>> externNameRecords;  // owner, record
  std::uint16_t last = 0;
  bool ended = false;
  while (!cur.atEnd()) {
    Record r = cur.next();
    const std::uint8_t* p = r.payload(s);
    Reader in(p, r.size);
    if (r.type == rt::Continue) {
      if (last == rt::Sst) f.sstRecords.push_back(r);
      else if (last == rt::Name && !nameRecords.empty()) nameRecords.back().push_back(r);
      else if (last == rt::ExternSheet && f.biff == 8) externSheetRecords.push_back(r);
      continue;
    }
    last = r.type;
    switch (r.type) {
      case rt::Eof: ended = true; f.globalsEof = r.pos; break;
      case rt::FilePass:
        throw FormatError("книга зашифрована (защищена паролем на открытие); снимите пароль в Excel и сохраните книгу заново");
      case rt::CodePage: f.codepage = in.u16(); break;
      case rt::DateMode: f.date1904 = in.u16() != 0; break;
      case rt::Format:
      case rt::Format5: {
        int ifmt = in.u16();
        std::string text = f.biff == 8 ? readUnicodeString(in, true) : readByteString(in, false, effectiveCodepage(f.codepage));
        f.formatIsDate[ifmt] = isDateFormatString(text);
        break;
      }
      case rt::Xf:
        in.skip(2);
        f.xfFormat.push_back(in.u16());
        break;
      case rt::BoundSheet: {
        SheetInfo info;
        info.boundSheetPos = r.pos;
        info.bofPos = in.u32();
        in.u8();
        info.type = in.u8();
        info.name = f.biff == 8 ? readUnicodeString(in, false) : readByteString(in, false, effectiveCodepage(f.codepage));
        f.sheets.push_back(std::move(info));
        break;
      }
      case rt::Sst: f.sstRecords.push_back(r); break;
      case rt::ExtSst: f.extSst = r; break;
      case rt::RecalcId: f.recalcId = r; break;
      case rt::ExternSheet: externSheetRecords.push_back(r); break;
      case rt::SupBook: supBooks.push_back(r); break;
      case kExternName:
        // Belongs to the SUPBOOK (BIFF8) or EXTERNSHEET (BIFF5) before it.
        if (f.biff == 8 ? !supBooks.empty() : !externSheetRecords.empty())
          externNameRecords.emplace_back(f.biff == 8 ? supBooks.size() - 1 : externSheetRecords.size() - 1, r);
        break;
      case rt::Name: nameRecords.push_back({r}); break;
      case rt::DefaultRowHeight:
        if (r.size >= 4) f.defaultRowHeight = get16(p + 2);
        break;
      default: break;
    }
    if (ended) break;
  }
  if (!ended) throw FormatError("поток книги обрывается до конца общей части книги");

  // Shared strings. Counts are not trusted: a string takes at least three
  // bytes, so the loop ends with the data whatever the header says.
  if (!f.sstRecords.empty()) {
    std::vector<std::span<const std::uint8_t>> segs;
    for (const Record& r : f.sstRecords) segs.emplace_back(r.payload(s), r.size);
    ContinuedReader in(segs);
    f.sstTotal = in.u32();
    std::uint32_t unique = in.u32();
    for (std::uint32_t i = 0; i < unique && !in.atEnd(); ++i) {
      f.sstStart.emplace_back(static_cast<std::uint32_t>(in.segment()), static_cast<std::uint32_t>(in.segmentOffset()));
      f.sst.push_back(readUnicodeString(in, true));
    }
    f.sstClean = in.atEnd() && f.sst.size() == unique;
  }

  // Sheets each EXTERNSHEET entry stands for.
  int cp = effectiveCodepage(f.codepage);
  if (f.biff == 8) {
    std::vector<int> supKind;  // 0 this workbook, 1 other
    for (const Record& r : supBooks) {
      bool self = r.size >= 4 && get16(r.payload(s) + 2) == 0x0401;
      supKind.push_back(self ? 0 : 1);
    }
    if (!externSheetRecords.empty()) {
      std::vector<std::span<const std::uint8_t>> segs;
      for (const Record& r : externSheetRecords) segs.emplace_back(r.payload(s), r.size);
      ContinuedReader in(segs);
      std::uint16_t n = in.u16();
      for (std::uint16_t i = 0; i < n && !in.atEnd(); ++i) {
        std::uint16_t book = in.u16();
        std::int16_t first = static_cast<std::int16_t>(in.u16());
        std::int16_t lastSheet = static_cast<std::int16_t>(in.u16());
        bool self = book < supKind.size() && supKind[book] == 0;
        if (self && first >= 0 && lastSheet >= first && lastSheet < static_cast<int>(f.sheets.size()))
          f.externSheets.push_back(formula::SheetSpan{first, lastSheet});
        else
          f.externSheets.push_back(std::nullopt);
        // Excel writes -1 (or -2) for a sheet deleted after the reference was made.
        f.externSheetDeleted.push_back(self && (first < 0 || lastSheet < 0));
        f.externSheetNames.push_back(book < supKind.size() ? book : -1);
      }
    }
  } else {
    for (const Record& r : externSheetRecords) {
      Reader in(r.payload(s), r.size);
      std::optional<formula::SheetSpan> span;
      bool deleted = false;
      if (r.size >= 2) {
        std::size_t n = in.u8();
        std::uint8_t kind = in.u8();
        // 0x04: this workbook without a sheet, what a deleted sheet leaves.
        deleted = kind == 0x04;
        if (kind == 0x03 && n >= 1 && in.remaining() >= n - 1) {
          const std::uint8_t* q = in.take(n - 1);
          std::string name = u32ToUtf8(decodeCodepage(std::string_view(reinterpret_cast<const char*>(q), n - 1), cp));
          for (std::size_t i = 0; i < f.sheets.size(); ++i)
            if (equalsIgnoreCase(f.sheets[i].name, name)) span = formula::SheetSpan{int(i), int(i)};
        }
      }
      f.externSheets.push_back(span);
      f.externSheetDeleted.push_back(deleted);
      f.externSheetNames.push_back(static_cast<int>(f.externSheets.size()) - 1);
    }
  }
  // EXTERNNAME texts (add-in and newer functions reached through PtgNameX).
  f.externNames.resize(f.biff == 8 ? supBooks.size() : externSheetRecords.size());
  for (const auto& [owner, r] : externNameRecords) {
    std::string text;
    const std::uint8_t* p = r.payload(s);
    if (r.size >= 8) {
      std::size_t cch = p[6];
      if (f.biff == 8) {
        bool wide = (p[7] & 1) != 0;
        std::size_t have = std::min<std::size_t>(cch, (r.size - 8) / (wide ? 2 : 1));
        text = wide ? utf16ToUtf8(p + 8, have) : latin1ToUtf8(p + 8, have);
      } else {
        std::size_t have = std::min<std::size_t>(cch, r.size - 7);
        text = u32ToUtf8(decodeCodepage(std::string_view(reinterpret_cast<const char*>(p + 7), have), cp));
      }
    }
    f.externNames[owner].push_back(std::move(text));
  }

  for (const auto& recs : nameRecords) {
    std::vector<std::uint8_t> data;
    for (const Record& r : recs) data.insert(data.end(), r.payload(s), r.payload(s) + r.size);
    try {
      Reader in(data.data(), data.size());
      std::uint16_t flags = in.u16();
      in.u8();
      std::size_t cch = in.u8();
      std::size_t cce = in.u16();
      in.skip(2);
      std::uint16_t itab = in.u16();
      in.skip(4);
      formula::DefinedName name;
      name.isFunction = (flags & 0x0002) != 0;
      name.builtIn = (flags & 0x0020) != 0;
      name.scopeSheet = itab == 0 ? -1 : itab - 1;
      if (f.biff == 8) {
        bool wide = (in.u8() & 1) != 0;
        name.name = wide ? utf16ToUtf8(in.take(2 * cch), cch) : latin1ToUtf8(in.take(cch), cch);
      } else {
        const std::uint8_t* q = in.take(cch);
        name.name = u32ToUtf8(decodeCodepage(std::string_view(reinterpret_cast<const char*>(q), cch), cp));
      }
      const std::size_t available = std::min(cce, in.remaining());
      const std::uint8_t* q = in.take(available);
      name.rgce.assign(q, q + available);
      // Array constants of the definition follow its tokens.
      const std::size_t rest = in.remaining();
      const std::uint8_t* e = in.take(rest);
      name.extra.assign(e, e + rest);
      f.names.push_back(std::move(name));
    } catch (const FormatError&) {
      // A name the engine cannot read still takes its place in the numbering.
      f.names.push_back(formula::DefinedName{});
    }
  }
}

}  // namespace

namespace {
void readLargeStreams(cfb::Entry& e, const cfb::Entry* except, std::span<const std::uint8_t> bytes) {
  if (&e != except && !e.sectors.empty()) {
    e.data = cfb::CompoundFile::readFrom(e, bytes);
    std::vector<std::uint32_t>().swap(e.sectors);
  }
  for (cfb::Entry& child : e.children) readLargeStreams(child, except, bytes);
}
}  // namespace

std::shared_ptr<const ParsedFile> Workbook::parse(std::vector<std::uint8_t> bytes) {
  static const std::uint8_t kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.empty()) throw FormatError("файл пуст");
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kOle, 8) != 0) {
    if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4)
      throw FormatError("это книга формата Excel 2007 и новее (.xlsx), а не книга Excel 97–2003 (.xls)");
    if (bytes.size() >= 4 && bytes[1] <= 0x08 && (bytes[1] == 0x00 || bytes[1] == 0x02 || bytes[1] == 0x04) &&
        bytes[0] == 0x09 && bytes[3] == 0x00)
      throw FormatError("книга формата Excel 2.x–4.0 не поддерживается; сохраните её в Excel в формате книги Excel 97–2003");
    throw FormatError("файл не является книгой Excel (.xls)");
  }
  auto f = std::make_shared<ParsedFile>();
  try {
    f->container = cfb::CompoundFile::parseLeavingLargeStreams(bytes);
  } catch (const cfb::FormatError& e) {
    throw FormatError(e.what());
  }
  cfb::Entry* stream = f->container.findStream(u"Workbook");
  f->streamName = u"Workbook";
  if (!stream) {
    stream = f->container.findStream(u"Book");
    f->streamName = u"Book";
  }
  if (!stream) {
    if (f->container.findStream(u"EncryptedPackage"))
      throw FormatError("это зашифрованная книга Excel 2007 и новее (.xlsx), а не книга Excel 97–2003 (.xls)");
    throw FormatError("в файле нет потока книги Excel (Workbook или Book)");
  }
  f->streamName = stream->name;
  // The other large streams (pictures, controls, macros) are read out: the
  // save writes them from the container. The workbook stream stays in the
  // file's bytes, which are kept anyway (the unchanged save, the cache's
  // comparison); the save writes it anew, so its entry is never read again.
  readLargeStreams(f->container.root(), stream, bytes);
  if (stream->sectors.empty()) {
    f->file = KeptFile::whole(std::move(bytes));
    f->stream = std::span<const std::uint8_t>(stream->data);
  } else if (stream->fileOffset != cfb::Entry::kScattered) {
    const std::size_t at = stream->fileOffset, size = static_cast<std::size_t>(stream->size);
    f->file = KeptFile::whole(std::move(bytes));
    f->stream = f->file.kept().subspan(at, size);
  } else {
    const std::size_t size = static_cast<std::size_t>(stream->size);
    f->file = KeptFile::streamFirst(std::move(bytes), stream->sectors, stream->sectorSize);
    f->stream = f->file.kept().subspan(0, size);
  }
  std::vector<std::uint32_t>().swap(stream->sectors);
  parseGlobals(*f);

  // Each worksheet from its BOF to the matching EOF; embedded charts nest.
  for (SheetInfo& sh : f->sheets) {
    if (sh.type != 0) continue;
    if (sh.bofPos >= f->stream.size())
      throw FormatError("лист «" + sh.name + "» указывает за конец потока книги");
    RecordCursor cur(f->stream, sh.bofPos);
    Record bof = cur.next();
    if (bof.type != rt::Bof) throw FormatError("лист «" + sh.name + "» не начинается с записи BOF");
    int depth = 1;
    sh.end = static_cast<std::uint32_t>(f->stream.size());
    while (!cur.atEnd()) {
      Record r = cur.next();
      if (r.type == rt::Index && depth == 1 && sh.indexPos == kNone) sh.indexPos = r.pos;
      if (r.type == rt::Bof) ++depth;
      else if (r.type == rt::Eof && --depth == 0) {
        sh.end = r.end();
        break;
      }
    }
  }
  // Worksheets that share bytes with each other or with the globals are a
  // damaged file: writing one would change the other.
  std::vector<const SheetInfo*> order;
  for (const SheetInfo& sh : f->sheets)
    if (sh.type == 0) order.push_back(&sh);
  std::sort(order.begin(), order.end(), [](const SheetInfo* a, const SheetInfo* b) { return a->bofPos < b->bofPos; });
  std::uint32_t previousEnd = f->globalsEof + 4;
  const SheetInfo* previous = nullptr;
  for (const SheetInfo* sh : order) {
    if (sh->bofPos < previousEnd)
      throw FormatError("лист «" + sh->name + "» лежит внутри " +
                        (previous ? "листа «" + previous->name + "»" : std::string("общей части книги")) +
                        ": книга повреждена");
    previousEnd = sh->end;
    previous = sh;
  }
  return f;
}

namespace {

// A large template holds a hundred thousand of these for the run: 32 bytes.
// The flags right before the value: reading a constant looks at both, and
// side by side they mostly share a cache line.
struct Cell {
  std::uint32_t srcPos = kNone;  // the record it came from, while unchanged
  std::uint16_t srcType = 0;
  std::uint16_t xf = kDefaultXf;
  std::uint16_t mulIndex = 0;
  // A member of a shared or array formula whose host moved (hostMoved): its
  // PtgExp is written anew with these.
  std::uint16_t expRow = 0;
  std::uint16_t expColumn = 0;
  bool formula : 1 = false;
  bool blank : 1 = false;    // BLANK or MULBLANK: only a format
  bool sstText : 1 = false;  // a LABELSST (counts in the SST's total)
  bool hostMoved : 1 = false;
  Variant value;             // a constant, or the stored result of a formula
};

struct CellNumber {
  static bool get(const Cell& c, double& out) {
    if (c.formula || c.blank) return false;
    const Variant::Kind k = c.value.kind();
    if (k != Variant::Kind::Number && k != Variant::Kind::Date) return false;
    out = c.value.asNumber();
    return true;
  }
};

struct RowInfo {
  std::uint32_t srcPos = kNone;  // the ROW record, when there is one
};

// A sheet's rows that have a ROW record or were given a cell, in row order:
// one array, not a map node per row (a table's thousands of rows are kept
// for the run by the template). A record that comes out of order waits for
// settle(), as cells do, so that a sheet written backwards costs a sort.
class RowMap {
 public:
  using Entry = std::pair<int, RowInfo>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // A ROW record read; of two for one row, the later counts.
  void record(int row, std::uint32_t srcPos) {
    if (rows_.empty() || row > rows_.back().first) rows_.push_back({row, RowInfo{srcPos}});
    else if (row == rows_.back().first) rows_.back().second.srcPos = srcPos;
    else late_.push_back({row, RowInfo{srcPos}});
  }
  void settle() {
    if (late_.empty()) return;
    // The late ones arrived after every earlier entry of their row: after a
    // stable sort the last of equal rows is the latest record.
    rows_.insert(rows_.end(), late_.begin(), late_.end());
    std::vector<Entry>().swap(late_);
    std::stable_sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (i + 1 == rows_.size() || rows_[i + 1].first != rows_[i].first) rows_[kept++] = rows_[i];
    rows_.resize(kept);
  }
  // A row given a cell: there from now on, without a record if it had none.
  void add(int row) {
    auto it = lower(row);
    if (it == rows_.end() || it->first != row) rows_.insert(it, {row, RowInfo{}});
  }
  const_iterator find(int row) const {
    auto it = lower(row);
    return it != rows_.end() && it->first == row ? it : rows_.end();
  }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }

 private:
  const_iterator lower(int row) const {
    return std::lower_bound(rows_.begin(), rows_.end(), row, [](const Entry& e, int r) { return e.first < r; });
  }
  std::vector<Entry> rows_, late_;
};

struct ColInfo {
  int first, last;
  std::uint16_t xf;
};

struct SheetCells {
  bool decoded = false;
  bool dirty = false;
  CellStore<Cell> cells;
  CellIndex<Cell, CellNumber> lookup;  // over `cells`: invalidate whenever a cell is added
  RowMap rows;
  // Records inside the cell block that belong after a cell (STRING, SHRFMLA,
  // ARRAY, TABLE, anything unknown), by the cell's key.
  std::unordered_map<std::uint32_t, std::vector<Record>> trailers;
  std::vector<Record> blockLead;  // such records before the first cell
  std::uint32_t blockBegin = kNone, blockEnd = kNone;
  std::optional<Record> dimensions, index, defColWidth, window2;
  bool hadDbCell = false;
  std::vector<ColInfo> colInfo;
  std::unordered_set<std::uint32_t> brokenMul;  // MULRK/MULBLANK records no longer written whole
  std::uint16_t defaultRowHeight = 0x00FF;
  std::uint32_t eofPos = kNone;
  std::string damage;  // why the sheet could not be read, when it could not
};

// A layout step of the save: bytes [begin, end) of the old stream are
// replaced by `bytes`; `fill` writes what depends on final positions.
struct Patch {
  std::uint32_t begin = 0, end = 0;
  std::vector<std::uint8_t> bytes;
  std::function<void(Patch&)> fill;
  std::size_t newStart = 0;
  int order = 0;  // among patches at the same place
};
using PatchPtr = std::shared_ptr<Patch>;

// The FORMULA records of a sheet that loading will give the engine, counted
// as loading reads them (the sheet's own, whole), so that the room made for
// them is never more than they take: a damaged file gets none for free.
std::size_t formulaRecordCount(std::span<const std::uint8_t> s, std::size_t bofPos, std::size_t end) {
  std::size_t count = 0;
  int depth = 0;
  for (std::size_t at = bofPos; at + 4 <= end && at + 4 <= s.size();) {
    const std::uint16_t type = get16(s.data() + at), size = get16(s.data() + at + 2);
    if (type == rt::Bof) ++depth;
    else if (type == rt::Eof && --depth == 0) break;
    else if (depth == 1 && size >= 22 && isFormulaRecord(type)) ++count;
    at += 4 + static_cast<std::size_t>(size);
  }
  return count;
}

class WorkbookImpl final : public Workbook, public formula::WorkbookView, public formula::FormulaHost {
 public:
  WorkbookImpl(std::shared_ptr<const ParsedFile> parsed, const Locale& locale)
      : p_(std::move(parsed)), sheets_(p_->sheets.size()), engine_(*this, locale) {
    for (auto& sc : sheets_) sc = std::make_shared<SheetCells>();
    sstTotal_ = p_->sstTotal;
  }

  // Sheets are shared with the other until either writes to one; the
  // formulas, being recomputed per copy, are copied. Formulas the other has
  // not loaded yet are loaded once, by the workbook both came from, when a
  // copy first needs them, and copied from there.
  WorkbookImpl(const WorkbookImpl& o)
      : Workbook(), formula::WorkbookView(), formula::FormulaHost(),
        p_(o.p_), sheets_(o.sheets_), engine_(o.engine_, *this),
        origin_(o.formulasLoaded_ ? nullptr
                : o.origin_       ? o.origin_
                                  : std::static_pointer_cast<WorkbookImpl>(
                                        std::const_pointer_cast<Workbook>(o.weak_from_this().lock()))),
        formulasLoaded_(o.formulasLoaded_), formulaDamage_(o.formulaDamage_), modified_(o.modified_), newStrings_(o.newStrings_), sstIndex_(o.sstIndex_),
        sstIndexBuilt_(o.sstIndexBuilt_), cellSst_(o.cellSst_), sstTotal_(o.sstTotal_),
        highestSstReference_(o.highestSstReference_) {}

  std::unique_ptr<Workbook> copy() const override { return std::make_unique<WorkbookImpl>(*this); }

  void prepareForCopiesOnOtherThreads() override {
    for (int sheet = 0; sheet < sheetCount(); ++sheet)
      if (SheetCells* sc = decoded(sheet, std::nothrow)) sc->lookup.ensure(sc->cells);
    try {
      engine();
    } catch (const FormatError&) {
      // Kept as the answer the copies give when they need the formulas.
    }
  }

  // --- formula::WorkbookView
  int biffVersion() const override { return p_->biff; }
  bool date1904() const override { return p_->date1904; }
  int sheetCount() const override { return static_cast<int>(p_->sheets.size()); }
  std::string sheetName(int sheet) const override { return p_->sheets.at(sheet).name; }
  std::optional<formula::SheetSpan> externSheet(int index) const override {
    if (index < 0 || index >= static_cast<int>(p_->externSheets.size())) return std::nullopt;
    return p_->externSheets[index];
  }
  bool externSheetDeleted(int index) const override {
    return index >= 0 && index < static_cast<int>(p_->externSheetDeleted.size()) && p_->externSheetDeleted[index];
  }
  // BIFF5 PtgNameX counts EXTERNSHEET records from 1 (negative for this
  // workbook, as in its 3-D references); BIFF8 gives the EXTERNSHEET entry.
  std::string externalName(int externSheetIndex, int nameIndex) const override {
    int i = externSheetIndex;
    if (p_->biff != 8) i = i > 0 ? i - 1 : -i - 1;
    if (i < 0 || i >= static_cast<int>(p_->externSheetNames.size())) return {};
    int owner = p_->externSheetNames[i];
    if (owner < 0 || owner >= static_cast<int>(p_->externNames.size())) return {};
    const auto& names = p_->externNames[owner];
    return nameIndex >= 1 && nameIndex <= static_cast<int>(names.size()) ? names[nameIndex - 1] : std::string();
  }
  // BIFF8 strings are Unicode whatever the record says (1200); the 8-bit
  // ones a formula may still hold are then Windows Latin-1.
  int codePage() const override { return p_->codepage == 1200 ? 1252 : effectiveCodepage(p_->codepage); }
  const formula::DefinedName* definedName(int index) const override {
    if (index < 1 || index > static_cast<int>(p_->names.size())) return nullptr;
    return &p_->names[index - 1];
  }
  Variant constantValue(int sheet, int row, int column) const override {
    if (!validSheet(sheet)) return {};
    SheetCells& sc = decoded(sheet);
    sc.lookup.ensure(sc.cells);
    const Cell* c = sc.lookup.find(row, column);
    if (!c || c->formula) return {};
    return c->value;
  }
  const Variant* constantInPlace(int sheet, int row, int column) const override {
    if (!validSheet(sheet)) return nullptr;
    SheetCells& sc = decoded(sheet);
    sc.lookup.ensure(sc.cells);
    const Cell* c = sc.lookup.find(row, column);
    return !c || c->formula ? nullptr : &c->value;
  }
  bool keepsConstantsInPlace() const override { return true; }
  int constantNumber(int sheet, int row, int column, double& out) const override {
    if (!validSheet(sheet)) return 0;
    SheetCells& sc = decoded(sheet);
    sc.lookup.ensure(sc.cells);
    return sc.lookup.number(row, column, out);
  }
  void forEachConstant(int sheet, const formula::CellRange& range,
                       const std::function<void(int, int, const Variant&)>& visit) const override {
    if (!validSheet(sheet)) return;
    SheetCells& sc = decoded(sheet);
    int firstRow = std::max(0, range.firstRow), lastRow = std::min(0xFFFF, range.lastRow);
    int firstCol = std::max(0, range.firstColumn), lastCol = std::min(0xFFFF, range.lastColumn);
    if (firstRow > lastRow || firstCol > lastCol) return;
    sc.lookup.ensure(sc.cells);
    sc.lookup.forEach(firstRow, firstCol, lastRow, lastCol, [&](int r, int c, const Cell& cell) {
      if (!cell.formula && !cell.value.isEmpty()) visit(r, c, cell.value);
    });
  }

  // --- formula::FormulaHost
  formula::FormulaEngine& formulaEngine() override { return engine(); }

  // --- Workbook
  bool isWorksheet(int sheet) const override { return validSheet(sheet) && p_->sheets[sheet].type == 0; }

  Variant value(int sheet, int row, int column) override {
    if (!isWorksheet(sheet)) return {};
    SheetCells& sc = decoded(sheet);
    auto it = sc.cells.find(keyOf(row, column));
    if (it == sc.cells.end()) return {};
    Variant v = current(sheet, it->first, it->second);
    if (v.kind() == Variant::Kind::Date && p_->date1904) v = Variant::date(v.asNumber() + k1904Offset);
    return v;
  }

  void forEachCell(int sheet, const std::function<void(int, int, const Variant&)>& visit, bool stored) override {
    if (!isWorksheet(sheet)) return;
    SheetCells& sc = decoded(sheet);
    for (std::size_t i = 0; i < sc.cells.size(); ++i) {
      const auto& [key, cell] = *(sc.cells.begin() + static_cast<std::ptrdiff_t>(i));
      const std::uint32_t at = key;
      Variant v = stored ? storedValue(cell) : current(sheet, at, cell);
      if (v.isEmpty()) continue;
      const std::size_t before = sc.cells.size();
      visit(rowOf(at), columnOf(at), v);
      // A visitor that wrote into an empty cell moved the cells after it.
      if (sc.cells.size() != before) i = static_cast<std::size_t>(sc.cells.find(at) - sc.cells.begin());
    }
  }

  void setValue(int sheet, int row, int column, const Variant& given) override {
    if (!isWorksheet(sheet)) throw FormatError("в этот лист нельзя записывать значения");
    SheetCells& sc = owned(sheet);
    Variant v = given;
    if (v.kind() == Variant::Kind::Date && p_->date1904) v = Variant::date(v.asNumber() - k1904Offset);
    if (v.kind() == Variant::Kind::Number || v.kind() == Variant::Kind::Date) {
      if (!std::isfinite(v.asNumber())) throw FormatError("число, не являющееся конечным, нельзя записать в ячейку");
    }
    if (v.kind() == Variant::Kind::Text) checkText(v.asText());

    const std::uint32_t key = keyOf(row, column);
    auto it = sc.cells.find(key);
    const formula::CellAddress at{sheet, row, column};
    // A number in a date-formatted cell is a date, as the file read again
    // will have it: the same serial, which is in the book's own date system.
    // Kept as a number, it would read differently before and after saving
    // in a 1904 workbook, and a date already there would count as changed.
    auto readThrough = [&](std::uint16_t xf) {
      if (v.kind() == Variant::Kind::Number && p_->xfIsDate(xf)) v = Variant::date(v.asNumber());
    };
    if (it == sc.cells.end()) {
      if (v.isEmpty()) return;  // nothing there, nothing to empty
      Cell cell;
      cell.xf = newCellXf(sc, row, column);
      readThrough(cell.xf);
      it = sc.cells.emplace(key, cell).first;
      sc.lookup.invalidate();
      sc.rows.add(row);
    } else {
      Cell& old = it->second;
      readThrough(old.xf);
      if (!old.formula && sameConstant(old, v)) return;  // the file already says so
      if (old.formula) {
        engine().removeFormula(at);
        moveSharedHost(sc, key);
        dropStringTrailer(sc, key);
      }
      if (old.srcPos != kNone && (old.srcType == rt::MulRk || old.srcType == rt::MulBlank))
        sc.brokenMul.insert(old.srcPos);
      if (old.sstText) --sstTotal_;
    }
    Cell& cell = it->second;
    cell.srcPos = kNone;
    cell.srcType = 0;
    cell.formula = false;
    cell.blank = v.isEmpty();
    cell.sstText = false;
    cell.value = v;
    if (v.kind() == Variant::Kind::Text && p_->biff == 8) {
      cell.sstText = true;
      ++sstTotal_;
      cellSst_[sheetKey(sheet, key)] = internString(v.asText());
    }
    sc.dirty = true;
    modified_ = true;
    engine().constantChanged(at);
  }

  bool isFormula(int sheet, int row, int column) override {
    if (!isWorksheet(sheet)) return false;
    SheetCells& sc = decoded(sheet);
    auto it = sc.cells.find(keyOf(row, column));
    return it != sc.cells.end() && it->second.formula;
  }

  bool modified() const override { return modified_; }

  std::vector<std::uint8_t> save() override {
    std::vector<std::uint8_t> out;
    if (!modified_) out.reserve(p_->file.size());
    save([&](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
    return out;
  }
  void save(const cfb::Sink& write) override;

  std::vector<std::string> takeWarnings() override {
    std::vector<std::string> out;
    out.swap(warnings_);
    return out;
  }

 private:
  bool validSheet(int sheet) const { return sheet >= 0 && sheet < static_cast<int>(p_->sheets.size()); }
  std::span<const std::uint8_t> stream() const { return p_->stream; }
  static std::uint64_t sheetKey(int sheet, std::uint32_t key) { return (static_cast<std::uint64_t>(sheet) << 32) | key; }

  void checkText(const std::string& text) const {
    if (p_->biff == 8) {
      if (utf8ToUtf16(text).size() > 32767) throw FormatError("текст длиннее 32767 знаков не помещается в ячейку");
    } else {
      const int cp = effectiveCodepage(p_->codepage);
      const std::u32string wide = utf8ToU32(text);
      std::string bytes = encodeCodepage(wide, cp);
      if (bytes.size() > 255)
        throw FormatError("текст длиннее 255 знаков нельзя записать в книгу формата Excel 5.0/95");
      // Excel 5.0/95 keeps texts in the book's code page; a character it lacks
      // would silently become '?'.
      if (decodeCodepage(bytes, cp) != wide)
        throw FormatError("в кодировке книги формата Excel 5.0/95 (кодовая страница " + std::to_string(cp) +
                          ") нет некоторых знаков текста «" + text + "»");
    }
  }

  static bool sameConstant(const Cell& c, const Variant& v) {
    if (c.blank) return v.isEmpty();
    if (v.isEmpty()) return false;
    if (c.value.kind() != v.kind()) return false;
    if (v.kind() == Variant::Kind::Number || v.kind() == Variant::Kind::Date) {
      double a = c.value.asNumber(), b = v.asNumber();
      return std::memcmp(&a, &b, sizeof a) == 0;
    }
    return c.value == v;
  }

  Variant storedValue(const Cell& cell) const {
    if (cell.blank) return {};
    if (cell.formula && cell.value.kind() == Variant::Kind::Number && p_->xfIsDate(cell.xf))
      return Variant::date(cell.value.asNumber());
    return cell.value;
  }

  Variant current(int sheet, std::uint32_t key, const Cell& cell) {
    if (cell.blank) return {};
    if (!cell.formula) return cell.value;
    Variant v = engine().value(formula::CellAddress{sheet, rowOf(key), columnOf(key)});
    if (v.kind() == Variant::Kind::Number && p_->xfIsDate(cell.xf)) v = Variant::date(v.asNumber());
    return v;
  }

  // The format a new cell takes: its row's, else its column's, else Normal.
  std::uint16_t newCellXf(const SheetCells& sc, int row, int column) const {
    auto r = sc.rows.find(row);
    if (r != sc.rows.end() && r->second.srcPos != kNone) {
      const std::uint8_t* q = stream().data() + r->second.srcPos + 4;
      std::uint16_t size = get16(stream().data() + r->second.srcPos + 2);
      if (p_->biff == 8 && size >= 16) {
        std::uint32_t flags = get32(q + 12);
        if (flags & 0x80) return static_cast<std::uint16_t>((flags >> 16) & 0x0FFF);
      } else if (p_->biff == 5 && size >= 16) {
        std::uint16_t flags = get16(q + 12);
        if (flags & 0x80) return get16(q + 14) & 0x0FFF;
      }
    }
    for (const ColInfo& c : sc.colInfo)
      if (column >= c.first && column <= c.last) return c.xf;
    return kDefaultXf;
  }

  std::uint32_t internString(const std::string& text) {
    engine();  // its loading scan also finds the highest SST index the cells use
    if (!sstIndexBuilt_) {
      for (std::size_t i = 0; i < p_->sst.size(); ++i) sstIndex_.try_emplace(p_->sst[i], static_cast<std::uint32_t>(i));
      sstIndexBuilt_ = true;
    }
    auto it = sstIndex_.find(text);
    if (it != sstIndex_.end()) return it->second;
    if (newStrings_.empty() && highestSstReference_ >= static_cast<std::int64_t>(p_->sst.size())) {
      // Cells that point past the end of the table (a damaged file) read as
      // empty texts; new strings must not take those numbers and turn them
      // into something else. Bounded by the stream: each such cell takes a record.
      std::uint64_t pad = std::min<std::uint64_t>(highestSstReference_ + 1 - p_->sst.size(), stream().size());
      // (the difference is positive: checked just above)
      newStrings_.assign(static_cast<std::size_t>(pad), std::string());
    }
    std::uint32_t index = static_cast<std::uint32_t>(p_->sst.size() + newStrings_.size());
    newStrings_.push_back(text);
    sstIndex_.emplace(text, index);
    return index;
  }

  const std::string& sstString(std::uint32_t index) const {
    if (index < p_->sst.size()) return p_->sst[index];
    if (index - p_->sst.size() < newStrings_.size()) return newStrings_[index - p_->sst.size()];
    static const std::string none;
    return none;
  }

  // The cell at `key` stops being a formula. When it hosts a shared or array
  // formula (the SHRFMLA or ARRAY record follows its FORMULA, and the other
  // cells' PtgExp point at it), the next member becomes the host, as Excel
  // does: readers take the shared formula from the FORMULA right before it.
  void moveSharedHost(SheetCells& sc, std::uint32_t key) {
    auto t = sc.trailers.find(key);
    if (t == sc.trailers.end()) return;
    auto& v = t->second;
    auto sh = std::find_if(v.begin(), v.end(), [](const Record& r) {
      return r.type == rt::ShrFmla || r.type == rt::ShrFmla5 || r.type == rt::Array;
    });
    if (sh == v.end()) return;
    const Record shared = *sh;
    v.erase(sh);
    if (shared.size < 6) return;
    auto s = stream();
    const std::uint8_t* q = shared.payload(s);
    const int r0 = get16(q), r1 = get16(q + 2), c0 = q[4], c1 = q[5];
    const int hostRow = rowOf(key), hostCol = columnOf(key);
    const bool b8 = p_->biff == 8;
    std::optional<std::uint32_t> newHost;
    for (auto it = sc.cells.lower_bound(keyOf(r0, 0)); it != sc.cells.end() && rowOf(it->first) <= r1; ++it) {
      const int c = columnOf(it->first);
      Cell& m = it->second;
      if (c < c0 || c > c1 || it->first == key || !m.formula || m.srcPos == kNone) continue;
      const std::uint8_t* f = s.data() + m.srcPos + 4;
      if (get16(s.data() + m.srcPos + 2) < (b8 ? 27 : 26) || f[22] != 0x01) continue;
      int er = get16(f + 23), ec = b8 ? get16(f + 25) : f[25];
      if (m.hostMoved) er = m.expRow, ec = m.expColumn;
      if (er != hostRow || ec != hostCol) continue;
      if (!newHost) newHost = it->first;
      m.hostMoved = true;
      m.expRow = static_cast<std::uint16_t>(rowOf(*newHost));
      m.expColumn = static_cast<std::uint16_t>(columnOf(*newHost));
    }
    if (newHost) {
      auto& nv = sc.trailers[*newHost];
      nv.insert(nv.begin(), shared);
    }
  }

  void dropStringTrailer(SheetCells& sc, std::uint32_t key) {
    auto t = sc.trailers.find(key);
    if (t == sc.trailers.end()) return;
    auto& v = t->second;
    v.erase(std::remove_if(v.begin(), v.end(), [](const Record& r) { return r.type == rt::String; }), v.end());
  }

  // The formulas are compiled on first need (a formula's value, a write, a
  // save): a workbook that is only read for its constants, as the old
  // design is, never pays for compiling and indexing thousands of them.
  formula::FormulaEngine& engine() {
    if (!formulasLoaded_ && origin_) {
      std::shared_ptr<WorkbookImpl> origin = std::move(origin_);
      origin->engine();  // throws for a damaged sheet as loading here would
      engine_.adopt(origin->engine_);
      highestSstReference_ = origin->highestSstReference_;
      formulasLoaded_ = true;
    }
    if (!formulasLoaded_) {
      // A damaged sheet found on the way stays the answer: the engine holds
      // only part of the formulas and must not be used.
      if (!formulaDamage_.empty()) throw FormatError(formulaDamage_);
      try {
        loadFormulas();
      } catch (const FormatError& e) {
        formulaDamage_ = e.what();
        throw;
      }
      engine_.finishLoading();
      formulasLoaded_ = true;
    }
    return engine_;
  }

  // Feeds every formula to the engine without building cell objects.
  void loadFormulas() {
    auto s = stream();
    std::size_t expected = 0;
    for (int sheet = 0; sheet < sheetCount(); ++sheet) {
      const SheetInfo& sh = p_->sheets[sheet];
      if (sh.type == 0) expected += formulaRecordCount(s, sh.bofPos, sh.end);
    }
    engine_.expectFormulas(expected);
    for (int sheet = 0; sheet < sheetCount(); ++sheet) {
      const SheetInfo& sh = p_->sheets[sheet];
      if (sh.type != 0) continue;
      RecordCursor cur(s, sh.bofPos);
      cur.next();
      int depth = 1;
      std::uint32_t highestFormula = kNone;  // the highest cell key of a formula so far
      while (cur.pos() < sh.end) {
        Record r = cur.next();
        if (r.type == rt::Bof) { ++depth; continue; }
        if (r.type == rt::Eof) { if (--depth == 0) break; continue; }
        if (depth != 1) continue;
        const std::uint8_t* q = r.payload(s);
        if (isCellRecord(r.type) && !isFormulaRecord(r.type) && r.size >= 4) {
          // A constant stored after a formula of its cell replaces it, as it
          // does among the cells. Only a record out of order can: in order,
          // every cell comes after every formula read so far.
          const int row = get16(q), first = get16(q + 2);
          if (highestFormula != kNone && keyOf(row, first) <= highestFormula) {
            const int last = first + static_cast<int>(cellsIn(r.type, r.size)) - 1;
            for (int col = first; col <= last && col <= 0xFFFF; ++col)
              engine_.dropFormula(formula::CellAddress{sheet, row, col});
          }
          if (r.type == rt::LabelSst && r.size >= 10)
            highestSstReference_ = std::max<std::int64_t>(highestSstReference_, get32(q + 6));
          continue;
        }
        if (isFormulaRecord(r.type)) {
          if (r.size < 22) continue;
          int row = get16(q), col = get16(q + 2);
          highestFormula = highestFormula == kNone ? keyOf(row, col) : std::max(highestFormula, keyOf(row, col));
          std::size_t cce = get16(q + 20);
          std::size_t have = std::min<std::size_t>(cce, r.size - 22);
          Variant stored = formulaResult(q, r, cur.pos(), sh.end);
          engine_.addFormula(formula::CellAddress{sheet, row, col}, std::span<const std::uint8_t>(q + 22, have), stored,
                             std::span<const std::uint8_t>(q + 22 + have, r.size - 22 - have));
        } else if ((r.type == rt::ShrFmla || r.type == rt::ShrFmla5) && r.size >= 10) {
          formula::CellRange range{get16(q), q[4], get16(q + 2), q[5]};
          std::size_t have = std::min<std::size_t>(get16(q + 8), r.size - 10);
          engine_.addSharedFormula(sheet, range, std::span<const std::uint8_t>(q + 10, have),
                                   std::span<const std::uint8_t>(q + 10 + have, r.size - 10 - have));
        } else if (r.type == rt::Array && r.size >= 14) {
          formula::CellRange range{get16(q), q[4], get16(q + 2), q[5]};
          std::size_t have = std::min<std::size_t>(get16(q + 12), r.size - 14);
          engine_.addArrayFormula(sheet, range, std::span<const std::uint8_t>(q + 14, have),
                                  std::span<const std::uint8_t>(q + 14 + have, r.size - 14 - have));
        }
      }
    }
  }

  // The stored result of a FORMULA; a text result lies in the STRING record
  // that follows (after any SHRFMLA, ARRAY or TABLE of the same cell).
  Variant formulaResult(const std::uint8_t* q, const Record&, std::size_t next, std::uint32_t end) const {
    if (get16(q + 12) != 0xFFFF) return Variant::number(getF64(q + 6));
    switch (q[6]) {
      case 1: return Variant::boolean(q[8] != 0);
      case 2: return isValidError(q[8]) ? Variant::error(static_cast<ErrorCode>(q[8])) : Variant::error(ErrorCode::NA);
      case 3: return Variant::text("");
      case 0: {
        auto s = stream();
        RecordCursor cur(s, next);
        while (cur.pos() < end) {
          Record r = cur.next();
          if (r.type == rt::ShrFmla || r.type == rt::ShrFmla5 || r.type == rt::Array || r.type == rt::Table) continue;
          if (r.type != rt::String) break;
          return Variant::text(readStringRecord(r, cur.pos(), end));
        }
        return Variant::text("");
      }
      default: return Variant::number(getF64(q + 6));
    }
  }

  std::string readStringRecord(const Record& r, std::size_t after, std::uint32_t end) const {
    auto s = stream();
    if (p_->biff == 8) {
      std::vector<std::span<const std::uint8_t>> segs{{r.payload(s), r.size}};
      RecordCursor cur(s, after);
      while (cur.pos() < end) {
        Record c = cur.next();
        if (c.type != rt::Continue) break;
        segs.emplace_back(c.payload(s), c.size);
      }
      ContinuedReader in(segs);
      return readUnicodeString(in, true);
    }
    Reader in(r.payload(s), r.size);
    return readByteString(in, true, effectiveCodepage(p_->codepage));
  }

  // A sheet about to be written: a sheet shared with a copy of this
  // workbook becomes this one's own first.
  SheetCells& owned(int sheet) {
    SheetCells& sc = decoded(sheet);
    std::shared_ptr<SheetCells>& ptr = sheets_[sheet];
    if (ptr.use_count() == 1) return sc;
    ptr = std::make_shared<SheetCells>(sc);
    ptr->lookup.invalidate();  // the copied index points at the other's cells
    return *ptr;
  }

  // Decoding a shared sheet in place is safe: every holder would decode the
  // same bytes to the same cells.
  SheetCells& decoded(int sheet) const {
    SheetCells& sc = *sheets_[sheet];
    if (!sc.decoded) {
      try {
        decode(sheet, sc);
      } catch (const FormatError& e) {
        // A sheet read only up to its damaged record must not be used: a
        // write would save the cells read so far in place of the whole cell
        // block, and the rest of the sheet would be lost. It stays refused,
        // and its bytes are saved as they came.
        sc = SheetCells{};
        sc.decoded = true;
        sc.damage = e.what();
      }
    }
    if (!sc.damage.empty()) throw FormatError(sc.damage);
    return sc;
  }

  SheetCells* decoded(int sheet, std::nothrow_t) const {
    try {
      return &decoded(sheet);
    } catch (const FormatError&) {
      return nullptr;
    }
  }

  void decode(int sheet, SheetCells& sc) const;

  // Where the records that follow a cell's record go while a sheet is read:
  // after the last cell read, in front of what followed an earlier record of
  // the same cell (`insertAt`), so that a record's own STRING comes right
  // after it when the cell is written.
  struct TrailerPlace {
    std::uint32_t key = kNone;
    std::size_t insertAt = kAppend;
    static constexpr std::size_t kAppend = static_cast<std::size_t>(-1);
  };

  void putCell(SheetCells& sc, int row, int col, Cell cell, TrailerPlace& last) const {
    std::uint32_t key = keyOf(row, col);
    // Records come in row order as a rule: a cell after the last one goes in
    // at the end; any other waits for the end of the sheet (settleCells).
    const bool inOrder = sc.cells.empty() || key > sc.cells.back().first;
    if (inOrder)
      sc.cells.append(key, std::move(cell));
    else
      sc.cells.addLate(key, std::move(cell));
    sc.lookup.invalidate();
    last = TrailerPlace{key};
    // A cell stored before (only a record out of order can be): what followed
    // its earlier record stays with the cell, behind what follows this
    // record, except a STRING there, which was that record's text result:
    // written after this one, it would become this record's result in the
    // saved file.
    if (inOrder) return;
    if (auto t = sc.trailers.find(key); t != sc.trailers.end()) {
      std::vector<Record>& kept = t->second;
      std::size_t n = 0;
      bool dropping = false;  // a STRING's CONTINUE records go with it
      for (const Record& r : kept) {
        if (r.type == rt::String) dropping = true;
        else if (r.type != rt::Continue) dropping = false;
        if (!dropping) kept[n++] = r;
      }
      kept.resize(n);
      last.insertAt = 0;
    }
  }

  static void settleCells(SheetCells& sc) {
    sc.rows.settle();
    // A cell stored twice: the later record counts, as in Excel. A MULRK or
    // MULBLANK that loses a cell so can no longer be written whole.
    sc.cells.settle([&sc](const Cell& old) {
      if (old.srcPos != kNone && (old.srcType == rt::MulRk || old.srcType == rt::MulBlank))
        sc.brokenMul.insert(old.srcPos);
    });
  }

  // Save helpers.
  void applyResults();
  void sheetPatches(int sheet, std::vector<PatchPtr>& patches);
  // `newResult`: a formula's result to write in place of the stored one.
  // trailed: false when no record follows the cell (spares the lookup).
  void emitCell(std::vector<std::uint8_t>& out, int sheet, std::uint32_t key, const Cell& cell, SheetCells& sc,
                const Variant* newResult = nullptr, bool trailed = true);
  std::vector<std::uint8_t> stringRecordPayload(const std::string& text) const;
  void appendStringRecord(std::vector<std::uint8_t>& out, const std::string& text) const;
  void sstPatches(std::vector<PatchPtr>& patches);
  std::size_t newPosition(std::uint32_t old) const;
  // Per sheet, the formulas whose result differs from the stored one (by
  // cell key, ascending), found by the save in progress.
  std::vector<std::vector<std::pair<std::uint32_t, Variant>>> newResults_;
  std::vector<PatchPtr> layout_;  // the save in progress, in stream order
  std::vector<std::uint32_t> layoutEnds_;  // their ends
  std::vector<std::int64_t> layoutShift_;  // how far each moves what follows it, summed

  std::shared_ptr<const ParsedFile> p_;
  mutable std::vector<std::shared_ptr<SheetCells>> sheets_;
  formula::FormulaEngine engine_;  // reach it through engine()
  std::shared_ptr<WorkbookImpl> origin_;  // loads the formulas for this copy
  bool formulasLoaded_ = false;
  std::string formulaDamage_;  // why the formulas could not be loaded
  bool modified_ = false;
  std::vector<std::string> warnings_;
  // Shared strings written since opening, after the file's own.
  std::vector<std::string> newStrings_;
  std::unordered_map<std::string, std::uint32_t> sstIndex_;
  bool sstIndexBuilt_ = false;
  std::unordered_map<std::uint64_t, std::uint32_t> cellSst_;  // SST index of each written text cell
  std::uint32_t sstTotal_ = 0;
  std::int64_t highestSstReference_ = -1;  // the largest SST index a cell of the file uses
};

namespace {
// How many cells the records of [from, end) hold at most, read off their
// headers: room for them all is taken at once, since growing by doubling
// would, for a sheet of a large table, hold the cells twice over and leave
// a third of the room unused for the rest of the run. Embedded substreams
// (charts) count too; an overestimate only leaves room unused.
std::size_t cellRecordCount(std::span<const std::uint8_t> s, std::size_t from, std::size_t end) {
  std::size_t count = 0;
  for (std::size_t at = from; at + 4 <= end && at + 4 <= s.size();) {
    const std::uint16_t size = get16(s.data() + at + 2);
    count += cellsIn(get16(s.data() + at), size);
    at += 4 + static_cast<std::size_t>(size);
  }
  return count;
}
}  // namespace

void WorkbookImpl::decode(int sheet, SheetCells& sc) const {
  sc.decoded = true;
  sc.defaultRowHeight = p_->defaultRowHeight;
  const SheetInfo& sh = p_->sheets[sheet];
  if (sh.type != 0) return;
  auto s = stream();
  const int cp = effectiveCodepage(p_->codepage);
  const bool b8 = p_->biff == 8;
  sc.cells.reserve(cellRecordCount(s, sh.bofPos, sh.end));
  RecordCursor cur(s, sh.bofPos);
  cur.next();
  int depth = 1;
  TrailerPlace lastCell;
  std::uint32_t lastBlockRecordEnd = kNone;
  std::vector<Record> pendingUnknown;  // non-cell records inside the block, kept until it is known whether the block goes on
  auto attach = [&](const Record& r) {
    if (lastCell.key == kNone) {
      sc.blockLead.push_back(r);
      return;
    }
    std::vector<Record>& to = sc.trailers[lastCell.key];
    if (lastCell.insertAt == TrailerPlace::kAppend) to.push_back(r);
    else to.insert(to.begin() + static_cast<std::ptrdiff_t>(lastCell.insertAt++), r);
  };
  while (cur.pos() < sh.end) {
    Record r = cur.next();
    const std::uint8_t* q = r.payload(s);
    if (r.type == rt::Bof) ++depth;
    if (depth > 1) {
      if (r.type == rt::Eof) --depth;
      if (sc.blockBegin != kNone) pendingUnknown.push_back(r);
      continue;
    }
    if (r.type == rt::Eof) {
      sc.eofPos = r.pos;
      break;
    }
    if (isCellBlockRecord(r.type)) {
      if (sc.blockBegin == kNone) sc.blockBegin = r.pos;
      for (const Record& u : pendingUnknown) attach(u);
      pendingUnknown.clear();
      lastBlockRecordEnd = r.end();
    } else if (r.type == rt::Continue && sc.blockBegin != kNone && lastBlockRecordEnd == r.pos) {
      // The rest of the record before it (a long STRING): it stays with that record.
      attach(r);
      lastBlockRecordEnd = r.end();
      continue;
    } else if (sc.blockBegin != kNone) {
      pendingUnknown.push_back(r);
    }
    Reader in(q, r.size);
    try {
      switch (r.type) {
        case rt::Dimensions: sc.dimensions = r; break;
        case rt::Index: sc.index = r; break;
        case rt::DefColWidth: sc.defColWidth = r; break;
        case rt::Window2: if (!sc.window2) sc.window2 = r; break;
        case rt::DefaultRowHeight: if (r.size >= 4) sc.defaultRowHeight = get16(q + 2); break;
        case rt::ColInfo:
          if (r.size >= 8) sc.colInfo.push_back(ColInfo{get16(q), get16(q + 2), get16(q + 6)});
          break;
        case rt::Row:
          if (r.size >= 16) sc.rows.record(get16(q), r.pos);
          break;
        case rt::DbCell: sc.hadDbCell = true; break;
        case rt::Number: {
          int row = in.u16(), col = in.u16();
          Cell c;
          c.xf = in.u16();
          double d = in.f64();
          c.value = p_->xfIsDate(c.xf) ? Variant::date(d) : Variant::number(d);
          c.srcPos = r.pos, c.srcType = r.type;
          putCell(sc, row, col, c, lastCell);
          break;
        }
        case rt::Rk: {
          int row = in.u16(), col = in.u16();
          Cell c;
          c.xf = in.u16();
          double d = decodeRk(in.u32());
          c.value = p_->xfIsDate(c.xf) ? Variant::date(d) : Variant::number(d);
          c.srcPos = r.pos, c.srcType = r.type;
          putCell(sc, row, col, c, lastCell);
          break;
        }
        case rt::MulRk: {
          int row = in.u16(), col = in.u16();
          const std::size_t n = cellsIn(r.type, r.size);
          for (std::size_t i = 0; i < n && col + static_cast<int>(i) <= 0xFFFF; ++i) {
            Cell c;
            c.xf = in.u16();
            double d = decodeRk(in.u32());
            c.value = p_->xfIsDate(c.xf) ? Variant::date(d) : Variant::number(d);
            c.srcPos = r.pos, c.srcType = r.type, c.mulIndex = static_cast<std::uint16_t>(i);
            putCell(sc, row, col + static_cast<int>(i), c, lastCell);
          }
          break;
        }
        case rt::Blank: {
          int row = in.u16(), col = in.u16();
          Cell c;
          c.xf = in.u16();
          c.blank = true;
          c.srcPos = r.pos, c.srcType = r.type;
          putCell(sc, row, col, c, lastCell);
          break;
        }
        case rt::MulBlank: {
          int row = in.u16(), col = in.u16();
          const std::size_t n = cellsIn(r.type, r.size);
          for (std::size_t i = 0; i < n && col + static_cast<int>(i) <= 0xFFFF; ++i) {
            Cell c;
            c.xf = in.u16();
            c.blank = true;
            c.srcPos = r.pos, c.srcType = r.type, c.mulIndex = static_cast<std::uint16_t>(i);
            putCell(sc, row, col + static_cast<int>(i), c, lastCell);
          }
          break;
        }
        case rt::LabelSst: {
          int row = in.u16(), col = in.u16();
          Cell c;
          c.xf = in.u16();
          std::uint32_t isst = in.u32();
          c.value = Variant::text(isst < p_->sst.size() ? p_->sst[isst] : std::string());
          c.srcPos = r.pos, c.srcType = r.type, c.sstText = true;
          putCell(sc, row, col, c, lastCell);
          break;
        }
        case rt::Label:
        case rt::RString: {
          int row = in.u16(), col = in.u16();
          Cell c;
          c.xf = in.u16();
          std::string text;
          if (b8) {
            // A BIFF8 LABEL may go on in CONTINUE records.
            std::vector<std::span<const std::uint8_t>> segs{{q + 6, static_cast<std::size_t>(r.size - 6)}};
            RecordCursor more(s, cur.pos());
            while (more.pos() < sh.end) {
              Record cr = more.next();
              if (cr.type != rt::Continue) break;
              segs.emplace_back(cr.payload(s), cr.size);
            }
            ContinuedReader cin(segs);
            std::size_t n = cin.u16();
            std::uint8_t flags = cin.u8();
            if (flags & 0x08) cin.u16();  // runs of an RSTRING's unicode string are counted after the text
            if (flags & 0x04) cin.u32();
            text = cin.chars(n, flags & 1);
          } else {
            text = readByteString(in, true, cp);
          }
          c.value = Variant::text(std::move(text));
          c.srcPos = r.pos, c.srcType = r.type;
          putCell(sc, row, col, c, lastCell);
          break;
        }
        case rt::BoolErr: {
          int row = in.u16(), col = in.u16();
          Cell c;
          c.xf = in.u16();
          std::uint8_t v = in.u8();
          std::uint8_t isError = in.u8();
          if (isError) c.value = Variant::error(isValidError(v) ? static_cast<ErrorCode>(v) : ErrorCode::NA);
          else c.value = Variant::boolean(v != 0);
          c.srcPos = r.pos, c.srcType = r.type;
          putCell(sc, row, col, c, lastCell);
          break;
        }
        case rt::Formula: case 0x0206: case 0x0406: {
          if (r.size < 22) truncated();
          int row = get16(q), col = get16(q + 2);
          Cell c;
          c.xf = get16(q + 4);
          c.formula = true;
          c.value = formulaResult(q, r, cur.pos(), sh.end);
          c.srcPos = r.pos, c.srcType = r.type;
          putCell(sc, row, col, c, lastCell);
          break;
        }
        case rt::String: case rt::ShrFmla: case rt::ShrFmla5: case rt::Array: case rt::Table:
          attach(r);
          break;
        default: break;
      }
    } catch (const FormatError&) {
      throw FormatError("лист «" + sh.name + "»: запись ячейки повреждена (смещение " + std::to_string(r.pos) + ")");
    }
  }
  settleCells(sc);
  if (sc.blockBegin != kNone) sc.blockEnd = lastBlockRecordEnd;
  // What followed the last cell record is outside the block.
}

// --- saving --------------------------------------------------------------

// New results are kept beside the cells, not written into them: a sheet whose
// only change is its formulas' results then stays shared with the other
// copies of the workbook instead of being copied for every save.
void WorkbookImpl::applyResults() {
  newResults_.assign(sheets_.size(), {});
  // Formulas come sheet by sheet: the sheet of the last one is kept at hand.
  int lastSheet = -1;
  SheetCells* readable = nullptr;
  auto numeric = [](Variant::Kind k) { return k == Variant::Kind::Number || k == Variant::Kind::Date; };
  engine().forEachResult([&](const formula::CellAddress& at, const Variant& result, bool evaluated) {
    if (!evaluated) return;
    if (at.sheet != lastSheet) {
      lastSheet = at.sheet;
      // A damaged sheet keeps its stored results: it is saved as it came.
      readable = isWorksheet(at.sheet) ? decoded(at.sheet, std::nothrow) : nullptr;
      if (readable) readable->lookup.ensure(readable->cells);
    }
    if (!readable) return;
    const Cell* found = readable->lookup.find(at.row, at.column);
    if (!found || !found->formula) return;
    const Variant& stored = found->value;
    // Dates compare as the numbers they are stored as.
    bool same;
    if (numeric(result.kind()) || numeric(stored.kind())) {
      double a = stored.asNumber(), b = result.asNumber();
      same = numeric(result.kind()) && numeric(stored.kind()) && std::memcmp(&a, &b, 8) == 0;
    } else {
      same = stored == result;
    }
    if (same) return;
    Variant r = result.kind() == Variant::Kind::Date ? Variant::number(result.asNumber())
                : result.isEmpty()                   ? Variant::text("")
                                                     : result;
    newResults_[at.sheet].emplace_back(keyOf(at.row, at.column), std::move(r));
  });
  // The engine gives them in loading order, which is mostly the cells' order already.
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (auto& v : newResults_)
    if (!std::is_sorted(v.begin(), v.end(), byKey)) std::sort(v.begin(), v.end(), byKey);
  const std::size_t open = engine().unevaluableCount();
  if (open != 0)
    warnings_.push_back("результаты " + std::to_string(open) +
                        " формул сохранены без пересчёта; Excel пересчитает их при открытии книги");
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
    std::string bytes = encodeCodepage(utf8ToU32(text), effectiveCodepage(p_->codepage));
    if (bytes.size() > 255) bytes.resize(255);
    add16(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A formula's text result; a long one goes on in CONTINUE records, each
// starting with the option byte of the characters it holds.
void WorkbookImpl::appendStringRecord(std::vector<std::uint8_t>& out, const std::string& text) const {
  std::vector<std::uint8_t> p = stringRecordPayload(text);
  if (p.size() <= kMaxPayload || p_->biff != 8) {
    appendRecord(out, rt::String, p);
    return;
  }
  const bool wide = p[2] & 1;
  const std::size_t unit = wide ? 2 : 1;
  std::size_t first = 3 + (kMaxPayload - 3) / unit * unit;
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
  const bool resultChanged = newResult != nullptr;
  const Variant& value = newResult ? *newResult : c.value;
  auto s = stream();
  const int row = rowOf(key), col = columnOf(key);
  // What followed the cell's record. When the record itself or a STRING is
  // written anew, the CONTINUE records that carried their rest go with them.
  auto trailers = [&](bool replaceString, const std::optional<std::string>& newString) {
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
  };
  if (c.srcPos != kNone && !resultChanged && !c.hostMoved) {
    if (c.srcType == rt::MulRk || c.srcType == rt::MulBlank) {
      if (!sc.brokenMul.count(c.srcPos)) {
        if (c.mulIndex == 0) {
          Record r{c.srcPos, get16(s.data() + c.srcPos), get16(s.data() + c.srcPos + 2)};
          out.insert(out.end(), s.begin() + r.pos, s.begin() + r.end());
        }
      } else {
        std::vector<std::uint8_t> p;
        add16(p, row), add16(p, col), add16(p, c.xf);
        if (c.srcType == rt::MulRk) {
          const std::uint8_t* rk = s.data() + c.srcPos + 4 + 4 + 6 * c.mulIndex + 2;
          p.insert(p.end(), rk, rk + 4);
          appendRecord(out, rt::Rk, p);
        } else {
          appendRecord(out, rt::Blank, p);
        }
      }
    } else {
      std::uint16_t size = get16(s.data() + c.srcPos + 2);
      out.insert(out.end(), s.begin() + c.srcPos, s.begin() + c.srcPos + 4 + size);
    }
    trailers(false, std::nullopt);
    return;
  }
  if (c.formula) {
    // Same formula, with a new result or pointing at its shared formula's new
    // host: the record as it was, patched where it lands in the output.
    const std::uint16_t size = get16(s.data() + c.srcPos + 2);
    const std::size_t at = out.size();
    out.insert(out.end(), s.begin() + c.srcPos, s.begin() + c.srcPos + 4 + size);
    put16(out.data() + at, c.srcType);
    std::uint8_t* p = out.data() + at + 4;
    std::optional<std::string> text;
    if (c.hostMoved && size >= (p_->biff == 8 ? 27u : 26u) && p[22] == 0x01) {
      put16(p + 23, c.expRow);
      if (p_->biff == 8) put16(p + 25, c.expColumn);
      else p[25] = static_cast<std::uint8_t>(c.expColumn);
    }
    if (!resultChanged) {
      trailers(false, std::nullopt);
      return;
    }
    std::uint8_t* res = p + 6;
    std::memset(res, 0, 8);
    switch (value.kind()) {
      case Variant::Kind::Number:
      case Variant::Kind::Date: {
        double d = value.asNumber();
        std::memcpy(res, &d, 8);
        break;
      }
      case Variant::Kind::Text:
        res[0] = value.asText().empty() && p_->biff == 8 ? 3 : 0;
        if (res[0] == 0) text = value.asText();
        put16(res + 6, 0xFFFF);
        break;
      case Variant::Kind::Boolean:
        res[0] = 1, res[2] = value.asBoolean() ? 1 : 0;
        put16(res + 6, 0xFFFF);
        break;
      case Variant::Kind::Error:
        res[0] = 2, res[2] = static_cast<std::uint8_t>(value.asError());
        put16(res + 6, 0xFFFF);
        break;
      case Variant::Kind::Empty:
        res[0] = 3;
        put16(res + 6, 0xFFFF);
        break;
    }
    trailers(true, text);
    return;
  }
  std::vector<std::uint8_t> p;
  add16(p, row), add16(p, col), add16(p, c.xf);
  if (c.blank) {
    appendRecord(out, rt::Blank, p);
  } else {
    switch (c.value.kind()) {
      case Variant::Kind::Number:
      case Variant::Kind::Date:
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
  // A cell that was a formula keeps what followed it except its text result.
  trailers(true, std::nullopt);
}

void WorkbookImpl::sheetPatches(int sheet, std::vector<PatchPtr>& patches) {
  SheetCells& sc = decoded(sheet);
  auto s = stream();
  const bool b8 = p_->biff == 8;

  // Rows: those with a ROW record and those with cells, in order. The cells
  // come in key order, so the rows they use come ascending.
  struct Used {
    int row, first, end;  // end: the last column + 1
  };
  std::vector<Used> used;
  // The cells in key order from the flat index (valid already for a sheet
  // that was read, and shared with the workbook's other copies), not by
  // walking the map twice.
  std::vector<std::pair<std::uint32_t, const Cell*>> ordered;
  ordered.reserve(sc.cells.size());
  sc.lookup.ensure(sc.cells);
  sc.lookup.forEach(0, 0, 0xFFFF, 0xFFFF,
                    [&](int r, int c, const Cell& cell) { ordered.emplace_back(keyOf(r, c), &cell); });
  for (const auto& [key, cell] : ordered) {
    const int r = rowOf(key), c = columnOf(key);
    if (!used.empty() && used.back().row == r) used.back().end = c + 1;
    else used.push_back({r, c, c + 1});
  }
  std::vector<int> rows;
  rows.reserve(sc.rows.size() + used.size());
  {
    auto a = sc.rows.begin();
    auto b = used.begin();
    while (a != sc.rows.end() || b != used.end()) {
      if (b == used.end() || (a != sc.rows.end() && a->first < b->row)) rows.push_back((a++)->first);
      else if (a == sc.rows.end() || b->row < a->first) rows.push_back((b++)->row);
      else rows.push_back(a->first), ++a, ++b;
    }
  }
  auto usedRow = used.begin();
  auto rowInfo = sc.rows.begin();

  auto blockPtr = std::make_shared<Patch>();
  Patch& block = *blockPtr;
  block.begin = sc.blockBegin;
  block.end = sc.blockEnd;
  if (block.begin == kNone) {
    // No cells yet: they go after DIMENSIONS, else before WINDOW2, else before EOF.
    std::uint32_t at = sc.dimensions ? sc.dimensions->end() : sc.window2 ? sc.window2->pos : sc.eofPos;
    if (at == kNone) at = p_->sheets[sheet].end;
    block.begin = block.end = at;
  }
  std::vector<std::uint32_t> dbCells;  // offsets inside the block
  const bool withDbCell = sc.index.has_value() || sc.hadDbCell;
  std::vector<std::uint8_t>& out = block.bytes;
  for (const Record& r : sc.blockLead) out.insert(out.end(), s.begin() + r.pos, s.begin() + r.end());
  auto cellIt = ordered.begin();
  const auto& results = newResults_[sheet];
  std::size_t nextResult = 0;
  // The cells that records follow, in key order beside the cells: a hash
  // lookup per cell of the sheet would cost more than writing most of them.
  std::vector<std::uint32_t> trailed;
  trailed.reserve(sc.trailers.size());
  for (const auto& entry : sc.trailers) trailed.push_back(entry.first);
  std::sort(trailed.begin(), trailed.end());
  std::size_t nextTrailed = 0;
  for (std::size_t b = 0; b < rows.size(); b += 32) {
    std::size_t e = std::min(rows.size(), b + 32);
    std::size_t blockStart = out.size();
    for (std::size_t i = b; i < e; ++i) {
      int r = rows[i];
      while (usedRow != used.end() && usedRow->row < r) ++usedRow;
      while (rowInfo != sc.rows.end() && rowInfo->first < r) ++rowInfo;
      auto u = usedRow != used.end() && usedRow->row == r ? usedRow : used.end();
      auto info = rowInfo != sc.rows.end() && rowInfo->first == r ? rowInfo : sc.rows.end();
      std::vector<std::uint8_t> p;
      if (info != sc.rows.end() && info->second.srcPos != kNone) {
        std::uint16_t size = get16(s.data() + info->second.srcPos + 2);
        p.assign(s.begin() + info->second.srcPos + 4, s.begin() + info->second.srcPos + 4 + size);
      } else {
        add16(p, r), add16(p, 0), add16(p, 0), add16(p, sc.defaultRowHeight), add16(p, 0), add16(p, 0);
        if (b8) add32(p, 0x00000100 | (static_cast<std::uint32_t>(kDefaultXf) << 16));
        else add16(p, 0x0100), add16(p, kDefaultXf);
      }
      if (u != used.end()) put16(p.data() + 2, u->first), put16(p.data() + 4, u->end);
      appendRecord(out, rt::Row, p);
    }
    const std::size_t secondRow = blockStart + 4 + get16(out.data() + blockStart + 2);
    std::vector<std::size_t> starts;
    for (std::size_t i = b; i < e; ++i) {
      starts.push_back(out.size());
      while (cellIt != ordered.end() && rowOf(cellIt->first) == rows[i]) {
        while (nextResult < results.size() && results[nextResult].first < cellIt->first) ++nextResult;
        while (nextTrailed < trailed.size() && trailed[nextTrailed] < cellIt->first) ++nextTrailed;
        const bool hasTrailers = nextTrailed < trailed.size() && trailed[nextTrailed] == cellIt->first;
        if (nextResult < results.size() && results[nextResult].first == cellIt->first) {
          emitCell(out, sheet, cellIt->first, *cellIt->second, sc, &results[nextResult].second, hasTrailers);
        } else {
          emitCell(out, sheet, cellIt->first, *cellIt->second, sc, nullptr, hasTrailers);
        }
        ++cellIt;
      }
    }
    if (withDbCell) {
      std::vector<std::uint8_t> p;
      add32(p, static_cast<std::uint32_t>(out.size() - blockStart));
      std::size_t prev = secondRow;
      for (std::size_t st : starts) {
        add16(p, static_cast<std::uint32_t>(st - prev));
        prev = st;
      }
      dbCells.push_back(static_cast<std::uint32_t>(out.size()));
      appendRecord(out, rt::DbCell, p);
    }
  }
  patches.push_back(blockPtr);

  // DIMENSIONS from the cells.
  if (sc.dimensions) {
    const Record& d = *sc.dimensions;
    std::vector<std::uint8_t> p(s.begin() + d.pos + 4, s.begin() + d.end());
    int firstRow = 0, lastRow = 0, firstCol = 0, lastCol = 0;
    if (!sc.cells.empty()) {
      firstRow = rowOf(sc.cells.begin()->first);
      lastRow = rowOf(sc.cells.back().first) + 1;
      firstCol = 0xFFFF;
      for (const Used& u : used) firstCol = std::min(firstCol, u.first), lastCol = std::max(lastCol, u.end);
    }
    if (b8 && p.size() >= 12) {
      put32(p.data(), firstRow), put32(p.data() + 4, lastRow), put16(p.data() + 8, firstCol), put16(p.data() + 10, lastCol);
    } else if (!b8 && p.size() >= 8) {
      put16(p.data(), firstRow), put16(p.data() + 2, lastRow), put16(p.data() + 4, firstCol), put16(p.data() + 6, lastCol);
    }
    auto dim = std::make_shared<Patch>();
    dim->begin = d.pos, dim->end = d.end();
    appendRecord(dim->bytes, rt::Dimensions, p);
    patches.push_back(dim);
  }

  // INDEX: row range, DEFCOLWIDTH and the DBCELL positions, known after layout.
  if (sc.index) {
    const Record& ix = *sc.index;
    auto idxPtr = std::make_shared<Patch>();
    Patch& idx = *idxPtr;
    idx.begin = ix.pos, idx.end = ix.end();
    std::vector<std::uint8_t> p(s.begin() + ix.pos + 4, s.begin() + ix.pos + 8);
    int firstRow = rows.empty() ? 0 : rows.front(), lastRow = rows.empty() ? 0 : rows.back() + 1;
    if (b8) add32(p, firstRow), add32(p, lastRow);
    else add16(p, firstRow), add16(p, lastRow);
    std::size_t ibXf = p.size();
    add32(p, ix.size >= (b8 ? 16 : 12) ? get32(s.data() + ix.pos + 4 + (b8 ? 12 : 8)) : 0);
    std::size_t firstDb = p.size();
    for (std::size_t i = 0; i < dbCells.size(); ++i) add32(p, 0);
    appendRecord(idx.bytes, rt::Index, p);
    std::optional<std::uint32_t> defCol;
    if (sc.defColWidth) defCol = sc.defColWidth->pos;
    idx.fill = [this, blockPtr, dbCells, ibXf, firstDb, defCol](Patch& self) {
      const Patch& blk = *blockPtr;
      for (std::size_t i = 0; i < dbCells.size(); ++i)
        put32(self.bytes.data() + 4 + firstDb + 4 * i, static_cast<std::uint32_t>(blk.newStart + dbCells[i]));
      if (defCol) put32(self.bytes.data() + 4 + ibXf, static_cast<std::uint32_t>(newPosition(*defCol)));
    };
    patches.push_back(idxPtr);
  }
}

}  // namespace

std::size_t WorkbookImpl::newPosition(std::uint32_t old) const {
  // Patches lie in order and do not overlap, so their ends are in order too;
  // every patch ending at or before `old` (an insertion right there included) moves it.
  auto it = std::upper_bound(layoutEnds_.begin(), layoutEnds_.end(), old);
  if (it == layoutEnds_.begin()) return old;
  return static_cast<std::size_t>(static_cast<std::int64_t>(old) + layoutShift_[it - layoutEnds_.begin() - 1]);
}

namespace {

// Shared strings written into an SST and its CONTINUE records: a string's
// header never splits; its characters may, with the option byte repeated.
struct SstWriter {
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> starts;

  // Some writers made longer records than the format allows; nothing more goes into those.
  std::size_t room() const {
    return records.back().size() >= kMaxPayload ? 0 : kMaxPayload - records.back().size();
  }
  void add(const std::string& text) {
    std::u16string w = utf8ToUtf16(text);
    bool narrow = std::all_of(w.begin(), w.end(), [](char16_t c) { return c < 0x100; });
    if (room() < 3 + (narrow ? 1u : 2u)) records.emplace_back();
    starts.emplace_back(static_cast<std::uint32_t>(records.size() - 1), static_cast<std::uint32_t>(records.back().size()));
    add16(records.back(), static_cast<std::uint32_t>(w.size()));
    records.back().push_back(narrow ? 0 : 1);
    std::size_t i = 0;
    while (i < w.size()) {
      std::size_t fit = narrow ? room() : room() / 2;
      if (fit == 0) {
        records.emplace_back();
        records.back().push_back(narrow ? 0 : 1);
        continue;
      }
      std::size_t n = std::min(fit, w.size() - i);
      for (std::size_t k = 0; k < n; ++k) {
        if (narrow) records.back().push_back(static_cast<std::uint8_t>(w[i + k]));
        else add16(records.back(), w[i + k]);
      }
      i += n;
    }
  }
};

}  // namespace

void WorkbookImpl::sstPatches(std::vector<PatchPtr>& patches) {
  auto s = stream();
  const std::uint32_t unique = static_cast<std::uint32_t>(p_->sst.size() + newStrings_.size());
  SstWriter w;
  if (!p_->sstRecords.empty() && p_->sstClean) {
    // The file's own strings stay as they are, rich text and phonetics included.
    for (const Record& r : p_->sstRecords) w.records.emplace_back(r.payload(s), r.payload(s) + r.size);
    w.starts = p_->sstStart;
  } else {
    w.records.emplace_back(8, 0);
    for (const std::string& t : p_->sst) w.add(t);
  }
  put32(w.records.front().data(), sstTotal_);
  put32(w.records.front().data() + 4, unique);
  for (const std::string& t : newStrings_) w.add(t);

  auto sst = std::make_shared<Patch>();
  if (!p_->sstRecords.empty()) {
    sst->begin = p_->sstRecords.front().pos;
    sst->end = p_->sstRecords.back().end();
  } else {
    sst->begin = sst->end = p_->globalsEof;
  }
  std::vector<std::size_t> recordStart;
  for (std::size_t i = 0; i < w.records.size(); ++i) {
    recordStart.push_back(sst->bytes.size());
    appendRecord(sst->bytes, i == 0 ? rt::Sst : rt::Continue, w.records[i]);
  }
  patches.push_back(sst);

  // EXTSST: where every dsst-th string starts, for Excel's lookups.
  auto ext = std::make_shared<Patch>();
  if (p_->extSst) {
    ext->begin = p_->extSst->pos;
    ext->end = p_->extSst->end();
  } else {
    ext->begin = ext->end = sst->end;
  }
  ext->order = 1;
  std::uint32_t dsst = std::max<std::uint32_t>(8, unique / 128 + 1);
  std::vector<std::uint8_t> p;
  add16(p, dsst);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> buckets;
  for (std::size_t i = 0; i < w.starts.size(); i += dsst) buckets.push_back(w.starts[i]);
  for (std::size_t i = 0; i < buckets.size(); ++i) add32(p, 0), add16(p, 0), add16(p, 0);
  appendRecord(ext->bytes, rt::ExtSst, p);
  ext->fill = [sst, buckets, recordStart](Patch& self) {
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      auto [rec, off] = buckets[i];
      std::size_t at = sst->newStart + recordStart[rec] + 4 + off;
      put32(self.bytes.data() + 6 + 8 * i, static_cast<std::uint32_t>(at));
      put16(self.bytes.data() + 10 + 8 * i, 4 + off);
    }
  };
  patches.push_back(ext);
}

namespace {
// The container's entries without the data of `replaced`, which the save
// writes anew: copying the old workbook stream only to drop it would double
// the save's memory traffic.
cfb::Entry containerCopy(const cfb::Entry& e, const cfb::Entry* replaced) {
  cfb::Entry c;
  c.type = e.type;
  c.name = e.name;
  if (&e != replaced) c.data = e.data;
  std::memcpy(c.clsid, e.clsid, sizeof c.clsid);
  c.stateBits = e.stateBits;
  c.created = e.created;
  c.modified = e.modified;
  c.children.reserve(e.children.size());
  for (const cfb::Entry& child : e.children) c.children.push_back(containerCopy(child, replaced));
  return c;
}
}  // namespace

void WorkbookImpl::save(const cfb::Sink& write) {
  if (!modified_) {  // nothing written: the file as it came
    p_->file.writeTo(write);
    return;
  }
  applyResults();
  auto s = stream();
  std::vector<PatchPtr> patches;
  for (int i = 0; i < sheetCount(); ++i)
    if (sheets_[i]->decoded && (sheets_[i]->dirty || !newResults_[i].empty())) sheetPatches(i, patches);
  if (p_->biff == 8 && (!newStrings_.empty() || sstTotal_ != p_->sstTotal)) sstPatches(patches);
  // Excel recomputes on opening a file whose calculation engine looks older
  // than its own: stale results of formulas we could not evaluate get fixed.
  if (p_->recalcId && p_->recalcId->size >= 8 && engine().unevaluableCount() != 0) {
    auto r = std::make_shared<Patch>();
    r->begin = p_->recalcId->pos, r->end = p_->recalcId->end();
    r->bytes.assign(s.begin() + r->begin, s.begin() + r->end);
    put32(r->bytes.data() + 8, 0);
    patches.push_back(r);
  }
  // The INDEX of every other sheet holds stream positions, which move when
  // anything before them changes size.
  for (int i = 0; i < sheetCount(); ++i) {
    const SheetInfo& sh = p_->sheets[i];
    if (sh.indexPos == kNone || (sheets_[i]->decoded && (sheets_[i]->dirty || !newResults_[i].empty()))) continue;
    auto x = std::make_shared<Patch>();
    const std::uint16_t size = get16(s.data() + sh.indexPos + 2);
    x->begin = sh.indexPos, x->end = sh.indexPos + 4 + size;
    x->bytes.assign(s.begin() + x->begin, s.begin() + x->end);
    const std::size_t first = p_->biff == 8 ? 12 : 8;  // ibXF, then the DBCELL positions
    x->fill = [this, first](Patch& self) {
      for (std::size_t at = 4 + first; at + 4 <= self.bytes.size(); at += 4) {
        std::uint32_t old = get32(self.bytes.data() + at);
        if (old < stream().size()) put32(self.bytes.data() + at, static_cast<std::uint32_t>(newPosition(old)));
      }
    };
    patches.push_back(x);
  }
  for (const SheetInfo& sh : p_->sheets) {
    auto b = std::make_shared<Patch>();
    std::uint16_t size = get16(s.data() + sh.boundSheetPos + 2);
    b->begin = sh.boundSheetPos, b->end = sh.boundSheetPos + 4 + size;
    b->bytes.assign(s.begin() + b->begin, s.begin() + b->end);
    std::uint32_t bof = sh.bofPos;
    bool inside = bof < s.size();
    b->fill = [this, bof, inside](Patch& self) {
      if (inside) put32(self.bytes.data() + 4, static_cast<std::uint32_t>(newPosition(bof)));
    };
    patches.push_back(b);
  }
  std::stable_sort(patches.begin(), patches.end(), [](const PatchPtr& a, const PatchPtr& b) {
    if (a->begin != b->begin) return a->begin < b->begin;
    if (a->end != b->end) return a->end < b->end;
    return a->order < b->order;
  });
  for (std::size_t i = 1; i < patches.size(); ++i)
    if (patches[i]->begin < patches[i - 1]->end)
      throw FormatError("внутренняя ошибка: пересекающиеся изменения потока книги");
  layout_ = patches;
  struct LayoutDone {  // the positions of a failed save must not outlive it
    std::vector<PatchPtr>& layout;
    ~LayoutDone() { layout.clear(); }
  } layoutDone{layout_};
  layoutEnds_.clear();
  layoutShift_.clear();
  std::int64_t shift = 0;
  for (const PatchPtr& p : layout_) {
    shift += static_cast<std::int64_t>(p->bytes.size()) - static_cast<std::int64_t>(p->end - p->begin);
    layoutEnds_.push_back(p->end);
    layoutShift_.push_back(shift);
  }
  std::size_t at = 0, written = 0;
  for (const PatchPtr& p : layout_) {
    written += p->begin - at;
    p->newStart = written;
    written += p->bytes.size();
    at = p->end;
  }
  written += s.size() - at;
  for (const PatchPtr& p : layout_)
    if (p->fill) p->fill(*p);
  if (written > 0xFFFFFFFFu) throw FormatError("книга слишком велика для формата .xls");

  const cfb::Entry* old = p_->container.findStream(p_->streamName);
  if (!old) throw FormatError("внутренняя ошибка: поток книги потерян");
  cfb::CompoundFile copy;
  copy.root() = containerCopy(p_->container.root(), old);
  const cfb::Entry* entry = copy.findStream(p_->streamName);
  if (!entry) throw FormatError("внутренняя ошибка: поток книги потерян");
  // The new stream goes out piece by piece, the old stream's runs between
  // the changes and the changes themselves: put together first, it would be
  // a second copy of the workbook alive at the save, the moment a
  // conversion needs the most memory.
  std::function<void(const cfb::Sink&)> fill = [&](const cfb::Sink& to) {
    std::size_t from = 0;
    for (const PatchPtr& p : layout_) {
      if (p->begin > from) to(s.data() + from, p->begin - from);
      if (!p->bytes.empty()) to(p->bytes.data(), p->bytes.size());
      from = p->end;
    }
    if (s.size() > from) to(s.data() + from, s.size() - from);
  };
  try {
    copy.serialize(write, *entry, written, fill);
  } catch (const cfb::FormatError& e) {
    throw FormatError(e.what());
  }
}

bool Workbook::sameFile(const ParsedFile& parsed, std::span<const std::uint8_t> bytes) {
  return parsed.file.equals(bytes);
}

std::unique_ptr<Workbook> Workbook::open(std::vector<std::uint8_t> bytes, const Locale& locale) {
  return open(parse(std::move(bytes)), locale);
}

std::unique_ptr<Workbook> Workbook::open(std::shared_ptr<const ParsedFile> parsed, const Locale& locale) {
  return std::make_unique<WorkbookImpl>(std::move(parsed), locale);
}

}  // namespace vexa::biff
