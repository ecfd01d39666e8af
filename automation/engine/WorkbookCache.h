#pragma once
// Opening a workbook whose bytes were opened a moment ago. A conversion opens
// the same template once per design; parsing its file, reading its sheets and
// compiling its formulas every time would be most of the work of a run. The
// second time the same bytes arrive (from the first for the first file, the
// template), an untouched workbook is kept, and every opening from then on
// gets a copy of it, which shares what is never written and what was
// already read or compiled.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/Variant.h"
#include "automation/biff/Workbook.h"

namespace vexa {

// The template, shared by the engines of one run that convert designs side
// by side, each on a thread of its own: parsed, read and compiled once, then
// only ever copied. Everything a workbook would do on first need is done
// before the first copy, so the copies, each an engine's own, only ever read
// what they share; what they write is theirs.
class TemplateShare {
 public:
  // One more engine uses the share. With one alone nothing is shared, and
  // its template is read on demand as ever.
  void join() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++engines_;
  }
  bool shared() {
    std::lock_guard<std::mutex> lock(mutex_);
    return engines_ > 1;
  }
  // The prepared workbook of this file, made here if no engine has made it
  // of the same bytes yet. Throws FileError and FormatError.
  std::shared_ptr<biff::Workbook> prepared(InputFile& file, const Locale& locale,
                                           std::shared_ptr<const biff::ParsedFile>& parsed);

 private:
  std::mutex mutex_;
  int engines_ = 0;
  std::shared_ptr<const biff::ParsedFile> parsed_;  // the template: the first file of every engine
  std::shared_ptr<biff::Workbook> prepared_;
};

class WorkbookCache {
 public:
  explicit WorkbookCache(Locale locale, std::shared_ptr<TemplateShare> share = nullptr)
      : locale_(std::move(locale)), share_(std::move(share)) {
    if (share_) share_->join();
  }

  // As biff::Workbook::open; throws FormatError.
  std::unique_ptr<biff::Workbook> open(std::vector<std::uint8_t> bytes);
  // The file of that name, read through `files`: compared with the files
  // kept here as it is read; the first file (the template) read whole and
  // kept; any other (a design) read in part, only as far as what is asked
  // of it needs, and never kept. Throws FileError and FormatError.
  std::unique_ptr<biff::Workbook> open(FileSystem& files, const std::string& path);

 private:
  struct Entry {
    std::shared_ptr<const biff::ParsedFile> parsed;
    // Instead of parsed, for any file but the first (a design): held only
    // while its workbook is open, so that a closed design's bytes are not
    // carried through the save of the filled template.
    std::weak_ptr<const biff::ParsedFile> whileOpen;
    // Once the bytes came a second time (from the start for the first file):
    // never written, only copied. Shared, so that its copies can have it
    // compile the formulas once for all.
    std::shared_ptr<biff::Workbook> prepared;
  };
  bool opened_ = false;  // any file yet
  // The template and the design opened last: the template comes back after
  // every design, and anything older is not worth the memory.
  static constexpr std::size_t kEntries = 2;

  Locale locale_;
  std::shared_ptr<TemplateShare> share_;
  std::vector<Entry> recent_;  // least recently opened first

  // Forgets the designs closed since.
  void dropClosed();
  // A copy of the workbook kept for these bytes, which become the most recent.
  std::unique_ptr<biff::Workbook> openKept(std::vector<Entry>::iterator same);
  // A file none of the kept files is, read whole.
  std::unique_ptr<biff::Workbook> openNew(InputFile& file);
};

}  // namespace vexa
