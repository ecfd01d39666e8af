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

std::unique_ptr<biff::Workbook> WorkbookCache::open(FileSystem& files, const std::string& path) {
  std::unique_ptr<InputFile> in = files.openForReading(path);
  // Equal bytes, not an equal name or date: a file changed on disk between
  // two openings must be read again.
  if (prepared_ && sameAsKept(*in, kept_->file)) return prepared_->copy();
  if (opened_) return biff::Workbook::openInPart(std::make_shared<InputSource>(std::move(in)), locale_);
  opened_ = true;
  if (share_ && share_->shared()) {
    prepared_ = share_->prepared(*in, locale_, kept_);
  } else {
    // Kept untouched from the start, so that its formulas are compiled
    // once, not once for the first design and again for the rest.
    kept_ = biff::Workbook::parse(readAll(*in));
    prepared_ = biff::Workbook::open(kept_, locale_);
    prepared_->keepOnlyForCopies();
  }
  return prepared_->copy();
}

}  // namespace vexa
