#include "automation/cfb/CompoundFile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "automation/ByteOrder.h"

namespace vexa::cfb {

namespace {

constexpr std::uint32_t kFreeSect = 0xFFFFFFFFu;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFatSect = 0xFFFFFFFDu;
constexpr std::uint32_t kDifSect = 0xFFFFFFFCu;
constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFAu;
constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;
constexpr std::uint32_t kMiniCutoff = 4096;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kDirEntrySize = 128;
constexpr std::size_t kHeaderDifatEntries = 109;
// Real workbooks nest storages three or four deep (VBA projects, embedded
// objects). The bound keeps a hostile chain of storages from exhausting the
// stack, here or in the recursive destructor of Entry.
constexpr int kMaxStorageDepth = 64;

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Where the header's fields lie, for the reader and the writer alike.
namespace header {
constexpr std::size_t minorVersion = 24, majorVersion = 26, byteOrder = 28, sectorShift = 30, miniSectorShift = 32,
                      fatSectors = 44, firstDirectorySector = 48, miniStreamCutoff = 56, firstMiniFatSector = 60,
                      miniFatSectors = 64, firstDifatSector = 68, difatSectors = 72, difat = 76;
constexpr std::uint16_t kByteOrderMark = 0xFFFE;
constexpr std::uint16_t kMinorVersion = 0x3E;
constexpr std::uint16_t kSmallSectorShift = 9, kLargeSectorShift = 12;  // 512 and 4096 bytes (versions 3 and 4)
constexpr std::uint16_t kMiniSectorShift = 6;                           // 64 bytes
}  // namespace header

// Where a directory entry's fields lie: the name (UTF-16, at most 31
// characters and a terminating zero) and its length in bytes with the
// zero, the kind, the red-black colour, the siblings and first child, the
// class id, the state bits, the times, the first sector and the size.
namespace dirEntry {
constexpr std::size_t name = 0, nameLength = 64, type = 66, color = 67, left = 68, right = 72, child = 76,
                      clsid = 80, stateBits = 96, created = 100, modified = 108, start = 116, size = 120;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::uint8_t kRed = 0, kBlack = 1;
constexpr std::uint8_t kUnused = 0, kStorage = static_cast<std::uint8_t>(Entry::Type::Storage),
                       kStream = static_cast<std::uint8_t>(Entry::Type::Stream);
}  // namespace dirEntry

[[noreturn]] void corrupt(const std::string& what) { throw FormatError("файл повреждён: " + what); }
[[noreturn]] void notWorkbook(const std::string& what) { throw FormatError("это не книга Excel: " + what); }

bool startsWith(std::span<const std::uint8_t> b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// Why a file without the compound-file signature is not a workbook, as
// precisely as its first bytes tell: users rename .xlsx, .csv and web pages to .xls.
[[noreturn]] void explainForeignFile(std::span<const std::uint8_t> b) {
  if (b.empty()) notWorkbook("файл пуст");
  if (startsWith(b, "PK\x03\x04") || startsWith(b, "PK\x05\x06"))
    notWorkbook("это книга Excel 2007 и новее (.xlsx, ZIP-архив), а не книга формата .xls");
  // A bare BOF record (0x0009, 0x0209, 0x0409) is a workbook of Excel 2.x-4.0,
  // written before workbooks were put into a compound file.
  if (b.size() >= 4 && b[0] == 0x09 && (b[1] == 0x00 || b[1] == 0x02 || b[1] == 0x04 || b[1] == 0x08) &&
      b[2] >= 4 && b[2] <= 20 && b[3] == 0)
    notWorkbook("файл старого формата Excel 2.x–4.0 (без контейнера OLE2), такой формат не поддерживается");
  std::size_t i = 0;
  if (startsWith(b, "\xEF\xBB\xBF")) i = 3;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  if (i < b.size() && b[i] == '<')
    notWorkbook("это веб-страница или XML-документ, сохранённый с расширением .xls");
  if (startsWith(b, "{\\rtf")) notWorkbook("это документ RTF");
  if (startsWith(b, "%PDF")) notWorkbook("это документ PDF");
  // Mostly printable bytes: CSV or another text saved under a workbook name.
  std::size_t probe = std::min<std::size_t>(b.size(), 4096), printable = 0;
  for (std::size_t k = 0; k < probe; ++k)
    if (b[k] >= 0x20 || b[k] == '\t' || b[k] == '\r' || b[k] == '\n') ++printable;
  if (printable * 100 >= probe * 95) notWorkbook("это текстовый файл, а не книга Excel");
  notWorkbook("нет подписи составного документа OLE2, с которой начинается каждая книга .xls");
}

std::string sectorText(std::uint32_t s) { return std::to_string(s); }

// The raw container: sectors, FAT and chain walking. Every index from the file
// is checked before use; every chain walk is bounded by the number of sectors.
class Reader {
 public:
  explicit Reader(const ByteSource& source) : b_(source) {}

  void readHeader() {
    // What the header and a foreign file's explanation look at: its first bytes.
    head_.resize(std::min<std::size_t>(b_.size(), kProbeSize));
    b_.read(0, head_.data(), head_.size());
    if (head_.size() < 8 || std::memcmp(head_.data(), kSignature, 8) != 0) explainForeignFile(head_);
    if (head_.size() < kHeaderSize) corrupt("заголовок составного документа обрезан (" + std::to_string(b_.size()) + " байт)");
    const std::uint8_t* h = head_.data();
    if (get16(h + header::byteOrder) != header::kByteOrderMark) corrupt("неверный признак порядка байтов в заголовке");
    version_ = get16(h + header::majorVersion);
    if (version_ != 3 && version_ != 4) corrupt("неизвестная версия составного документа " + std::to_string(version_));
    const std::uint16_t shift = get16(h + header::sectorShift);
    if (shift != header::kSmallSectorShift && shift != header::kLargeSectorShift)
      corrupt("недопустимый размер сектора 2^" + std::to_string(shift));
    const std::uint16_t miniShift = get16(h + header::miniSectorShift);
    if (miniShift != header::kMiniSectorShift) corrupt("недопустимый размер малого сектора 2^" + std::to_string(miniShift));
    ss_ = std::size_t{1} << shift;
    numFat_ = get32(h + header::fatSectors);
    firstDir_ = get32(h + header::firstDirectorySector);
    firstMiniFat_ = get32(h + header::firstMiniFatSector);
    numMiniFat_ = get32(h + header::miniFatSectors);
    firstDifat_ = get32(h + header::firstDifatSector);
    numDifat_ = get32(h + header::difatSectors);
    // The header occupies the first sector: 512 bytes used, the rest of a
    // 4096-byte sector is padding. A partly present last sector still counts;
    // whether its bytes suffice is checked where they are read.
    sectorsInFile_ = b_.size() > ss_ ? (b_.size() - ss_ + ss_ - 1) / ss_ : 0;
  }

  void readFat() {
    if (numFat_ > sectorsInFile_) corrupt("заявлено " + std::to_string(numFat_) + " секторов таблицы размещения, а в файле всего " + std::to_string(sectorsInFile_) + " секторов");
    std::vector<std::uint32_t> fatSectors;
    fatSectors.reserve(numFat_);
    const std::uint8_t* h = head_.data();
    for (std::size_t i = 0; i < kHeaderDifatEntries && fatSectors.size() < numFat_; ++i) {
      std::uint32_t s = get32(h + header::difat + 4 * i);
      if (s > kMaxRegSect) break;
      fatSectors.push_back(s);
    }
    // The DIFAT sector chain continues the list; its length is bounded by the
    // sectors in the file, and a sector seen twice is a loop.
    std::uint32_t d = firstDifat_;
    std::vector<bool> seen(sectorsInFile_, false);
    const std::size_t perDifat = ss_ / 4 - 1;
    while (fatSectors.size() < numFat_ && d <= kMaxRegSect) {
      checkSector(d, "цепочка DIFAT");
      if (seen[d]) corrupt("цепочка DIFAT зациклена на секторе " + sectorText(d));
      seen[d] = true;
      std::vector<std::uint8_t> sec = metaSector(d, 0xFF);
      for (std::size_t i = 0; i < perDifat && fatSectors.size() < numFat_; ++i) {
        std::uint32_t s = get32(sec.data() + 4 * i);
        if (s > kMaxRegSect) break;
        fatSectors.push_back(s);
      }
      d = get32(sec.data() + 4 * perDifat);
    }
    // Entries past what the file can hold point nowhere; a shorter FAT only
    // means that chains reaching past it are reported as they are walked.
    fat_.reserve(fatSectors.size() * (ss_ / 4));
    for (std::uint32_t s : fatSectors) {
      checkSector(s, "таблица размещения");
      std::vector<std::uint8_t> sec = metaSector(s, 0xFF);
      for (std::size_t i = 0; i < ss_ / 4; ++i) fat_.push_back(get32(sec.data() + 4 * i));
    }
    usable_ = std::min<std::size_t>(fat_.size(), sectorsInFile_);
    owner_.assign(usable_, 0);
  }

  // A metadata sector (FAT, DIFAT, directory, mini FAT) read in full; a
  // truncated final sector is padded with `fill` (free entries or empty
  // directory slots), as writers that cut the file after the last used byte expect.
  std::vector<std::uint8_t> metaSector(std::uint32_t s, std::uint8_t fill) const {
    std::vector<std::uint8_t> out(ss_, fill);
    std::size_t off = (static_cast<std::size_t>(s) + 1) * ss_;
    std::size_t n = std::min(ss_, b_.size() - off);
    b_.read(off, out.data(), n);
    return out;
  }

  void checkSector(std::uint32_t s, const char* what) const {
    if (s >= sectorsInFile_)
      corrupt(std::string(what) + ": сектор " + sectorText(s) + " за концом файла (секторов в файле: " + std::to_string(sectorsInFile_) + ")");
  }

  // Follows a chain of unknown length (directory, mini FAT) to its end. Each
  // sector may belong to one chain only, which also catches loops.
  std::vector<std::uint32_t> chain(std::uint32_t start, const char* what) {
    std::vector<std::uint32_t> out;
    const std::uint32_t id = ++chainId_;
    for (std::uint32_t s = start; s != kEndOfChain;) {
      if (s > kMaxRegSect) {
        // A free marker where the end marker belongs: written by some tools, harmless.
        if (s == kFreeSect && !out.empty()) break;
        corrupt(std::string(what) + ": недопустимый номер сектора в цепочке");
      }
      claim(s, id, what);
      out.push_back(s);
      s = fat_[s];
    }
    return out;
  }

  // Reads `size` bytes through a FAT chain. Only the sectors the size needs
  // are visited: what a chain holds beyond them is never looked at.
  // With `sectors`, the data is not copied: the chain is checked all the
  // same and its sectors are listed there instead.
  std::vector<std::uint8_t> readStream(std::uint32_t start, std::uint64_t size, const std::string& what,
                                       std::size_t* fileOffset = nullptr, std::vector<std::uint32_t>* sectors = nullptr) {
    if (size > b_.size()) corrupt(what + ": размер " + std::to_string(size) + " байт больше самого файла");
    std::vector<std::uint8_t> out;
    if (size == 0) return out;
    const std::size_t total = static_cast<std::size_t>(size);
    if (sectors) sectors->reserve(total / ss_ + 1);
    else out.resize(total);
    const std::uint32_t id = ++chainId_;
    std::size_t done = 0;
    std::uint32_t s = start;
    bool contiguous = true;
    while (done < total) {
      if (s > kMaxRegSect) corrupt(what + ": цепочка секторов обрывается раньше конца данных");
      claim(s, id, what.c_str());
      std::size_t off = (static_cast<std::size_t>(s) + 1) * ss_;
      std::size_t want = std::min(ss_, total - done);
      if (off + want > b_.size()) corrupt(what + ": данные обрываются на конце файла");
      if (sectors) sectors->push_back(s);
      else b_.read(off, out.data() + done, want);
      done += want;
      if (done < total && fat_[s] != s + 1) contiguous = false;
      s = fat_[s];
    }
    if (fileOffset && contiguous) *fileOffset = (static_cast<std::size_t>(start) + 1) * ss_;
    return out;
  }

  void claim(std::uint32_t s, std::uint32_t id, const char* what) {
    if (s >= usable_) {
      if (s < fat_.size())
        corrupt(std::string(what) + ": сектор " + sectorText(s) + " за концом файла");
      corrupt(std::string(what) + ": сектор " + sectorText(s) + " вне таблицы размещения");
    }
    if (owner_[s] == id) corrupt(std::string(what) + ": цепочка секторов зациклена на секторе " + sectorText(s));
    if (owner_[s] != 0) corrupt(std::string(what) + ": сектор " + sectorText(s) + " занят двумя потоками");
    owner_[s] = id;
  }

  // The header sector and what follows, up to what a foreign file's
  // explanation looks at.
  static constexpr std::size_t kProbeSize = 4096;
  const ByteSource& b_;
  std::vector<std::uint8_t> head_;
  std::uint16_t version_ = 3;
  std::size_t ss_ = 512;
  std::uint32_t numFat_ = 0, firstDir_ = 0, firstMiniFat_ = 0, numMiniFat_ = 0, firstDifat_ = 0, numDifat_ = 0;
  std::size_t sectorsInFile_ = 0;
  std::size_t usable_ = 0;
  std::vector<std::uint32_t> fat_;
  // Which chain claimed each sector: one pass over the file for all chains together.
  std::vector<std::uint32_t> owner_;
  std::uint32_t chainId_ = 0;
};

struct RawEntry {
  std::u16string name;
  std::uint8_t type = 0;
  std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  std::uint8_t clsid[16] = {};
  std::uint32_t stateBits = 0;
  std::uint64_t created = 0, modified = 0;
  std::uint32_t start = 0;
  std::uint64_t size = 0;
};

class Parser {
 public:
  Parser(const ByteSource& source, bool leaveLarge) : r_(source), leaveLarge_(leaveLarge) {}

  Entry run() {
    r_.readHeader();
    r_.readFat();
    readDirectory();
    const RawEntry& rootRaw = raw_.at(0);
    if (rootRaw.type != static_cast<std::uint8_t>(Entry::Type::Root))
      corrupt("первая запись каталога не является корневой");
    readMiniStream(rootRaw);
    visited_.assign(raw_.size(), false);
    visited_[0] = true;
    Entry root = makeEntry(rootRaw);
    fillChildren(root, rootRaw.child, 1);
    return root;
  }

 private:
  void readDirectory() {
    std::vector<std::uint32_t> sectors = r_.chain(r_.firstDir_, "каталог");
    if (sectors.empty()) corrupt("каталог пуст");
    const std::size_t perSector = r_.ss_ / kDirEntrySize;
    raw_.reserve(sectors.size() * perSector);
    for (std::uint32_t s : sectors) {
      std::vector<std::uint8_t> sec = r_.metaSector(s, 0);
      for (std::size_t i = 0; i < perSector; ++i) raw_.push_back(decode(sec.data() + i * kDirEntrySize));
    }
  }

  RawEntry decode(const std::uint8_t* p) const {
    RawEntry e;
    e.type = p[dirEntry::type];
    std::uint16_t nameBytes = get16(p + dirEntry::nameLength);
    if (e.type != dirEntry::kUnused) {
      if (nameBytes > dirEntry::kMaxNameBytes || nameBytes % 2 != 0) corrupt("запись каталога с недопустимой длиной имени " + std::to_string(nameBytes));
      // The length counts the terminating zero; names are not required to stop there.
      std::size_t chars = nameBytes >= 2 ? nameBytes / 2 - 1 : 0;
      for (std::size_t i = 0; i < chars; ++i) e.name.push_back(static_cast<char16_t>(get16(p + dirEntry::name + 2 * i)));
    }
    e.left = get32(p + dirEntry::left);
    e.right = get32(p + dirEntry::right);
    e.child = get32(p + dirEntry::child);
    std::memcpy(e.clsid, p + dirEntry::clsid, 16);
    e.stateBits = get32(p + dirEntry::stateBits);
    e.created = get64(p + dirEntry::created);
    e.modified = get64(p + dirEntry::modified);
    e.start = get32(p + dirEntry::start);
    // Version 3 has a 32-bit size; writers leave garbage in the upper half.
    e.size = r_.version_ == 3 ? get32(p + dirEntry::size) : get64(p + dirEntry::size);
    return e;
  }

  void readMiniStream(const RawEntry& root) {
    if (root.size == 0) return;
    mini_ = r_.readStream(root.start, root.size, "малый поток");
    std::vector<std::uint32_t> sectors = r_.chain(r_.firstMiniFat_, "таблица малых секторов");
    miniFat_.reserve(sectors.size() * (r_.ss_ / 4));
    for (std::uint32_t s : sectors) {
      std::vector<std::uint8_t> sec = r_.metaSector(s, 0xFF);
      for (std::size_t i = 0; i < r_.ss_ / 4; ++i) miniFat_.push_back(get32(sec.data() + 4 * i));
    }
    miniOwner_.assign(std::min<std::size_t>(miniFat_.size(), (mini_.size() + kMiniSectorSize - 1) / kMiniSectorSize), 0);
  }

  std::vector<std::uint8_t> readMini(std::uint32_t start, std::uint64_t size, const std::string& what) {
    if (size > mini_.size()) corrupt(what + ": размер " + std::to_string(size) + " байт больше малого потока");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    const std::uint32_t id = ++miniChainId_;
    std::size_t done = 0;
    std::uint32_t s = start;
    while (done < out.size()) {
      if (s >= miniOwner_.size()) corrupt(what + ": малый сектор " + sectorText(s) + " за концом малого потока");
      if (miniOwner_[s] == id) corrupt(what + ": цепочка малых секторов зациклена");
      if (miniOwner_[s] != 0) corrupt(what + ": малый сектор " + sectorText(s) + " занят двумя потоками");
      miniOwner_[s] = id;
      std::size_t off = static_cast<std::size_t>(s) * kMiniSectorSize;
      std::size_t want = std::min<std::size_t>(kMiniSectorSize, out.size() - done);
      if (off + want > mini_.size()) corrupt(what + ": данные выходят за конец малого потока");
      std::memcpy(out.data() + done, mini_.data() + off, want);
      done += want;
      s = miniFat_[s];
    }
    return out;
  }

  static Entry makeEntry(const RawEntry& r) {
    Entry e;
    e.type = static_cast<Entry::Type>(r.type);
    e.name = r.name;
    std::memcpy(e.clsid, r.clsid, 16);
    e.stateBits = r.stateBits;
    e.created = r.created;
    e.modified = r.modified;
    return e;
  }

  static std::string describe(const std::u16string& name) {
    std::u16string shown;
    for (char16_t c : name)
      if (c >= 0x20) shown += c;
    return "поток «" + utf16ToUtf8(shown) + "»";
  }

  // The children of a storage are a binary tree over left/right links; they
  // are collected in order without recursion (a degenerate tree may be a long list).
  void fillChildren(Entry& parent, std::uint32_t top, int depth) {
    if (depth > kMaxStorageDepth) corrupt("хранилища вложены слишком глубоко");
    std::vector<std::uint32_t> order, stack;
    std::uint32_t cur = top;
    auto visit = [&](std::uint32_t i) {
      if (i >= raw_.size()) corrupt("ссылка на запись каталога " + std::to_string(i) + " за его концом");
      if (visited_[i]) corrupt("каталог зациклен: запись " + std::to_string(i) + " встречается дважды");
      visited_[i] = true;
      std::uint8_t t = raw_[i].type;
      if (t != dirEntry::kStorage && t != dirEntry::kStream) corrupt("ссылка на запись каталога " + std::to_string(i) + " недопустимого типа " + std::to_string(t));
    };
    while (cur != kNoStream || !stack.empty()) {
      while (cur != kNoStream) {
        visit(cur);
        stack.push_back(cur);
        cur = raw_[cur].left;
      }
      std::uint32_t i = stack.back();
      stack.pop_back();
      order.push_back(i);
      cur = raw_[i].right;
    }
    parent.children.reserve(order.size());
    for (std::uint32_t i : order) {
      const RawEntry& r = raw_[i];
      Entry e = makeEntry(r);
      if (r.type == dirEntry::kStream) {
        std::string what = describe(r.name);
        if (r.size < kMiniCutoff && !mini_.empty()) e.data = readMini(r.start, r.size, what);
        else if (r.size < kMiniCutoff && r.size > 0) corrupt(what + ": малый поток отсутствует");
        else if (!leaveLarge_) e.data = r_.readStream(r.start, r.size, what, &e.fileOffset);
        else if (r.size > 0) {
          r_.readStream(r.start, r.size, what, &e.fileOffset, &e.sectors);
          e.size = r.size;
          e.sectorSize = static_cast<std::uint32_t>(r_.ss_);
        }
      }
      parent.children.push_back(std::move(e));
      if (r.type == dirEntry::kStorage) fillChildren(parent.children.back(), r.child, depth + 1);
    }
  }

  Reader r_;
  bool leaveLarge_;
  std::vector<RawEntry> raw_;
  std::vector<bool> visited_;
  std::vector<std::uint8_t> mini_;
  std::vector<std::uint32_t> miniFat_;
  std::vector<std::uint32_t> miniOwner_;
  std::uint32_t miniChainId_ = 0;
};

// Upper case as the directory order compares names; covers the alphabets
// that occur in stream names (Latin, Latin-1, Greek, Cyrillic).
char16_t upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c < 0xE0) return c;
  if (c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}

// The order of siblings in the directory tree: shorter names first, then by
// upper-cased code units.
bool nameLess(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = upper(a[i]), y = upper(b[i]);
    if (x != y) return x < y;
  }
  return false;
}

class Writer {
 public:
  explicit Writer(const Entry& root, const Entry* pending = nullptr, std::size_t pendingSize = 0,
                  const std::function<void(const Sink&)>* fill = nullptr)
      : pending_(pending), pendingSize_(pendingSize), fill_(fill) {
    collect(root);
  }

  // The file in order: the header and every sector before the large
  // streams from one buffer, then each large stream and its last sector's
  // padding.
  void run(const Sink& sink) {
    layOut();
    std::vector<std::uint8_t> front(kHeaderSize + (miniStreamStart_ + miniStreamSectors_) * kSector, 0);
    writeHeader(front.data());
    writeFat(front);
    writeDirectory(front);
    writeMini(front);
    sink(front.data(), front.size());
    std::size_t at = miniStreamStart_ + miniStreamSectors_;
    static const std::uint8_t kZeros[kSector] = {};
    for (const Node& n : nodes_) {
      const Entry& e = *n.e;
      if (e.type != Entry::Type::Stream || sizeOf(e) < kMiniCutoff) continue;
      if (n.start != at) throw FormatError("внутренняя ошибка: потоки составного документа не по порядку");
      if (&e == pending_) {
        writePending(sink);
      } else {
        sink(e.data.data(), e.data.size());
      }
      const std::size_t tail = sizeOf(e) % kSector;
      if (tail) sink(kZeros, kSector - tail);
      at += sectorsFor(sizeOf(e), kSector);
    }
  }

 private:
  // The pending stream through `to`, held to the size it was announced with.
  void writePending(const Sink& to) const {
    std::size_t written = 0;
    (*fill_)([&](const std::uint8_t* data, std::size_t size) {
      if (size > pendingSize_ - written) throw FormatError("внутренняя ошибка: поток длиннее заявленного");
      written += size;
      to(data, size);
    });
    if (written != pendingSize_) throw FormatError("внутренняя ошибка: поток короче заявленного");
  }

  static constexpr std::size_t kSector = 512;

  struct Node {
    const Entry* e;
    std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    bool red = false;
    std::uint32_t start = kEndOfChain;
  };

  // Flat directory in breadth-first order: index 0 is the root; each
  // storage's children are laid out as one balanced tree.
  void collect(const Entry& root) {
    nodes_.push_back({&root});
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Entry* e = nodes_[i].e;
      if (e->type == Entry::Type::Stream) continue;
      if (e->children.empty()) continue;
      std::vector<const Entry*> kids;
      kids.reserve(e->children.size());
      for (const Entry& c : e->children) {
        if (c.name.empty() || c.name.size() > 31)
          throw FormatError("имя записи составного документа пусто или длиннее 31 знака");
        kids.push_back(&c);
      }
      std::sort(kids.begin(), kids.end(), [](const Entry* a, const Entry* b) { return nameLess(a->name, b->name); });
      for (std::size_t k = 1; k < kids.size(); ++k)
        if (!nameLess(kids[k - 1]->name, kids[k]->name))
          throw FormatError("в одном хранилище две записи с одинаковым именем");
      const std::uint32_t base = static_cast<std::uint32_t>(nodes_.size());
      for (const Entry* c : kids) nodes_.push_back({c});
      // A tree built by halving fills every level but the last; colouring
      // that last level red gives every path the same number of black nodes.
      int full = 0;
      while ((std::size_t{2} << full) - 1 <= kids.size()) ++full;
      nodes_[i].child = build(base, 0, static_cast<int>(kids.size()) - 1, 0, full);
    }
  }

  std::uint32_t build(std::uint32_t base, int lo, int hi, int depth, int full) {
    if (lo > hi) return kNoStream;
    int mid = lo + (hi - lo) / 2;
    std::uint32_t idx = base + static_cast<std::uint32_t>(mid);
    nodes_[idx].left = build(base, lo, mid - 1, depth + 1, full);
    nodes_[idx].right = build(base, mid + 1, hi, depth + 1, full);
    nodes_[idx].red = depth >= full;
    return idx;
  }

  static std::size_t sectorsFor(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit; }

  void layOut() {
    std::size_t miniSectors = 0;
    for (Node& n : nodes_) {
      if (n.e->type != Entry::Type::Stream || sizeOf(*n.e) == 0) continue;
      if (sizeOf(*n.e) < kMiniCutoff) {
        n.start = static_cast<std::uint32_t>(miniSectors);
        miniSectors += sectorsFor(sizeOf(*n.e), kMiniSectorSize);
      } else {
        bigSectors_ += sectorsFor(sizeOf(*n.e), kSector);
      }
    }
    miniSectors_ = miniSectors;
    dirSectors_ = sectorsFor(nodes_.size(), kSector / kDirEntrySize);
    miniFatSectors_ = sectorsFor(miniSectors_, kSector / 4);
    miniStreamSectors_ = sectorsFor(miniSectors_ * kMiniSectorSize, kSector);
    const std::size_t data = dirSectors_ + miniFatSectors_ + miniStreamSectors_ + bigSectors_;
    // FAT and DIFAT sectors describe themselves as well: grow until they fit.
    for (;;) {
      std::size_t difat = fatSectors_ > kHeaderDifatEntries ? sectorsFor(fatSectors_ - kHeaderDifatEntries, kSector / 4 - 1) : 0;
      std::size_t need = sectorsFor(data + fatSectors_ + difat, kSector / 4);
      if (need <= fatSectors_) {
        difatSectors_ = difat;
        break;
      }
      fatSectors_ = need;
    }
    total_ = fatSectors_ + difatSectors_ + data;
    if (total_ >= kMaxRegSect) throw FormatError("содержимое слишком велико для составного документа");
    difatStart_ = fatSectors_;
    dirStart_ = difatStart_ + difatSectors_;
    miniFatStart_ = dirStart_ + dirSectors_;
    miniStreamStart_ = miniFatStart_ + miniFatSectors_;
    std::size_t next = miniStreamStart_ + miniStreamSectors_;
    for (Node& n : nodes_) {
      if (n.e->type != Entry::Type::Stream || sizeOf(*n.e) < kMiniCutoff) continue;
      n.start = static_cast<std::uint32_t>(next);
      next += sectorsFor(sizeOf(*n.e), kSector);
    }
  }

  static std::uint8_t* sector(std::vector<std::uint8_t>& out, std::size_t s) { return out.data() + kHeaderSize + s * kSector; }

  void writeHeader(std::uint8_t* h) const {
    std::memcpy(h, kSignature, 8);
    put16(h + header::minorVersion, header::kMinorVersion);
    put16(h + header::majorVersion, 3);
    put16(h + header::byteOrder, header::kByteOrderMark);
    put16(h + header::sectorShift, header::kSmallSectorShift);
    put16(h + header::miniSectorShift, header::kMiniSectorShift);
    put32(h + header::fatSectors, static_cast<std::uint32_t>(fatSectors_));
    put32(h + header::firstDirectorySector, static_cast<std::uint32_t>(dirStart_));
    put32(h + header::miniStreamCutoff, kMiniCutoff);
    put32(h + header::firstMiniFatSector, miniFatSectors_ ? static_cast<std::uint32_t>(miniFatStart_) : kEndOfChain);
    put32(h + header::miniFatSectors, static_cast<std::uint32_t>(miniFatSectors_));
    put32(h + header::firstDifatSector, difatSectors_ ? static_cast<std::uint32_t>(difatStart_) : kEndOfChain);
    put32(h + header::difatSectors, static_cast<std::uint32_t>(difatSectors_));
    for (std::size_t i = 0; i < kHeaderDifatEntries; ++i)
      put32(h + header::difat + 4 * i, i < fatSectors_ ? static_cast<std::uint32_t>(i) : kFreeSect);
  }

  void writeFat(std::vector<std::uint8_t>& out) const {
    const std::size_t entries = fatSectors_ * (kSector / 4);
    std::vector<std::uint32_t> fat(entries, kFreeSect);
    for (std::size_t i = 0; i < fatSectors_; ++i) fat[i] = kFatSect;
    for (std::size_t i = 0; i < difatSectors_; ++i) fat[difatStart_ + i] = kDifSect;
    auto run = [&](std::size_t start, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i)
        fat[start + i] = i + 1 < count ? static_cast<std::uint32_t>(start + i + 1) : kEndOfChain;
    };
    run(dirStart_, dirSectors_);
    run(miniFatStart_, miniFatSectors_);
    run(miniStreamStart_, miniStreamSectors_);
    for (const Node& n : nodes_)
      if (n.e->type == Entry::Type::Stream && sizeOf(*n.e) >= kMiniCutoff) run(n.start, sectorsFor(sizeOf(*n.e), kSector));
    for (std::size_t s = 0; s < fatSectors_; ++s) {
      std::uint8_t* p = sector(out, s);
      for (std::size_t i = 0; i < kSector / 4; ++i) put32(p + 4 * i, fat[s * (kSector / 4) + i]);
    }
    // DIFAT sectors list the FAT sectors after the first 109, chained by their last entry.
    std::size_t listed = kHeaderDifatEntries;
    for (std::size_t d = 0; d < difatSectors_; ++d) {
      std::uint8_t* p = sector(out, difatStart_ + d);
      for (std::size_t i = 0; i < kSector / 4 - 1; ++i, ++listed)
        put32(p + 4 * i, listed < fatSectors_ ? static_cast<std::uint32_t>(listed) : kFreeSect);
      put32(p + kSector - 4, d + 1 < difatSectors_ ? static_cast<std::uint32_t>(difatStart_ + d + 1) : kEndOfChain);
    }
  }

  void writeDirectory(std::vector<std::uint8_t>& out) const {
    std::uint8_t* base = sector(out, dirStart_);
    const std::size_t slots = dirSectors_ * (kSector / kDirEntrySize);
    for (std::size_t i = 0; i < slots; ++i) {
      std::uint8_t* p = base + i * kDirEntrySize;
      put32(p + dirEntry::left, kNoStream);
      put32(p + dirEntry::right, kNoStream);
      put32(p + dirEntry::child, kNoStream);
      if (i >= nodes_.size()) continue;
      const Node& n = nodes_[i];
      const Entry& e = *n.e;
      const std::size_t chars = std::min<std::size_t>(e.name.size(), 31);
      for (std::size_t k = 0; k < chars; ++k) put16(p + dirEntry::name + 2 * k, static_cast<std::uint16_t>(e.name[k]));
      put16(p + dirEntry::nameLength, static_cast<std::uint16_t>((chars + 1) * 2));
      p[dirEntry::type] = static_cast<std::uint8_t>(i == 0 ? Entry::Type::Root : e.type);
      p[dirEntry::color] = n.red ? dirEntry::kRed : dirEntry::kBlack;
      put32(p + dirEntry::left, n.left);
      put32(p + dirEntry::right, n.right);
      put32(p + dirEntry::child, n.child);
      std::memcpy(p + dirEntry::clsid, e.clsid, 16);
      put32(p + dirEntry::stateBits, e.stateBits);
      put64(p + dirEntry::created, e.created);
      put64(p + dirEntry::modified, e.modified);
      if (i == 0) {
        put32(p + dirEntry::start, miniStreamSectors_ ? static_cast<std::uint32_t>(miniStreamStart_) : kEndOfChain);
        put64(p + dirEntry::size, miniSectors_ * kMiniSectorSize);
      } else if (e.type == Entry::Type::Stream) {
        put32(p + dirEntry::start, sizeOf(e) == 0 ? kEndOfChain : n.start);
        put64(p + dirEntry::size, sizeOf(e));
      }
    }
  }

  void writeMini(std::vector<std::uint8_t>& out) const {
    if (!miniSectors_) return;
    std::vector<std::uint32_t> miniFat(miniFatSectors_ * (kSector / 4), kFreeSect);
    // The mini stream's sectors are consecutive in the file, so it is written as one block.
    std::uint8_t* stream = sector(out, miniStreamStart_);
    for (const Node& n : nodes_) {
      const Entry& e = *n.e;
      if (e.type != Entry::Type::Stream || sizeOf(e) == 0 || sizeOf(e) >= kMiniCutoff) continue;
      std::uint8_t* at = stream + static_cast<std::size_t>(n.start) * kMiniSectorSize;
      if (&e == pending_) {
        // Mini sectors lie in the file one after another, as the stream does.
        writePending([&](const std::uint8_t* data, std::size_t size) {
          std::memcpy(at, data, size);
          at += size;
        });
      } else {
        std::memcpy(at, e.data.data(), sizeOf(e));
      }
      std::size_t count = sectorsFor(sizeOf(e), kMiniSectorSize);
      for (std::size_t i = 0; i < count; ++i)
        miniFat[n.start + i] = i + 1 < count ? static_cast<std::uint32_t>(n.start + i + 1) : kEndOfChain;
    }
    std::uint8_t* p = sector(out, miniFatStart_);
    for (std::size_t i = 0; i < miniFat.size(); ++i) put32(p + 4 * i, miniFat[i]);
  }

  std::size_t sizeOf(const Entry& e) const { return &e == pending_ ? pendingSize_ : e.data.size(); }

  const Entry* pending_;
  std::size_t pendingSize_;
  const std::function<void(const Sink&)>* fill_;
  std::vector<Node> nodes_;
  std::size_t miniSectors_ = 0, bigSectors_ = 0;
  std::size_t dirSectors_ = 0, miniFatSectors_ = 0, miniStreamSectors_ = 0, fatSectors_ = 0, difatSectors_ = 0;
  std::size_t difatStart_ = 0, dirStart_ = 0, miniFatStart_ = 0, miniStreamStart_ = 0;
  std::size_t total_ = 0;
};

bool sameNameAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void SpanSource::read(std::size_t offset, std::uint8_t* into, std::size_t size) const {
  if (size != 0) std::memcpy(into, b_.data() + offset, size);
}

CompoundFile CompoundFile::parse(std::span<const std::uint8_t> bytes) {
  CompoundFile f;
  f.root_ = Parser(SpanSource(bytes), false).run();
  return f;
}

CompoundFile CompoundFile::parseLeavingLargeStreams(std::span<const std::uint8_t> bytes) {
  return parseLeavingLargeStreams(SpanSource(bytes));
}

CompoundFile CompoundFile::parseLeavingLargeStreams(const ByteSource& source) {
  CompoundFile f;
  f.root_ = Parser(source, true).run();
  return f;
}

std::vector<std::uint8_t> CompoundFile::readFrom(const Entry& e, std::span<const std::uint8_t> bytes) {
  return readFrom(e, SpanSource(bytes));
}

std::vector<std::uint8_t> CompoundFile::readFrom(const Entry& e, const ByteSource& source) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(e.size));
  readPart(e, source, 0, out.data(), out.size());
  return out;
}

void CompoundFile::readPart(const Entry& e, const ByteSource& source, std::size_t offset, std::uint8_t* into,
                            std::size_t size) {
  // The parse checked every sector of the chain against the file's size.
  const std::size_t ss = e.sectorSize;
  if (offset > e.size || size > e.size - offset) throw FormatError("чтение за концом потока");
  for (std::size_t i = offset / ss; size > 0; ++i) {
    const std::size_t within = offset - i * ss, want = std::min(ss - within, size);
    source.read((static_cast<std::size_t>(e.sectors[i]) + 1) * ss + within, into, want);
    into += want, offset += want, size -= want;
  }
}

const Entry* CompoundFile::findStream(std::u16string_view name) const {
  for (const Entry& e : root_.children)
    if (e.type == Entry::Type::Stream && sameNameAscii(e.name, name)) return &e;
  return nullptr;
}

Entry* CompoundFile::findStream(std::u16string_view name) {
  return const_cast<Entry*>(std::as_const(*this).findStream(name));
}

std::vector<std::uint8_t> CompoundFile::serialize() const {
  std::vector<std::uint8_t> out;
  serialize([&](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
  return out;
}

void CompoundFile::serialize(const Sink& sink) const { Writer(root_).run(sink); }

void CompoundFile::serialize(const Sink& sink, const Entry& pending, std::size_t size,
                             const std::function<void(const Sink&)>& fill) const {
  Writer(root_, &pending, size, &fill).run(sink);
}

}  // namespace vexa::cfb
