#pragma once
// Opening a workbook whose bytes were opened a moment ago. A conversion opens
// the same template once per design; parsing its file, reading its sheets and
// compiling its formulas every time would be most of the work of a run. The
// first file, the template, is kept as an untouched workbook, and every
// opening of the same bytes gets a copy of it, which shares what is never
// written and what was already read or compiled. A design is opened once
// and only read: it is read in part and not kept.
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

  // The file of that name, read through `files`. The first file (the
  // template) is read whole and kept: opened again with the same bytes,
  // found equal as the file is read, it gives a copy of the kept workbook.
  // Any other file (a design) is read in part, only as far as what is asked
  // of it needs, and never kept. Throws FileError and FormatError.
  std::unique_ptr<biff::Workbook> open(FileSystem& files, const std::string& path);

 private:
  bool opened_ = false;  // any file yet
  Locale locale_;
  std::shared_ptr<TemplateShare> share_;
  std::shared_ptr<const biff::ParsedFile> kept_;  // the first file
  // Never written, only copied. Shared, so that its copies can have it
  // compile the formulas once for all.
  std::shared_ptr<biff::Workbook> prepared_;
};

}  // namespace vexa
