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
#include <vector>

#include "automation/Variant.h"
#include "automation/biff/Workbook.h"

namespace vexa {

class WorkbookCache {
 public:
  explicit WorkbookCache(Locale locale) : locale_(std::move(locale)) {}

  // As biff::Workbook::open; throws FormatError.
  std::unique_ptr<biff::Workbook> open(std::vector<std::uint8_t> bytes);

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
  std::vector<Entry> recent_;  // least recently opened first
};

}  // namespace vexa
