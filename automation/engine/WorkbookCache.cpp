#include "automation/engine/WorkbookCache.h"

#include <algorithm>

#include "automation/biff/ParsedFile.h"
#include "automation/cfb/CompoundFile.h"

namespace vexa {

namespace {

// The file open for reading as a container's source. Its failures are the
// workbook's: a design cut short on disk while it is open cannot be read.
class InputSource : public cfb::ByteSource {
 public:
  explicit InputSource(std::unique_ptr<InputFile> file)
      : file_(std::move(file)), size_(static_cast<std::size_t>(file_->size())) {}
  std::size_t size() const override { return size_; }
  void read(std::size_t offset, std::uint8_t* into, std::size_t size) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      file_->read(offset, into, size);
    } catch (const FileError& e) {
      throw biff::FormatError(e.what());
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<InputFile> file_;
  std::size_t size_;
};

std::vector<std::uint8_t> readAll(InputFile& in) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.size()));
  in.read(0, bytes.data(), bytes.size());
  return bytes;
}

// Compared a piece at a time, so that a file found equal is never held.
bool sameAsKept(InputFile& in, const biff::KeptFile& kept) {
  if (in.size() != kept.size()) return false;
  std::vector<std::uint8_t> piece(std::min<std::size_t>(kept.size(), 1 << 16));
  for (std::size_t at = 0; at < kept.size(); at += piece.size()) {
    const std::size_t n = std::min(piece.size(), kept.size() - at);
    in.read(at, piece.data(), n);
    if (!kept.matchesAt(at, piece.data(), n)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<biff::Workbook> TemplateShare::prepared(InputFile& in, const Locale& locale,
                                                        std::shared_ptr<const biff::ParsedFile>& parsed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!prepared_ || !sameAsKept(in, parsed_->file)) {
    // Made under the lock: the engines starting together wait for one
    // preparation instead of each making its own, and the file is read
    // whole by that one alone, the others comparing it as they read.
    std::shared_ptr<const biff::ParsedFile> p = biff::Workbook::parse(readAll(in));
    std::shared_ptr<biff::Workbook> w = biff::Workbook::open(p, locale);
    w->prepareForCopiesOnOtherThreads();
    parsed_ = std::move(p);
    prepared_ = std::move(w);
  }
  parsed = parsed_;
  return prepared_;
}

void WorkbookCache::dropClosed() {
  recent_.erase(std::remove_if(recent_.begin(), recent_.end(),
                               [](const Entry& e) { return !e.parsed && e.whileOpen.expired(); }),
                recent_.end());
}

std::unique_ptr<biff::Workbook> WorkbookCache::open(std::vector<std::uint8_t> bytes) {
  // Equal bytes, not an equal name or date: a file changed on disk between
  // two openings must be read again, and another file with the same content
  // may share the work.
  dropClosed();
  auto same = std::find_if(recent_.begin(), recent_.end(), [&](const Entry& e) {
    std::shared_ptr<const biff::ParsedFile> parsed = e.parsed ? e.parsed : e.whileOpen.lock();
    if (!parsed) return false;
    return biff::Workbook::sameFile(*parsed, bytes);
  });
  if (same != recent_.end()) return openKept(same);
  BytesInputFile in({}, std::move(bytes));
  return openNew(in);
}


std::unique_ptr<biff::Workbook> WorkbookCache::open(FileSystem& files, const std::string& path) {
  std::unique_ptr<InputFile> in = files.openForReading(path);
  dropClosed();
  for (auto e = recent_.begin(); e != recent_.end(); ++e) {
    std::shared_ptr<const biff::ParsedFile> parsed = e->parsed ? e->parsed : e->whileOpen.lock();
    if (parsed && sameAsKept(*in, parsed->file)) return openKept(e);
  }
  if (!opened_) return openNew(*in);
  return biff::Workbook::openInPart(std::make_shared<InputSource>(std::move(in)), locale_);
}

std::unique_ptr<biff::Workbook> WorkbookCache::openKept(std::vector<Entry>::iterator same) {
  std::rotate(same, same + 1, recent_.end());
  Entry& entry = recent_.back();
  if (!entry.parsed) entry.parsed = entry.whileOpen.lock();
  // Nothing is read ahead: sheets are decoded, and formulas compiled, by
  // this workbook when a copy first needs them, so a file that is only
  // read (a design opened twice) costs no more than before.
  if (!entry.prepared) entry.prepared = biff::Workbook::open(entry.parsed, locale_);
  return entry.prepared->copy();
}

std::unique_ptr<biff::Workbook> WorkbookCache::openNew(InputFile& in) {
  const bool first = !opened_;
  opened_ = true;
  // Room first, so that two large files are never held beside a third.
  if (recent_.size() >= kEntries) recent_.erase(recent_.begin(), recent_.end() - (kEntries - 1));
  if (first && share_ && share_->shared()) {
    std::shared_ptr<const biff::ParsedFile> parsed;
    std::shared_ptr<biff::Workbook> prepared = share_->prepared(in, locale_, parsed);
    std::unique_ptr<biff::Workbook> book = prepared->copy();
    recent_.push_back(Entry{std::move(parsed), {}, std::move(prepared)});
    return book;
  }
  std::shared_ptr<const biff::ParsedFile> parsed = biff::Workbook::parse(readAll(in));
  if (first) {
    // The first file of a run is the template, which comes back for every
    // design: kept untouched from the start, so that its formulas are
    // compiled once, not once for the first design and again for the rest.
    std::shared_ptr<biff::Workbook> prepared = biff::Workbook::open(parsed, locale_);
    std::unique_ptr<biff::Workbook> book = prepared->copy();
    recent_.push_back(Entry{std::move(parsed), {}, std::move(prepared)});
    return book;
  }
  // Any later file (a design) is held only while its workbook is open: a
  // closed design's bytes carried through the save of the filled template
  // would be the largest thing alive at that moment, for a file that is
  // almost never opened again.
  std::unique_ptr<biff::Workbook> book = biff::Workbook::open(parsed, locale_);
  recent_.push_back(Entry{nullptr, parsed, nullptr});
  return book;
}

}  // namespace vexa
